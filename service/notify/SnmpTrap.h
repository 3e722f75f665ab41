#pragma once
#include <cstdint>
#include <string>
#include <vector>

// An SNMPv2c trap whose two variable bindings carry the subject (as snmpTrapOID.0) and the
// body (as sysUpTime.0), both as octet strings, with request id 0.
std::vector<uint8_t> snmpTrapMessage(const std::string& community, const std::string& subject,
                                     const std::string& body);
