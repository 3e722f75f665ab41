#include "ConsoleSignals.h"

#include <cerrno>
#include <csignal>
#include <poll.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include "LogMessage.h"
#include "NtService.h"

namespace {

sigset_t controlSignals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGQUIT);
    sigaddset(&set, SIGHUP);
    sigaddset(&set, SIGTERM);
    return set;
}

}

int consoleControlSignal(int signal)
{
    switch (signal) {
    case SIGINT:
        return 0;
    case SIGQUIT:
        return 1;
    case SIGHUP:
        return 2;
    case SIGTERM:
        return 6;
    default:
        return -1;
    }
}

bool consoleCtrlHandler(int controlSignal)
{
    switch (controlSignal) {
    case 0:
    case 1:
    case 2:
    case 5:
    case 6:
        LOG_ALWAYS(LogSrv, "Got %d control signal. Stopping...", controlSignal);
        if (NtService* service = NtService::instance())
            service->stop();
        return true;
    default:
        return false;
    }
}

bool ConsoleSignals::install()
{
    sigset_t set = controlSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    m_signalFd = signalfd(-1, &set, SFD_CLOEXEC);
    if (m_signalFd < 0)
        return false;
    return m_thread.start(0, signalThread, this);
}

void ConsoleSignals::uninstall()
{
    if (m_thread.isOk()) {
        m_stop.set();
        waitOne(m_thread, Infinite);
        m_thread = Thread();
    }
    if (m_signalFd >= 0)
        close(m_signalFd);
    m_signalFd = -1;
}

uint32_t ConsoleSignals::signalThread(void* parameter)
{
    auto* self = static_cast<ConsoleSignals*>(parameter);
    pollfd fds[2] = {{self->m_signalFd, POLLIN, 0}, {self->m_stop.waitFd(), POLLIN, 0}};
    for (;;) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return 1;
        }
        if (fds[1].revents)
            return 0;
        signalfd_siginfo info;
        if (read(self->m_signalFd, &info, sizeof info) == sizeof info)
            consoleCtrlHandler(consoleControlSignal(int(info.ssi_signo)));
    }
}
