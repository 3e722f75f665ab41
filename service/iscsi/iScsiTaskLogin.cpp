/*
 * Runs the target's side of an iSCSI login, from the first request to full feature phase or
 * rejection. Each request is checked and read by recvLoginText, and buildLoginAnswer negotiates
 * its keys, authenticates, binds the session to its device and writes the answer text.
 * execLoginReq then completes the response header, and loginSendComplete decides whether the login
 * goes on or is over. Failures do not leave this path early: failLogin records a status, which
 * execLoginReq turns into a reject. m_params lives as long as the negotiation, and its absence
 * tells handleLoginReq that the login has ended.
 */
#include <arpa/inet.h>
#include <cstring>

#include "ConfSettings.h"
#include "EngineLog.h"
#include "PeerText.h"
#include "iScsiConnection.h"
#include "iScsiDevice.h"
#include "iScsiParams.h"
#include "EngineLink.h"
#include "iScsiSession.h"
#include "iScsiSptiDevice.h"
#include "iScsiTarget.h"
#include "iScsiTask.h"

namespace {

constexpr uint8_t StageSecurity = 0;
constexpr uint8_t StageOperational = 1;
constexpr uint8_t StageFullFeature = 3;
constexpr uint8_t LoginTransitBit = 0x80;
constexpr uint8_t LoginContinueBit = 0x40;
constexpr uint32_t MaxLoginExchanges = 100;
constexpr uint32_t ReinstatementWaitMs = 500;
// These two are compared with or stand in for the CHAP object's stage, which is stored in
// m_authStage as an int, so they have to match that enumeration.
constexpr int AuthStageDone = 4;
constexpr int AuthStageFailed = 3;

// The high byte is the status class and the low byte the detail: 0x0203 is sent as class 2, detail
// 3.
constexpr uint16_t StatusInitiatorError = 0x0200;
constexpr uint16_t StatusAuthenticationFailure = 0x0201;
constexpr uint16_t StatusAuthorizationFailure = 0x0202;
constexpr uint16_t StatusNotFound = 0x0203;
constexpr uint16_t StatusUnsupportedVersion = 0x0205;
constexpr uint16_t StatusMissingParameter = 0x0207;
constexpr uint16_t StatusInvalidDuringLogin = 0x020B;
constexpr uint16_t StatusServiceUnavailable = 0x0301;
constexpr uint16_t StatusOutOfResources = 0x0302;

const LoginRequestBhs& loginRequest(const uint8_t* bhs) { return pduHeader<LoginRequestBhs>(bhs); }
// The flags byte holds T in bit 7, C in bit 6, CSG in bits 2-3 and NSG in bits 0-1. A value of
// 0x87 asks to leave stage 1 for stage 3.
uint8_t requestCsg(const uint8_t* bhs) { return (loginRequest(bhs).flags >> 2) & 3; }
uint8_t requestNsg(const uint8_t* bhs) { return loginRequest(bhs).flags & 3; }
bool requestTransit(const uint8_t* bhs) { return loginRequest(bhs).flags & LoginTransitBit; }

// Gathers the configured limits afresh at each call. They are offered when the parameters are
// created and enforced on the later operational requests.
iScsiLoginValues serviceValues()
{
    iScsiLoginValues values;
    values.iScsiInitialR2T = iScsiInitialR2T;
    values.iScsiImmediateData = iScsiImmediateData;
    values.iScsiDefaultTime2Wait = iScsiDefaultTime2Wait;
    values.iScsiFirstBurstLength = iScsiFirstBurstLength;
    values.iScsiMaxBurstLength = iScsiMaxBurstLength;
    values.iScsiMaxReceiveDataSegmentLength = iScsiMaxReceiveDataSegmentLength;
    return values;
}

String keyText(iScsiParams& keys, const char* name)
{
    iScsiParam* key = keys.find(name, KEY_USAGE_BY_INITIATOR);
    // An unknown key yields an empty String, so callers test for emptiness and need no null check.
    return key ? key->m_text : String();
}

}

