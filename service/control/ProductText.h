#pragma once

// The lines that name the program: the start-up banner and the control banner show them.
constexpr const char ProductLine[] = "Halvex Service Lite 1.0 (build 1)";
constexpr const char NoticeLine[] = "iSCSI target for CD/DVD drives and other SCSI devices.";
