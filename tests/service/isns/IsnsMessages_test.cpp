#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "IsnsMessages.h"

namespace {

std::string hex(const IsnsPdu& pdu)
{
    std::string text;
    char digits[3];
    for (size_t i = 0; i < pdu.length(); ++i) {
        std::snprintf(digits, sizeof digits, "%02x", pdu.data()[i]);
        text += digits;
    }
    return text;
}

IsnsRecord record()
{
    IsnsRecord r;
    r.portalAddress.kind = IsnsAddressKind::Ipv4;
    r.portalAddress.ipv4 = 0xC0000201;
    r.portalPort = 9260;
    IsnsRecord::copyText(r.entityId, "Halvex iSCSI Target");
    IsnsRecord::copyText(r.name, "iqn.2026-12.a");
    IsnsRecord::copyText(r.alias, "E:");
    return r;
}

// Attributes written out by hand from RFC 4171: tag, padded length, value.
const std::string Name = "00000020" "00000010" "69716e2e323032362d31322e61000000";
const std::string Entity = "00000001" "00000014" "48616c76657820695343534920546172676574" "00";
const std::string Delimiter = "00000000" "00000000";
const std::string Protocol = "00000002" "00000004" "00000002";
const std::string NodeAndAlias = "00000021" "00000004" "00000001" "00000022" "00000004" "453a0000";

std::string portal(const char* mappedIpv4, const char* port)
{
    return std::string("00000010" "00000010" "00000000000000000000ffff") + mappedIpv4 + "00000011" "00000004" + port;
}

TEST(IsnsMessages, GoldenBytes)
{
    struct Case {
        const char* name;
        void (*build)(IsnsPdu&);
        std::string bytes;
    } cases[] = {
        {"entity deregistration", [](IsnsPdu& p) { buildEntityDeregistration(p, record(), 0); },
         "0001" "0004" "0054" "9c00" "0000" "0000" + Name + Delimiter + Entity + Name},
        {"entity registration", [](IsnsPdu& p) { buildEntityRegistration(p, record(), 1); },
         "0001" "0001" "00b8" "9c00" "0001" "0000" + Name + Entity + Delimiter + Entity + Protocol +
             portal("c0000201", "0000242c") + Name + NodeAndAlias},
        {"further node, source of 12 characters without a zero",
         [](IsnsPdu& p) { buildNodeRegistration(p, "iqn.2026-12.", record(), 5); },
         "0001" "0001" "0090" "8c00" "0005" "0000" "00000020" "0000000c" "69716e2e323032362d31322e" + Entity +
             Delimiter + Entity + Protocol + Name + NodeAndAlias},
        {"node deregistration", [](IsnsPdu& p) { buildNodeDeregistration(p, "iqn.2026-12.a", 2); },
         "0001" "0004" "0038" "8c00" "0002" "0000" + Name + Delimiter + Name},
        {"portals, the middle item skipped",
         [](IsnsPdu& p) { buildPortalRegistration(p, record(), "192.0.2.2:9260,bogus,10.0.0.1:3260", 3); },
         "0001" "0001" "00a0" "8c00" "0003" "0000" + Name + Entity + Delimiter + Entity +
             portal("c0000202", "0000242c") + portal("0a000001", "00000cbc")},
    };
    for (const Case& c : cases) {
        IsnsPdu pdu;
        c.build(pdu);
        EXPECT_EQ(hex(pdu), c.bytes) << c.name;
    }
}

TEST(IsnsMessages, RecordFieldsKeepTheirZero)
{
    IsnsRecord r;
    std::string longName(300, 'n');
    IsnsRecord::copyText(r.name, longName.c_str());
    IsnsRecord::copyText(r.entityId, longName.c_str());
    EXPECT_EQ(std::string(r.name).size(), 223u);
    EXPECT_EQ(std::string(r.entityId).size(), 255u);
}

TEST(IsnsPdu, AnAttributeThatWouldNotFitIsLeftOut)
{
    IsnsPdu pdu;
    std::string block(IsnsPdu::Capacity - IsnsPdu::HeaderSize - 8, 'x');
    EXPECT_FALSE(pdu.appendText(IsnsTagAlias, (block + "y").c_str()));
    EXPECT_EQ(pdu.length(), IsnsPdu::HeaderSize);
    EXPECT_TRUE(pdu.appendText(IsnsTagAlias, block.c_str()));
    EXPECT_EQ(pdu.length(), IsnsPdu::Capacity);
    EXPECT_EQ(pdu.payloadLength(), IsnsPdu::Capacity - IsnsPdu::HeaderSize);
    EXPECT_FALSE(pdu.appendDelimiter());
}

}