// Just records the status; the caller must still return. The response header gets it in
// execLoginReq.
void iScsiTask::failLogin(uint16_t status)
{
    m_statusClass = uint8_t(status >> 8);
    m_statusDetail = uint8_t(status);
}

uint32_t iScsiTask::loginFilter(uint8_t csg) const
{
    // Indexed by CSG. Stage 2 does not exist in the protocol, so its entry adds no keys, and the
    // mask keeps the index inside the table. Keys meant for the leading connection are admitted
    // only when this login creates the session.
    static const uint32_t StageBits[] = {KEY_USAGE_SECURITY, KEY_USAGE_OPERATIONAL, 0, KEY_USAGE_FULL_FEATURE};
    return StageBits[csg & 3] | (m_leader ? KEY_USAGE_LEADING : 0) | KEY_USAGE_BY_TARGET;
}

// Checks the request's bits and reads its text segment into m_writeData.
bool iScsiTask::recvLoginText(const uint8_t* bhs, uint32_t& read)
{
    read = 0;
    const LoginRequestBhs& req = loginRequest(bhs);
    // A login request has to be immediate. Text continued over several requests is refused, so
    // each request's keys are complete in themselves.
    if (!pduImmediate(bhs) || (req.flags & LoginContinueBit)) {
        TASK_LOG_ALWAYS(this, "Login request: wrong I %d or C %d bit.", int(pduImmediate(bhs)),
                        int((req.flags & LoginContinueBit) != 0));
        failLogin(StatusInitiatorError);
        return false;
    }
    // Version 0 is the one spoken here. The second test catches a VersionMax of 0 combined with a
    // higher VersionMin.
    if (req.versionMax != 0 || req.versionMax < req.versionMin) {
        TASK_LOG_ALWAYS(this, "Login request: bad VersionMax %d.", req.versionMax);
        failLogin(StatusUnsupportedVersion);
        return false;
    }
    uint8_t csg = requestCsg(bhs);
    uint8_t nsg = requestNsg(bhs);
    // Leaves the transitions 0 to 1, 0 to 3 and 1 to 3. NSG counts only with the T bit set, so it
    // is not tested otherwise.
    if (csg > StageOperational || (requestTransit(bhs) && (nsg <= csg || nsg == 2))) {
        TASK_LOG_ALWAYS(this, "Login request: invalid stages CSG %d, NSG %d.", csg, nsg);
        failLogin(StatusInitiatorError);
        return false;
    }
    // The initiator has to follow the stage that the last answer set in m_expectedCsg. The first
    // request is exempt, as no answer precedes it.
    if (!m_firstLogin && csg != m_expectedCsg) {
        TASK_LOG_ALWAYS(this, "Login request: stage %d, but the login is in stage %d.", csg, m_expectedCsg);
        failLogin(StatusInitiatorError);
        return false;
    }
    // m_leader was fixed by the first request, and the key filter and session binding depend on
    // it, so it may not change halfway.
    if (!m_firstLogin && m_leader != (req.tsih == 0)) {
        TASK_LOG_ALWAYS(this, "Login request: the TSIH changed during the login.");
        failLogin(StatusInitiatorError);
        return false;
    }
    uint32_t length = pduDataLength(bhs);
    // Tested before the buffer is reserved, so the length field of a header cannot demand more
    // than AnswerBufferSize plus padding.
    if (length > AnswerBufferSize) {
        TASK_LOG_ALWAYS(this, "Login request: text of %u bytes is too long.", length);
        failLogin(StatusInitiatorError);
        return false;
    }
    uint32_t padded = pduPaddedDataLength(bhs);
    // At least one byte is reserved, so that a request without text still has a buffer.
    m_writeData.reserve(padded ? padded : 1, 0, 0);
    // The padding is read too, or the next header would be taken from the wrong position. The
    // refusals above leave read at 0, because by then none of the text has been consumed.
    read = connection()->recvData(m_writeData.data(), padded);
    // The pad bytes are not part of the text. After a short read the length is 0, so no
    // half-received keys can be parsed.
    m_inLength = read == padded ? length : 0;
    return read == padded;
}

