#pragma once

#include "Deadline.h"
#include "morvik/Morvik.h"

#include <string>
#include <vector>

extern "C" {
#include <iscsi/iscsi.h>
#include <iscsi/scsi-lowlevel.h>
}

namespace pellan {

using morvik::Deadline;

// Owns one libiscsi context; it is used by the one thread that made it, as libiscsi wants.
// Every wait runs the context's own event loop until a callback says done or the deadline passes.
class IscsiContext {
public:
    IscsiContext();
    ~IscsiContext();
    IscsiContext(const IscsiContext&) = delete;
    IscsiContext& operator=(const IscsiContext&) = delete;

    iscsi_context* get() const { return m_context; }
    bool valid() const { return m_context != nullptr; }
    std::string error() const;

    // Connects and logs in; on failure status says why (a MorvikStatus).
    bool loginDiscovery(const std::string& portal, const Deadline& deadline, uint32_t& status);
    bool loginNormal(const std::string& portal, const std::string& target, const Deadline& deadline,
                     uint32_t& status);
    // Logs out and closes the connection; the context cannot be used afterwards.
    void logout(const Deadline& deadline);

    // Runs one SCSI command on LUN 0; null when the connection failed or the deadline passed,
    // which also closes the context (a new one reconnects).
    scsi_task* execute(scsi_task* task, const Deadline& deadline);
    // SendTargets=All on a discovery session: the names of the targets offered.
    bool discover(const Deadline& deadline, std::vector<std::string>& names);
    // Sends a NOP-Out; false when earlier ones went unanswered (the connection is dead).
    bool keepAlive();
    // Services the connection for up to waitMs, also waking on wakeFd; false when it failed.
    bool serviceFor(int waitMs, int wakeFd);

private:
    struct Completion {
        bool done = false;
        int status = 0;
        void* data = nullptr;
    };
    struct DiscoveryResult {
        bool done = false;
        bool good = false;
        std::vector<std::string> names;
    };
    static void discovered(iscsi_context*, int status, void* data, void* names);
    static void complete(iscsi_context*, int status, void* data, void* completion);
    bool pump(const Completion& completion, const Deadline& deadline);
    bool connectAndLogin(const std::string& portal, const Deadline& deadline, uint32_t& status);
    uint32_t loginStatus() const;
    std::string libiscsiError(const char* otherwise) const;
    void drop();

    iscsi_context* m_context = nullptr;
    std::string m_lastError;
    bool m_connected = false;
};

}
