// pellan: the daemon behind the initiator library. It keeps the iSCSI sessions of the added
// devices and presents each medium as a file in a FUSE mount under the user's runtime folder.
//   pellan [--detach]   --detach: run in the background, logging to <runtime>/pellan/pellan.log
#include "DeviceTable.h"
#include "FileDescriptor.h"
#include "PellanLog.h"
#include "PellanServer.h"
#include "RequestHandler.h"
#include "RuntimeFolder.h"

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The parent ends at once; the daemon leaves the caller's session and terminal.
bool detach(const std::string& logPath)
{
    pid_t child = ::fork();
    if (child < 0)
        return false;
    if (child > 0)
        ::_exit(0);
    ::setsid();
    int devNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (devNull < 0 || log < 0)
        return false;
    ::dup2(devNull, STDIN_FILENO);
    ::dup2(log, STDOUT_FILENO);
    ::dup2(log, STDERR_FILENO);
    ::close(devNull);
    ::close(log);
    return true;
}

// Mounts left by a daemon that did not stop cleanly answer nothing; take them away.
void clearStaleMounts(const std::string& folder)
{
    for (char letter = 'D'; letter <= 'Z'; ++letter) {
        std::string path = folder + "/" + letter;
        ::umount2(path.c_str(), MNT_DETACH);
        ::rmdir(path.c_str());
    }
}

morvik::FileDescriptor stopSignals()
{
    sigset_t set;
    sigemptyset(&set);
    for (int signal : {SIGTERM, SIGINT, SIGHUP})
        sigaddset(&set, signal);
    // Blocked before any thread starts, so every thread inherits the mask.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    return morvik::FileDescriptor(::signalfd(-1, &set, SFD_CLOEXEC));
}

}

int main(int argc, char** argv)
{
    std::string runtime = morvik::runtimeFolder();
    if (runtime.empty()) {
        pellan::logLine("no runtime folder: XDG_RUNTIME_DIR is not set and the folder of this user under /tmp "
                        "belongs to another user or is not a folder");
        return 1;
    }
    std::string folder = morvik::pellanFolder();
    bool background = argc > 1 && std::strcmp(argv[1], "--detach") == 0;
    ::mkdir(runtime.c_str(), 0700);
    if (!morvik::makePrivateFolder(folder)) {
        pellan::logLine("the folder %s is not a private folder of this user", folder.c_str());
        return 1;
    }
    if (background && !detach(folder + "/pellan.log"))
        return 1;
    morvik::FileDescriptor stop = stopSignals();
    pellan::DeviceTable devices(folder);
    pellan::RequestHandler handler(devices);
    pellan::PellanServer server(handler);
    if (!server.listen(folder, morvik::pellanSocketPath()))
        return 1;
    clearStaleMounts(folder);
    server.serve(stop.get());
    pellan::logLine("stopping: unmounting and logging out every device");
    devices.removeAll();
    pellan::logLine("stopped");
    return 0;
}
