#pragma once
#include <memory>
#include <netinet/in.h>
#include <string>

#include "NotifySink.h"
#include "UniqueFd.h"

// Traps to one manager over UDP.
class SnmpChannel : public NotifySink {
public:
    static constexpr uint16_t TrapPort = 162;

    // The manager is a dotted IPv4 address, optionally with ":port"; null when it is not one.
    static std::unique_ptr<SnmpChannel> make(const std::string& manager, const std::string& community);

    bool deliver(const NotifyMessage& message, int stopFd) override;

private:
    SnmpChannel(UniqueFd socket, const sockaddr_in& manager, const std::string& community);

    UniqueFd m_socket;
    sockaddr_in m_manager;
    std::string m_community;
};
