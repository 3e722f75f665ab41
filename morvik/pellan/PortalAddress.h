#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace pellan {

// "#iscsi:host:port", the address form of the client; the port is decimal digits only.
struct PortalAddress {
    std::string host;
    uint16_t port = 0;

    static std::optional<PortalAddress> parse(const std::string& address);
    // host:port as libiscsi takes a portal.
    std::string portal() const;
};

}
