#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "CapturedLog.h"
#include "common.h"
#include "iScsiParams.h"

namespace {

constexpr uint32_t Sec = KEY_USAGE_SECURITY | KEY_USAGE_LEADING | KEY_USAGE_BY_TARGET;
constexpr uint32_t Op = KEY_USAGE_OPERATIONAL | KEY_USAGE_LEADING | KEY_USAGE_BY_TARGET;
constexpr uint32_t OpNotLeading = KEY_USAGE_OPERATIONAL | KEY_USAGE_BY_TARGET;
constexpr uint32_t FfpAsInitiator = KEY_USAGE_FULL_FEATURE | KEY_USAGE_BY_INITIATOR;
constexpr uint32_t Both = KEY_USAGE_BY_BOTH;
constexpr uint32_t ByI = KEY_USAGE_BY_INITIATOR;
constexpr uint32_t ByT = KEY_USAGE_BY_TARGET;

// Logs go to the test's own sink, with the Part's gates opened for every level of category 4.
class KeyTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_level = LogLevel;
        m_mask = LogMask;
        LogLevel = 2;
        LogMask = (LogMask | LogMaskNoStderr | (1u << LogParams)) & ~LogMaskNoDebugger;
        setDebugOutputSink(captureLog);
        reset();
    }
    void TearDown() override
    {
        setDebugOutputSink(nullptr);
        LogLevel = m_level;
        LogMask = m_mask;
    }

    void reset()
    {
        logLines.clear();
        m_params.reset(iScsiParams::allocateDefault(KEY_SCOPE_CONNECTION | KEY_SCOPE_SESSION));
        ASSERT_TRUE(m_params);
    }

    iScsiParam& key(const char* name, uint32_t senders = Both)
    {
        iScsiParam* found = m_params->find(name, senders);
        EXPECT_TRUE(found) << name;
        static iScsiParam missing;
        return found ? *found : missing;
    }

    std::vector<std::string> answer(uint32_t filter, bool& complete, uint32_t size = 8192)
    {
        std::vector<char> buffer(size);
        int length = m_params->createKeys(buffer.data(), size, filter, complete);
        std::vector<std::string> pairs;
        if (length < 0)
            return {"(-1)"};
        for (int pos = 0; pos < length;) {
            pairs.emplace_back(buffer.data() + pos);
            pos += int(pairs.back().size()) + 1;
        }
        return pairs;
    }

    uint32_t receive(const std::vector<std::string>& pairs, uint32_t filter)
    {
        std::string segment;
        for (const std::string& pair : pairs)
            segment += pair + '\0';
        return m_params->updateFromString(segment.data(), uint32_t(segment.size()), filter);
    }

    std::unique_ptr<iScsiParams> m_params;
    int m_level = 0;
    uint32_t m_mask = 0;
};

// The value as the answer text shows it.
std::string shown(const iScsiParam& key)
{
    if (key.has(KEY_TYPE_NUMERIC | KEY_TYPE_RANGE))
        return std::to_string(key.m_value);
    if (key.has(KEY_TYPE_BOOL_AND | KEY_TYPE_BOOL_OR))
        return key.m_value ? "Yes" : "No";
    return key.m_text.data();
}

enum class Start {
    Defaults,      // the table's values, nothing queued
    Offers,        // the service's values queued to send (first login request)
    Offered,       // those values sent, answers awaited
    MarkersWanted, // the target would take markers
    NoImmediate,   // the target's ImmediateData is No
};

struct Final {
    const char* name;
    uint32_t senders;
    std::string value;
    int state = -1;
};

struct Case {
    const char* title;
    Start start;
    uint32_t filter;
    std::vector<std::string> received;
    uint32_t result;
    std::vector<std::string> answer;
    bool complete;
    std::vector<Final> finals;
    std::string log;
};

const std::vector<std::string> ServiceOffers = {
    "InitialR2T=No", "ImmediateData=Yes", "MaxRecvDataSegmentLength=262144", "MaxBurstLength=262144",
    "FirstBurstLength=262144", "DefaultTime2Wait=0", "MaxOutstandingR2T=1", "DataPDUInOrder=Yes",
    "DataSequenceInOrder=Yes",
};

