#include "ServiceDispatcher.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>

#include "ServiceError.h"
#include "SupervisorProtocol.h"

namespace {

constexpr int StartTimeoutMs = 30000;
constexpr uint32_t ErrorCannotAcceptControl = 1061;

bool isSeqPacketSocket(int fd)
{
    int type = 0;
    socklen_t length = sizeof type;
    return ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) == 0 && type == SOCK_SEQPACKET;
}

// Blocks until stopFd or fd can be read; 0 (stopped telling which) or the errno of poll.
int waitForInput(int stopFd, int fd, bool& stopped)
{
    for (;;) {
        pollfd fds[2] = {{stopFd, POLLIN, 0}, {fd, POLLIN, 0}};
        if (::poll(fds, 2, -1) >= 0) {
            stopped = fds[0].revents != 0;
            return 0;
        }
        if (errno != EINTR)
            return errno;
    }
}

}

ServiceDispatcher& ServiceDispatcher::instance()
{
    static ServiceDispatcher dispatcher;
    return dispatcher;
}

int ServiceDispatcher::run(const std::string& name, ServiceMainFunction serviceMain)
{
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_link != Link::None)
            return EBUSY;
    }
    const char* fdText = std::getenv(SupervisorFdVariable);
    const char* notifySocket = std::getenv("NOTIFY_SOCKET");
    int error = ServiceErrorNoControllerConnection;
    std::string started = name;
    if (fdText)
        error = connectSupervisor(fdText, started);
    else if (notifySocket)
        error = connectSystemd(notifySocket);
    if (error)
        return error;
    m_stopped.reset(::eventfd(0, EFD_CLOEXEC));
    if (!m_stopped.isOk()) {
        error = errno;
        finish();
        return error;
    }
    startMain(serviceMain, started);
    error = m_link == Link::Supervisor ? serveSupervisor() : serveSystemd();
    if (m_main.joinable())
        m_main.join();
    finish();
    return error;
}

int ServiceDispatcher::connectSupervisor(const char* fdText, std::string& name)
{
    char* end = nullptr;
    long fd = std::strtol(fdText, &end, 10);
    ::unsetenv(SupervisorFdVariable);
    if (!*fdText || *end || fd < 3 || fd > 65535 || !isSeqPacketSocket(int(fd)))
        return ServiceErrorNoControllerConnection;
    ::fcntl(int(fd), F_SETFD, FD_CLOEXEC);
    SupervisorMessage start;
    if (receiveMessage(int(fd), start, StartTimeoutMs) != 0 || start.kind != MessageStart)
        return ServiceErrorNoControllerConnection;
    name = start.text();
    std::lock_guard<std::mutex> guard(m_lock);
    m_connection.reset(int(fd));
    m_link = Link::Supervisor;
    return 0;
}

int ServiceDispatcher::connectSystemd(const char* socketPath)
{
    std::string path = socketPath;
    ::unsetenv("NOTIFY_SOCKET");
    if (path.empty() || path.size() >= sizeof m_notifyAddress.sun_path || (path[0] != '/' && path[0] != '@'))
        return ServiceErrorNoControllerConnection;
    UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd.isOk())
        return errno;
    // systemd asks for the stop with SIGTERM; every thread started from here on inherits the
    // mask, so the signal reaches only the descriptor.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    if (::pthread_sigmask(SIG_BLOCK, &stop, nullptr) != 0)
        return EINVAL;
    m_signals.reset(::signalfd(-1, &stop, SFD_CLOEXEC));
    if (!m_signals.isOk())
        return errno;
    std::lock_guard<std::mutex> guard(m_lock);
    m_notifyAddress = sockaddr_un{};
    m_notifyAddress.sun_family = AF_UNIX;
    path.copy(m_notifyAddress.sun_path, path.size());
    if (path[0] == '@')
        m_notifyAddress.sun_path[0] = 0;
    m_notifyLength = socklen_t(offsetof(sockaddr_un, sun_path) + path.size());
    m_connection = std::move(fd);
    m_link = Link::Systemd;
    return 0;
}

