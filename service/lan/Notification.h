#pragma once
#include <cstdint>
#include <ctime>

#include "ItemList.h"
#include "String.h"

struct Notifier;

// The configured fields of one recipient.
struct NotificationFields {
    String type;
    String recepient;
    String events;
    uint32_t eventMask = 0;
    String mailFrom;
    String smtpHost;
    String smtpPort;
};

// One recipient of the server's events, with the library channel it opened at creation.
class Notification : public ListItem {
public:
    // The area the body is built in; a longer event text is cut at its end.
    static constexpr int BodyLimit = 1023;
    static constexpr int SubjectLimit = 99;

    explicit Notification(const NotificationFields& fields);
    ~Notification() override;
    Notification(const Notification&) = delete;
    Notification& operator=(const Notification&) = delete;

    void send(const String& text, int event);
    void describe(ItemList& out, String& text) const;

    // "Thu,Dec 17,2026 02:05:09 PM\t" and the text, for a moment in UTC.
    static String bodyText(time_t when, const String& text);
    // "Notification from iSCSI service at " and the host's name, cut to SubjectLimit.
    static String subjectText(const String& host);

    const NotificationFields& fields() const { return m_fields; }
    bool opened() const { return m_channel != nullptr; }

private:
    NotificationFields m_fields;
    String m_subject;
    Notifier* m_channel = nullptr;
};
