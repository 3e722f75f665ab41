#include "CrashDump.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <execinfo.h>
#include <fcntl.h>
#include <memory>
#include <typeinfo>
#include <unistd.h>

#include "LogMessage.h"
#include "ProgramFolder.h"
#include "SignalSafeText.h"

// The report writer runs inside fatal-signal handlers: no allocation, no locks, no stdio. What
// needs those is prepared by installCrashHandlers.

namespace {

char ReportFolder[PATH_MAX];
long UtcOffset;
std::atomic<pid_t> DumpOwner{0};
alignas(16) char AlternateStack[64 * 1024];

struct FatalSignal {
    int number;
    const char* name;
};

const FatalSignal FatalSignals[] = {
    {SIGSEGV, "SIGSEGV"}, {SIGBUS, "SIGBUS"}, {SIGILL, "SIGILL"}, {SIGFPE, "SIGFPE"}, {SIGABRT, "SIGABRT"},
};

// Serialises reports across threads; a crash inside a report ends the process at once.
class CrashDumpLock {
public:
    CrashDumpLock()
    {
        pid_t self = gettid();
        pid_t owner = 0;
        while (!DumpOwner.compare_exchange_weak(owner, self)) {
            if (owner == self)
                _exit(1);
            owner = 0;
            timespec pause{0, 1000000};
            nanosleep(&pause, nullptr);
        }
    }
    ~CrashDumpLock() { DumpOwner.store(0); }
    CrashDumpLock(const CrashDumpLock&) = delete;
    CrashDumpLock& operator=(const CrashDumpLock&) = delete;
};

struct LocalTime {
    int64_t year;
    int month, day, hour, minute, second, millisecond;
};

// localtime_r takes a lock and may read the zone files, so the offset is the one taken at start.
LocalTime localNow()
{
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    int64_t seconds = int64_t(now.tv_sec) + UtcOffset;
    int64_t days = seconds >= 0 ? seconds / 86400 : (seconds - 86399) / 86400;
    int64_t ofDay = seconds - days * 86400;

    // Civil date from days since 1970-01-01 (proleptic Gregorian).
    int64_t z = days + 719468;
    int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    int64_t dayOfEra = z - era * 146097;
    int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    int64_t shiftedMonth = (5 * dayOfYear + 2) / 153;

    LocalTime t;
    t.day = int(dayOfYear - (153 * shiftedMonth + 2) / 5 + 1);
    t.month = int(shiftedMonth < 10 ? shiftedMonth + 3 : shiftedMonth - 9);
    t.year = yearOfEra + era * 400 + (t.month <= 2);
    t.hour = int(ofDay / 3600);
    t.minute = int(ofDay / 60 % 60);
    t.second = int(ofDay % 60);
    t.millisecond = int(now.tv_nsec / 1000000);
    return t;
}

// Starts an ungated line in category 2 with the usual header.
SignalSafeText& startLine(SignalSafeText& line)
{
    LocalTime t = localNow();
    line.clear();
    line.addDecimal(t.month).add("/").addDecimal(t.day).add(" ");
    line.addDecimal(t.hour).add(":").addDecimal(t.minute, 2).add(":").addDecimal(t.second, 2).add(".");
    line.addDecimal(t.millisecond, 3).add(" ").addHex(uint64_t(gettid())).add(" ").add(logCategoryPrefix(LogDebug));
    return line;
}

void writeLine(const SignalSafeText& line)
{
    char storage[LogBlockSize];
    LogMessage message(storage);
    message.append(line.text()).write();
}

bool writeAll(int fd, const char* data, size_t length)
{
    while (length) {
        ssize_t written = write(fd, data, length);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        data += written;
        length -= size_t(written);
    }
    return true;
}

bool writeText(int fd, const SignalSafeText& text)
{
    return writeAll(fd, text.text(), size_t(text.length()));
}

bool copyMaps(int fd)
{
    int maps = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (maps < 0)
        return false;
    char block[4096];
    bool ok = true;
    for (;;) {
        ssize_t got = read(maps, block, sizeof block);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            ok = got == 0;
            break;
        }
        if (!writeAll(fd, block, size_t(got))) {
            ok = false;
            break;
        }
    }
    int saved = errno;
    close(maps);
    errno = saved;
    return ok;
}

