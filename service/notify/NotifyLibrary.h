#pragma once
#include "EventMask.h"

// The notification library: channels opened from init strings, each delivering a subject and
// a body. All calls return 0 for success and 1 for failure unless noted.
struct Notifier;

// Reference counted: the first call starts the library (0), later ones only count (1).
int notifyInit();
// The last call ends the library (0); earlier ones only count down (1).
int notifyCleanup();
// "kind|recepient|mailFrom|host|port" with kind smtp, snmp or file.
int notifyOpen(Notifier** out, const char* init);
// Mail and trap channels hand the message to their worker; a file channel writes it at once.
int notifySend(Notifier* notifier, const char* subject, const char* body);
// Sends what the channel still holds (for a while), then closes and frees it.
int notifyClose(Notifier* notifier);
// The community of the trap channels opened from now on.
void notifySetSnmpCommunity(const char* community);

// Holds the library started for its lifetime.
class NotifyLibraryUse {
public:
    NotifyLibraryUse() { notifyInit(); }
    ~NotifyLibraryUse() { notifyCleanup(); }
    NotifyLibraryUse(const NotifyLibraryUse&) = delete;
    NotifyLibraryUse& operator=(const NotifyLibraryUse&) = delete;
};
