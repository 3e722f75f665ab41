#include "PortalAddress.h"

namespace pellan {

namespace {

constexpr const char* Scheme = "#iscsi:";

std::optional<uint16_t> parsePort(const std::string& text)
{
    if (text.empty() || text.size() > 5)
        return std::nullopt;
    uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + static_cast<uint32_t>(c - '0');
    }
    if (value == 0 || value > 65535)
        return std::nullopt;
    return static_cast<uint16_t>(value);
}

bool hostUsable(const std::string& host)
{
    if (host.empty() || host.size() > 255)
        return false;
    for (char c : host) {
        bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!letter && c != '.' && c != '-' && c != '_')
            return false;
    }
    return true;
}

}

std::optional<PortalAddress> PortalAddress::parse(const std::string& address)
{
    std::string scheme = Scheme;
    if (address.compare(0, scheme.size(), scheme) != 0)
        return std::nullopt;
    std::string rest = address.substr(scheme.size());
    auto colon = rest.rfind(':');
    if (colon == std::string::npos)
        return std::nullopt;
    PortalAddress parsed;
    parsed.host = rest.substr(0, colon);
    auto port = parsePort(rest.substr(colon + 1));
    if (!port || !hostUsable(parsed.host))
        return std::nullopt;
    parsed.port = *port;
    return parsed;
}

std::string PortalAddress::portal() const
{
    return host + ":" + std::to_string(port);
}

}