std::vector<Case> negotiationCases()
{
    const uint32_t Done = KEY_STATE_DONE;
    const uint32_t Bad = ErrorInvalidParameter;
    const std::string name63(63, 'K');
    const std::string name64(64, 'K');
    const std::string value8128(8128, 'v');
    const std::string value8129(8129, 'v');
    return {
        // numbers: smaller and larger wins
        {"smaller wins", Start::Defaults, Op, {"MaxBurstLength=131072"}, 0, {"MaxBurstLength=131072"}, true,
         {{"MaxBurstLength", Both, "131072", int(Done)}, {"FirstBurstLength", Both, "65536", 0}},
         "<<< Numeric param 'MaxBurstLength': received 131072, accepted 131072"},
        {"larger wins", Start::Defaults, Op, {"DefaultTime2Wait=5"}, 0, {"DefaultTime2Wait=5"}, true, {}, ""},
        {"larger wins keeps own", Start::Defaults, Op, {"DefaultTime2Wait=1"}, 0, {"DefaultTime2Wait=2"}, true, {},
         ""},
        {"MaxConnections 4", Start::Defaults, Op, {"MaxConnections=4"}, 0, {"MaxConnections=1"}, true, {}, ""},
        {"MaxConnections 0 normal", Start::Defaults, Op, {"MaxConnections=0"}, 0, {"MaxConnections=0"}, true, {}, ""},
        {"MaxConnections 0 discovery", Start::Defaults, Op, {"SessionType=Discovery", "MaxConnections=0"}, 0,
         {"MaxConnections=1"}, true, {{"SessionType", ByI, "Discovery", int(Done)}}, "Reset MaxConnections to 1."},
        {"digits then text", Start::Defaults, Op, {"MaxBurstLength= 131072abc"}, 0, {"MaxBurstLength=131072"}, true,
         {}, ""},
        {"no digits read as 0", Start::Defaults, Op, {"ErrorRecoveryLevel=abc"}, 0, {"ErrorRecoveryLevel=0"}, true,
         {}, ""},

        // numbers out of range, 32-bit overflow
        {"below class", Start::Defaults, Op, {"MaxBurstLength=511"}, Bad, {"MaxBurstLength=Reject"}, true,
         {{"MaxBurstLength", Both, "262144", int(Done | KEY_REJECT)}},
         "<<< Numeric out of bounds! MaxBurstLength = (511)"},
        {"above class", Start::Defaults, Op, {"MaxBurstLength=16777216"}, Bad, {"MaxBurstLength=Reject"}, true, {},
         "<<< Numeric out of bounds! MaxBurstLength = (16777216)"},
        {"negative", Start::Defaults, Op, {"MaxConnections=-1"}, Bad, {"MaxConnections=Reject"}, true, {},
         "<<< Numeric out of bounds! MaxConnections = (-1)"},
        {"wraps to 512 in 32 bits", Start::Defaults, Op, {"MaxBurstLength=4294967808"}, Bad,
         {"MaxBurstLength=Reject"}, true, {{"MaxBurstLength", Both, "262144"}},
         "<<< Numeric out of bounds! MaxBurstLength = (4294967808)"},
        {"ErrorRecoveryLevel 3", Start::Defaults, Op, {"ErrorRecoveryLevel=3"}, Bad, {"ErrorRecoveryLevel=Reject"},
         true, {}, ""},
        {"empty number", Start::Defaults, Op, {"MaxBurstLength="}, Bad, {}, true,
         {{"MaxBurstLength", Both, "262144", 0}}, "Bad key 'MaxBurstLength' value length (0)!"},

        // booleans
        {"OR keeps Yes", Start::Defaults, Op, {"InitialR2T=No"}, 0, {"InitialR2T=Yes"}, true, {},
         "<<< Boolean param 'InitialR2T': received No, accepted 1"},
        {"OR takes Yes", Start::Offers, Op, {"InitialR2T=Yes"}, 0,
         {"InitialR2T=Yes", "ImmediateData=Yes", "MaxRecvDataSegmentLength=262144", "MaxBurstLength=262144",
          "FirstBurstLength=262144", "DefaultTime2Wait=0", "MaxOutstandingR2T=1", "DataPDUInOrder=Yes",
          "DataSequenceInOrder=Yes"},
         false, {{"InitialR2T", Both, "Yes", int(Done)}, {"MaxBurstLength", Both, "262144", int(KEY_STATE_OFFERED)}},
         ""},
        {"AND against No", Start::NoImmediate, Op, {"ImmediateData=Yes"}, 0, {"ImmediateData=No"}, true, {}, ""},
        {"lower-case word", Start::Defaults, Op, {"InitialR2T=yes"}, Bad, {"InitialR2T=Reject"}, true, {},
         "<<< Boolean param InitialR2T='yes' !"},
        {"markers answered No, interval irrelevant", Start::Defaults, Op, {"OFMarker=Yes", "OFMarkInt=2048~2048"},
         0, {"OFMarker=No", "OFMarkInt=Irrelevant"}, true, {}, ""},

        // ranges
        {"range holding 2048", Start::MarkersWanted, Op, {"OFMarker=Yes", "OFMarkInt=1~4096"}, 0,
         {"OFMarker=Yes", "OFMarkInt=2048"}, true, {{"OFMarkInt", Both, "2048", int(Done)}}, ""},
        {"range clamped into class", Start::MarkersWanted, Op, {"IFMarker=Yes", "IFMarkInt=0~70000"}, 0,
         {"IFMarker=Yes", "IFMarkInt=2048"}, true, {}, ""},
        // a rejected interval switches its marker off, which makes it irrelevant
        {"range excluding 2048", Start::MarkersWanted, Op, {"OFMarkInt=4096~8192"}, Bad, {"OFMarkInt=Irrelevant"},
         true, {{"OFMarkInt", Both, "2048", int(Done | KEY_REJECT | KEY_IRRELEVANT)}, {"OFMarker", Both, "No", 0}},
         "<<< Key 'OFMarkInt' should not be altered."},
        {"rejected interval resets marker", Start::MarkersWanted, Op, {"IFMarker=Yes", "IFMarkInt=4096~8192"}, Bad,
         {"IFMarker=No", "IFMarkInt=Irrelevant"}, true, {{"IFMarker", Both, "No"}}, "Reset IFMarker to No."},
        {"range without tilde", Start::Defaults, Op, {"OFMarkInt=2048"}, Bad, {"OFMarkInt=Irrelevant"}, true,
         {{"OFMarkInt", Both, "2048", int(Done | KEY_IRRELEVANT)}},
         "<<< Bad numeric range! OFMarkInt = (2048)"},
        {"range overflowing 32 bits", Start::MarkersWanted, Op, {"OFMarkInt=1~99999999999"}, Bad,
         {"OFMarkInt=Irrelevant"}, true, {{"OFMarkInt", Both, "2048", int(Done | KEY_REJECT | KEY_IRRELEVANT)}},
         "<<< Numeric out of bounds! OFMarkInt = (1~99999999999)"},
        {"range upside down", Start::MarkersWanted, Op, {"OFMarkInt=4096~1"}, Bad, {"OFMarkInt=Irrelevant"}, true,
         {}, "<<< Numeric out of bounds! OFMarkInt = (4096~1)"},
        {"range with negative low", Start::MarkersWanted, Op, {"OFMarkInt=-5~4096"}, Bad, {"OFMarkInt=Irrelevant"},
         true, {}, "<<< Numeric out of bounds! OFMarkInt = (-5~4096)"},

        // lists
        {"first acceptable item", Start::Defaults, Sec, {"AuthMethod=KRB5,CHAP,None"}, 0, {"AuthMethod=CHAP"}, true,
         {{"AuthMethod", Both, "CHAP", int(Done)}}, "<<< Enum param 'AuthMethod': received 'KRB5,CHAP,None', accepted 'CHAP'"},
        {"None chosen", Start::Defaults, Sec, {"AuthMethod=None"}, 0, {"AuthMethod=None"}, true,
         {{"AuthMethod", Both, "None", int(Done | KEY_NONE)}}, ""},
        {"part of a value is no match", Start::Defaults, Sec, {"SessionType=Norm"}, Bad, {}, true,
         {{"SessionType", ByI, "Normal", int(Done | KEY_REJECT)}}, "<<< Enum param SessionType='Norm' !"},
        {"digest list ending in None", Start::Defaults, Op, {"HeaderDigest=CRC32C,None"}, 0, {"HeaderDigest=None"},
         true, {}, ""},
        {"digest list without None", Start::Defaults, Op, {"DataDigest=CRC32C"}, Bad, {"DataDigest=Reject"}, true,
         {}, "<<< Enum param DataDigest='CRC32C' !"},
        {"CHAP_A without 5", Start::Defaults, Sec, {"CHAP_A=7"}, Bad, {"CHAP_A=Reject"}, true, {}, ""},

        // declaratives
        {"initiator's segment length", Start::Offers, Op, {"MaxRecvDataSegmentLength=65536"}, 0, ServiceOffers,
         false,
         {{"MaxRecvDataSegmentLength", ByI, "65536", int(Done)},
          {"MaxRecvDataSegmentLength", ByT, "262144", int(Done)}},
         ""},
        {"names declared twice", Start::Defaults, Sec,
         {"InitiatorName=iqn.a", "TargetName=iqn.t", "InitiatorName=iqn.b"}, 0, {}, true,
         {{"InitiatorName", ByI, "iqn.b", int(Done)}, {"TargetName", ByI, "iqn.t", int(Done)}},
         "<<< String param 'TargetName': received 'iqn.t', accepted 'iqn.t'"},
        {"target's declaration from the initiator", Start::Defaults, Sec, {"TargetPortalGroupTag=3"}, 0,
         {"TargetPortalGroupTag=NotUnderstood"}, true, {{"TargetPortalGroupTag", ByT, "0", 0}}, ""},

        // unknown and repeated keys, sizes
        {"unknown key", Start::Defaults, Op, {"X-example.org.Key=1"}, 0, {"X-example.org.Key=NotUnderstood"}, true,
         {{"X-example.org.Key", Both, "1", int(Done | KEY_NOT_UNDERSTOOD)}},
         "<<< Unknown key 'X-example.org.Key' with value: '1'"},
        {"name of 63 bytes", Start::Defaults, Op, {name63 + "=x"}, 0, {name63 + "=NotUnderstood"}, true, {}, ""},
        {"name of 64 bytes", Start::Defaults, Op, {name64 + "=x"}, Bad, {}, true, {}, "Bad key name length (64)!"},
        {"empty name", Start::Defaults, Op, {"=7"}, Bad, {}, true, {}, "Bad key name length (0)!"},
        {"value of 8128 bytes", Start::Defaults, Op, {"InitiatorAlias=" + value8128}, 0, {}, true,
         {{"InitiatorAlias", ByI, value8128, int(Done)}}, ""},
        {"value of 8129 bytes", Start::Defaults, Op, {"InitiatorAlias=" + value8129}, Bad, {}, true,
         {{"InitiatorAlias", ByI, "", 0}}, "Bad key 'InitiatorAlias' value length (8129)!"},
        {"empty text value", Start::Defaults, Op, {"InitiatorAlias="}, 0, {}, true,
         {{"InitiatorAlias", ByI, "", int(Done)}}, ""},
        {"no equals sign", Start::Defaults, Op, {"MaxBurstLength"}, Bad, {}, true, {},
         "Bad key 'MaxBurstLength' - '=' not found!"},
        {"repeated before answered", Start::Defaults, Op, {"MaxBurstLength=131072", "MaxBurstLength=65536"}, Bad,
         {"MaxBurstLength=131072"}, true, {{"MaxBurstLength", Both, "131072", int(Done)}},
         "<<< The key 'MaxBurstLength' is in wrong state 2."},
        {"error stops the walk", Start::Defaults, Op, {"MaxBurstLength=100", "DefaultTime2Wait=9"}, Bad,
         {"MaxBurstLength=Reject"}, true, {{"DefaultTime2Wait", Both, "2", 0}}, ""},

        // stages and senders
        {"operational key in security stage", Start::Defaults, Sec, {"MaxBurstLength=131072"}, Bad, {}, true, {},
         "<<< The key 'MaxBurstLength' cannot be used at current stage!"},
        {"leading-only key in a later login", Start::Defaults, OpNotLeading, {"MaxBurstLength=131072"}, Bad, {},
         true, {}, "<<< The key 'MaxBurstLength' cannot be used at current stage!"},
        {"key the target never sends", Start::Defaults, FfpAsInitiator, {"SendTargets=All"}, Bad, {}, true, {},
         "<<< The key 'SendTargets' cannot be sent by other side!"},

        // answers to the target's offers
        {"answer to an offer", Start::Offered, Op, {"MaxBurstLength=65536", "InitialR2T=Yes"}, 0, {}, true,
         {{"MaxBurstLength", Both, "65536", int(Done)}, {"InitialR2T", Both, "Yes", int(Done)},
          {"FirstBurstLength", Both, "65536", int(KEY_STATE_OFFERED)}},
         "FirstBurstLength 262144 > MaxBurstLengthReset 65536."},
        {"offer answered Reject", Start::Offered, Op, {"MaxBurstLength=Reject"}, Bad, {}, true,
         {{"MaxBurstLength", Both, "262144", int(Done | KEY_REJECT)}}, ""},
        {"offer answered Irrelevant", Start::Offered, Op, {"FirstBurstLength=Irrelevant"}, 0, {}, true,
         {{"FirstBurstLength", Both, "262144", int(Done | KEY_IRRELEVANT)}}, ""},
        {"offer answered NotUnderstood", Start::Offered, Op, {"MaxOutstandingR2T=NotUnderstood"}, 0, {}, true,
         {{"MaxOutstandingR2T", Both, "1", int(Done | KEY_NOT_UNDERSTOOD)}}, ""},
        {"offer overtaken by the initiator's", Start::Offers, Op, {"DefaultTime2Wait=3"}, 0,
         {"InitialR2T=No", "ImmediateData=Yes", "MaxRecvDataSegmentLength=262144", "MaxBurstLength=262144",
          "FirstBurstLength=262144", "DefaultTime2Wait=3", "MaxOutstandingR2T=1", "DataPDUInOrder=Yes",
          "DataSequenceInOrder=Yes"},
         false, {{"DefaultTime2Wait", Both, "3", int(Done)}}, ""},

        // consistency rules
        {"first burst above max burst", Start::Defaults, Op, {"MaxBurstLength=32768"}, 0,
         {"MaxBurstLength=32768", "FirstBurstLength=32768"}, false,
         {{"FirstBurstLength", Both, "32768", int(KEY_STATE_OFFERED)}},
         "FirstBurstLength 65536 > MaxBurstLengthReset 32768."},
        {"no immediate data makes first burst irrelevant", Start::Offers, Op, {"ImmediateData=No"}, 0,
         {"InitialR2T=No", "ImmediateData=No", "MaxRecvDataSegmentLength=262144", "MaxBurstLength=262144",
          "FirstBurstLength=Irrelevant", "DefaultTime2Wait=0", "MaxOutstandingR2T=1", "DataPDUInOrder=Yes",
          "DataSequenceInOrder=Yes"},
         false, {}, ""},
    };
}

}

