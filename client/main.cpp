#include "CQuenfarApp.h"
#include "MorvikInitiator.h"
#include "Trace.h"

#include <QApplication>

int main(int argc, char** argv)
{
    QApplication application(argc, argv);
    // Closing the last window (the add wizard) does not end the program: the tray stays.
    application.setQuitOnLastWindowClosed(false);
    RegisterDefaultTraceSink();
    CMorvikInitiator initiator;
    theApp.m_pInitiator = &initiator;
    theApp.InitInstance();
    return 0;
}
