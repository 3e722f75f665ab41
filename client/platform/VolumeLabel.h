#pragma once

#include <QString>

// The volume label of an ISO 9660 medium: the Joliet descriptor's where there is one, else the
// primary one's, trimmed; empty when the file holds neither or cannot be read.
QString ReadVolumeLabel(const QString& mediumPath);
// The label of a mounted drive's medium.
QString GetVolumeLabel(QChar letter);