TEST_F(KeyTest, NegotiatesReceivedText)
{
    for (const Case& c : negotiationCases()) {
        SCOPED_TRACE(c.title);
        reset();
        bool complete = false;
        switch (c.start) {
        case Start::Defaults:
            break;
        case Start::Offers:
            m_params->offerTargetValues(iScsiLoginValues{});
            break;
        case Start::Offered:
            m_params->offerTargetValues(iScsiLoginValues{});
            EXPECT_EQ(answer(Op, complete), ServiceOffers);
            EXPECT_FALSE(complete);
            break;
        case Start::MarkersWanted:
            key("OFMarker").m_value = 1;
            key("IFMarker").m_value = 1;
            break;
        case Start::NoImmediate:
            key("ImmediateData").m_value = 0;
            break;
        }
        logLines.clear();
        EXPECT_EQ(receive(c.received, c.filter), c.result);
        if (!c.log.empty()) {
            EXPECT_TRUE(logged(c.log)) << c.log;
        }
        EXPECT_EQ(answer(c.filter, complete), c.answer);
        EXPECT_EQ(complete, c.complete);
        for (const Final& f : c.finals) {
            const iScsiParam& k = key(f.name, f.senders);
            EXPECT_EQ(shown(k), f.value) << f.name;
            if (f.state >= 0) {
                EXPECT_EQ(k.m_state, uint32_t(f.state)) << f.name;
            }
        }
    }
}