uint32_t iScsiTask::handleFirstLoginReq(const uint8_t* bhs)
{
    FUNC_TRACE("iScsiTask::handleFirstLoginReq");
    iScsiConnection* connection = this->connection();
    const LoginRequestBhs& req = loginRequest(bhs);
    // A TSIH of 0 asks for a new session; another value adds a connection to an existing one.
    m_leader = req.tsih == 0;
    m_statusClass = m_statusDetail = 0;
    m_loginCounter = 0;
    m_statSnInc = 1;
    // Stays set while buildLoginAnswer runs, which takes its first-request steps by it, and is
    // cleared afterwards whether or not that worked.
    m_firstLogin = true;
    bool reserved = reserveAnswer(AnswerBufferSize);
    // The response header is prepared once for the whole login. Later requests just replace the
    // ITT, and the ISID and TSIH stay in place.
    std::memset(m_rsp, 0, sizeof m_rsp);
    LoginResponseBhs& rsp = pduHeader<LoginResponseBhs>(m_rsp);
    rsp.opcode = OpLoginRsp;
    std::memcpy(rsp.isid, m_session->isid, sizeof rsp.isid);
    rsp.tsih = req.tsih;
    rsp.itt = req.itt;
    // StatSN starts at the value the initiator says it expects, so the first response already
    // matches its count.
    connection->setStatSn(req.expStatSn);
    connection->doTransition(iScsiConnection::LOGIN);
    uint32_t read = 0;
    // Both allocations share one failure path: without an answer buffer no parameters are created
    // either, and the login is refused for lack of resources.
    m_params.reset(reserved ? iScsiParams::allocateDefault(KEY_SCOPE_CONNECTION | KEY_SCOPE_SESSION) : nullptr);
    if (!m_params) {
        LOG_PEER(1, LogTask, "Reject: Memory allocation error!");
        failLogin(StatusOutOfResources);
    } else {
        // The offered values must be in place before the text is parsed, since the initiator's
        // keys are negotiated against them.
        m_params->offerTargetValues(serviceValues());
        if (recvLoginText(bhs, read))
            buildLoginAnswer(bhs);
    }
    m_firstLogin = false;
    // Set after failures as well, so that execLoginReq runs and the initiator receives a response
    // with the status.
    setStateLocked(ISCSI_TASK_EXEC_LOGIN);
    return read;
}

