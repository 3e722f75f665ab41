#include "iScsiServer.h"

#include <cstdlib>
#include <memory>
#include <string>

#include "ConfCommand.h"
#include "ConfSettings.h"
#include "NotifyLibrary.h"
#include "Notification.h"
#include "StringPrintf.h"

namespace {

// Adds every number of a '|' list to the mask; false with `piece` set at one that reads as 0.
bool addEvents(const String& list, uint32_t& mask, String& piece)
{
    std::string text = list.data();
    size_t start = 0;
    while (start < text.size()) {
        size_t bar = text.find('|', start);
        if (bar == std::string::npos)
            bar = text.size();
        std::string token = text.substr(start, bar - start);
        start = bar + 1;
        if (token.empty())
            continue;
        long number = std::strtol(token.c_str(), nullptr, 10);
        if (number == 0) {
            piece = token.c_str();
            return false;
        }
        if (number >= 1 && number <= 7)
            addEventToMask(int(number), &mask);
    }
    return true;
}

// The message for the first required option that is missing, or null.
const char* missingOption(const NotificationFields& fields)
{
    if (fields.recepient.isEmpty())
        return "Missing 'recepient";
    if (fields.type.isEmpty())
        return "Missing 'type";
    if (fields.type.differs("smtp"))
        return nullptr;
    if (fields.mailFrom.isEmpty())
        return "Missing 'mailFrom";
    if (fields.smtpHost.isEmpty())
        return "Missing 'smtpHost";
    if (fields.smtpPort.isEmpty())
        return "Missing 'smtpPort";
    return nullptr;
}

}

int iScsiServer::addNotification(ConfCommand& command, String& message)
{
    if (!command.m_arguments.first()) {
        message = "Missing 'recepient";
        return 1;
    }
    NotificationFields fields;
    for (ListWalk<ParamItem> walk(command.m_arguments); walk; walk.advance()) {
        const ParamItem& option = **walk;
        if (option.name.equals("type")) {
            fields.type = option.value;
        } else if (option.name.equals("recepient")) {
            fields.recepient = option.value;
        } else if (option.name.equals("mailFrom")) {
            fields.mailFrom = option.value;
        } else if (option.name.equals("smtpHost")) {
            fields.smtpHost = option.value;
        } else if (option.name.equals("smtpPort")) {
            fields.smtpPort = option.value;
        } else if (option.name.equals("events")) {
            fields.events = option.value;
            String piece;
            if (!addEvents(option.value, fields.eventMask, piece)) {
                message = stringPrintf("unexpected token %s", piece.data());
                return 1;
            }
        }
    }
    if (const char* missing = missingOption(fields)) {
        message = missing;
        return 1;
    }
    notifySetSnmpCommunity(SnmpCommunity.data());
    auto notification = std::make_unique<Notification>(fields);
    command.m_object = notification.get();
    command.m_results.clear();
    command.m_result.clear();
    notification->describe(command.m_results, command.m_result);
    message = stringPrintf("Notification '%s' loaded successfully.", fields.type.data());
    CritSectionLock guard(m_lock);
    m_notifications.append(notification.release());
    return 0;
}

void iScsiServer::notify(int event, const String& text)
{
    if (m_notificationSink)
        m_notificationSink(event, text);
    CritSectionLock guard(m_lock);
    for (ListWalk<Notification> walk(m_notifications); walk; walk.advance())
        (*walk)->send(text, event);
}

void iScsiServer::closeNotifications()
{
    ItemList closing;
    {
        CritSectionLock guard(m_lock);
        closing.moveFrom(m_notifications);
    }
    // A closing channel still sends what it holds: never under the server lock.
    closing.clear();
}