TEST_F(KeyTest, RefusesSegmentWithoutNul)
{
    const char text[] = "MaxBurstLength=131072";
    EXPECT_EQ(m_params->updateFromString(text, uint32_t(sizeof text - 1), Op), ErrorInvalidParameter);
    EXPECT_TRUE(logged("Non zero-terminated string list !"));
    EXPECT_EQ(key("MaxBurstLength").m_value, 262144u);
    EXPECT_EQ(key("MaxBurstLength").m_state, KEY_STATE_IDLE);

    // A NUL inside the segment does not make up for the missing last one.
    const char inner[] = "InitiatorName=a\0MaxBurstLength=1";
    EXPECT_EQ(m_params->updateFromString(inner, uint32_t(sizeof inner - 1), Op), ErrorInvalidParameter);
    EXPECT_EQ(key("InitiatorName", ByI).m_state, KEY_STATE_IDLE);

    // Length 0 runs only the consistency rules.
    reset();
    EXPECT_EQ(m_params->updateFromString("", 0, Op), 0u);
    EXPECT_EQ(key("OFMarkInt").m_state, KEY_IRRELEVANT);
    EXPECT_TRUE(logged("Update OFMarkInt according to the value of OFMarker."));
}

TEST_F(KeyTest, StopsAtEmptyPairAndReadsNoFurther)
{
    const char text[] = "MaxBurstLength=131072\0\0DefaultTime2Wait=9";
    EXPECT_EQ(m_params->updateFromString(text, uint32_t(sizeof text), Op), 0u);
    EXPECT_EQ(key("MaxBurstLength").m_value, 131072u);
    EXPECT_EQ(key("DefaultTime2Wait").m_value, 2u);
}

