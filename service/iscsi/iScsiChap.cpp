#include "iScsiChap.h"

#include <cstring>

#include "AllowEntry.h"
#include "BinaryKeyValue.h"
#include "CritSection.h"
#include "DeviceName.h"
#include "Handle.h"
#include "LogMessage.h"
#include "LoginStatus.h"
#include "LogonThrottle.h"
#include "Md5.h"
#include "PeerText.h"
#include "RandomSource.h"
#include "SharedLineRateLimit.h"
#include "iScsiParams.h"

#define CHAP_LOG(level, fmt, ...) \
    LOG_PEER(level, LogTask, "[%x,%x]: " fmt, m_login.sessionId, m_login.taskNumber __VA_OPT__(, ) __VA_ARGS__)
#define CHAP_ERROR(fmt, ...) \
    LOG_PEER_ALWAYS(LogTask, "[%x,%x]: " fmt, m_login.sessionId, m_login.taskNumber __VA_OPT__(, ) __VA_ARGS__)

namespace {

// CHAP's MD5 of RFC 1994: identifier, secret, challenge.
void chapDigest(uint8_t id, const String& secret, const uint8_t* challenge, int length, uint8_t digest[Md5DigestSize])
{
    Md5Context context;
    md5Init(context);
    md5Update(context, &id, 1);
    md5Update(context, secret.data(), size_t(secret.length()));
    md5Update(context, challenge, size_t(length));
    md5Final(digest, context);
    explicit_bzero(&context, sizeof context);
}

bool wasReceived(const iScsiParam* key)
{
    return key && key->stateNumber() == KEY_STATE_DONE;
}

// Clears the bytes it guards when it goes out of scope.
class Scrub {
public:
    Scrub(void* bytes, size_t size) : m_bytes(bytes), m_size(size) {}
    ~Scrub() { explicit_bzero(m_bytes, m_size); }
    Scrub(const Scrub&) = delete;
    Scrub& operator=(const Scrub&) = delete;

private:
    void* m_bytes;
    size_t m_size;
};

}

iScsiChap::iScsiChap(const ChapLogin& login) : m_login(login)
{
    CritSectionLock lock(m_login.serverLock);
    m_required = !m_login.targetName.isEmpty() && AllowEntry::namesDevice(m_login.allowList, m_login.deviceName);
}

iScsiChap::~iScsiChap()
{
    explicit_bzero(m_challenge, sizeof m_challenge);
}

uint16_t iScsiChap::handleAuth(iScsiParams& params, uint32_t exchangeCounter)
{
    switch (m_stage) {
    case AuthNotStarted:
        return chooseMethod(params);
    case AuthChapChosen:
        return sendChallenge(params, exchangeCounter);
    case AuthChallengeSent:
        return checkResponse(params, exchangeCounter);
    case AuthFailed:
    case AuthDone:
        return 0;
    }
    ASSERT(!"authentication stage out of range");
    return 0;
}

uint16_t iScsiChap::failed(uint16_t status)
{
    m_stage = AuthFailed;
    return status;
}

uint16_t iScsiChap::chooseMethod(iScsiParams& params)
{
    const iScsiParam* method = params.find("AuthMethod", KEY_USAGE_BY_BOTH);
    uint32_t state = method ? method->stateNumber() : KEY_STATE_IDLE;
    if (state != KEY_STATE_TO_ANSWER && state != KEY_STATE_DONE)
        return 0;
    if (method->m_state & KEY_REJECT) {
        CHAP_ERROR("*ERROR* Rejected offered authentication method.");
        return failed(LoginStatusAuthFailure);
    }
    bool none = (method->m_state & KEY_NONE) || method->m_text.equals(KeyWordNone);
    if (!m_required) {
        if (!none) {
            CHAP_ERROR("*ERROR* Authentication failed. No initiator secrets defined.");
            return failed(LoginStatusAuthFailure);
        }
        CHAP_LOG(1, "Anonymous connection allowed.");
        m_stage = AuthDone;
        return 0;
    }
    if (none) {
        const iScsiParam* type = params.find("SessionType", KEY_USAGE_BY_BOTH);
        if (!type || !type->m_text.equals("Discovery")) {
            CHAP_ERROR("*ERROR* Authentication required.");
            return failed(LoginStatusAuthFailure);
        }
        CHAP_LOG(1, "Anonymous discovery session allowed.");
        m_stage = AuthDone;
        return 0;
    }
    if (!method->m_text.equals("CHAP")) {
        CHAP_ERROR("*ERROR* CHAP authentication required.");
        return failed(LoginStatusAuthFailure);
    }
    CHAP_LOG(1, "CHAP authentication selected.");
    m_stage = AuthChapChosen;
    return 0;
}

