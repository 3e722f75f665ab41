#pragma once
#include <cstdio>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "EngineFixture.h"
#include "TestScsiDevice.h"
#include "iScsiTarget.h"

// A server with a RAM disk and a CD image of the tests' own behind targets, and a raw
// initiator that logs in with the keys a test chooses and runs SCSI commands.
class ScsiFixture : public EngineFixture {
public:
    static constexpr const char* DiskTarget = "iqn.2026-12.example.halvex:test.disk";
    static constexpr const char* CdTarget = "iqn.2026-12.example.halvex:test.cd";
    static constexpr uint32_t DiskBlocks = 4096;
    static constexpr uint32_t CdBlocks = 700;
    static constexpr uint32_t DeviceMaxTransfer = 1048576;

    // What a test's initiator offers in the operational stage.
    struct Keys {
        bool initialR2T = true;
        bool immediateData = false;
        uint32_t firstBurstLength = 65536;
        uint32_t maxBurstLength = 262144;
        uint32_t maxRecvDataSegmentLength = 8192;
        bool dataPduInOrder = true;
    };

    struct Command {
        std::vector<uint8_t> cdb;
        uint32_t expectedLength = 0;
        bool read = false;
        bool write = false;
        bool final = true;
        uint32_t itt = 0;
    };

protected:
    void SetUp() override
    {
        m_saved = {iScsiInitialR2T, iScsiImmediateData, iScsiFirstBurstLength, iScsiMaxBurstLength,
                   iScsiMaxReceiveDataSegmentLength};
        iScsiInitialR2T = false;
        iScsiImmediateData = true;
        iScsiFirstBurstLength = int(DeviceMaxTransfer);
        iScsiMaxBurstLength = int(DeviceMaxTransfer);
        iScsiMaxReceiveDataSegmentLength = int(DeviceMaxTransfer);
        EngineFixture::SetUp();

        m_imagePath = std::string(testing::TempDir()) + "scsi_fixture_" + std::to_string(getpid()) + ".iso";
        image.resize(size_t(CdBlocks) * TestScsiDevice::CdBlockSize);
        for (size_t i = 0; i < image.size(); ++i)
            image[i] = uint8_t(i * 31 + i / 2048);
        std::ofstream(m_imagePath, std::ios::binary).write(reinterpret_cast<const char*>(image.data()),
                                                          std::streamsize(image.size()));
        disk = TestScsiDevice::ramDisk(&server, "DISK0", DiskBlocks);
        cd = TestScsiDevice::cdImage(&server, "CD0", m_imagePath);
        attach(disk, DiskTarget);
        attach(cd, CdTarget);
    }

    void TearDown() override
    {
        if (m_expStatSn)
            logout();
        EngineFixture::TearDown();
        std::remove(m_imagePath.c_str());
        iScsiInitialR2T = m_saved.initialR2T;
        iScsiImmediateData = m_saved.immediateData;
        iScsiFirstBurstLength = m_saved.firstBurst;
        iScsiMaxBurstLength = m_saved.maxBurst;
        iScsiMaxReceiveDataSegmentLength = m_saved.maxRecv;
    }

    void attach(TestScsiDevice* device, const char* name)
    {
        device->setMaxTransferLength(DeviceMaxTransfer);
        auto* target = new iScsiTarget(&server, name);
        ASSERT_TRUE(target->attachToDevice(device, false));
        target->release();
        server.addDevice(device);
    }

    static const char* yesNo(bool value) { return value ? "Yes" : "No"; }

    bool loginWith(const char* target, const Keys& keys)
    {
        if (!initiator.connect(port))
            return false;
        RawInitiator::Pdu security =
            login(initiator,
                  {std::string("InitiatorName=") + InitiatorName, std::string("TargetName=") + target,
                   "SessionType=Normal", "AuthMethod=None"},
                  0, 1);
        if (security.opcode() != OpLoginRsp || loginStatus(security) != 0)
            return false;
        std::vector<std::string> offer = {
            "HeaderDigest=None",
            "DataDigest=None",
            std::string("InitialR2T=") + yesNo(keys.initialR2T),
            std::string("ImmediateData=") + yesNo(keys.immediateData),
            "FirstBurstLength=" + std::to_string(keys.firstBurstLength),
            "MaxBurstLength=" + std::to_string(keys.maxBurstLength),
            "MaxRecvDataSegmentLength=" + std::to_string(keys.maxRecvDataSegmentLength),
            std::string("DataPDUInOrder=") + yesNo(keys.dataPduInOrder),
        };
        uint32_t statSn = getBe32(security.bhs + 24);
        RawInitiator::Pdu operational = login(initiator, offer, 1, 3, true, statSn + 1);
        operationalAnswers = operational.text();
        for (int round = 0; round < 4 && operational.opcode() == OpLoginRsp && loginStatus(operational) == 0 &&
                            !(operational.bhs[1] & 0x80);
             ++round) {
            statSn = getBe32(operational.bhs + 24);
            operational = login(initiator, answersTo(operational), 1, 3, true, statSn + 1);
            operationalAnswers += operational.text();
        }
        if (operational.opcode() != OpLoginRsp || loginStatus(operational) != 0 || !(operational.bhs[1] & 0x80))
            return false;
        m_expStatSn = getBe32(operational.bhs + 24) + 1;
        return true;
    }