TEST_F(KeyTest, BuildsTextIntoExactSpace)
{
    key("TargetPortalGroupTag", ByT).m_value = 1;
    key("TargetPortalGroupTag", ByT).setStateNumber(KEY_STATE_TO_SEND);
    bool complete = false;
    // "TargetPortalGroupTag=1" and its NUL take 23 bytes.
    EXPECT_EQ(answer(Sec, complete, 22), std::vector<std::string>{"(-1)"});
    EXPECT_TRUE(logged("The buffer passed is too small."));
    key("TargetPortalGroupTag", ByT).setStateNumber(KEY_STATE_TO_SEND);
    EXPECT_EQ(answer(Sec, complete, 23), std::vector<std::string>{"TargetPortalGroupTag=1"});
    EXPECT_TRUE(complete);
    EXPECT_EQ(key("TargetPortalGroupTag", ByT).m_state, KEY_STATE_DONE);
    EXPECT_TRUE(logged(">>> TargetPortalGroupTag=1."));
    // Written once: a done key is not sent again.
    EXPECT_EQ(answer(Sec, complete), std::vector<std::string>{});

    // Keys of a later stage wait for it.
    m_params->offerTargetValues(iScsiLoginValues{});
    EXPECT_EQ(answer(Sec, complete), std::vector<std::string>{});
    EXPECT_EQ(answer(Op, complete), ServiceOffers);
}

