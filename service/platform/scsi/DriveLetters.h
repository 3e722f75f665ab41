#pragma once
#include <cstdint>
#include <map>
#include <set>

// Drive letters of the real CD/DVD drives (srN) present: a pinned drive gets its pin, the others
// take the first free letters from D in N order. Letters in taken (virtual drives) are never
// given; a drive left without a letter is still reached as CdromN.
std::map<char, uint32_t> assignDriveLetters(const std::set<uint32_t>& cdroms,
                                            const std::map<uint32_t, char>& pins,
                                            const std::set<char>& taken);
