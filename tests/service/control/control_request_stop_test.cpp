/*
 * Blocks or fails a control request inside a device and checks what the listener does meanwhile.
 * HeldDevice parks the request in control() until release(), and entered() tells the test that it
 * has arrived. The tests send a raw "control" line, wait for entered(), stop or destroy the
 * listener, and then release the device so that the connection can end.
 */
#include <gtest/gtest.h>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "ControlFixture.h"
#include "EngineFakes.h"
#include "WaitUntil.h"

namespace {

// A device whose control requests wait until the test lets them go, or throw.
class HeldDevice : public FakeDevice {
public:
    HeldDevice(iScsiServer* server, bool throws) : FakeDevice(server, "RAM0"), m_throws(throws) {}

    bool control(ItemList&, ItemList&) override
    {
        if (m_throws)
            throw std::runtime_error("control failed");
        std::unique_lock<std::mutex> guard(m_lock);
        m_entered = true;
        // The wait gives up m_lock while it sleeps, so entered() and release() can take it. The
        // predicate covers a release that came first and spurious wake-ups.
        m_wake.wait(guard, [this] { return m_released; });
        return true;
    }
    bool entered()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_entered;
    }
    void release()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_released = true;
        m_wake.notify_all();
    }

private:
    bool m_throws;
    std::mutex m_lock;
    std::condition_variable m_wake;
    bool m_entered = false;
    bool m_released = false;
};

class ControlRequestStop : public ControlFixture {
protected:
    HeldDevice& addDevice(bool throws)
    {
        auto* device = new HeldDevice(server.get(), throws);
        server->addDevice(device);
        return *device;
    }
};

// Longer than the 2 s each connection gets at the stop: the old listener gave up on the
// connection by then and was freed under its request.
constexpr int BeyondConnectionStopMs = 5000;

}

TEST_F(ControlRequestStop, TheListenerOutlivesARequestAtItsDevice)
{
    HeldDevice& device = addDevice(false);
    auto client = connect(true);
    client->sendRaw("control RAM0 -x:y\r\n");
    ASSERT_TRUE(waitUntil([&] { return device.entered(); }));

    std::atomic<bool> gone{false};
    // Destroying the listener has to block here, so it runs on a second thread and leaves this one
    // free to release the device.
    std::thread stopper([&] {
        listener.reset();
        gone = true;
    });
    bool freedUnderTheRequest = waitUntil([&] { return gone.load(); }, BeyondConnectionStopMs);
    device.release();
    // The join comes after release(); before it, both threads would wait for the held request.
    stopper.join();
    EXPECT_FALSE(freedUnderTheRequest) << "the listener was freed while its request ran";
    EXPECT_TRUE(client->atEnd());
}

TEST_F(ControlRequestStop, StopLeavesARunningRequestToWaitConnections)
{
    HeldDevice& device = addDevice(false);
    auto client = connect(true);
    client->sendRaw("control RAM0 -x:y\r\n");
    ASSERT_TRUE(waitUntil([&] { return device.entered(); }));
    ThreadLog log;
    EXPECT_FALSE(listener->stop());
    EXPECT_TRUE(log.contains("is still in a request: the stop waits for it."));
    // A timeout of 0 just asks: the connection is still counted until its request returns.
    EXPECT_FALSE(listener->waitConnections(0));
    EXPECT_EQ(listener->connectionCount(), 1);
    device.release();
    EXPECT_TRUE(listener->waitConnections(10000));
    EXPECT_EQ(listener->connectionCount(), 0);
}

TEST_F(ControlRequestStop, AnExceptionInAHandlerEndsOnlyItsConnection)
{
    addDevice(true);
    // Opened before the failure, to show that a connection already in place survives it.
    auto other = connect(true);
    auto failing = connect(true);
    ThreadLog log;
    failing->sendRaw("control RAM0 -x:y\r\n");
    EXPECT_TRUE(failing->atEnd()) << "no reply, the connection ends";
    EXPECT_TRUE(log.contains("Error condition: 'control' failed!"));
    EXPECT_EQ(other->command("help"), ControlHelp);
    EXPECT_EQ(connect(true)->command("help"), ControlHelp);
}