bool writeReport(int fd, const SignalSafeText& cause)
{
    SignalSafeText text;
    text.add("crash report: process ").addDecimal(getpid()).add(", thread ").addDecimal(gettid()).add("\n");
    if (!writeText(fd, text) || !writeText(fd, cause))
        return false;
    text.clear();
    text.add("\nbacktrace:\n");
    if (!writeText(fd, text))
        return false;
    void* frames[128];
    backtrace_symbols_fd(frames, backtrace(frames, 128), fd);
    text.clear();
    text.add("\nmaps:\n");
    return writeText(fd, text) && copyMaps(fd);
}

void reportFileName(SignalSafeText& path)
{
    LocalTime t = localNow();
    path.add(ReportFolder).add("hvl.").addDecimal(t.year, 2).addDecimal(t.month, 2).addDecimal(t.day, 2);
    path.add(".").addDecimal(t.hour, 2).addDecimal(t.minute, 2).addDecimal(t.second, 2).add(".mdmp");
}

// The caller holds CrashDumpLock; a fatal end keeps it until the process is gone, so a second
// crash cannot replace the report while it is written.
void writeCrashReport(const SignalSafeText& cause)
{
    SignalSafeText line;
    writeLine(startLine(line)
                  .add("The program encountered a serious error and may be closed. Crash dump will be created.\r\n")
                  .add("Please save the log file and the crash dump and report the problem."));

    SignalSafeText path;
    reportFileName(path);
    int fd = open(path.text(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    bool ok = fd >= 0 && writeReport(fd, cause);
    int error = errno;
    if (fd >= 0)
        close(fd);
    if (ok)
        writeLine(startLine(line).add("Minidump '").add(path.text()).add("' created successfully."));
    else
        writeLine(startLine(line).add("Cannot create minidump file '").add(path.text()).add("': ")
                      .add(strerrordesc_np(error)).add("."));
}

const char* signalName(int number)
{
    for (const FatalSignal& signal : FatalSignals)
        if (signal.number == number)
            return signal.name;
    return "?";
}

void onFatalSignal(int number, siginfo_t* info, void*)
{
    SignalSafeText cause;
    cause.add("signal ").addDecimal(number).add(" (").add(signalName(number)).add("), code ");
    cause.addDecimal(info->si_code).add(", address 0x").addHex(uint64_t(uintptr_t(info->si_addr)), 16).add("\n");
    CrashDumpLock lock;
    writeCrashReport(cause);
    _exit(1);
}

void addExceptionType(SignalSafeText& cause)
{
    const std::type_info* type = abi::__cxa_current_exception_type();
    int status = 0;
    std::unique_ptr<char, decltype(&std::free)> name(
        type ? abi::__cxa_demangle(type->name(), nullptr, nullptr, &status) : nullptr, &std::free);
    cause.add("exception of type ").add(name ? name.get() : type ? type->name() : "?");
}

void describeException(SignalSafeText& cause, std::exception_ptr exception)
{
    if (!exception) {
        cause.add("terminate called without an active exception\n");
        return;
    }
    try {
        std::rethrow_exception(exception);
    } catch (const std::exception& e) {
        addExceptionType(cause);
        cause.add(": ").add(e.what());
    } catch (...) {
        addExceptionType(cause);
    }
    cause.add("\n");
}

[[noreturn]] void onTerminate()
{
    SignalSafeText cause;
    describeException(cause, std::current_exception());
    CrashDumpLock lock;
    writeCrashReport(cause);
    _exit(1);
}

}

void installCrashHandlers()
{
    String folder = programFolder();
    std::strncpy(ReportFolder, folder.data(), sizeof ReportFolder - 1);

    time_t now = time(nullptr);
    tm local;
    localtime_r(&now, &local);
    UtcOffset = local.tm_gmtoff;

    // The first backtrace loads the unwinder, which must not happen inside a signal handler.
    void* frame[1];
    backtrace(frame, 1);

    // A stack overflow of this thread can still be reported.
    stack_t stack{};
    stack.ss_sp = AlternateStack;
    stack.ss_size = sizeof AlternateStack;
    sigaltstack(&stack, nullptr);

    struct sigaction action {};
    action.sa_sigaction = onFatalSignal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
    sigemptyset(&action.sa_mask);
    for (const FatalSignal& signal : FatalSignals)
        sigaction(signal.number, &action, nullptr);

    std::set_terminate(onTerminate);
}

void writeExceptionDump(std::exception_ptr exception)
{
    SignalSafeText cause;
    describeException(cause, exception);
    CrashDumpLock lock;
    writeCrashReport(cause);
}
