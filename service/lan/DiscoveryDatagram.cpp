#include "DiscoveryDatagram.h"

#include <cstring>

namespace {

const char Tag[] = "HvBC";
const char RequestTag[] = "Reqv";
const char ReplyTag[] = "Resp";

void putLittle16(uint8_t* out, unsigned value)
{
    out[0] = uint8_t(value);
    out[1] = uint8_t(value >> 8);
}

}

bool isDiscoveryRequest(const uint8_t* data, size_t length)
{
    return length >= DiscoveryDatagramSize && std::memcmp(data, Tag, 4) == 0 &&
           std::memcmp(data + 4, RequestTag, 4) == 0;
}

void buildDiscoveryReply(uint8_t* reply, int port)
{
    std::memcpy(reply, Tag, 4);
    std::memcpy(reply + 4, ReplyTag, 4);
    putLittle16(reply + 8, unsigned(port) & 0xFFFF);
    putLittle16(reply + 10, unsigned(port + 1) & 0xFFFF);
}
