#include "IscsiContext.h"

#include <cerrno>
#include <poll.h>
#include <unistd.h>

namespace pellan {

namespace {

constexpr const char* InitiatorPrefix = "iqn.2026-12.example.halvex:pellan.";
// NOP-Outs without a NOP-In answer before the connection counts as dead.
constexpr int MaxNopsInFlight = 2;

std::string initiatorName()
{
    char host[256] = "localhost";
    ::gethostname(host, sizeof host - 1);
    std::string name = host;
    name = name.substr(0, name.find('.'));
    for (char& c : name)
        c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return InitiatorPrefix + name;
}

}

IscsiContext::IscsiContext() : m_context(iscsi_create_context(initiatorName().c_str()))
{
    if (!m_context)
        return;
    // Reconnects are the session's own, so a dropped connection is seen and logged there.
    iscsi_set_noautoreconnect(m_context, 1);
    iscsi_set_header_digest(m_context, ISCSI_HEADER_DIGEST_NONE);
}

IscsiContext::~IscsiContext()
{
    drop();
}

void IscsiContext::drop()
{
    // Destroying the context calls back every command still queued, while their waiters live.
    if (m_context)
        iscsi_destroy_context(m_context);
    m_context = nullptr;
    m_connected = false;
}

std::string IscsiContext::error() const
{
    if (!m_lastError.empty())
        return m_lastError;
    return m_context ? libiscsiError("no error reported") : "no libiscsi context";
}

// libiscsi leaves its text empty where only a wait ran out.
std::string IscsiContext::libiscsiError(const char* otherwise) const
{
    const char* text = m_context ? iscsi_get_error(m_context) : nullptr;
    return text && *text ? text : otherwise;
}

void IscsiContext::complete(iscsi_context*, int status, void* data, void* completion)
{
    auto* c = static_cast<Completion*>(completion);
    c->done = true;
    c->status = status;
    c->data = data;
}

bool IscsiContext::pump(const Completion& completion, const Deadline& deadline)
{
    while (!completion.done) {
        int waitMs = deadline.remainingMs(250);
        if (waitMs == 0)
            return false;
        if (!serviceFor(waitMs, -1))
            return completion.done;
    }
    return true;
}

bool IscsiContext::serviceFor(int waitMs, int wakeFd)
{
    if (!m_context)
        return false;
    pollfd fds[2] = {{iscsi_get_fd(m_context), static_cast<short>(iscsi_which_events(m_context)), 0},
                     {wakeFd, POLLIN, 0}};
    int ready = ::poll(fds, wakeFd >= 0 ? 2 : 1, waitMs);
    if (ready < 0)
        return errno == EINTR;
    return iscsi_service(m_context, ready > 0 ? fds[0].revents : 0) >= 0;
}

uint32_t IscsiContext::loginStatus() const
{
    std::string text = error();
    if (text.find("uthentication") != std::string::npos || text.find("CHAP") != std::string::npos)
        return MORVIK_STATUS_AUTHENTICATION_REQUIRED;
    if (text.find("not found") != std::string::npos || text.find("Not Found") != std::string::npos)
        return MORVIK_STATUS_NO_SUCH_TARGET;
    return MORVIK_STATUS_LOGIN_FAILED;
}

bool IscsiContext::loginDiscovery(const std::string& portal, const Deadline& deadline, uint32_t& status)
{
    iscsi_set_session_type(m_context, ISCSI_SESSION_DISCOVERY);
    return connectAndLogin(portal, deadline, status);
}

bool IscsiContext::loginNormal(const std::string& portal, const std::string& target, const Deadline& deadline,
                               uint32_t& status)
{
    iscsi_set_session_type(m_context, ISCSI_SESSION_NORMAL);
    iscsi_set_targetname(m_context, target.c_str());
    return connectAndLogin(portal, deadline, status);
}

bool IscsiContext::connectAndLogin(const std::string& portal, const Deadline& deadline, uint32_t& status)
{
    if (!m_context) {
        status = MORVIK_STATUS_INTERNAL;
        return false;
    }
    Completion connected;
    if (iscsi_connect_async(m_context, portal.c_str(), &IscsiContext::complete, &connected) != 0
        || !pump(connected, deadline) || connected.status != SCSI_STATUS_GOOD) {
        status = deadline.passed() ? MORVIK_STATUS_TIMEOUT : MORVIK_STATUS_CONNECT_FAILED;
        m_lastError = (deadline.passed() ? "no connection in time to " : "no connection to ") + portal;
        drop();
        return false;
    }
    Completion loggedIn;
    if (iscsi_login_async(m_context, &IscsiContext::complete, &loggedIn) != 0 || !pump(loggedIn, deadline)
        || loggedIn.status != SCSI_STATUS_GOOD) {
        status = deadline.passed() ? uint32_t{MORVIK_STATUS_TIMEOUT} : loginStatus();
        m_lastError = deadline.passed() ? "no answer to the login in time from " + portal
                                        : libiscsiError("the target ended the login");
        drop();
        return false;
    }
    m_connected = true;
    return true;
}

void IscsiContext::discovered(iscsi_context*, int status, void* data, void* names)
{
    auto* found = static_cast<DiscoveryResult*>(names);
    found->done = true;
    found->good = status == SCSI_STATUS_GOOD;
    // libiscsi frees the addresses after this call returns.
    for (auto* address = static_cast<iscsi_discovery_address*>(data); found->good && address; address = address->next)
        found->names.emplace_back(address->target_name ? address->target_name : "");
}

bool IscsiContext::discover(const Deadline& deadline, std::vector<std::string>& names)
{
    DiscoveryResult result;
    if (!m_context || iscsi_discovery_async(m_context, &IscsiContext::discovered, &result) != 0)
        return false;
    while (!result.done && !deadline.passed()) {
        if (!serviceFor(deadline.remainingMs(250), -1))
            break;
    }
    if (!result.done) {
        m_lastError = deadline.passed() ? "no answer to SendTargets in time" : libiscsiError("the connection failed");
        drop();
        return false;
    }
    names = std::move(result.names);
    return result.good;
}

bool IscsiContext::keepAlive()
{
    if (!m_context || iscsi_get_nops_in_flight(m_context) > MaxNopsInFlight)
        return false;
    return iscsi_nop_out_async(m_context, nullptr, nullptr, 0, nullptr) == 0;
}

void IscsiContext::logout(const Deadline& deadline)
{
    if (!m_connected || !iscsi_is_logged_in(m_context)) {
        drop();
        return;
    }
    Completion loggedOut;
    if (iscsi_logout_async(m_context, &IscsiContext::complete, &loggedOut) == 0)
        pump(loggedOut, deadline);
    drop();
}

scsi_task* IscsiContext::execute(scsi_task* task, const Deadline& deadline)
{
    if (!m_context)
        return nullptr;
    Completion done;
    if (iscsi_scsi_command_async(m_context, 0, task, &IscsiContext::complete, nullptr, &done) != 0)
        return nullptr;
    if (!pump(done, deadline) || done.status == SCSI_STATUS_ERROR || done.status == SCSI_STATUS_CANCELLED) {
        m_lastError = deadline.passed() ? "no answer to a command in time" : libiscsiError("a command failed");
        drop();
        return nullptr;
    }
    return task;
}

}
