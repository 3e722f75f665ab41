// What one connection between the library and pellan carries: the input is the stream's bytes
// (a length word, then the body), read as pellan reads a request and as the library reads a
// response; a request's address and name then go through pellan's own parsers.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "DeviceRecords.h"
#include "FileDescriptor.h"
#include "PellanMessage.h"
#include "PortalAddress.h"

namespace {

void fail(const char* what)
{
    std::fprintf(stderr, "pellan message: %s\n", what);
    std::abort();
}

// The stream ends after the input, so a short message fails at once instead of waiting.
bool received(const uint8_t* data, size_t size, std::string& body)
{
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0)
        fail("no socket pair");
    morvik::FileDescriptor reader(ends[0]);
    morvik::FileDescriptor writer(ends[1]);
    if (::send(writer.get(), data, size, MSG_NOSIGNAL | MSG_DONTWAIT) != static_cast<ssize_t>(size))
        fail("the input does not fit the socket");
    ::shutdown(writer.get(), SHUT_WR);
    return morvik::receiveMessage(reader.get(), body, morvik::Deadline(std::chrono::seconds(5)));
}

bool hostCharacter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == '_';
}

void checkAddress(const std::string& text)
{
    auto address = pellan::PortalAddress::parse(text);
    if (!address)
        return;
    if (address->host.empty() || address->host.size() > 255 || address->port == 0)
        fail("an address out of its bounds");
    for (char c : address->host) {
        if (!hostCharacter(c))
            fail("a host with a character that is no host's");
    }
    auto again = pellan::PortalAddress::parse("#iscsi:" + address->portal());
    if (!again || again->host != address->host || again->port != address->port)
        fail("a portal that does not parse back");
}

void checkName(const std::string& name)
{
    auto target = pellan::targetNameOf(name);
    if (target && (target->empty() || "TargetName=" + *target != name))
        fail("a target name that is not the record's");
}

}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string body;
    if (!received(data, size, body))
        return 0;
    if (auto request = morvik::decodeRequest(body)) {
        if (morvik::encode(*request) != body)
            fail("a request that encodes otherwise");
        checkAddress(request->address);
        checkName(request->name);
    }
    if (auto response = morvik::decodeResponse(body)) {
        if (morvik::encode(*response) != body)
            fail("a response that encodes otherwise");
    }
    return 0;
}
