#pragma once
#include <string>

// The machine's fully qualified name without asking the resolver, which can stall: the host
// name when it has a dot, else the first name in the hosts file that extends it with a
// domain, else the host name.
std::string hostFqdn(const char* hostsFile = "/etc/hosts");
// The same for a given host name.
std::string fqdnFromHosts(const std::string& hostName, const char* hostsFile);
