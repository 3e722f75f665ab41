#include <gtest/gtest.h>
#include <vector>

#include "common.h"
#include "iScsiConnection.h"
#include "iScsiServer.h"

namespace {

using C = iScsiConnection;

// The events that bring a fresh connection into each reachable state.
std::vector<C::EventId> pathTo(C::State state)
{
    switch (state) {
    case C::FREE: return {};
    case C::XPT_UP: return {C::CONNECTED};
    case C::IN_LOGIN: return {C::CONNECTED, C::LOGIN};
    case C::LIN: return {C::CONNECTED, C::LOGIN, C::LOGIN_ACCEPT};
    case C::IN_LOGOUT: return {C::CONNECTED, C::LOGIN, C::LOGIN_ACCEPT, C::LOGOUT};
    case C::LOGOUT_REQUESTED: return {C::CONNECTED, C::LOGIN, C::LOGIN_ACCEPT, C::SHUTDOWN};
    case C::CLEANUP_WAIT: return {C::CONNECTED, C::LOGIN, C::LOGIN_ACCEPT, C::DISCONNECTED};
    default: return {};
    }
}

enum Effect { None, Stop, RecvShut, AsyncAndTimer, Fatal };

struct Transition {
    C::EventId event;
    C::State from;
    C::State to;
    Effect effect;
};

// Every pair of the table, the forbidden ones included (Fatal: a programming error;
// the others left alone or shut down because a peer or a stop can reach them).
const Transition Table[] = {
    {C::CONNECTED, C::FREE, C::XPT_UP, None},
    {C::CONNECTED, C::XPT_UP, C::XPT_UP, Fatal},
    {C::CONNECTED, C::LIN, C::LIN, Fatal},
    {C::CONNECTED, C::CLEANUP_WAIT, C::CLEANUP_WAIT, Stop},
    {C::DISCONNECTED, C::XPT_UP, C::FREE, Stop},
    {C::DISCONNECTED, C::LIN, C::CLEANUP_WAIT, RecvShut},
    {C::DISCONNECTED, C::LOGOUT_REQUESTED, C::CLEANUP_WAIT, RecvShut},
    {C::DISCONNECTED, C::IN_LOGIN, C::IN_LOGIN, Fatal},
    {C::DISCONNECTED, C::FREE, C::FREE, Stop},
    {C::LOGIN, C::XPT_UP, C::IN_LOGIN, None},
    {C::LOGIN, C::FREE, C::FREE, Stop},
    {C::LOGIN, C::IN_LOGIN, C::IN_LOGIN, Fatal},
    {C::LOGIN, C::LIN, C::LIN, Fatal},
    {C::LOGIN_ACCEPT, C::IN_LOGIN, C::LIN, None},
    {C::LOGIN_ACCEPT, C::FREE, C::FREE, Stop},
    {C::LOGIN_ACCEPT, C::LIN, C::LIN, Fatal},
    {C::LOGIN_REJECT, C::IN_LOGIN, C::FREE, Stop},
    {C::LOGIN_REJECT, C::FREE, C::FREE, Stop},
    {C::LOGIN_REJECT, C::XPT_UP, C::XPT_UP, Fatal},
    {C::LOGOUT, C::LIN, C::IN_LOGOUT, None},
    {C::LOGOUT, C::LOGOUT_REQUESTED, C::IN_LOGOUT, None},
    {C::LOGOUT, C::IN_LOGOUT, C::IN_LOGOUT, None},
    {C::LOGOUT, C::FREE, C::FREE, Stop},
    {C::LOGOUT, C::IN_LOGIN, C::IN_LOGIN, Fatal},
    {C::SHUTDOWN, C::FREE, C::FREE, Stop},
    {C::SHUTDOWN, C::XPT_UP, C::FREE, Stop},
    {C::SHUTDOWN, C::IN_LOGIN, C::FREE, Stop},
    {C::SHUTDOWN, C::LIN, C::LOGOUT_REQUESTED, AsyncAndTimer},
    {C::SHUTDOWN, C::IN_LOGOUT, C::IN_LOGOUT, None},
    {C::SHUTDOWN, C::LOGOUT_REQUESTED, C::LOGOUT_REQUESTED, None},
    {C::SHUTDOWN, C::CLEANUP_WAIT, C::FREE, Stop},
    {C::LOGOUT_ACCEPT, C::IN_LOGOUT, C::FREE, RecvShut},
    {C::LOGOUT_ACCEPT, C::FREE, C::FREE, Stop},
    {C::LOGOUT_ACCEPT, C::LIN, C::LIN, Fatal},
    {C::LOGOUT_REJECT, C::IN_LOGOUT, C::CLEANUP_WAIT, RecvShut},
    {C::LOGOUT_REJECT, C::FREE, C::FREE, Stop},
    {C::LOGOUT_REJECT, C::LOGOUT_REQUESTED, C::LOGOUT_REQUESTED, Fatal},
};

C* connectionIn(iScsiServer& server, C::State state)
{
    C* connection = new C(&server);
    for (C::EventId event : pathTo(state))
        connection->doTransition(event);
    return connection;
}

}

class ConnectionTransition : public testing::TestWithParam<Transition> {};

TEST_P(ConnectionTransition, MovesAndActsAsTheTableSays)
{
    const Transition& t = GetParam();
    iScsiServer server{""};
    C* connection = connectionIn(server, t.from);
    ASSERT_EQ(connection->getState(), t.from);
    bool asyncBefore = connection->asyncPending();
    int shutBefore = connection->shutdownState();
    bool stopBefore = connection->stopRequested();
    if (t.effect == Fatal) {
        EXPECT_EXIT(connection->doTransition(t.event), testing::ExitedWithCode(BugCheckExitCode),
                    "Forbidden transition");
        connection->release();
        return;
    }
    connection->doTransition(t.event);
    EXPECT_EQ(connection->getState(), t.to);
    EXPECT_EQ(connection->stopRequested(), stopBefore || t.effect == Stop);
    EXPECT_EQ(connection->asyncPending(), asyncBefore || t.effect == AsyncAndTimer);
    if (t.effect == RecvShut) {
        EXPECT_EQ(connection->shutdownState() & C::ShutRecv, C::ShutRecv);
        EXPECT_EQ(connection->lastError(), C::PeerClosedError);
    } else {
        EXPECT_EQ(connection->shutdownState(), shutBefore);
    }
    connection->release();
}

INSTANTIATE_TEST_SUITE_P(Table, ConnectionTransition, testing::ValuesIn(Table),
                         [](const testing::TestParamInfo<Transition>& info) {
                             return std::string(C::eventName(info.param.event)) + "_in_" +
                                    C::stateName(info.param.from);
                         });

TEST(Connection, RepeatedShutdownSendsOneAsyncMessage)
{
    iScsiServer server{""};
    C* connection = connectionIn(server, C::LIN);
    connection->doTransition(C::SHUTDOWN);
    EXPECT_TRUE(connection->asyncPending());
    uint32_t statSn = connection->statSn();
    connection->doTransition(C::SHUTDOWN);
    EXPECT_EQ(connection->statSn(), statSn);
    EXPECT_EQ(connection->getState(), C::LOGOUT_REQUESTED);
    connection->release();
}