void ServiceDispatcher::startMain(ServiceMainFunction serviceMain, const std::string& name)
{
    m_arguments = {name};
    m_argv = {m_arguments[0].data(), nullptr};
    m_main = std::thread([this, serviceMain] {
        serviceMain(1, m_argv.data());
        // A service main that returns without reporting STOPPED must not keep the dispatcher.
        uint64_t one = 1;
        (void)!::write(m_stopped.get(), &one, sizeof one);
    });
}

uint32_t ServiceDispatcher::callHandler(uint32_t control)
{
    ServiceControlHandler handler;
    void* context;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        handler = m_handler;
        context = m_context;
    }
    return handler ? handler(control, 0, nullptr, context) : ErrorCannotAcceptControl;
}

int ServiceDispatcher::serveSupervisor()
{
    for (;;) {
        bool stopped = false;
        int error = waitForInput(m_stopped.get(), m_connection.get(), stopped);
        if (error || stopped)
            return error;
        SupervisorMessage message;
        error = receiveMessage(m_connection.get(), message, 0);
        if (error == ETIMEDOUT)
            continue;
        // Without its supervisor the service gets no more controls; it still runs to its end.
        if (error)
            return 0;
        if (message.kind != MessageControl)
            continue;
        SupervisorMessage reply;
        reply.kind = MessageControlResult;
        reply.control = message.control;
        reply.result = callHandler(message.control);
        sendMessage(m_connection.get(), reply);
    }
}

int ServiceDispatcher::serveSystemd()
{
    for (;;) {
        bool stopped = false;
        int error = waitForInput(m_stopped.get(), m_signals.get(), stopped);
        if (error || stopped)
            return error;
        signalfd_siginfo info;
        if (::read(m_signals.get(), &info, sizeof info) == ssize_t(sizeof info))
            callHandler(ServiceControlStop);
    }
}

int ServiceDispatcher::registerHandler(ServiceControlHandler handler, void* context, ServiceStatusHandle& handle)
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_link == Link::None)
        return ServiceErrorNoControllerConnection;
    m_handler = handler;
    m_context = context;
    handle = 1;
    return 0;
}

int ServiceDispatcher::notifySystemd(const ServiceStatus& status)
{
    std::string text;
    std::string extend = "EXTEND_TIMEOUT_USEC=" + std::to_string(uint64_t(status.waitHint) * 1000) + "\n";
    switch (status.currentState) {
    case ServiceStartPending: text = "STATUS=Starting\n" + extend; break;
    case ServiceRunning: text = "READY=1\nSTATUS=Running\n"; break;
    case ServiceStopPending: text = "STOPPING=1\nSTATUS=Stopping\n" + extend; break;
    default: text = "STATUS=Stopped\n"; break;
    }
    if (status.win32ExitCode)
        text += "ERRNO=" + std::to_string(status.serviceSpecificExitCode) + "\n";
    ssize_t sent = ::sendto(m_connection.get(), text.data(), text.size(), MSG_NOSIGNAL,
                            reinterpret_cast<const sockaddr*>(&m_notifyAddress), m_notifyLength);
    return sent == ssize_t(text.size()) ? 0 : errno;
}

int ServiceDispatcher::setStatus(ServiceStatusHandle handle, const ServiceStatus& status)
{
    int error;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_link == Link::None || handle != 1)
            return EBADF;
        if (m_link == Link::Systemd) {
            error = notifySystemd(status);
        } else {
            SupervisorMessage message;
            message.kind = MessageStatus;
            message.status = status;
            error = sendMessage(m_connection.get(), message);
        }
    }
    if (status.currentState == ServiceStopped) {
        uint64_t one = 1;
        (void)!::write(m_stopped.get(), &one, sizeof one);
    }
    return error;
}

void ServiceDispatcher::finish()
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_link = Link::None;
    m_handler = nullptr;
    m_context = nullptr;
    m_connection.reset();
    m_signals.reset();
    m_stopped.reset();
}