// Negotiates the received keys and fills the answer; a failure sets the login status.
void iScsiTask::buildLoginAnswer(const uint8_t* bhs)
{
    uint8_t csg = requestCsg(bhs);
    m_requestCsg = csg;
    uint32_t filter = loginFilter(csg);
    iScsiParam* authMethod = m_params->find("AuthMethod", KEY_USAGE_BY_BOTH);
    // Remembered before the new text is applied, because updateFromString may overwrite it; later
    // requests are checked against this value.
    String sessionType = keyText(*m_params, "SessionType");
    if (m_inLength && m_params->updateFromString(reinterpret_cast<const char*>(m_writeData.data()), m_inLength,
                                                 filter) != 0) {
        TASK_LOG_ALWAYS(this, "Updating of parameters failed.");
        failLogin(StatusInitiatorError);
        return;
    }
    // Order matters here: startLoginPhase finds the target, and negotiateAuthMethod needs it to
    // set up CHAP for that target and device.
    if (m_firstLogin) {
        if (!startLoginPhase())
            return;
        iScsiParam* tag = m_params->find("TargetPortalGroupTag", KEY_USAGE_BY_TARGET);
        // The tag is sent for a login to a target; a discovery session has none bound and skips
        // it.
        if (m_session->target() && tag) {
            tag->m_value = 1;
            tag->setStateNumber(KEY_STATE_TO_SEND);
        }
        if (!negotiateAuthMethod())
            return;
    } else if (keyText(*m_params, "SessionType").differs(sessionType)) {
        TASK_LOG_ALWAYS(this, "Login request: SessionType cannot change during the login.");
        failLogin(StatusInitiatorError);
        return;
    }
    // Outside the security stage a method that is not being negotiated is settled as None, so that
    // no open AuthMethod key is left behind.
    if (csg != StageSecurity && authMethod && authMethod->stateNumber() != KEY_STATE_TO_ANSWER &&
        authMethod->stateNumber() != KEY_STATE_DONE) {
        authMethod->m_text = "None";
        authMethod->setStateNumber(KEY_STATE_DONE);
        authMethod->m_state |= KEY_NONE;
    }
    // A login may begin directly in the operational stage. Its first request then still goes
    // through handleAuth, so skipping the security stage does not skip the authentication step.
    if (csg == StageSecurity || m_firstLogin) {
        if (!handleAuth())
            return;
    } else {
        m_params->enforceTargetValues(serviceValues());
    }
    // Has to run before createKeys: fitToDevice may change burst and segment lengths, and the
    // changed values must go out in this answer.
    if (!bindSession())
        return;
    bool complete = true;
    int length = m_params->createKeys(reinterpret_cast<char*>(m_readData.data()), AnswerBufferSize, filter, complete);
    // A negative length means that the keys did not fit into the answer buffer.
    if (length < 0) {
        TASK_LOG(1, this, "Reject: the answer does not fit in %u bytes.", AnswerBufferSize);
        failLogin(StatusOutOfResources);
        return;
    }
    m_outLength = uint32_t(length);
    LoginResponseBhs& rsp = pduHeader<LoginResponseBhs>(m_rsp);
    // Assignment, not OR, so the T bit and NSG of the previous answer disappear. CSG 1 gives 0x04;
    // a granted move to stage 3 makes it 0x87.
    rsp.flags = uint8_t(csg << 2);
    // The move is granted when the initiator asks for it, no key is left open and, in the security
    // stage, authentication is done. Otherwise the answer stays in the same stage and the
    // initiator has to send another request.
    bool transit = requestTransit(bhs) && complete && (csg != StageSecurity || m_authStage == AuthStageDone);
    if (requestTransit(bhs) && !transit)
        TASK_LOG(2, this, "State transition postponed: authentication required or some key requires negotiation.");
    if (transit)
        rsp.flags |= LoginTransitBit | requestNsg(bhs);
    // The next request is checked against this stage in recvLoginText.
    m_expectedCsg = transit ? requestNsg(bhs) : csg;
}

uint32_t iScsiTask::handleLoginReq(const uint8_t* bhs)
{
    FUNC_TRACE("iScsiTask::handleLoginReq");
    m_statSnInc = 1;
    // execLoginReq drops the parameters when the login fails or reaches full feature phase.
    if (!m_params) {
        // The login is over: the request goes unanswered.
        if (m_state == ISCSI_TASK_CREATED)
            setStateLocked(ISCSI_TASK_DONE);
        return 0;
    }
    uint32_t read = 0;
    // Until the login is over no other PDU is accepted. Its data is not read here, so the returned
    // count stays 0.
    if (pduOpcode(bhs) != OpLoginReq) {
        TASK_LOG_ALWAYS(this, "Invalid opcode 0x%02x during login.", pduOpcode(bhs));
        failLogin(StatusInvalidDuringLogin);
    } else if (recvLoginText(bhs, read)) {
        // Each answer must carry the tag of its own request; the rest of the header is left from
        // the first one.
        pduHeader<LoginResponseBhs>(m_rsp).itt = loginRequest(bhs).itt;
        buildLoginAnswer(bhs);
    }
    setStateLocked(ISCSI_TASK_EXEC_LOGIN);
    return read;
}