TEST_F(KeyTest, KeepsChallengesAndResponsesOutOfTheLog)
{
    const std::string response = "0x0123456789abcdef0123456789abcdef";
    EXPECT_EQ(receive({"CHAP_N=user", "CHAP_R=" + response}, Sec), 0u);
    EXPECT_STREQ(key("CHAP_R", ByI).m_text.data(), response.c_str());
    EXPECT_STREQ(key("CHAP_R", ByI).m_received.data(), response.c_str());
    key("CHAP_C", ByT).m_text = "0bAAAA";
    key("CHAP_C", ByT).setStateNumber(KEY_STATE_TO_SEND);
    bool complete = false;
    EXPECT_EQ(answer(Sec, complete), std::vector<std::string>{"CHAP_C=0bAAAA"});
    EXPECT_TRUE(logged("<<< String param 'CHAP_N': received 'user', accepted 'user'"));
    EXPECT_TRUE(logged("<<< String param 'CHAP_R': received '********', accepted '********'"));
    EXPECT_TRUE(logged(">>> CHAP_C=********."));
    for (const std::string& line : logLines) {
        EXPECT_EQ(line.find("0123456789abcdef"), std::string::npos) << line;
        EXPECT_EQ(line.find("0bAAAA"), std::string::npos) << line;
    }
}

TEST_F(KeyTest, BuildsSetsByScopeInTableOrder)
{
    std::unique_ptr<iScsiParams> connection(iScsiParams::allocateDefault(KEY_SCOPE_CONNECTION));
    std::unique_ptr<iScsiParams> session(iScsiParams::allocateDefault(KEY_SCOPE_SESSION));
    std::unique_ptr<iScsiParams> none(iScsiParams::allocateDefault(KEY_USAGE_ALL));
    EXPECT_EQ(connection->count() + session->count(), iScsiKeyCount);
    EXPECT_EQ(m_params->count(), iScsiKeyCount);
    EXPECT_EQ(none->count(), 0);
    EXPECT_TRUE(connection->find("AuthMethod", Both));
    EXPECT_FALSE(connection->find("MaxBurstLength", Both));
    int row = 0;
    for (ListWalk<iScsiParam> walk(*m_params); walk; walk.advance(), ++row) {
        EXPECT_STREQ((*walk)->m_name.data(), iScsiKeyTable[row].name);
        EXPECT_EQ((*walk)->m_flags, iScsiKeyTable[row].flags);
    }
}

TEST_F(KeyTest, FindsDeclarativeRowsBySender)
{
    EXPECT_EQ(key("MaxRecvDataSegmentLength", ByI).m_value, 8192u);
    EXPECT_EQ(key("MaxRecvDataSegmentLength", ByT).m_value, 262144u);
    EXPECT_EQ(key("MaxRecvDataSegmentLength", Both).m_value, 8192u);
    EXPECT_EQ(m_params->find("TargetAlias", ByI), nullptr);
    EXPECT_EQ(m_params->find("CHAP_A", 0), &key("CHAP_A"));
    EXPECT_EQ(m_params->find("maxburstlength", Both), nullptr);
}

TEST_F(KeyTest, ChecksRangesByClass)
{
    struct RangeCase { const char* name; uint32_t senders; uint32_t low, high; bool ok; uint32_t outLow, outHigh; };
    const RangeCase cases[] = {
        {"OFMarkInt", Both, 0, 70000, true, 1, 65535},
        {"MaxConnections", Both, 0, 70000, true, 0, 65535},
        {"MaxBurstLength", Both, 1, 1u << 30, true, 512, 16777215},
        {"DefaultTime2Wait", Both, 5, 4000, true, 5, 3600},
        {"ErrorRecoveryLevel", Both, 3, 9, false, 3, 2},
        {"CHAP_I", ByI, 0, 256, true, 0, 255},
    };
    for (const RangeCase& c : cases) {
        uint32_t low = c.low, high = c.high;
        EXPECT_EQ(key(c.name, c.senders).clampRange(low, high), c.ok) << c.name;
        EXPECT_EQ(low, c.outLow) << c.name;
        EXPECT_EQ(high, c.outHigh) << c.name;
    }
    EXPECT_TRUE(key("MaxBurstLength").isValueValid(512));
    EXPECT_FALSE(key("MaxBurstLength").isValueValid(511));
    EXPECT_TRUE(key("DefaultTime2Retain").isValueValid(3600));
    EXPECT_FALSE(key("DefaultTime2Retain").isValueValid(3601));

    logLines.clear();
    EXPECT_FALSE(key("InitialR2T").isValueValid(1));
    EXPECT_TRUE(logged("Incorrect param type!"));
    iScsiParam classless;
    classless.m_flags = KEY_TYPE_NUMERIC;
    EXPECT_FALSE(classless.isValueValid(0));
}

