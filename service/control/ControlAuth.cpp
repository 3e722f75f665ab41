#include <cerrno>
#include <cstring>
#include <poll.h>

#include "BinaryValue.h"
#include "ConfCommand.h"
#include "ConfSecrets.h"
#include "ConfSettings.h"
#include "ConfTokenizer.h"
#include "ControlConnection.h"
#include "LogMessage.h"
#include "Md5.h"
#include "PasswordDigest.h"
#include "PeerText.h"
#include "RandomSource.h"
#include "TelnetListener.h"

namespace {

constexpr int MaxClientChallenge = 128;

const char* const Rejected = "104 Command rejected by the server.";

// Stored without regard to case, so it is read that way too: "CHAP" must not mean simple logon.
bool chapMode()
{
    return CtlAuthMode.equalsNoCase("chap");
}

// However it was set, an empty password admits nobody: its digest is no password either.
bool passwordAdmitsNobody(const String& stored)
{
    return stored.isEmpty() || stored.equals(digestPassword(String()));
}

bool sameText(const String& a, const String& b)
{
    return a.length() == b.length() && sameBytes(a.data(), b.data(), size_t(a.length()));
}

String lastOption(const ConfCommand& command, const char* name, bool& given)
{
    String value;
    given = false;
    for (ListWalk<ParamItem> walk(command.m_arguments); walk; walk.advance()) {
        if ((*walk)->name.equals(name)) {
            value = (*walk)->value;
            given = true;
        }
    }
    return value;
}

String optionValue(const ConfCommand& command, const char* name)
{
    bool given;
    return lastOption(command, name, given);
}

// A binary value ("0b" base64 or "0x" hex) of at most `capacity` bytes; -1 when it is none.
int decodeBinary(const String& text, uint8_t* buffer, int capacity)
{
    const char* p = text.data();
    // The decoders stop at the buffer's end: a longer value must not pass as its beginning.
    int digits = text.length() - 2;
    if (isBase64Binary(p) && (digits + 3) / 4 * 3 <= capacity)
        return decodeBase64Binary(p, buffer, capacity);
    if (isHexBinary(p) && (digits + 1) / 2 <= capacity)
        return decodeHexBinary(p, buffer, capacity);
    return -1;
}

void md5Of(const String& secret, const uint8_t* bytes, size_t length, uint8_t digest[Md5DigestSize])
{
    Md5Context context;
    md5Init(context);
    md5Update(context, secret.data(), size_t(secret.length()));
    md5Update(context, bytes, length);
    md5Final(digest, context);
}

String binaryText(const uint8_t* bytes, int length)
{
    char text[64];
    encodeBase64Binary(bytes, length, text, sizeof text);
    return String(text);
}

void checkOptions(const ConfCommand& command, SharedLineRateLimit& lines)
{
    for (ListWalk<ParamItem> walk(command.m_arguments); walk; walk.advance()) {
        const String& name = (*walk)->name;
        if (!name.equals("CHAP_N") && !name.equals("CHAP_R") && !name.equals("CHAP_C") && !name.equals("crypt"))
            LOG_LIMITED(lines, LogConf, "Invalid auth parameter: '%s'!", peerText(name).data());
    }
}

}

// The try keeps its place while it waits, unless more was sent behind it: a person waits for
// the answer before typing on.
bool ControlConnection::waitLogonTurn()
{
    LogonThrottle& throttle = m_listener.throttle();
    int64_t now = monotonicMs();
    PeerAdmission::Wait wait = PeerAdmission::Wait::Turn;
    uint32_t delay = throttle.delayFor(m_peerAddress, now);
    if (delay == 0) {
        wait = PeerAdmission::Wait::Check;
        delay = throttle.takeCheck(m_peerAddress, now);
    }
    if (delay == 0)
        return true;
    if (m_bytesBehind)
        markLogon();
    bool turn = true;
    while (turn && delay != 0) {
        setWaiting(wait);
        turn = waitUntil(now + delay);
        now = monotonicMs();
        wait = PeerAdmission::Wait::Check;
        delay = turn ? throttle.takeCheck(m_peerAddress, now) : 0;
    }
    setWaiting(PeerAdmission::Wait::None);
    return turn;
}

