// The LAN discovery responder as a peer reaches it: each input is one UDP datagram sent to a
// responder on a loopback port. A request from a second socket follows it; once that one is
// answered, the responder has handled the input, so whether the input got a reply is known.
#include <arpa/inet.h>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include "BCastListener.h"
#include "ConfSettings.h"
#include "FreePort.h"
#include "FuzzLog.h"
#include "PollFor.h"
#include "UniqueFd.h"

namespace {

constexpr int PortalPort = 9260;
constexpr size_t ReplySize = 12;
// The largest datagram that IPv4 carries.
constexpr size_t DatagramLimit = 65507;
// Far above a loopback round trip: a request still unanswered then was lost by the responder.
constexpr int ReplyWaitMs = 5000;
constexpr int StartTries = 500;
constexpr int StartPollMs = 10;

const uint8_t Request[ReplySize] = {'H', 'v', 'B', 'C', 'R', 'e', 'q', 'v', 0, 0, 0, 0};
// "HvBC" "Resp", then 9260 and 9261 little-endian.
const uint8_t Reply[ReplySize] = {'H', 'v', 'B', 'C', 'R', 'e', 's', 'p', 0x2C, 0x24, 0x2D, 0x24};

[[noreturn]] void fail(const char* what)
{
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

int localPort(int s)
{
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

UniqueFd boundSocket(int port)
{
    UniqueFd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in address = loopbackAddress(port);
    if (::bind(s.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        fail("cannot bind a loopback UDP socket");
    return s;
}

// The responder's port: one the kernel hands out, given back just before the responder binds it.
int freeUdpPort()
{
    UniqueFd probe = boundSocket(0);
    return localPort(probe.get());
}

bool readable(int s, int timeoutMs)
{
    pollfd p{s, POLLIN, 0};
    return pollFor(&p, 1, timeoutMs) == 1;
}

// The next datagram waiting on the socket, or -1 when none is.
long takeDatagram(int s, uint8_t* buffer, size_t size)
{
    return ::recv(s, buffer, size, MSG_DONTWAIT | MSG_TRUNC);
}

class LoopbackResponder {
public:
    // The responder binds on its own thread: requests go out until one is answered, from a
    // socket of their own, so that no late reply to them is taken for one to an input.
    LoopbackResponder() : m_port(freeUdpPort()), m_responder(String("127.0.0.1"), m_port)
    {
        UniqueFd start = boundSocket(0);
        for (int attempt = 0; attempt < StartTries; ++attempt) {
            send(start.get(), Request, sizeof Request);
            if (readable(start.get(), StartPollMs))
                return;
        }
        fail("the responder does not answer");
    }

    void send(int s, const uint8_t* data, size_t size) const
    {
        sockaddr_in to = loopbackAddress(m_port);
        if (::sendto(s, data, size, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) != long(size))
            fail("a datagram could not be sent");
    }

    // Checks the one reply the responder sent to `s`, which must come from its port.
    void expectReply(int s) const
    {
        if (!readable(s, ReplyWaitMs))
            fail("a discovery request got no reply");
        uint8_t reply[DatagramLimit];
        sockaddr_in from{};
        socklen_t fromLength = sizeof from;
        long got = ::recvfrom(s, reply, sizeof reply, MSG_DONTWAIT | MSG_TRUNC, reinterpret_cast<sockaddr*>(&from),
                              &fromLength);
        if (got != long(ReplySize) || std::memcmp(reply, Reply, ReplySize) != 0)
            fail("a reply is not the 12 bytes of a discovery reply");
        if (ntohs(from.sin_port) != m_port)
            fail("a reply came from another port than the responder's");
    }

    int peer() const { return m_peer.get(); }
    int probe() const { return m_probe.get(); }

private:
    int m_port;
    UniqueFd m_peer = boundSocket(0);
    UniqueFd m_probe = boundSocket(0);
    BCastListener m_responder;
};

bool isRequest(const uint8_t* data, size_t size)
{
    return size >= ReplySize && std::memcmp(data, Request, 8) == 0;
}

}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    quietFuzzLog();
    Port = PortalPort;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > DatagramLimit)
        return -1;
    static LoopbackResponder* responder = new LoopbackResponder;
    uint8_t stray[DatagramLimit];
    if (takeDatagram(responder->peer(), stray, sizeof stray) >= 0)
        fail("a datagram that is no discovery request was answered");
    responder->send(responder->peer(), data, size);
    responder->send(responder->probe(), Request, sizeof Request);
    responder->expectReply(responder->probe());
    if (isRequest(data, size))
        responder->expectReply(responder->peer());
    else if (readable(responder->peer(), 0))
        fail("a datagram that is no discovery request was answered");
    return 0;
}
