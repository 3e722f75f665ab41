#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace pellan {

constexpr uint32_t VolumeDescriptorSector = 16;
constexpr uint32_t VolumeDescriptorSectors = 16;
constexpr size_t IsoSectorSize = 2048;

// The volume label of an ISO 9660 medium from its descriptors (2048-byte sectors read from
// sector 16 on): the Joliet one where there is one, else the primary one, up to its first zero,
// trimmed, every character that is not printable replaced by "?"; UTF-8.
std::string volumeLabel(const uint8_t* descriptors, size_t length);

}