bool iScsiTask::startLoginPhase()
{
    String initiatorName = keyText(*m_params, "InitiatorName");
    // Stored before the name is checked, so the session has what was received even when the login
    // is refused.
    m_session->setInitiator(initiatorName);
    if (initiatorName.isEmpty()) {
        TASK_LOG_ALWAYS(this, "Login request: 'InitiatorName' expected.");
        failLogin(StatusMissingParameter);
        return false;
    }
    String targetName = keyText(*m_params, "TargetName");
    String sessionType = keyText(*m_params, "SessionType");
    bool discovery = sessionType.equals("Discovery");
    // A normal session has to name its target. A missing SessionType counts as normal here, since
    // only Discovery makes the exception.
    if (!discovery && targetName.isEmpty()) {
        TASK_LOG_ALWAYS(this, "Login request: wrong combination of TargetName '%s' and SessionType '%s'.",
                        peerText(targetName).data(), peerText(sessionType).data());
        failLogin(StatusMissingParameter);
        return false;
    }
    // A discovery session never binds a target: it only lists them.
    if (discovery || targetName.isEmpty())
        return true;
    EngineLink* server = m_session->server();
    // Held from the lookup until setTarget, so that the target and device that passed the checks
    // are the ones bound.
    CritSectionLock guard(server->lock());
    iScsiTarget* target = server->findTarget(targetName);
    if (!target) {
        TASK_LOG_ALWAYS(this, "Login request: target '%s' does not exists.", peerText(targetName).data());
        failLogin(StatusNotFound);
        return false;
    }
    iScsiDevice* device = target->device();
    if (!device) {
        TASK_LOG_ALWAYS(this, "Login request: target '%s' does not exists.", peerText(targetName).data());
        failLogin(StatusNotFound);
        return false;
    }
    if (!target->isActive() || !device->available()) {
        TASK_LOG(1, this, "Reject: target '%s' device '%s' is not active.", targetName.data(), device->name().data());
        failLogin(StatusServiceUnavailable);
        return false;
    }
    // Access is decided by the pair of initiator name and device name. A refusal is noted at the
    // target, and a later login that is allowed removes the note.
    if (!server->checkAccess(initiatorName, device->name())) {
        TASK_LOG(1, this, "Access to target device '%s' is not allowed for this initiator (%s)!",
                 device->name().data(), peerText(initiatorName).data());
        target->addRefusedInitiatorName(initiatorName);
        failLogin(StatusAuthorizationFailure);
        return false;
    }
    target->removeRefusedInitiatorName(initiatorName);
    // A device passed through from this machine may already be in use by it. When the initiator's
    // address is a local one, access is therefore given only if the device is unclaimed; remote
    // initiators skip this test. The kind test also makes the cast below valid.
    if (device->kind() == PassThroughKind && server->getLocalAddress(connection()->peerAddress().sin_addr.s_addr)) {
        char peer[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &connection()->peerAddress().sin_addr, peer, sizeof peer);
        if (!static_cast<iScsiSptiDevice*>(device)->unclaimed()) {
            TASK_LOG_ALWAYS(this, "*REJECT*: SPTI device '%s' can't be accessed from the local machine (%s)!",
                            device->name().data(), peer);
            failLogin(StatusAuthorizationFailure);
            return false;
        }
        TASK_LOG(1, this, "Unclaimed SPTI device '%s' accessed from the local machine (%s).", device->name().data(),
                 peer);
    }
    // Set after every check has passed, so a refused login leaves the session without this target.
    // Later steps take a null target as nothing to bind.
    m_session->setTarget(target);
    return true;
}

