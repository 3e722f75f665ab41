#include "BoundedInitiator.h"
#include "CQuenfarApp.h"
#include "MorvikInitiator.h"
#include "Trace.h"

#include <QApplication>

namespace {

// pellan answers a local call within milliseconds; one that takes longer is stopped or hung, and
// the main thread, which makes these calls, must not wait on it.
constexpr std::chrono::milliseconds LocalCallTimeout{500};

}

int main(int argc, char** argv)
{
    QApplication application(argc, argv);
    // Closing the last window (the add wizard) does not end the program: the tray stays.
    application.setQuitOnLastWindowClosed(false);
    // Until the first wizard a trace finds no sink, unless a test asked for its trace file.
    RegisterEnvironmentTraceSink();
    CMorvikInitiator library;
    CBoundedInitiator initiator(library, LocalCallTimeout);
    theApp.m_pInitiator = &initiator;
    theApp.InitInstance();
    return 0;
}

// The system libraries that Qt loads keep caches they never free; the leak checker of the
// sanitizer builds is told so, and nothing else.
extern "C" __attribute__((used)) const char* __lsan_default_suppressions()
{
    return "leak:libfontconfig.so\nleak:libdbus-1.so\n";
}
