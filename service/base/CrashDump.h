#pragma once
#include <cxxabi.h>
#include <exception>

// The code that the threads' exception lines show for a C++ exception (the one Windows gives them).
constexpr unsigned CppExceptionCode = 0xE06D7363;

// Fatal signals and exceptions that no thread catches write a crash report beside the program and
// end the process with exit code 1. main calls this before anything else, on its own thread.
void installCrashHandlers();

// Writes the crash report of an exception caught at a thread boundary; the caller goes on.
void writeExceptionDump(std::exception_ptr exception);

enum class CrashReport { Write, Skip };

// Runs a thread's body; an exception escaping it writes a crash report (unless skipped) and then
// runs the thread's own handling, which gets the exception's code for its log line.
template <typename Body, typename Handler>
void guardThread(Body&& body, Handler&& onException, CrashReport report = CrashReport::Write)
{
    try {
        body();
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        if (report == CrashReport::Write)
            writeExceptionDump(std::current_exception());
        onException(CppExceptionCode);
    }
}
