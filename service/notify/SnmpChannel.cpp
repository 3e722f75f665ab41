#include "SnmpChannel.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <sys/socket.h>

#include "LogMessage.h"
#include "Parse.h"
#include "SnmpTrap.h"

namespace {

bool parseManager(const std::string& text, sockaddr_in& address)
{
    size_t colon = text.find(':');
    std::string host = text.substr(0, colon);
    long port = SnmpChannel::TrapPort;
    if (colon != std::string::npos) {
        char* end = nullptr;
        port = std::strtol(text.c_str() + colon + 1, &end, 10);
        if (end == text.c_str() + colon + 1 || *end || port < 1 || port > 65535)
            return false;
    }
    address = sockaddr_in{};
    address.sin_family = AF_INET;
    address.sin_port = htons(uint16_t(port));
    return inet_pton(AF_INET, host.c_str(), &address.sin_addr) == 1;
}

}

std::unique_ptr<SnmpChannel> SnmpChannel::make(const std::string& manager, const std::string& community)
{
    sockaddr_in address{};
    if (!parseManager(manager, address))
        return nullptr;
    UniqueFd socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!socket.isOk())
        return nullptr;
    return std::unique_ptr<SnmpChannel>(new SnmpChannel(std::move(socket), address, community));
}

SnmpChannel::SnmpChannel(UniqueFd socket, const sockaddr_in& manager, const std::string& community)
    : m_socket(std::move(socket)), m_manager(manager), m_community(community)
{
}

bool SnmpChannel::deliver(const NotifyMessage& message, int)
{
    std::vector<uint8_t> trap = snmpTrapMessage(m_community, message.subject, message.body);
    ssize_t sent = sendto(m_socket.get(), trap.data(), trap.size(), MSG_NOSIGNAL,
                          reinterpret_cast<const sockaddr*>(&m_manager), sizeof m_manager);
    if (sent == ssize_t(trap.size()))
        return true;
    char address[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &m_manager.sin_addr, address, sizeof address);
    LOG_ALWAYS(LogNtfy, "*ERROR* SNMP trap to %s:%d failed: %s", address, ntohs(m_manager.sin_port),
               systemErrorText(errno).data());
    return false;
}