TEST_F(KeyTest, MarksOnlyIdleKeysToSend)
{
    iScsiParam& maxBurst = key("MaxBurstLength");
    maxBurst.markToAnswer();
    EXPECT_EQ(maxBurst.m_state, KEY_STATE_TO_SEND);
    maxBurst.setStateNumber(KEY_STATE_DONE);
    maxBurst.markToAnswer();
    EXPECT_EQ(maxBurst.m_state, KEY_STATE_DONE);
    iScsiParam& firstBurst = key("FirstBurstLength");
    firstBurst.m_state = KEY_IRRELEVANT;
    firstBurst.markToAnswer();
    EXPECT_EQ(firstBurst.m_state, KEY_IRRELEVANT);

    iScsiParam copy(maxBurst);
    EXPECT_TRUE(copy.isEmpty());
    EXPECT_STREQ(copy.m_name.data(), "MaxBurstLength");
    EXPECT_EQ(copy.m_state, KEY_STATE_DONE);
    copy.copyFrom(firstBurst);
    EXPECT_STREQ(copy.m_name.data(), "FirstBurstLength");
    EXPECT_EQ(copy.m_value, 65536u);
}

TEST_F(KeyTest, RenegotiatesAuthMethodOnACopy)
{
    // The login narrows AuthMethod on a copy when the target needs no authentication.
    EXPECT_EQ(receive({"AuthMethod=CHAP,None"}, Sec), 0u);
    iScsiParam copy(key("AuthMethod"));
    copy.m_text = "None";
    copy.m_acceptable = "None";
    copy.setStateNumber(KEY_STATE_TO_SEND);
    EXPECT_EQ(m_params->negotiateKey(copy, key("AuthMethod").m_received), 0u);
    key("AuthMethod").copyFrom(copy);
    bool complete = false;
    EXPECT_EQ(answer(Sec, complete), std::vector<std::string>{"AuthMethod=None"});
    EXPECT_EQ(key("AuthMethod").m_state, KEY_STATE_DONE | KEY_NONE);

    // CHAP alone is then refused.
    iScsiParam refused(key("AuthMethod"));
    refused.setStateNumber(KEY_STATE_TO_SEND);
    EXPECT_EQ(m_params->negotiateKey(refused, String("CHAP")), ErrorInvalidParameter);
    EXPECT_TRUE(refused.m_state & KEY_REJECT);
}

TEST_F(KeyTest, OffersServiceValuesWithinTheirClasses)
{
    iScsiLoginValues values;
    values.iScsiInitialR2T = true;
    values.iScsiImmediateData = false;
    values.iScsiMaxBurstLength = 1 << 30;
    values.iScsiFirstBurstLength = 1 << 29;
    values.iScsiMaxReceiveDataSegmentLength = 4096;
    values.iScsiDefaultTime2Wait = -1;
    m_params->offerTargetValues(values);
    bool complete = true;
    EXPECT_EQ(answer(Op, complete),
              (std::vector<std::string>{"InitialR2T=Yes", "ImmediateData=No", "MaxRecvDataSegmentLength=4096",
                                        "MaxBurstLength=16777215", "FirstBurstLength=16777215", "DefaultTime2Wait=0",
                                        "MaxOutstandingR2T=1", "DataPDUInOrder=Yes", "DataSequenceInOrder=Yes"}));
    EXPECT_FALSE(complete);

    values.iScsiMaxBurstLength = 65536;
    values.iScsiFirstBurstLength = 262144;
    reset();
    m_params->offerTargetValues(values);
    EXPECT_EQ(key("FirstBurstLength").m_value, 65536u);
}

TEST_F(KeyTest, HoldsTheServiceToItsOwnSwitches)
{
    // Offered with the built-in values, then switched in the configuration.
    m_params->offerTargetValues(iScsiLoginValues{});
    EXPECT_EQ(receive({"ImmediateData=Yes", "InitialR2T=No"}, Op), 0u);
    EXPECT_EQ(key("ImmediateData").m_value, 1u);
    EXPECT_EQ(key("InitialR2T").m_value, 0u);
    iScsiLoginValues values;
    values.iScsiImmediateData = false;
    values.iScsiInitialR2T = true;
    m_params->enforceTargetValues(values);
    bool complete = false;
    EXPECT_EQ(answer(Op, complete),
              (std::vector<std::string>{"InitialR2T=Yes", "ImmediateData=No", "MaxRecvDataSegmentLength=262144",
                                        "MaxBurstLength=262144", "FirstBurstLength=Irrelevant", "DefaultTime2Wait=0",
                                        "MaxOutstandingR2T=1", "DataPDUInOrder=Yes", "DataSequenceInOrder=Yes"}));
    EXPECT_FALSE(complete);
}

