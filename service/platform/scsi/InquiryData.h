#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "ScsiDeviceInfo.h"

constexpr size_t InquiryStandardLength = 36;

// Peripheral type, removable bit and the vendor, product and revision texts (trailing blanks
// cut) of standard inquiry data; false when it is too short to hold them.
bool parseInquiry(const uint8_t* data, size_t length, ScsiIdentity& identity);

// The serial number of a Unit Serial Number page (VPD 0x80), blanks cut; empty when the page
// is not one.
std::string parseSerialPage(const uint8_t* data, size_t length);