void ControlConnection::setWaiting(PeerAdmission::Wait wait)
{
    if (PeerAdmission::Place place = m_logonPlace.load())
        m_listener.logons().waiting(place, wait);
}

bool ControlConnection::waitUntil(int64_t untilMs)
{
    pollfd fds[2] = {{m_socket.get(), short(POLLRDHUP | (m_bytesBehind ? 0 : POLLIN)), 0},
                     {m_listener.stopEvent().waitFd(), POLLIN, 0}};
    for (int64_t left = untilMs - monotonicMs(); left > 0; left = untilMs - monotonicMs()) {
        int ready = ::poll(fds, 2, int(left));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready == 0)
            break;
        if (fds[0].revents == POLLIN) {
            markLogon();
            fds[0].events = POLLRDHUP;
            continue;
        }
        m_peerGone = fds[0].revents != 0;
        return false;
    }
    return true;
}

void ControlConnection::logonFailed()
{
    markLogon();
    m_listener.throttle().failed(m_peerAddress, monotonicMs());
}

void ControlConnection::doLogon(ConfTokenizer& tokenizer)
{
    FUNC_TRACE("ControlConnection::doLogon");
    if (m_authenticated) {
        reply(Rejected, "You are authenticated already.");
        return;
    }
    if (chapMode()) {
        LOG_LIMITED(m_listener.peerLines(), LogConf, "*ERROR* Invalid auth method!");
        reply(Rejected, "Invalid auth method.");
        return;
    }
    String name;
    String password;
    tokenizer.next(name);
    tokenizer.next(password);
    if (!waitLogonTurn())
        return;
    if (!passwordAdmitsNobody(Password) && name.equals(Login) && sameText(digestPassword(password), Password)) {
        setAuthenticated();
        reply("200 Completed.", "");
        return;
    }
    logonFailed();
    LOG_LIMITED(m_listener.throttle().refusalLines(), LogConf, "Invalid credentials: '%s', '%s' !",
                peerText(name).data(), SecretMask);
    reply(Rejected, "Username or password you entered is invalid.");
}

void ControlConnection::doAuth(ConfTokenizer& tokenizer)
{
    FUNC_TRACE("ControlConnection::doAuth");
    if (m_authenticated) {
        reply(Rejected, "You are authenticated already.");
        return;
    }
    if (!chapMode()) {
        LOG_LIMITED(m_listener.peerLines(), LogConf, "*ERROR* Invalid auth method!");
        reply(Rejected, "Invalid auth method.");
        return;
    }
    ConfCommand command;
    String error;
    if (command.parse(tokenizer, error) != 0) {
        LOG_LIMITED(m_listener.peerLines(), LogConf, "Command parse error '%s'", peerText(error).data());
        reply(Rejected, "Command parse error!");
        return;
    }
    const String& step = command.m_name;
    int required = step.equals("start") ? 0 : step.equals("check") ? 1 : step.equals("ok") ? 2 : -1;
    if (required < 0) {
        LOG_LIMITED(m_listener.peerLines(), LogConf, "Invalid auth command '%s'!", peerText(step).data());
        reply(Rejected, "Invalid auth command");
        return;
    }
    if (required != m_authState) {
        LOG_LIMITED(m_listener.peerLines(), LogConf, "Invalid auth state: '%s', state (%d)!", peerText(step).data(),
                    m_authState);
        reply("101 An unknown command.", "Wrong auth state.");
        return;
    }
    if (required == 0)
        authStart();
    else if (required == 1)
        authCheck(command);
    else
        authOk(command);
}

