#pragma once

#include <QApplication>
#include <cstdlib>

// One application object for a test program; offscreen unless the caller chose a display. It
// stays until the process ends: destroyed among the other statics it would outlive what it owns.
inline QApplication& testApplication()
{
    static int argc = 1;
    static char name[] = "client_test";
    static char* argv[] = {name, nullptr};
    if (!std::getenv("QT_QPA_PLATFORM"))
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    static QApplication* app = new QApplication(argc, argv);
    return *app;
}

// Fontconfig keeps a cache it never frees; the leak checker is told so, and nothing else.
extern "C" __attribute__((used)) const char* __lsan_default_suppressions()
{
    return "leak:libfontconfig.so\n";
}