// The copy of AuthMethod narrows the choice to what this target accepts.
bool iScsiTask::negotiateAuthMethod()
{
    EngineLink* server = m_session->server();
    iScsiTarget* target = m_session->target();
    iScsiDevice* device = target ? target->device() : nullptr;
    iScsiConnection* connection = this->connection();
    uint32_t peer = connection ? connection->peerAddress().sin_addr.s_addr : 0;
    // Created for discovery sessions too, with empty target and device names, so handleAuth has
    // the same path for both.
    m_chap = std::make_unique<iScsiChap>(ChapLogin{server->allowList(), server->lock(),
                                                   target ? target->name() : String(),
                                                   device ? device->name() : String(), m_session->id(), serial(),
                                                   server->chapThrottle(), peer});
    m_noAuthRequired = !m_chap->isRequired();
    iScsiParam* authMethod = m_params->find("AuthMethod", KEY_USAGE_BY_BOTH);
    if (!authMethod)
        return true;
    iScsiParam copy(*authMethod);
    // If CHAP is not required, the choice shrinks to None, whatever the general parameter would
    // accept.
    if (m_noAuthRequired) {
        copy.m_text = "None";
        copy.m_acceptable = "None";
    }
    copy.setStateNumber(KEY_STATE_TO_SEND);
    // When the initiator has already sent AuthMethod, its text is negotiated against the narrowed
    // copy. Otherwise the copy keeps the state set above and goes out as the target's own key.
    if (authMethod->stateNumber() != KEY_STATE_IDLE && !authMethod->m_received.isEmpty()) {
        String received = authMethod->m_received;
        if (m_params->negotiateKey(copy, received) != 0) {
            TASK_LOG_ALWAYS(this, "Updating of 'AuthMethod' failed.");
            failLogin(StatusInitiatorError);
            return false;
        }
    }
    // Written back only after success, so a failed negotiation leaves the original key as it was.
    authMethod->copyFrom(copy);
    return true;
}

// One step of the security stage; a failure's status ends the login.
bool iScsiTask::handleAuth()
{
    // Preset to failure, which covers a missing CHAP object and one that has already failed: after
    // a failed attempt the same login gets no second one.
    uint16_t status = StatusAuthenticationFailure;
    if (m_chap && m_chap->stage() != iScsiChap::AuthFailed)
        status = m_chap->handleAuth(*m_params, m_loginCounter);
    m_authStage = m_chap ? int(m_chap->stage()) : AuthStageFailed;
    if (status == 0)
        return true;
    failLogin(status);
    return false;
}

// Reinstatement, the device and the session slot come only after authentication.
bool iScsiTask::bindSession()
{
    iScsiTarget* target = m_session->target();
    // Nothing to do for a repeated call, for a connection joining an existing session, for
    // discovery, or while authentication is unfinished. The last case returns true, so the login
    // goes on and a later request tries again.
    if (m_bound || !m_leader || !target || m_authStage != AuthStageDone)
        return true;
    // Marked before the attempt, so that reinstatement and opening the device are tried once per
    // login.
    m_bound = true;
    if (!reinstateSession()) {
        TASK_LOG(1, this, "Login request: ended before the reinstatement completed.");
        failLogin(StatusServiceUnavailable);
        return false;
    }
    EngineLink* server = m_session->server();
    // Taken after reinstateSession, which takes and releases this lock itself and waits between
    // its passes.
    CritSectionLock guard(server->lock());
    if (!m_session->openDevice()) {
        // Without an open device the session must not keep pointing at the target.
        m_session->setTarget(nullptr);
        TASK_LOG_ALWAYS(this, "*ERROR* Login request: device open failed.");
        failLogin(StatusServiceUnavailable);
        return false;
    }
    if (iScsiDevice* device = target->device())
        fitToDevice(device->maxTransferLength());
    else
        TASK_LOG_ALWAYS(this, "*ERROR* Device is not assigned for the session!");
    return true;
}

