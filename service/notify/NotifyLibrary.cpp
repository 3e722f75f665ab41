#include "NotifyLibrary.h"

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

#include "ChannelWorker.h"
#include "FileChannel.h"
#include "InitString.h"
#include "ItemList.h"
#include "NotifyChannel.h"
#include "SenderTable.h"
#include "SmtpChannel.h"
#include "SnmpChannel.h"

struct Notifier : ListItem {
    bool hasWorker = false;
    std::unique_ptr<NotifyChannel> channel;
};

namespace {

std::atomic<int> InitCount{0};
// Guards the registry, the sender table and the community.
std::mutex LibraryLock;

ItemList& registry()
{
    static ItemList notifiers;
    return notifiers;
}

SenderTable& senders()
{
    static SenderTable table;
    return table;
}

std::string& snmpCommunity()
{
    static std::string text("trapco");
    return text;
}

// Mail and trap channels send through a worker of their own.
bool needsWorker(const InitString& init)
{
    return init.kind == "smtp" || init.kind == "snmp";
}

// A worker for the sink, or null when there is no sink or no thread.
std::unique_ptr<NotifyChannel> withWorker(std::unique_ptr<NotifySink> sink)
{
    if (!sink)
        return nullptr;
    return ChannelWorker::start(std::move(sink));
}

// The caller holds the library lock.
std::unique_ptr<NotifyChannel> openChannel(const InitString& init)
{
    if (init.kind == "file")
        return FileChannel::open(init.recepient);
    if (init.kind == "smtp") {
        int port = int(std::strtol(init.port.c_str(), nullptr, 10));
        return withWorker(SmtpChannel::make(init.host, port, init.mailFrom, init.recepient));
    }
    if (init.kind == "snmp")
        return withWorker(SnmpChannel::make(init.recepient, snmpCommunity()));
    return nullptr;
}

bool isRegistered(const Notifier* notifier)
{
    for (ListWalk<Notifier> walk(registry()); walk; walk.advance())
        if (*walk == notifier)
            return true;
    return false;
}

}

int notifyInit()
{
    return InitCount.fetch_add(1) == 0 ? 0 : 1;
}

int notifyCleanup()
{
    int left = InitCount.fetch_sub(1) - 1;
    if (left < 0)
        InitCount.fetch_add(1);
    return left == 0 ? 0 : 1;
}

int notifyOpen(Notifier** out, const char* init)
{
    if (!out || InitCount.load() <= 0)
        return 1;
    InitString fields(init);
    auto notifier = std::make_unique<Notifier>();
    {
        std::lock_guard<std::mutex> guard(LibraryLock);
        notifier->hasWorker = needsWorker(fields);
        if (notifier->hasWorker && !senders().take(notifier.get()))
            return 1;
        notifier->channel = openChannel(fields);
        if (!notifier->channel) {
            if (notifier->hasWorker)
                senders().release(notifier.get());
            return 1;
        }
        registry().append(notifier.get());
    }
    *out = notifier.release();
    return 0;
}

int notifySend(Notifier* notifier, const char* subject, const char* body)
{
    if (!notifier)
        return 1;
    return notifier->channel->send(NotifyMessage(subject, body));
}

int notifyClose(Notifier* notifier)
{
    {
        std::lock_guard<std::mutex> guard(LibraryLock);
        if (!notifier || !isRegistered(notifier))
            return 1;
        notifier->unlink();
        if (notifier->hasWorker)
            senders().release(notifier);
    }
    // Waiting for a worker happens outside the lock, so other channels go on meanwhile.
    std::unique_ptr<Notifier> owned(notifier);
    return owned->channel->close();
}

void notifySetSnmpCommunity(const char* community)
{
    std::lock_guard<std::mutex> guard(LibraryLock);
    snmpCommunity() = community ? community : "";
}