uint16_t iScsiChap::sendChallenge(iScsiParams& params, uint32_t exchangeCounter)
{
    iScsiParam* id = params.find("CHAP_I", KEY_USAGE_BY_TARGET);
    iScsiParam* challenge = params.find("CHAP_C", KEY_USAGE_BY_TARGET);
    BUG_CHECK(id && challenge);
    // A challenge that is not random would let a recorded answer in.
    if (!RandomSource::create()->fill(m_challenge, sizeof m_challenge)) {
        CHAP_ERROR("*ERROR* Authentication failed. No random challenge available.");
        return failed(LoginStatusTargetError);
    }
    // The answer comes with the next request, after this response has been counted.
    id->m_value = (exchangeCounter + 1) & 0xff;
    id->setStateNumber(KEY_STATE_TO_SEND);
    challenge->m_text = encodeBinary(m_challenge, sizeof m_challenge);
    challenge->setStateNumber(KEY_STATE_TO_SEND);
    m_stage = AuthChallengeSent;
    return 0;
}

uint16_t iScsiChap::checkResponse(iScsiParams& params, uint32_t exchangeCounter)
{
    Scrub scrubChallenge(m_challenge, sizeof m_challenge);
    iScsiParam* response = params.find("CHAP_R", KEY_USAGE_BY_INITIATOR);
    if (!wasReceived(response)) {
        CHAP_ERROR("*ERROR* Authentication failed. Initiator didn't return 'CHAP_N' or 'CHAP_R'.");
        return failed(LoginStatusAuthFailure);
    }
    // Inside the delay the answer is put off unchecked, right or wrong, so a guesser learns
    // nothing from trying sooner and no thread waits for the turn. An initiator retries
    // "service unavailable"; "authentication failure" would tell it its secret is wrong.
    if (!m_login.throttle.claimTurn(m_login.peerAddress, monotonicMs())) {
        response->m_text.clear();
        response->m_received.clear();
        LOG_LIMITED(m_login.throttle.refusalLines(), LogTask,
                    "[%x,%x]: *ERROR* Authentication put off: failed answers are being slowed.",
                    m_login.sessionId, m_login.taskNumber);
        return failed(LoginStatusServiceUnavailable);
    }
    uint16_t status = checkAnswer(params, *response, exchangeCounter);
    if (m_stage == AuthFailed)
        m_login.throttle.failed(m_login.peerAddress, monotonicMs());
    else
        m_login.throttle.succeeded(m_login.peerAddress, monotonicMs());
    return status;
}

uint16_t iScsiChap::checkAnswer(iScsiParams& params, iScsiParam& response, uint32_t exchangeCounter)
{
    const iScsiParam* name = params.find("CHAP_N", KEY_USAGE_BY_INITIATOR);
    String peerName = name ? name->m_text : String();

    // The record is used after the walk as well, so the lock stays until the answer is made.
    CritSectionLock lock(m_login.serverLock);
    bool nameMatched = false;
    const AllowEntry* entry = findEntry(peerName, response.m_text, uint8_t(exchangeCounter), nameMatched);
    response.m_text.clear();
    response.m_received.clear();
    if (!entry) {
        if (nameMatched) {
            CHAP_ERROR("*ERROR* Authentication failed. Wrong response returned.");
            return failed(LoginStatusAuthFailure);
        }
        CHAP_ERROR("*ERROR* Authentication failed. Name '%s' not found in allowed names list.",
                   peerText(peerName).data());
        return failed(LoginStatusAuthorizationFailure);
    }
    const iScsiParam* peerId = params.find("CHAP_I", KEY_USAGE_BY_INITIATOR);
    const iScsiParam* peerChallenge = params.find("CHAP_C", KEY_USAGE_BY_INITIATOR);
    if (wasReceived(peerId) && wasReceived(peerChallenge))
        return answerPeer(params, *entry, *peerId, *peerChallenge);
    m_stage = AuthDone;
    return 0;
}