// Logins of one initiator and ISID at a target run one at a time: a newer one ends any that is
// unfinished, so a storm of them holds no more than one. A session that logged in is told to
// end and, when still there half a second later, taken out of the server by force. False when
// a newer login ended this one, or the connection stops.
bool iScsiTask::reinstateSession()
{
    EngineLink* server = m_session->server();
    iScsiConnection* connection = this->connection();
    // Tells the first sight of an old session from the second. For one that does not go away, pass
    // one ends its tasks, pass two takes it out by force, and pass three finds nothing and returns
    // true.
    uint32_t seenId = 0;
    for (;;) {
        {
            CritSectionLock guard(server->lock());
            // Tested again on each pass, since the lock is released during the wait and a newer
            // login may have taken this session out meanwhile.
            if (m_session->isEmpty() || !connection || connection->stopRequested())
                return false;
            iScsiSession* old = endUnfinishedLogins();
            if (!old)
                return true;
            if (old->id() != seenId) {
                TASK_LOG(1, this, "An old session <%x> from the same Initiator/ISID found. Session reinstatement starting...",
                         old->id());
                old->endTasks(nullptr);
                old->freeHanged();
                seenId = old->id();
            } else {
                TASK_LOG(1, this, "Waiting for the old session <%x> to shut down...", old->id());
                TASK_LOG(1, this, "Old session <%x> is still present. Force clean up...", old->id());
                takeOut(old);
                seenId = 0;
                // Looks again without waiting, because a further logged-in session with the same
                // key may be left.
                continue;
            }
        }
        // Outside the block that holds the server lock, as the old session and other logins need
        // that lock to make progress.
        connection->pause(ReinstatementWaitMs);
    }
}

// Under the server lock: ends the other logins of this initiator and ISID at the target that
// have not completed, and returns a session of theirs that has, if any.
iScsiSession* iScsiTask::endUnfinishedLogins()
{
    EngineLink* server = m_session->server();
    iScsiSession* loggedIn = nullptr;
    ListItem* item = server->sessions().first();
    while (item) {
        auto* other = static_cast<iScsiSession*>(item);
        // The successor is fetched first, since takeOut removes the current session from this
        // list.
        item = server->sessions().after(item);
        if (other == m_session || other->target() != m_session->target() ||
            !other->key().equalsNoCase(m_session->key()))
            continue;
        if (!other->inLogin()) {
            // With several logged-in sessions the last one in the list is returned;
            // reinstateSession calls again until there are none.
            loggedIn = other;
            continue;
        }
        TASK_LOG(1, this, "An unfinished login <%x> from the same Initiator/ISID ended.", other->id());
        other->freeHanged();
        takeOut(other);
    }
    return loggedIn;
}

// Under the server lock: the session's own end finds it gone and its device slot given back.
void iScsiTask::takeOut(iScsiSession* session)
{
    m_session->server()->removeSession(session);
    session->closeDevice();
}

void iScsiTask::fitToDevice(uint32_t maxTransferLength)
{
    // Takes a key that may be null and changes it only where the device demands another value. A
    // key still to be answered or already offered keeps its state; in other states it is marked to
    // be sent, so that the initiator learns the new value.
    auto fit = [&](iScsiParam* key, bool onlyWhenLarger) {
        if (!key || key->m_value == maxTransferLength || (onlyWhenLarger && key->m_value < maxTransferLength))
            return;
        key->m_value = maxTransferLength;
        uint32_t state = key->stateNumber();
        if (state != KEY_STATE_TO_ANSWER && state != KEY_STATE_OFFERED)
            key->setStateNumber(KEY_STATE_TO_SEND);
    };
    // Burst lengths are only lowered, while the segment length is set to the device's limit
    // exactly. For a limit of 65536, a MaxBurstLength of 262144 becomes 65536, a FirstBurstLength
    // of 32768 stays, and a MaxRecvDataSegmentLength of 8192 rises to 65536.
    fit(m_params->find("MaxBurstLength", KEY_USAGE_BY_BOTH), true);
    fit(m_params->find("FirstBurstLength", KEY_USAGE_BY_BOTH), true);
    fit(m_params->find("MaxRecvDataSegmentLength", KEY_USAGE_BY_TARGET), false);
    TASK_LOG(2, this, "iSCSI parameters set according to MaxTransferLength (%u)", maxTransferLength);
}

