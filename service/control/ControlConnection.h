#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "ControlFrame.h"
#include "Handle.h"
#include "ItemList.h"
#include "PeerAdmission.h"
#include "String.h"
#include "UniqueFd.h"

class ConfCommand;
class ConfTokenizer;
class RandomSource;
class TelnetListener;
class iScsiDevice;
class iScsiServer;

// One control session on a thread of its own: banner, line discipline, commands and replies.
class ControlConnection : public ListItem {
public:
    // A line ends up to this many bytes; the receive buffer has the same size.
    static constexpr int LineLimit = 32768;
    static constexpr int ReplyLimit = 65536;

    // Starts the connection's thread at once; the connection holds its place among the
    // listener's connections not logged on until it logs on or ends.
    ControlConnection(TelnetListener& listener, int socket, PeerAdmission::Place place);
    ~ControlConnection() override;

    // Wakes the thread and waits for it up to waitMs; false while it still runs (inside a
    // request at a provider, say), and then the object must live on until it ends.
    bool stop(uint32_t waitMs);
    bool hasEnded() const { return !m_thread.isRunning(); }
    uint32_t threadId() const { return m_thread.threadId(); }

    // False ends the connection.
    bool processCommand(const String& line);
    // False once the peer cannot be written to.
    bool sendText(const char* bytes, size_t length);
    void reply(const char* codeLine, const char* text);
    void replyResult(int result, const ItemList& list, const String& message);

private:
    using Handler = void (ControlConnection::*)(ConfTokenizer&);

    static uint32_t threadEntry(void* parameter);
    void processConnection();
    void applyPriority();
    // False ends the connection.
    bool takeByte(uint8_t byte, std::string& line, bool& tooLong);
    // False ends the connection.
    bool takeBytes(const uint8_t* bytes, int count, std::string& line, bool& tooLong);
    int receive(uint8_t* buffer, int size);
    int receivePlain(uint8_t* buffer, int size);
    // Until the logon time-out before a logon, the idle time-out after it.
    int timeLeftMs() const;
    void logTimeout();
    void setAuthenticated();
    // loggedOn: the place is left because the peer logged on.
    void leaveLogon(bool loggedOn);
    void markLogon();
    // Makes the try wait its address's delay, then its check; false on stop or when the peer has gone, whose
    // tries still queued are then dropped.
    bool waitLogonTurn();
    void setWaiting(PeerAdmission::Wait wait);
    // Under waitLogonTurn: false on stop or when the peer has gone.
    bool waitUntil(int64_t untilMs);
    void logonFailed();
    int recvEncrypted(uint8_t* buffer, int size);
    bool sendEncrypted(const char* bytes, size_t length);
    bool sendRaw(const void* bytes, size_t length);

    // Commands (ControlCommands.cpp).
    static Handler findHandler(const String& keyword);
    bool runHandler(Handler handler, const String& keyword, ConfTokenizer& tokenizer);
    // Before a logon, a line that is none counts against the connection's place.
    void markUnlessLogon(Handler handler);
    bool loggedIn();
    bool doLogout();
    void doHelp(ConfTokenizer& tokenizer);
    void doUnknown(ConfTokenizer& tokenizer);
    void doLongCommand();
    void doAdd(ConfTokenizer& tokenizer);
    void doAllow(ConfTokenizer& tokenizer);
    void doAcl(ConfTokenizer& tokenizer);
    void doConfigurationCommand(const char* section, std::unique_ptr<ConfCommand> item, ConfTokenizer& tokenizer);
    int runConfigurationCommand(const char* section, std::unique_ptr<ConfCommand> item, ConfTokenizer& tokenizer,
                                ItemList& list, String& message);
    void doRemove(ConfTokenizer& tokenizer);
    void doDisconnect(ConfTokenizer& tokenizer);
    void doRemoveFromTargetRefusedList(ConfTokenizer& tokenizer);
    void doIdCommand(ConfTokenizer& tokenizer, int (ControlConnection::*operation)(uint64_t, ConfCommand&, String&));
    int removeObject(uint64_t id, ConfCommand& command, String& message);
    int disconnectInitiator(uint64_t id, ConfCommand& command, String& message);
    int removeFromRefused(uint64_t id, ConfCommand& command, String& message);
    void doUpdate(ConfTokenizer& tokenizer);
    int updateDevice(ConfTokenizer& tokenizer, String& message);
    void doControl(ConfTokenizer& tokenizer);
    int controlRequest(const String& word, uint64_t id, ConfCommand& command, ItemList& reply, String& message);
    int controlDevice(iScsiDevice& device, ConfCommand& command, ItemList& reply, String& message);
    void doList(ConfTokenizer& tokenizer);
    void doStatistics(ConfTokenizer& tokenizer);
    void doShutdown(ConfTokenizer& tokenizer);
    void doSet(ConfTokenizer& tokenizer);
    void doGet(ConfTokenizer& tokenizer);
    void doShowlog(ConfTokenizer& tokenizer);
    void sendLogBody(int fd, long long size);

    // Authentication (ControlAuth.cpp).
    void doLogon(ConfTokenizer& tokenizer);
    void doAuth(ConfTokenizer& tokenizer);
    void authStart();
    void authCheck(ConfCommand& command);
    void authOk(ConfCommand& command);
    void startCryptoMode();

    TelnetListener& m_listener;
    iScsiServer& m_server;
    UniqueFd m_socket;
    uint32_t m_peerAddress = 0;
    String m_peerText;
    int64_t m_startMs;
    int64_t m_lastActivityMs;
    std::atomic<PeerAdmission::Place> m_logonPlace;
    bool m_peerGone = false;
    // The line being run has more bytes behind it in what was received.
    bool m_bytesBehind = false;
    Thread m_thread;
    bool m_authenticated = false;
    int m_authState = 0;
    uint8_t m_challenge[ControlBlockSize] = {};
    uint8_t m_sessionKey[ControlBlockSize] = {};
    bool m_cryptoMode = false;
    ControlCipher m_cipher;
    std::unique_ptr<RandomSource> m_random;
};
