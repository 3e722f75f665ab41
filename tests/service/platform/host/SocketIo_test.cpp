#include <atomic>
#include <climits>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "SocketIo.h"
#include "ThreadState.h"
#include "WaitUntil.h"

namespace {

struct SocketPair {
    SocketPair()
    {
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        int small = 4096;
        setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        setsockopt(fds[1], SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    }
    ~SocketPair()
    {
        close(fds[0]);
        close(fds[1]);
    }
    int fds[2];
};

}

TEST(SocketIo, GatheredSendSurvivesPartialWritesAndMoreThanIovMaxBuffers)
{
    SocketPair pair;
    const int count = IOV_MAX * 3 + 7;
    std::vector<std::vector<uint8_t>> pieces(count);
    std::vector<iovec> bufs(count);
    std::vector<uint8_t> expected;
    for (int i = 0; i < count; ++i) {
        pieces[i].assign(size_t(1 + i % 97), uint8_t(i));
        bufs[i] = {pieces[i].data(), pieces[i].size()};
        expected.insert(expected.end(), pieces[i].begin(), pieces[i].end());
    }
    std::vector<uint8_t> received;
    std::thread reader([&] {
        uint8_t chunk[333];
        while (received.size() < expected.size()) {
            ssize_t got = read(pair.fds[1], chunk, sizeof chunk);
            if (got <= 0)
                break;
            received.insert(received.end(), chunk, chunk + got);
        }
    });
    long sent = sendAllGathered(pair.fds[0], bufs.data(), count);
    reader.join();
    EXPECT_EQ(sent, long(expected.size()));
    EXPECT_EQ(received, expected);
}

TEST(SocketIo, BlockedSendEndsWhenTheWakeDescriptorFires)
{
    SocketPair pair;
    std::vector<uint8_t> big(1 << 20, 0x5A);
    int wake = eventfd(0, EFD_CLOEXEC);
    pid_t sender = currentThreadId();
    std::thread waker([&] {
        EXPECT_TRUE(waitUntil([sender] { return sleepsInTheKernel(sender); })) << "the send blocks";
        uint64_t one = 1;
        EXPECT_EQ(write(wake, &one, sizeof one), ssize_t(sizeof one));
    });
    errno = 0;
    long sent = sendAll(pair.fds[0], big.data(), big.size(), &wake, 1);
    waker.join();
    EXPECT_EQ(sent, -1);
    EXPECT_EQ(errno, ECANCELED);
    close(wake);
}

TEST(SocketIo, SendToAClosedPeerFailsWithoutSignal)
{
    SocketPair pair;
    close(pair.fds[1]);
    pair.fds[1] = -1;
    uint8_t data[16] = {};
    EXPECT_EQ(sendAll(pair.fds[0], data, sizeof data), -1);
    EXPECT_EQ(errno, EPIPE);
}

TEST(SocketIo, NoDelayAndKeepAliveInWholeSeconds)
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(s, 0);
    EXPECT_TRUE(setNoDelay(s));
    EXPECT_EQ(setKeepAlive(s, 5, 200), 0);
    int value = 0;
    socklen_t length = sizeof value;
    getsockopt(s, IPPROTO_TCP, TCP_NODELAY, &value, &length);
    EXPECT_EQ(value, 1);
    getsockopt(s, SOL_SOCKET, SO_KEEPALIVE, &value, &length);
    EXPECT_EQ(value, 1);
    getsockopt(s, IPPROTO_TCP, TCP_KEEPIDLE, &value, &length);
    EXPECT_EQ(value, 5);
    getsockopt(s, IPPROTO_TCP, TCP_KEEPINTVL, &value, &length);
    EXPECT_EQ(value, 1);
    close(s);
}
