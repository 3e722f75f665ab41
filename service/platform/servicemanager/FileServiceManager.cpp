#include "FileServiceManager.h"

#include <cerrno>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>

#include "ServiceDispatcher.h"
#include "ServiceError.h"
#include "ServiceSupervisor.h"
#include "SupervisorProtocol.h"

namespace {

// Longer than the supervisor's own wait for the service's answer.
constexpr int ReplyTimeoutMs = 35000;
constexpr int LockWaitMs = 5000;
constexpr int LockPollMs = 50;

}

int FileServiceManager::openManager()
{
    return m_database.open();
}

int FileServiceManager::openService(const std::string& name)
{
    return m_database.exists(name);
}

int FileServiceManager::createService(const ServiceConfig& config)
{
    return m_database.create(config);
}

int FileServiceManager::describeService(const std::string& name, const std::string& description)
{
    return m_database.describe(name, description);
}

// The run lock of a service that is not running. A supervisor whose service has stopped
// holds it until the service's process has gone, which takes a moment.
int FileServiceManager::lockStopped(const std::string& name, UniqueFd& lock)
{
    int error = m_database.tryLock(name, lock);
    for (int waited = 0; error == ServiceErrorAlreadyRunning && waited < LockWaitMs; waited += LockPollMs) {
        ServiceStatus status;
        if (queryStatus(name, status) == 0 && status.currentState != ServiceStopped)
            return ServiceErrorAlreadyRunning;
        std::this_thread::sleep_for(std::chrono::milliseconds(LockPollMs));
        error = m_database.tryLock(name, lock);
    }
    return error;
}

int FileServiceManager::deleteService(const std::string& name)
{
    UniqueFd lock;
    int error = lockStopped(name, lock);
    if (error == ServiceErrorAlreadyRunning)
        return ServiceErrorStillRunning;
    return error ? error : m_database.remove(name);
}

int FileServiceManager::startService(const std::string& name)
{
    UniqueFd lock;
    int error = lockStopped(name, lock);
    return error ? error : startSupervisor(m_database, name, std::move(lock));
}

int FileServiceManager::request(const std::string& name, uint32_t kind, uint32_t control, ServiceStatus& status)
{
    int error = m_database.exists(name);
    if (error)
        return error;
    sockaddr_un address;
    UniqueFd fd;
    error = supervisorSocket(m_database.socketPath(name), address, fd);
    if (error)
        return error;
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        // No supervisor: the service is not running.
        if (errno != ENOENT && errno != ECONNREFUSED)
            return errno;
        status = ServiceStatus();
        return kind == MessageControl ? ServiceErrorNotActive : 0;
    }
    SupervisorMessage message;
    message.kind = kind;
    message.control = control;
    error = sendMessage(fd.get(), message);
    if (!error)
        error = receiveMessage(fd.get(), message, ReplyTimeoutMs);
    if (error == EPIPE) {
        // The supervisor left while answering: its service has ended.
        status = ServiceStatus();
        return kind == MessageControl ? ServiceErrorNotActive : 0;
    }
    if (error)
        return error == ETIMEDOUT ? ServiceErrorRequestTimeout : error;
    if (message.kind != MessageReply)
        return ServiceErrorBadReply;
    status = message.status;
    return message.error;
}

int FileServiceManager::controlService(const std::string& name, uint32_t control, ServiceStatus& status)
{
    return request(name, MessageControl, control, status);
}

int FileServiceManager::queryStatus(const std::string& name, ServiceStatus& status)
{
    return request(name, MessageQuery, 0, status);
}

int FileServiceManager::writeCommandLine(const std::string& name, const std::vector<std::string>& arguments)
{
    return m_database.writeCommandLine(name, arguments);
}

int FileServiceManager::readCommandLine(const std::string& name, std::vector<std::string>& arguments)
{
    return m_database.readCommandLine(name, arguments);
}

int FileServiceManager::runDispatcher(const std::string& name, ServiceMainFunction serviceMain)
{
    return ServiceDispatcher::instance().run(name, serviceMain);
}

int FileServiceManager::registerControlHandler(const std::string&, ServiceControlHandler handler, void* context,
                                               ServiceStatusHandle& handle)
{
    return ServiceDispatcher::instance().registerHandler(handler, context, handle);
}

int FileServiceManager::setStatus(ServiceStatusHandle handle, const ServiceStatus& status)
{
    return ServiceDispatcher::instance().setStatus(handle, status);
}
