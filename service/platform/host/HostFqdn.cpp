#include "HostFqdn.h"

#include <fstream>
#include <sstream>
#include <strings.h>
#include <unistd.h>
#include <vector>

namespace {

// A hosts file is small; a larger one is read no further.
constexpr int LineLimit = 4096;

bool extendsName(const std::string& candidate, const std::string& hostName)
{
    return candidate.size() > hostName.size() + 1 && candidate[hostName.size()] == '.' &&
           strncasecmp(candidate.c_str(), hostName.c_str(), hostName.size()) == 0;
}

// The names of one line, without its address and comment.
std::vector<std::string> namesOf(const std::string& line)
{
    std::istringstream words(line.substr(0, line.find('#')));
    std::vector<std::string> names;
    std::string word;
    words >> word;
    while (words >> word)
        names.push_back(word);
    return names;
}

}

std::string fqdnFromHosts(const std::string& hostName, const char* hostsFile)
{
    if (hostName.empty() || hostName.find('.') != std::string::npos)
        return hostName;
    std::ifstream hosts(hostsFile);
    std::string line;
    for (int count = 0; count < LineLimit && std::getline(hosts, line); ++count) {
        for (const std::string& name : namesOf(line))
            if (extendsName(name, hostName))
                return name;
    }
    return hostName;
}

std::string hostFqdn(const char* hostsFile)
{
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0)
        return std::string();
    return fqdnFromHosts(name, hostsFile);
}
