#include <cstdlib>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sstream>
#include <string>
#include <vector>
#include <sys/socket.h>
#include <unistd.h>

#include "TempFolder.h"
#include "FreePort.h"
#include "BerWriter.h"
#include "LogLines.h"
#include "NotifyLibrary.h"
#include "PeerProcess.h"
#include "SnmpTrap.h"

namespace {

std::string hex(const std::vector<uint8_t>& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (uint8_t byte : bytes) {
        text += digits[byte >> 4];
        text += digits[byte & 15];
    }
    return text;
}

template <class Write>
std::string encoded(Write write)
{
    BerWriter ber;
    write(ber);
    return hex(ber.bytes());
}

const char Snmptrapd[] = "/usr/sbin/snmptrapd";

// snmptrapd printing every trap it takes as "source|PDU and community|bindings".
class TrapReceiver {
public:
    TrapReceiver(const TempFolder& folder, int port)
        : m_output(folder.file("traps.out")),
          m_process({Snmptrapd, "-f", "-Lo", "-C", "-c", folder.write("snmptrapd.conf", "disableAuthorization yes\n"),
                     "-m", "", "-M", "/dev/null", "-On", "-F", "%b|%P|%v\n", "-p", folder.file("snmptrapd.pid"),
                     "udp:127.0.0.1:" + std::to_string(port)},
                    m_output)
    {
    }
    bool ready() const
    {
        return m_process.started() &&
               eventually([this] { return readAll(m_output).find("NET-SNMP version") != std::string::npos; });
    }
    // The trap lines so far.
    std::vector<std::string> traps() const
    {
        std::vector<std::string> lines;
        std::istringstream text(readAll(m_output));
        for (std::string line; std::getline(text, line);)
            if (line.rfind("UDP: ", 0) == 0)
                lines.push_back(line);
        return lines;
    }
    std::string output() const { return readAll(m_output); }

private:
    std::string m_output;
    PeerProcess m_process;
};

}

TEST(BerWriter, LengthsIntegersAndObjectIds)
{
    EXPECT_EQ(encoded([](BerWriter& b) { b.integer(0); }), "020100");
    EXPECT_EQ(encoded([](BerWriter& b) { b.integer(127); }), "02017f");
    EXPECT_EQ(encoded([](BerWriter& b) { b.integer(128); }), "02020080");
    EXPECT_EQ(encoded([](BerWriter& b) { b.integer(256); }), "02020100");
    EXPECT_EQ(encoded([](BerWriter& b) { b.integer(-1); }), "0201ff");
    EXPECT_EQ(encoded([](BerWriter& b) { b.integer(-129); }), "0202ff7f");
    EXPECT_EQ(encoded([](BerWriter& b) { b.objectId({1, 3, 6, 1, 4, 1, 311}); }), "06072b060104018237");
    EXPECT_EQ(encoded([](BerWriter& b) { b.octetString(""); }), "0400");
    EXPECT_EQ(encoded([](BerWriter& b) { b.octetString(std::string(127, 'a')); }).substr(0, 4), "047f");
    EXPECT_EQ(encoded([](BerWriter& b) { b.octetString(std::string(128, 'a')); }).substr(0, 6), "048180");
    EXPECT_EQ(encoded([](BerWriter& b) { b.octetString(std::string(256, 'a')); }).substr(0, 8), "04820100");
    EXPECT_EQ(encoded([](BerWriter& b) {
                  b.begin(BerWriter::Sequence);
                  b.octetString(std::string(200, 'a'));
                  b.end();
              }).substr(0, 12),
              "3081cb0481c8");
}

TEST(SnmpTrap, GoldenMessage)
{
    EXPECT_EQ(hex(snmpTrapMessage("trapco", "s", "b")),
              "3038020101040674726170636fa72b020100020100020100"
              "3020300f060a2b060106030101040100040173"
              "300d06082b06010201010300040162");
}

