#include "SystemdServiceManager.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "ServiceError.h"
#include "ServiceSupervisor.h"

namespace {

const char* const Systemctl = "/usr/bin/systemctl";

// Runs systemctl without a shell; its output, when asked for, is read back.
int systemctl(std::vector<std::string> arguments, std::string* output = nullptr)
{
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0)
        return errno;
    UniqueFd readEnd(pipeFds[0]);
    UniqueFd writeEnd(pipeFds[1]);
    arguments.insert(arguments.begin(), Systemctl);
    std::vector<char*> argv;
    for (std::string& a : arguments)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t child = ::fork();
    if (child < 0)
        return errno;
    if (child == 0) {
        ::dup2(writeEnd.get(), 1);
        ::execv(Systemctl, argv.data());
        ::_exit(127);
    }
    writeEnd.reset();
    std::string text;
    char buffer[512];
    for (ssize_t n; (n = ::read(readEnd.get(), buffer, sizeof buffer)) != 0;) {
        if (n > 0)
            text.append(buffer, size_t(n));
        else if (errno != EINTR)
            break;
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (output)
        *output = text;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : ServiceErrorManagerCommand;
}

// systemd reads quotes, backslashes and '%' specifiers in ExecStart=.
std::string quoteForUnit(const std::string& word)
{
    std::string quoted = "\"";
    for (char c : word) {
        if (c == '"' || c == '\\')
            quoted += '\\';
        if (c == '%')
            quoted += '%';
        quoted += c;
    }
    return quoted + "\"";
}

std::string oneLine(const std::string& text)
{
    std::string line;
    for (char c : text)
        line += (c == '\n' || c == '\r') ? ' ' : c;
    return line;
}

}

bool SystemdServiceManager::isRunning()
{
    struct stat st;
    return ::lstat("/run/systemd/system", &st) == 0 && S_ISDIR(st.st_mode);
}

std::string systemdUnitText(const ServiceConfig& config, const std::string& description)
{
    std::string exec;
    for (const std::string& word : splitImagePath(config.imagePath))
        exec += (exec.empty() ? "" : " ") + quoteForUnit(word);
    // systemd does not tell the program which service it runs as.
    exec += " --name " + quoteForUnit(config.name);
    std::string text = "[Unit]\nDescription=" + oneLine(description.empty() ? config.displayName : description) + "\n";
    text += "\n[Service]\nType=notify\nNotifyAccess=main\nExecStart=" + exec + "\n";
    if (!config.account.empty())
        text += "User=" + oneLine(config.account) + "\n";
    // Each connection and session holds descriptors; the default soft limit of 1024 is few.
    text += "LimitNOFILE=65536\nKillMode=mixed\nTimeoutStopSec=40\n";
    if (config.startType == 2)
        text += "\n[Install]\nWantedBy=multi-user.target\n";
    return text;
}

uint32_t systemdState(const std::string& activeState)
{
    if (activeState == "active" || activeState == "reloading")
        return ServiceRunning;
    if (activeState == "activating")
        return ServiceStartPending;
    if (activeState == "deactivating")
        return ServiceStopPending;
    return ServiceStopped;
}

int SystemdServiceManager::writeUnit(const std::string& name)
{
    ServiceConfig config;
    std::string description;
    int error = database().readConfig(name, config);
    if (!error)
        error = database().readDescription(name, description);
    if (error)
        return error;
    std::string text = systemdUnitText(config, description);
    std::string path = unitPath(name);
    std::string temporary = path + ".new";
    ::unlink(temporary.c_str());
    UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd.isOk())
        return errno;
    bool written = ::fchmod(fd.get(), 0644) == 0 && ::write(fd.get(), text.data(), text.size()) == ssize_t(text.size()) &&
                   ::fsync(fd.get()) == 0;
    error = written ? 0 : errno;
    fd.reset();
    if (!error && ::rename(temporary.c_str(), path.c_str()) != 0)
        error = errno;
    if (error) {
        ::unlink(temporary.c_str());
        return error;
    }
    return systemctl({"daemon-reload"});
}

int SystemdServiceManager::createService(const ServiceConfig& config)
{
    int error = FileServiceManager::createService(config);
    if (error)
        return error;
    error = writeUnit(config.name);
    if (!error && config.startType == 2)
        error = systemctl({"enable", "--quiet", config.name + ".service"});
    // A service systemd does not know is no service: take back the whole creation.
    if (error) {
        ::unlink(unitPath(config.name).c_str());
        database().remove(config.name);
    }
    return error;
}

int SystemdServiceManager::describeService(const std::string& name, const std::string& description)
{
    int error = FileServiceManager::describeService(name, description);
    return error ? error : writeUnit(name);
}

int SystemdServiceManager::deleteService(const std::string& name)
{
    int error = openService(name);
    if (error)
        return error;
    ServiceStatus status;
    if (queryStatus(name, status) == 0 && status.currentState != ServiceStopped)
        return ServiceErrorStillRunning;
    systemctl({"disable", "--quiet", name + ".service"});
    if (::unlink(unitPath(name).c_str()) != 0 && errno != ENOENT)
        return errno;
    systemctl({"daemon-reload"});
    return FileServiceManager::deleteService(name);
}

int SystemdServiceManager::startService(const std::string& name)
{
    ServiceStatus status;
    int error = queryStatus(name, status);
    if (error)
        return error;
    if (status.currentState != ServiceStopped)
        return ServiceErrorAlreadyRunning;
    return systemctl({"start", "--no-block", name + ".service"});
}

int SystemdServiceManager::controlService(const std::string& name, uint32_t control, ServiceStatus& status)
{
    int error = queryStatus(name, status);
    if (error)
        return error;
    if (status.currentState == ServiceStopped)
        return ServiceErrorNotActive;
    if (control == ServiceControlInterrogate)
        return 0;
    if (control != ServiceControlStop)
        return ServiceErrorInvalidControl;
    if (status.currentState == ServiceStartPending)
        return ServiceErrorCannotAcceptControl;
    error = systemctl({"stop", "--no-block", name + ".service"});
    if (!error)
        error = queryStatus(name, status);
    return error;
}

int SystemdServiceManager::queryStatus(const std::string& name, ServiceStatus& status)
{
    int error = openService(name);
    std::string state;
    if (!error)
        error = systemctl({"show", "--property=ActiveState", "--value", name + ".service"}, &state);
    if (error)
        return error;
    while (!state.empty() && (state.back() == '\n' || state.back() == '\r'))
        state.pop_back();
    status = ServiceStatus();
    status.currentState = systemdState(state);
    if (status.currentState != ServiceStopped && status.currentState != ServiceStartPending)
        status.controlsAccepted = ServiceAcceptStop | ServiceAcceptShutdown;
    return 0;
}