void iScsiTask::execLoginReq()
{
    FUNC_TRACE("iScsiTask::execLoginReq");
    // Bounds a negotiation that does not converge: the 101st answer of a login becomes a reject.
    if (++m_loginCounter > MaxLoginExchanges) {
        TASK_LOG_ALWAYS(this, "Infinite loop in parameter negotiations.");
        failLogin(StatusInitiatorError);
    }
    LoginResponseBhs& rsp = pduHeader<LoginResponseBhs>(m_rsp);
    rsp.statusClass = m_statusClass;
    rsp.statusDetail = m_statusDetail;
    iScsiConnection* connection = this->connection();
    // Covers the sequence numbers and the change of state, which other threads read under the
    // session lock.
    CritSectionLock guard(m_session->lock());
    // A reject carries just the status and the identifying fields. No StatSN is taken for it, and
    // the answer text and negotiation state are dropped before sending, as nothing will use them
    // again.
    if (loginFailed()) {
        rsp.flags = 0;
        m_outLength = 0;
        rsp.dataSegmentLength = 0;
        rsp.statSn = 0;
        rsp.expCmdSn = 0;
        rsp.maxCmdSn = 0;
        m_readData.free();
        m_params.reset();
        m_chap.reset();
        setState(ISCSI_TASK_SEND_LOGIN_RSP);
        return;
    }
    bool transit = rsp.flags & LoginTransitBit;
    // Flags were set by buildLoginAnswer, so this is the stage granted, not merely the one
    // requested.
    uint8_t nsg = rsp.flags & 3;
    rsp.dataSegmentLength = m_outLength;
    rsp.statSn = connection ? connection->takeStatSn(m_statSnInc) : 0;
    rsp.expCmdSn = m_session->tasks().expCmdSn();
    rsp.maxCmdSn = m_session->tasks().maxCmdSn();
    if (transit)
        TASK_LOG(1, this, "session 0x%x, connection 0x%x : end of stage %d, next stage %d.", m_session->id(),
                 connection ? connection->id() : 0, m_requestCsg, nsg);
    if (transit && nsg == StageFullFeature && connection) {
        // The first connection learns the new session's TSIH here. A connection added later keeps
        // the one copied from its request.
        if (m_session->connections().count() == 1)
            rsp.tsih = m_session->tsih;
        connection->doTransition(iScsiConnection::LOGIN_ACCEPT);
        // Must come before applyParams, so the connection takes over keys in their final state.
        // After that the parameters can go, which also marks the login as over for handleLoginReq.
        m_params->resetUnnegotiated();
        connection->applyParams(*m_params);
        m_params.reset();
        m_chap.reset();
    }
    setState(ISCSI_TASK_SEND_LOGIN_RSP);
}

void iScsiTask::loginSendComplete()
{
    // The request text is no longer needed. The answer buffer is freed further down, since a
    // continuing login writes its next answer into it.
    m_writeData.free();
    m_inLength = 0;
    iScsiConnection* connection = this->connection();
    CritSectionLock guard(m_session->lock());
    if (loginFailed()) {
        if (connection)
            connection->doTransition(iScsiConnection::LOGIN_REJECT);
        m_readData.free();
        m_outLength = 0;
        setState(ISCSI_TASK_DONE);
        return;
    }
    // The login continues, so m_readData and the parameters are kept: the answer buffer is
    // reserved once, by the first request.
    if (connection && connection->stateValue() == iScsiConnection::IN_LOGIN) {
        m_outLength = 0;
        setState(ISCSI_TASK_IN_LOGIN);
        return;
    }
    // Reached when the login has left its negotiation stages or the connection is gone, so the
    // pointer is tested again.
    if (connection)
        connection->loginAnswered();
    m_readData.free();
    m_outLength = 0;
    m_params.reset();
    // Last step, because freeCompleted may recycle the task once it is DONE; the guard still holds
    // the session lock here.
    setState(ISCSI_TASK_DONE);
}