TEST(SnmpTrap, SnmptrapdReadsCommunityAndBothBindings)
{
    ASSERT_EQ(access(Snmptrapd, X_OK), 0) << "the trap peer needs " << Snmptrapd << " (tools/setup)";
    TempFolder folder;
    // snmptrapd keeps its state in the test's folder.
    setenv("SNMP_PERSISTENT_DIR", folder.path().c_str(), 1);
    int port = freePort(SOCK_DGRAM);
    TrapReceiver receiver(folder, port);
    ASSERT_TRUE(receiver.ready()) << receiver.output();

    LogLines log;
    NotifyLibraryUse library;
    std::string manager = "snmp|127.0.0.1:" + std::to_string(port) + "|||";
    Notifier* standard = nullptr;
    ASSERT_EQ(notifyOpen(&standard, manager.c_str()), 0);
    notifySetSnmpCommunity("halvex-ops");
    Notifier* chosen = nullptr;
    ASSERT_EQ(notifyOpen(&chosen, manager.c_str()), 0);
    notifySetSnmpCommunity("trapco");
    ASSERT_EQ(notifySend(standard, "Notification from iSCSI service at host.example",
                         "Thu,Dec 17,2026 02:05:09 PM\tService has started"),
              0);
    EXPECT_EQ(notifyClose(standard), 0);
    ASSERT_EQ(notifySend(chosen, "subject", std::string(600, 'x').c_str()), 0);
    EXPECT_EQ(notifyClose(chosen), 0);
    ASSERT_TRUE(eventually([&] { return receiver.traps().size() == 2; })) << receiver.output() << log.all();

    std::vector<std::string> traps = receiver.traps();
    std::cout << "snmptrapd: " << traps[0] << "\n";
    EXPECT_NE(traps[0].find("->[127.0.0.1]:" + std::to_string(port) + "|TRAP2, SNMP v2c, community trapco|"),
              std::string::npos)
        << traps[0];
    EXPECT_NE(traps[0].find("|.1.3.6.1.6.3.1.1.4.1.0 = STRING: \"Notification from iSCSI service at host.example\"\t"
                            ".1.3.6.1.2.1.1.3.0 = STRING: \"Thu,Dec 17,2026 02:05:09 PM\tService has started\""),
              std::string::npos)
        << traps[0];
    EXPECT_NE(traps[1].find("community halvex-ops|"), std::string::npos) << traps[1];
    EXPECT_NE(traps[1].find(".1.3.6.1.2.1.1.3.0 = STRING: \"" + std::string(600, 'x') + "\""), std::string::npos)
        << traps[1];
}

TEST(SnmpTrap, OnlyADottedManagerWithAPortInRangeOpens)
{
    NotifyLibraryUse library;
    for (const char* init : {"snmp|manager.example|||", "snmp|192.0.2.1:0", "snmp|192.0.2.1:70000", "snmp|192.0.2.1:",
                             "snmp|192.0.2.1:16x", "snmp"}) {
        Notifier* notifier = nullptr;
        EXPECT_EQ(notifyOpen(&notifier, init), 1) << init;
    }
    Notifier* notifier = nullptr;
    ASSERT_EQ(notifyOpen(&notifier, "snmp|127.0.0.1|||"), 0);
    EXPECT_EQ(notifyClose(notifier), 0);
}

TEST(SnmpTrap, AtMostAHundredChannelsHaveAWorker)
{
    NotifyLibraryUse library;
    std::vector<Notifier*> open;
    for (int i = 0; i < 100; ++i) {
        Notifier* notifier = nullptr;
        ASSERT_EQ(notifyOpen(&notifier, "snmp|127.0.0.1|||"), 0) << i;
        open.push_back(notifier);
    }
    Notifier* further = nullptr;
    EXPECT_EQ(notifyOpen(&further, "snmp|127.0.0.1|||"), 1);
    TempFolder folder;
    EXPECT_EQ(notifyOpen(&further, ("file|" + folder.file("f")).c_str()), 0) << "a file channel has no worker";
    EXPECT_EQ(notifyClose(further), 0);
    EXPECT_EQ(notifyClose(open.back()), 0);
    open.pop_back();
    EXPECT_EQ(notifyOpen(&further, "snmp|127.0.0.1|||"), 0);
    open.push_back(further);
    for (Notifier* notifier : open)
        EXPECT_EQ(notifyClose(notifier), 0);
}
