// The volume label of a remote medium: the input is what a target returned for the probe's read
// of the volume descriptors (the sectors from 16 on).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "PrintableText.h"
#include "VolumeLabel.h"

namespace {

// 32 bytes of a primary label; 16 UCS-2 characters of a Joliet one, 3 bytes each in UTF-8.
constexpr size_t MaxLabelBytes = 48;

void fail(const char* what, const std::string& label)
{
    std::fprintf(stderr, "volume label %s: [%s]\n", what, morvik::escaped(label).c_str());
    std::abort();
}

}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string label = pellan::volumeLabel(data, size);
    if (label.size() > MaxLabelBytes)
        fail("longer than a descriptor's label", label);
    if (!morvik::isPrintable(label))
        fail("not printable", label);
    if (!label.empty() && (label.front() == ' ' || label.back() == ' '))
        fail("not trimmed", label);
    if (label.find('\0') != std::string::npos)
        fail("holds a zero", label);
    return 0;
}
