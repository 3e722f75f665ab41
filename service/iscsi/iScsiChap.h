#pragma once
#include <cstdint>

#include "ItemList.h"
#include "String.h"

class AllowEntry;
class CritSection;
class LogonThrottle;
class iScsiParam;
class iScsiParams;

// What a login tells its authentication once the target is known.
struct ChapLogin {
    const ItemList& allowList; // AllowEntry records, read under serverLock
    CritSection& serverLock;
    String targetName; // empty for a session without target
    String deviceName;
    uint32_t sessionId; // with taskNumber, the prefix of the log lines
    uint32_t taskNumber;
    // Failed answers from the peer's address slow the next one.
    LogonThrottle& throttle;
    uint32_t peerAddress;
};

// The security stage of one login: the choice of method and CHAP (MD5), one-way or mutual.
class iScsiChap {
public:
    enum Stage : int {
        AuthNotStarted = 0,
        AuthChapChosen = 1,
        AuthChallengeSent = 2,
        AuthFailed = 3,
        AuthDone = 4,
    };
    static constexpr int ChallengeSize = 32;
    static constexpr int MaxPeerChallengeSize = 4096;

    explicit iScsiChap(const ChapLogin& login);
    ~iScsiChap();
    iScsiChap(const iScsiChap&) = delete;
    iScsiChap& operator=(const iScsiChap&) = delete;

    // Some 'allow' record names the target's device.
    bool isRequired() const { return m_required; }
    bool isDone() const { return m_stage == AuthDone; }
    Stage stage() const { return m_stage; }

    // One step, after the request's keys were negotiated and before its answer is built.
    // Returns 0, or the login status that fails the login.
    uint16_t handleAuth(iScsiParams& params, uint32_t exchangeCounter);

private:
    uint16_t chooseMethod(iScsiParams& params);
    uint16_t sendChallenge(iScsiParams& params, uint32_t exchangeCounter);
    uint16_t checkResponse(iScsiParams& params, uint32_t exchangeCounter);
    uint16_t checkAnswer(iScsiParams& params, iScsiParam& response, uint32_t exchangeCounter);
    const AllowEntry* findEntry(const String& name, const String& response, uint8_t id, bool& nameMatched) const;
    bool responseMatches(const String& secret, const String& response, uint8_t id) const;
    uint16_t answerPeer(iScsiParams& params, const AllowEntry& entry, const iScsiParam& peerId,
                        const iScsiParam& peerChallenge);
    uint16_t failed(uint16_t status);

    ChapLogin m_login;
    bool m_required;
    Stage m_stage = AuthNotStarted;
    uint8_t m_challenge[ChallengeSize] = {};
};