void ControlConnection::authStart()
{
    if (!RandomSource::create()->fill(m_challenge, sizeof m_challenge)) {
        reply("105 Command failed because of an unknown reason.", "No random bytes.");
        return;
    }
    m_authState = 1;
    ItemList items;
    items.append(new ParamItem("CHAP_C", binaryText(m_challenge, ControlBlockSize)));
    items.append(new ParamItem("crypt", "yes"));
    replyResult(0, items, String());
}

void ControlConnection::authCheck(ConfCommand& command)
{
    checkOptions(command, m_listener.peerLines());
    if (!waitLogonTurn())
        return;
    String name = optionValue(command, "CHAP_N");
    String response = optionValue(command, "CHAP_R");
    bool mutual = false;
    String clientChallenge = lastOption(command, "CHAP_C", mutual);
    uint8_t answer[Md5DigestSize + 2];
    bool validForm = name.equals(CtlAuthServerName) && !response.isEmpty() &&
                     decodeBinary(response, answer, sizeof answer) == Md5DigestSize;
    if (!validForm) {
        logonFailed();
        LOG_LIMITED(m_listener.throttle().refusalLines(), LogConf, "Invalid auth name and response: '%s', '%s'!",
                    peerText(name).data(), SecretMask);
        reply("106 Invalid command parameter.", "Invalid parameter.");
        return;
    }
    uint8_t expected[Md5DigestSize];
    md5Of(CtlAuthServerSecret, m_challenge, sizeof m_challenge, expected);
    // Without a server secret anyone could give the answer.
    if (CtlAuthServerSecret.isEmpty() || !sameBytes(answer, expected, Md5DigestSize)) {
        logonFailed();
        LOG_LIMITED(m_listener.throttle().refusalLines(), LogConf, "Invalid auth response: CHAP_N:'%s', CHAP_R:'%s'!",
                    peerText(name).data(), SecretMask);
        reply("106 Invalid command parameter.", "Invalid parameter.");
        return;
    }
    uint8_t peer[MaxClientChallenge];
    int peerLength = mutual ? decodeBinary(clientChallenge, peer, sizeof peer) : 0;
    if (mutual && (peerLength <= 0 || CtlAuthClientSecret.isEmpty())) {
        LOG_LIMITED(m_listener.throttle().refusalLines(), LogConf, "Invalid auth name and response: '%s', '%s'!",
                    peerText(name).data(), SecretMask);
        reply("106 Invalid command parameter.", "Invalid parameter.");
        return;
    }
    LOG_PEER(2, LogConf, "Client authentificated OK");
    ControlCipher::sessionKey(m_challenge, CtlAuthServerSecret, m_sessionKey);
    if (mutual) {
        uint8_t mutualAnswer[Md5DigestSize];
        md5Of(CtlAuthClientSecret, peer, size_t(peerLength), mutualAnswer);
        m_authState = 2;
        ItemList items;
        items.append(new ParamItem("CHAP_N", CtlAuthClientName));
        items.append(new ParamItem("CHAP_R", binaryText(mutualAnswer, Md5DigestSize)));
        replyResult(0, items, String());
        return;
    }
    setAuthenticated();
    reply("200 Completed.", "");
    LOG_PEER(1, LogConf, "Auth OK. (client authentificated only)");
    if (optionValue(command, "crypt").equals("yes"))
        startCryptoMode();
}

void ControlConnection::authOk(ConfCommand& command)
{
    checkOptions(command, m_listener.peerLines());
    setAuthenticated();
    reply("200 Completed.", "");
    if (optionValue(command, "crypt").equals("yes"))
        startCryptoMode();
    else
        LOG_PEER(1, LogConf, "Auth OK.");
}

// The reply that enables the mode has gone out plain; everything after it is encrypted.
void ControlConnection::startCryptoMode()
{
    m_cipher.setKey(m_sessionKey);
    m_cryptoMode = true;
    LOG_PEER(1, LogConf, "Auth OK. Crypto mode is ON.");
}
