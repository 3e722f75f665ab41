#pragma once
#include <gtest/gtest.h>
#include <mutex>
#include <thread>
#include <unistd.h>

#include "ConfSettings.h"
#include "EngineFakes.h"
#include "FreePort.h"
#include "RawInitiator.h"
#include "WaitUntil.h"
#include "common.h"
#include "iScsiServer.h"

// A server listening on a loopback port of its own, with a raw initiator's helpers.
class EngineFixture : public testing::Test {
public:
    static constexpr const char* TargetName = "iqn.2026-12.example.halvex:test.ram0";
    static constexpr const char* InitiatorName = "iqn.2026-12.example.test:raw";

protected:
    void SetUp() override
    {
        m_savedPing = iScsiPingPeriod;
        m_savedInterface = Interface;
        m_savedPort = Port;
        iScsiPingPeriod = pingPeriod;
        port = freePort();
        Interface = "127.0.0.1";
        Port = port;
        device = exportFakeDevice(server, "RAM0", TargetName);
        configure();
        listener = std::thread([this] { server.listenConnections("127.0.0.1", port); });
        waitForListener();
    }

    void TearDown() override
    {
        server.stop();
        listener.join();
        EXPECT_EQ(waitOne(server.SessionCounter.event(), 20000), 0);
        iScsiPingPeriod = m_savedPing;
        Interface = m_savedInterface;
        Port = m_savedPort;
    }

    // Settings and devices a test needs: set here, before the connections' threads read them.
    virtual void configure() {}

    void waitForListener()
    {
        ASSERT_TRUE(waitUntil([this] {
            RawInitiator probe;
            return probe.connect(port);
        }));
    }

    // One Login Request; the response or a PDU with opcode 0xFF when none came.
    RawInitiator::Pdu login(RawInitiator& initiator, const std::vector<std::string>& pairs, uint8_t csg, uint8_t nsg,
                            bool transit = true, uint32_t expStatSn = 0)
    {
        uint8_t bhs[BhsLength];
        RawInitiator::loginHeader(bhs, 0x10, m_cmdSn, csg, nsg, transit);
        putBe32(bhs + 28, expStatSn);
        initiator.sendText(bhs, pairs);
        RawInitiator::Pdu response;
        if (!initiator.receive(response))
            response.bhs[0] = 0xFF;
        return response;
    }

    static uint16_t loginStatus(const RawInitiator::Pdu& pdu) { return uint16_t(pdu.bhs[36] << 8 | pdu.bhs[37]); }

    // A whole login into full feature phase; false when the target refused it.
    bool loginNormal(RawInitiator& initiator, const char* target = TargetName,
                     std::vector<std::string> operationalKeys = {"MaxRecvDataSegmentLength=8192"},
                     const std::string& initiatorName = InitiatorName)
    {
        if (!initiator.connect(port))
            return false;
        RawInitiator::Pdu security = login(
            initiator, {std::string("InitiatorName=") + initiatorName, std::string("TargetName=") + target,
                        "SessionType=Normal", "AuthMethod=None"},
            0, 1);
        if (security.opcode() != OpLoginRsp || loginStatus(security) != 0)
            return false;
        operationalKeys.insert(operationalKeys.begin(), {"HeaderDigest=None", "DataDigest=None"});
        RawInitiator::Pdu operational = login(initiator, operationalKeys, 1, 3, true, getBe32(security.bhs + 24) + 1);
        if (operational.opcode() == OpLoginRsp && loginStatus(operational) == 0 && !(operational.bhs[1] & 0x80))
            operational = login(initiator, answersTo(operational), 1, 3, true, getBe32(operational.bhs + 24) + 1);
        m_maxCmdSn = getBe32(operational.bhs + 32);
        return operational.opcode() == OpLoginRsp && loginStatus(operational) == 0 && (operational.bhs[1] & 0x80);
    }

    // The initiator's answers to the keys a target offered: its own values back.
    static std::vector<std::string> answersTo(const RawInitiator::Pdu& response)
    {
        std::vector<std::string> answers;
        std::string text = response.text();
        for (size_t at = 0; at < text.size();) {
            size_t end = text.find('\0', at);
            std::string pair = text.substr(at, end - at);
            at = end == std::string::npos ? text.size() : end + 1;
            if (pair.rfind("Target", 0) != 0 && pair.rfind("MaxRecvDataSegmentLength", 0) != 0 && !pair.empty())
                answers.push_back(pair);
        }
        return answers;
    }

    bool loginDiscovery(RawInitiator& initiator)
    {
        if (!initiator.connect(port))
            return false;
        RawInitiator::Pdu response =
            login(initiator,
                  {std::string("InitiatorName=") + InitiatorName, "SessionType=Discovery", "AuthMethod=None"},
                  0, 3);
        return response.opcode() == OpLoginRsp && loginStatus(response) == 0 && (response.bhs[1] & 0x80);
    }

    // A full feature request and its answer (opcode 0xFF when none came).
    RawInitiator::Pdu request(RawInitiator& initiator, uint8_t opcode, uint32_t itt, const std::string& data = "",
                              bool immediate = true, int timeoutMs = 10000)
    {
        uint8_t bhs[BhsLength];
        RawInitiator::commandHeader(bhs, opcode, itt, m_cmdSn, immediate);
        if (!immediate)
            ++m_cmdSn;
        initiator.send(bhs, data.data(), uint32_t(data.size()));
        RawInitiator::Pdu response;
        if (!initiator.receive(response, timeoutMs))
            response.bhs[0] = 0xFF;
        return response;
    }

    iScsiServer server{""};
    FakeDevice* device = nullptr;
    std::thread listener;
    int port = 0;
    uint32_t m_cmdSn = 1;
    // The MaxCmdSN that loginNormal's last login was told.
    uint32_t m_maxCmdSn = 0;
    // Set before SetUp: the listener's connections read it as they are made.
    int pingPeriod = 0;

private:
    int m_savedPing = 0;
    String m_savedInterface;
    int m_savedPort = 0;
};
