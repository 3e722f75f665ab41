#pragma once
// What the small libiscsi tools of the peer tests share: a logged-in session and the line that
// tells how the target answered.
#include <cstdio>

extern "C" {
#include <iscsi/iscsi.h>
#include <iscsi/scsi-lowlevel.h>
}

// A normal session with the target that an iscsi:// URL names, with the URL's CHAP credentials
// (iscsi://user%secret@host:port/target/0, mutual: ?target_user=..&target_password=..); logged
// out at its end. A failed URL or login is said on stderr under the tool's name.
class LibiscsiSession {
public:
    LibiscsiSession(const char* tool, const char* initiator, const char* urlText)
        : m_iscsi(iscsi_create_context(initiator))
    {
        m_url = iscsi_parse_full_url(m_iscsi, urlText);
        if (!m_url) {
            std::fprintf(stderr, "%s: bad URL: %s\n", tool, iscsi_get_error(m_iscsi));
            return;
        }
        iscsi_set_targetname(m_iscsi, m_url->target);
        iscsi_set_session_type(m_iscsi, ISCSI_SESSION_NORMAL);
        iscsi_set_header_digest(m_iscsi, ISCSI_HEADER_DIGEST_NONE);
        if (m_url->user[0])
            iscsi_set_initiator_username_pwd(m_iscsi, m_url->user, m_url->passwd);
        if (m_url->target_user[0])
            iscsi_set_target_username_pwd(m_iscsi, m_url->target_user, m_url->target_passwd);
        m_loggedIn = iscsi_full_connect_sync(m_iscsi, m_url->portal, m_url->lun) == 0;
        if (!m_loggedIn)
            std::fprintf(stderr, "%s: login: %s\n", tool, iscsi_get_error(m_iscsi));
    }
    ~LibiscsiSession()
    {
        if (m_loggedIn)
            iscsi_logout_sync(m_iscsi);
        if (m_url)
            iscsi_destroy_url(m_url);
        iscsi_destroy_context(m_iscsi);
    }
    LibiscsiSession(const LibiscsiSession&) = delete;
    LibiscsiSession& operator=(const LibiscsiSession&) = delete;

    bool ok() const { return m_loggedIn; }
    iscsi_context* context() const { return m_iscsi; }
    int lun() const { return m_url->lun; }

private:
    iscsi_context* m_iscsi;
    iscsi_url* m_url = nullptr;
    bool m_loggedIn = false;
};

// "GOOD", "CHECK CONDITION <key>/<asc>/<ascq>" in hex, or "STATUS 0x<status>".
inline void printScsiAnswer(const scsi_task& task)
{
    if (task.status == SCSI_STATUS_GOOD)
        std::printf("GOOD\n");
    else if (task.status == SCSI_STATUS_CHECK_CONDITION)
        std::printf("CHECK CONDITION %x/%02x/%02x\n", unsigned(task.sense.key), unsigned(task.sense.ascq >> 8),
                    unsigned(task.sense.ascq & 0xFF));
    else
        std::printf("STATUS 0x%02x\n", unsigned(task.status));
}
