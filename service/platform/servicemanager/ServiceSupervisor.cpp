#include "ServiceSupervisor.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <linux/close_range.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>

#include "ServiceError.h"

namespace {

constexpr int ClientTimeoutMs = 5000;
constexpr int ControlTimeoutMs = 30000;
constexpr int StartWaitHintMs = 2000;

int writeAll(int fd, const void* data, size_t size)
{
    const char* bytes = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = ::write(fd, bytes, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno;
        bytes += n;
        size -= size_t(n);
    }
    return 0;
}

// 0 when the other end closed without writing, else the errno value it sent.
int readResult(int fd)
{
    int code = 0;
    ssize_t n;
    do
        n = ::read(fd, &code, sizeof code);
    while (n < 0 && errno == EINTR);
    if (n == 0)
        return 0;
    return n == ssize_t(sizeof code) ? code : EPROTO;
}

int switchAccount(const std::string& account)
{
    if (account.empty())
        return 0;
    passwd entry;
    passwd* found = nullptr;
    char buffer[4096];
    int error = ::getpwnam_r(account.c_str(), &entry, buffer, sizeof buffer, &found);
    if (!found)
        return error ? error : ESRCH;
    if (::initgroups(entry.pw_name, entry.pw_gid) != 0 || ::setgid(entry.pw_gid) != 0 ||
        ::setuid(entry.pw_uid) != 0)
        return errno;
    return 0;
}

int makeListener(const std::string& path, UniqueFd& listener)
{
    sockaddr_un address;
    UniqueFd fd;
    int error = supervisorSocket(path, address, fd);
    if (error)
        return error;
    // Only a supervisor that is no longer alive can have left it: the caller holds the lock.
    ::unlink(path.c_str());
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        return errno;
    if (::chmod(path.c_str(), 0600) != 0 || ::listen(fd.get(), 8) != 0) {
        error = errno;
        ::unlink(path.c_str());
        return error;
    }
    listener = std::move(fd);
    return 0;
}

[[noreturn]] void execService(const ServiceConfig& config, int connection, int report)
{
    std::vector<std::string> words = splitImagePath(config.imagePath);
    std::vector<char*> argv;
    for (std::string& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    int error = words.empty() ? ENOENT : 0;
    int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (!error && (null < 0 || ::dup2(null, 0) < 0 || ::dup2(null, 1) < 0 || ::dup2(null, 2) < 0))
        error = errno;
    if (!error && ::fcntl(connection, F_SETFD, 0) != 0)
        error = errno;
    if (!error && ::chdir("/") != 0)
        error = errno;
    if (!error)
        error = switchAccount(config.account);
    if (!error) {
        ::setenv(SupervisorFdVariable, std::to_string(connection).c_str(), 1);
        ::unsetenv("NOTIFY_SOCKET");
        ::execv(argv[0], argv.data());
        error = errno;
    }
    writeAll(report, &error, sizeof error);
    ::_exit(127);
}

}

std::vector<std::string> splitImagePath(const std::string& imagePath)
{
    std::vector<std::string> words;
    std::string word;
    bool quoted = false;
    bool inWord = false;
    for (char c : imagePath) {
        if (c == '"') {
            quoted = !quoted;
            inWord = true;
        } else if (c == ' ' && !quoted) {
            if (inWord)
                words.push_back(word);
            word.clear();
            inWord = false;
        } else {
            word += c;
            inWord = true;
        }
    }
    if (inWord)
        words.push_back(word);
    return words;
}

ServiceSupervisor::ServiceSupervisor(ServiceConfig config, std::string socketPath, UniqueFd listener, UniqueFd lock)
    : m_config(std::move(config)), m_socketPath(std::move(socketPath)), m_listener(std::move(listener)),
      m_lock(std::move(lock))
{
}

int ServiceSupervisor::launch()
{
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0)
        return errno;
    UniqueFd ours(pair[0]);
    UniqueFd theirs(pair[1]);
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0)
        return errno;
    UniqueFd reportRead(report[0]);
    UniqueFd reportWrite(report[1]);
    m_child = ::fork();
    if (m_child < 0)
        return errno;
    if (m_child == 0)
        execService(m_config, theirs.get(), reportWrite.get());
    theirs.reset();
    reportWrite.reset();
    int error = readResult(reportRead.get());
    if (error) {
        ::waitpid(m_child, nullptr, 0);
        return error;
    }
    m_service = std::move(ours);
    m_status = ServiceStatus();
    m_status.serviceType = m_config.serviceType;
    m_status.currentState = ServiceStartPending;
    m_status.waitHint = StartWaitHintMs;
    SupervisorMessage start;
    start.kind = MessageStart;
    start.setText(m_config.name);
    if (sendMessage(m_service.get(), start) != 0)
        serviceEnded();
    return 0;
}

