#include "Notification.h"

#include <cstdio>
#include <string>

#include "HostFqdn.h"
#include "LogMessage.h"
#include "NotifyLibrary.h"
#include "NotifyMessage.h"
#include "ObjectId.h"
#include "StringPrintf.h"

namespace {

constexpr int InitStringLimit = 255;
constexpr int DescribeLineLimit = 4095;

void appendIfSet(ItemList& out, const char* name, const String& value)
{
    if (!value.isEmpty())
        out.append(new ParamItem(name, value));
}

}

Notification::Notification(const NotificationFields& fields)
    : m_fields(fields), m_subject(subjectText(hostFqdn().c_str()))
{
    char init[InitStringLimit + 1];
    std::snprintf(init, sizeof init, "%s|%s|%s|%s|%s", m_fields.type.data(), m_fields.recepient.data(),
                  m_fields.mailFrom.data(), m_fields.smtpHost.data(), m_fields.smtpPort.data());
    LOG_ALWAYS(LogNtfy, "Init string %s", init);
    if (notifyOpen(&m_channel, init) != 0) {
        m_channel = nullptr;
        LOG_ALWAYS(LogNtfy, "Unable to open %s connection", m_fields.type.data());
    }
}

Notification::~Notification()
{
    if (m_channel)
        notifyClose(m_channel);
}

void Notification::send(const String& text, int event)
{
    if (!m_channel) {
        LOG_ALWAYS(LogNtfy, "Unable to send %s notification to %s: connection not established", m_fields.type.data(),
                   m_fields.recepient.data());
        return;
    }
    if (!isEventInMask(event, m_fields.eventMask))
        return;
    String body = bodyText(time(nullptr), text);
    LOG(1, LogNtfy, "Sending '%s' notification to '%s'", m_fields.type.data(), m_fields.recepient.data());
    if (notifySend(m_channel, m_subject.data(), body.data()) != 0)
        LOG_ALWAYS(LogNtfy, "Error sending notification");
}

void Notification::describe(ItemList& out, String& text) const
{
    String id = formatObjectId(this);
    out.append(new ParamItem("Id", id));
    appendIfSet(out, "type", m_fields.type);
    appendIfSet(out, "recepient", m_fields.recepient);
    appendIfSet(out, "events", m_fields.events);
    appendIfSet(out, "smtpHost", m_fields.smtpHost);
    appendIfSet(out, "smtpPort", m_fields.smtpPort);
    char line[DescribeLineLimit + 1];
    std::snprintf(line, sizeof line,
                  "[%s] notification -type:\"%s\" -recepient:\"%s\" -events:\"%s\" -smtpHost:\"%s\" -smtpPort:\"%s\"\n",
                  id.data(), m_fields.type.data(), m_fields.recepient.data(), m_fields.events.data(),
                  m_fields.smtpHost.data(), m_fields.smtpPort.data());
    text.append(line);
}

String Notification::bodyText(time_t when, const String& text)
{
    static const char* const Days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const Months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    tm utc{};
    gmtime_r(&when, &utc);
    int hour = utc.tm_hour % 12 == 0 ? 12 : utc.tm_hour % 12;
    String stamp = stringPrintf("%s,%s %02d,%04d %02d:%02d:%02d %s\t", Days[utc.tm_wday], Months[utc.tm_mon],
                                utc.tm_mday, utc.tm_year + 1900, hour, utc.tm_min, utc.tm_sec,
                                utc.tm_hour < 12 ? "AM" : "PM");
    return cutText(std::string(stamp.data()) + text.data(), BodyLimit).c_str();
}

String Notification::subjectText(const String& host)
{
    return cutText(std::string("Notification from iSCSI service at ") + host.data(), SubjectLimit).c_str();
}