const AllowEntry* iScsiChap::findEntry(const String& name, const String& response, uint8_t id,
                                       bool& nameMatched) const
{
    for (ListWalk<AllowEntry> walk(m_login.allowList); walk; walk.advance()) {
        const AllowEntry& entry = **walk;
        if (entry.m_closed)
            continue;
        if (!entry.m_device.isEmpty() && !sameDeviceName(entry.m_device, m_login.deviceName))
            continue;
        if (!entry.m_chapPeerName.isEmpty() && !entry.m_chapPeerName.equalsNoCase(name))
            continue;
        nameMatched = true;
        if (responseMatches(entry.m_chapPeerSecret, response, id))
            return &entry;
    }
    return nullptr;
}

bool iScsiChap::responseMatches(const String& secret, const String& response, uint8_t id) const
{
    // Anyone can answer for an empty secret.
    if (secret.isEmpty())
        return false;
    uint8_t digest[Md5DigestSize];
    uint8_t decoded[32];
    Scrub scrubDigest(digest, sizeof digest);
    Scrub scrubDecoded(decoded, sizeof decoded);
    chapDigest(id, secret, m_challenge, sizeof m_challenge, digest);
    int length = decodeBinary(response, decoded, sizeof decoded);
    return length == Md5DigestSize && std::memcmp(decoded, digest, Md5DigestSize) == 0;
}

uint16_t iScsiChap::answerPeer(iScsiParams& params, const AllowEntry& entry, const iScsiParam& peerId,
                               const iScsiParam& peerChallenge)
{
    if (entry.m_chapLocalSecret.isEmpty()) {
        CHAP_ERROR("*ERROR* Authentication failed. Initiator secret is not found.");
        return failed(LoginStatusAuthFailure);
    }
    // Room for one group of slack shows a challenge too long to take whole.
    uint8_t challenge[MaxPeerChallengeSize + 2];
    int length = decodeBinary(peerChallenge.m_text, challenge, sizeof challenge);
    if (length < 0 || length > MaxPeerChallengeSize) {
        CHAP_ERROR("*ERROR* Authentication failed. Cannot decode 'CHAP_C' correctly.");
        return failed(LoginStatusInvalidDuringLogin);
    }
    // A challenge sent back to us would make us answer our own question.
    if (length == ChallengeSize && std::memcmp(challenge, m_challenge, ChallengeSize) == 0) {
        CHAP_ERROR("*ERROR* Authentication failed. Initiator returned the target's challenge.");
        return failed(LoginStatusAuthFailure);
    }
    uint8_t answer[Md5DigestSize];
    Scrub scrubAnswer(answer, sizeof answer);
    chapDigest(uint8_t(peerId.m_value), entry.m_chapLocalSecret, challenge, length, answer);

    iScsiParam* name = params.find("CHAP_N", KEY_USAGE_BY_TARGET);
    iScsiParam* response = params.find("CHAP_R", KEY_USAGE_BY_TARGET);
    BUG_CHECK(name && response);
    name->m_text = entry.m_chapLocalName.isEmpty() ? m_login.targetName : entry.m_chapLocalName;
    name->setStateNumber(KEY_STATE_TO_SEND);
    response->m_text = encodeBinary(answer, sizeof answer);
    response->setStateNumber(KEY_STATE_TO_SEND);
    m_stage = AuthDone;
    return 0;
}