void ServiceSupervisor::serve()
{
    while (!m_ended) {
        pollfd fds[2] = {{m_service.get(), POLLIN, 0}, {m_listener.get(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (fds[0].revents)
            handleService();
        if (!m_ended && fds[1].revents & POLLIN) {
            UniqueFd client(::accept4(m_listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (client.isOk())
                handleClient(client.get());
        }
    }
    ::unlink(m_socketPath.c_str());
    m_listener.reset();
    while (::waitpid(m_child, nullptr, 0) < 0 && errno == EINTR) {
    }
}

void ServiceSupervisor::handleService()
{
    SupervisorMessage message;
    int error = receiveMessage(m_service.get(), message, 0);
    if (error == ETIMEDOUT)
        return;
    if (error) {
        serviceEnded();
        return;
    }
    if (message.kind == MessageStatus)
        m_status = message.status;
}

void ServiceSupervisor::serviceEnded()
{
    m_ended = true;
    if (m_status.currentState == ServiceStopped)
        return;
    m_status.currentState = ServiceStopped;
    m_status.controlsAccepted = 0;
    m_status.win32ExitCode = ErrorProcessAborted;
    m_status.checkPoint = 0;
    m_status.waitHint = 0;
}

int ServiceSupervisor::refusal(uint32_t control) const
{
    if (m_status.currentState == ServiceStopped)
        return ServiceErrorNotActive;
    uint32_t needs = 0;
    switch (control) {
    case ServiceControlInterrogate:
        return 0;
    case ServiceControlStop: needs = ServiceAcceptStop; break;
    case ServiceControlShutdown: needs = ServiceAcceptShutdown; break;
    default: return ServiceErrorInvalidControl;
    }
    if (m_status.currentState == ServiceStartPending)
        return ServiceErrorCannotAcceptControl;
    return (m_status.controlsAccepted & needs) ? 0 : ServiceErrorInvalidControl;
}

void ServiceSupervisor::handleClient(int client)
{
    SupervisorMessage request;
    if (receiveMessage(client, request, ClientTimeoutMs) != 0)
        return;
    SupervisorMessage reply;
    if (request.kind == MessageControl) {
        reply.error = refusal(request.control);
        if (reply.error == 0)
            reply = forwardControl(request);
    } else if (request.kind != MessageQuery) {
        reply.error = ServiceErrorInvalidControl;
    }
    reply.kind = MessageReply;
    reply.status = m_status;
    sendMessage(client, reply);
}

SupervisorMessage ServiceSupervisor::forwardControl(const SupervisorMessage& request)
{
    SupervisorMessage reply;
    SupervisorMessage control;
    control.kind = MessageControl;
    control.control = request.control;
    if (sendMessage(m_service.get(), control) != 0) {
        serviceEnded();
        reply.error = ServiceErrorNotActive;
        return reply;
    }
    for (;;) {
        SupervisorMessage message;
        int error = receiveMessage(m_service.get(), message, ControlTimeoutMs);
        if (error == ETIMEDOUT) {
            reply.error = ServiceErrorRequestTimeout;
            return reply;
        }
        if (error) {
            // A stop that ends the process before its answer has still done its job.
            serviceEnded();
            reply.error = request.control == ServiceControlStop ? 0 : ServiceErrorNotActive;
            return reply;
        }
        if (message.kind == MessageStatus) {
            m_status = message.status;
            continue;
        }
        if (message.kind != MessageControlResult)
            continue;
        if (message.result == NoError)
            reply.error = 0;
        else
            reply.error = message.result == ErrorCallNotImplemented ? ServiceErrorCallNotImplemented
                                                                    : ServiceErrorControlFailed;
        return reply;
    }
}

int startSupervisor(const ServiceDatabase& database, const std::string& name, UniqueFd lock)
{
    ServiceConfig config;
    int error = database.readConfig(name, config);
    if (error)
        return error;
    std::string socketPath = database.socketPath(name);
    UniqueFd listener;
    error = makeListener(socketPath, listener);
    if (error)
        return error;
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0)
        return errno;
    UniqueFd reportRead(report[0]);
    UniqueFd reportWrite(report[1]);
    pid_t middle = ::fork();
    if (middle < 0)
        return errno;
    if (middle == 0) {
        // Detached twice, so the supervisor is nobody's child but init's and has no terminal.
        reportRead.reset();
        ::setsid();
        if (::fork() != 0)
            ::_exit(0);
        int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        if (null >= 0) {
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(null, 2);
        }
        // Nothing the caller left open reaches the service.
        ::close_range(3, ~0u, CLOSE_RANGE_CLOEXEC);
        ServiceSupervisor supervisor(std::move(config), socketPath, std::move(listener), std::move(lock));
        int launched = supervisor.launch();
        writeAll(reportWrite.get(), &launched, sizeof launched);
        reportWrite.reset();
        if (launched == 0)
            supervisor.serve();
        else
            ::unlink(socketPath.c_str());
        ::_exit(0);
    }
    reportWrite.reset();
    listener.reset();
    lock.reset();
    while (::waitpid(middle, nullptr, 0) < 0 && errno == EINTR) {
    }
    int code = 0;
    ssize_t n;
    do
        n = ::read(reportRead.get(), &code, sizeof code);
    while (n < 0 && errno == EINTR);
    return n == ssize_t(sizeof code) ? code : ECHILD;
}