    static std::vector<uint8_t> rw10(uint8_t opcode, uint32_t lba, uint16_t blocks)
    {
        std::vector<uint8_t> cdb(16, 0);
        cdb[0] = opcode;
        putBe32(cdb.data() + 2, lba);
        putBe16(cdb.data() + 7, blocks);
        return cdb;
    }

    static Command read10(uint32_t lba, uint16_t blocks, uint32_t expectedLength)
    {
        Command c;
        c.cdb = rw10(0x28, lba, blocks);
        c.expectedLength = expectedLength;
        c.read = true;
        return c;
    }

    static Command write10(uint32_t lba, uint16_t blocks, uint32_t expectedLength)
    {
        Command c;
        c.cdb = rw10(0x2A, lba, blocks);
        c.expectedLength = expectedLength;
        c.write = true;
        return c;
    }

    // Sends a SCSI Command PDU with its immediate data; gives its ITT.
    uint32_t sendCommand(Command c, const uint8_t* immediate = nullptr, uint32_t immediateLength = 0)
    {
        uint8_t bhs[BhsLength] = {};
        bhs[0] = OpScsiCmd;
        bhs[1] = uint8_t((c.final ? PduFinalBit : 0) | (c.read ? 0x40 : 0) | (c.write ? 0x20 : 0) | 1);
        uint32_t itt = c.itt ? c.itt : m_nextItt++;
        putBe32(bhs + 16, itt);
        putBe32(bhs + 20, c.expectedLength);
        putBe32(bhs + 24, m_cmdSn++);
        putBe32(bhs + 28, m_expStatSn);
        std::memcpy(bhs + 32, c.cdb.data(), c.cdb.size() < 16 ? c.cdb.size() : 16);
        initiator.send(bhs, immediate, immediateLength);
        return itt;
    }

    void sendDataOut(uint32_t itt, uint32_t ttt, uint32_t dataSn, uint32_t offset, const uint8_t* data,
                     uint32_t length, bool final)
    {
        uint8_t bhs[BhsLength] = {};
        bhs[0] = OpDataOut;
        bhs[1] = final ? PduFinalBit : 0;
        putBe32(bhs + 16, itt);
        putBe32(bhs + 20, ttt);
        putBe32(bhs + 28, m_expStatSn);
        putBe32(bhs + 36, dataSn);
        putBe32(bhs + 40, offset);
        initiator.send(bhs, data, length);
    }

    // A burst of Data-Out PDUs of at most `segment` bytes, the last one with F.
    void sendBurst(uint32_t itt, uint32_t ttt, uint32_t offset, const uint8_t* data, uint32_t length,
                   uint32_t segment)
    {
        uint32_t dataSn = 0;
        for (uint32_t done = 0; done < length; done += segment) {
            uint32_t n = length - done < segment ? length - done : segment;
            sendDataOut(itt, ttt, dataSn++, offset + done, data + done, n, done + n == length);
        }
    }

    RawInitiator::Pdu next(int timeoutMs = 10000)
    {
        RawInitiator::Pdu pdu;
        if (!initiator.receive(pdu, timeoutMs))
            pdu.bhs[0] = 0xFF;
        return pdu;
    }

    // A logged-in initiator leaves at once rather than at the stop's logout time-out.
    void logout()
    {
        uint8_t bhs[BhsLength];
        RawInitiator::commandHeader(bhs, OpLogoutReq, 0x6666, m_cmdSn, true);
        putBe32(bhs + 20, 0);
        initiator.send(bhs);
        RawInitiator::Pdu response;
        initiator.receive(response, 2000);
    }

    // The connection still answers in step: a NOP-Out gets its NOP-In.
    bool inStep()
    {
        RawInitiator::Pdu pong = request(initiator, OpNopOut, 0x7777);
        return pong.opcode() == OpNopIn && getBe32(pong.bhs + 16) == 0x7777;
    }

    RawInitiator initiator;
    TestScsiDevice* disk = nullptr;
    TestScsiDevice* cd = nullptr;
    std::vector<uint8_t> image;
    // The target's keys in the operational stage, as NUL-ended pairs.
    std::string operationalAnswers;
    uint32_t m_expStatSn = 0;
    uint32_t m_nextItt = 0x100;

private:
    struct Saved {
        bool initialR2T;
        bool immediateData;
        int firstBurst;
        int maxBurst;
        int maxRecv;
    } m_saved{};
    std::string m_imagePath;
};