TEST_F(KeyTest, TakesDefaultsForKeysNeverNegotiated)
{
    iScsiLoginValues values;
    values.iScsiFirstBurstLength = 8192;
    values.iScsiMaxBurstLength = 16384;
    values.iScsiDefaultTime2Wait = 7;
    m_params->offerTargetValues(values);
    // The login went from the security stage straight to full feature phase: nothing was sent.
    EXPECT_EQ(receive({"InitiatorName=iqn.i"}, Sec), 0u);
    m_params->resetUnnegotiated();
    EXPECT_EQ(shown(key("InitialR2T")), "Yes");
    EXPECT_EQ(shown(key("ImmediateData")), "Yes");
    EXPECT_EQ(key("MaxBurstLength").m_value, 262144u);
    EXPECT_EQ(key("FirstBurstLength").m_value, 65536u);
    EXPECT_EQ(key("DefaultTime2Wait").m_value, 2u);
    EXPECT_EQ(shown(key("HeaderDigest")), "None");
    EXPECT_EQ(key("MaxRecvDataSegmentLength", ByI).m_value, 8192u);
    EXPECT_STREQ(key("InitiatorName", ByI).m_text.data(), "iqn.i");

    // Negotiated keys keep their values; an irrelevant first burst takes its default, within max burst.
    reset();
    EXPECT_EQ(receive({"MaxBurstLength=16384", "DefaultTime2Wait=9", "MaxRecvDataSegmentLength=16384"}, Op), 0u);
    bool complete = false;
    EXPECT_EQ(answer(Op, complete), (std::vector<std::string>{"MaxBurstLength=16384", "FirstBurstLength=16384",
                                                              "DefaultTime2Wait=9"}));
    key("FirstBurstLength").m_state = KEY_STATE_DONE | KEY_IRRELEVANT;
    key("FirstBurstLength").m_value = 4096;
    m_params->resetUnnegotiated();
    EXPECT_EQ(key("MaxBurstLength").m_value, 16384u);
    EXPECT_EQ(key("DefaultTime2Wait").m_value, 9u);
    EXPECT_EQ(key("FirstBurstLength").m_value, 16384u);
    EXPECT_EQ(key("MaxRecvDataSegmentLength", ByI).m_value, 16384u);
}

TEST_F(KeyTest, CarriesATypicalInitiatorLogin)
{
    m_params->offerTargetValues(iScsiLoginValues{});
    EXPECT_EQ(receive({"InitiatorName=iqn.2026-12.example:host", "InitiatorAlias=host", "TargetName=iqn.t",
                       "SessionType=Normal", "AuthMethod=None"},
                      Sec),
              0u);
    key("TargetPortalGroupTag", ByT).m_value = 1;
    key("TargetPortalGroupTag", ByT).setStateNumber(KEY_STATE_TO_SEND);
    bool complete = false;
    EXPECT_EQ(answer(Sec, complete), (std::vector<std::string>{"AuthMethod=None", "TargetPortalGroupTag=1"}));
    EXPECT_TRUE(complete);

    EXPECT_EQ(receive({"HeaderDigest=None", "DataDigest=None", "DefaultTime2Wait=2", "DefaultTime2Retain=0",
                       "IFMarker=No", "OFMarker=No", "ErrorRecoveryLevel=0", "InitialR2T=No", "ImmediateData=Yes",
                       "MaxBurstLength=16776192", "FirstBurstLength=262144", "MaxOutstandingR2T=1",
                       "MaxConnections=1", "DataPDUInOrder=Yes", "DataSequenceInOrder=Yes",
                       "MaxRecvDataSegmentLength=262144"},
                      Op),
              0u);
    EXPECT_EQ(answer(Op, complete),
              (std::vector<std::string>{"ErrorRecoveryLevel=0", "MaxConnections=1", "HeaderDigest=None",
                                        "DataDigest=None", "OFMarker=No", "IFMarker=No", "InitialR2T=No",
                                        "ImmediateData=Yes", "MaxRecvDataSegmentLength=262144",
                                        "MaxBurstLength=262144", "FirstBurstLength=262144", "DefaultTime2Wait=2",
                                        "DefaultTime2Retain=0", "MaxOutstandingR2T=1", "DataPDUInOrder=Yes",
                                        "DataSequenceInOrder=Yes"}));
    EXPECT_TRUE(complete);

    m_params->resetUnnegotiated();
    EXPECT_EQ(shown(key("InitialR2T")), "No");
    EXPECT_EQ(key("DefaultTime2Retain").m_value, 0u);
    EXPECT_EQ(key("MaxRecvDataSegmentLength", ByI).m_value, 262144u);
    EXPECT_EQ(shown(key("OFMarkInt")), "2048");
    EXPECT_STREQ(key("SessionType", ByI).m_text.data(), "Normal");
}
