#include "SnmpTrap.h"

#include "BerWriter.h"

namespace {

constexpr int SnmpVersion2c = 1;
constexpr uint8_t TrapPdu = 0xA7;

}

std::vector<uint8_t> snmpTrapMessage(const std::string& community, const std::string& subject,
                                     const std::string& body)
{
    BerWriter ber;
    ber.begin(BerWriter::Sequence);
    ber.integer(SnmpVersion2c);
    ber.octetString(community);
    ber.begin(TrapPdu);
    // Request id, error status and error index.
    ber.integer(0);
    ber.integer(0);
    ber.integer(0);
    ber.begin(BerWriter::Sequence);
    ber.begin(BerWriter::Sequence);
    ber.objectId({1, 3, 6, 1, 6, 3, 1, 1, 4, 1, 0});
    ber.octetString(subject);
    ber.end();
    ber.begin(BerWriter::Sequence);
    ber.objectId({1, 3, 6, 1, 2, 1, 1, 3, 0});
    ber.octetString(body);
    ber.end();
    ber.end();
    ber.end();
    ber.end();
    return ber.bytes();
}
