#pragma once
#include <string>
#include <vector>

#include "ServiceTypes.h"
#include "UniqueFd.h"

// The file-backed service database: one folder per service under a root folder, holding the
// service's configuration, its description, its parameters (the registry values) and, while
// it runs, the lock and the control socket of its supervisor. Nothing in it is writable by
// group or others; an entry that is refuses to be read.
class ServiceDatabase {
public:
    explicit ServiceDatabase(std::string root) : m_root(std::move(root)) {}

    // HALVEX_SERVICE_ROOT, else /var/lib/halvex/services.
    static std::string defaultRoot();
    static bool isValidName(const std::string& name);

    const std::string& root() const { return m_root; }
    std::string serviceFolder(const std::string& name) const { return m_root + "/" + name; }
    std::string socketPath(const std::string& name) const { return serviceFolder(name) + "/control.sock"; }

    // Creates the root folder when it is missing.
    int open();
    int exists(const std::string& name) const;
    int create(const ServiceConfig& config);
    int describe(const std::string& name, const std::string& description);
    int readConfig(const std::string& name, ServiceConfig& config) const;
    int readDescription(const std::string& name, std::string& description) const;
    int remove(const std::string& name);
    int writeCommandLine(const std::string& name, const std::vector<std::string>& arguments);
    int readCommandLine(const std::string& name, std::vector<std::string>& arguments) const;

    // The run lock, held by a service's supervisor for as long as the service process lives.
    // ServiceErrorAlreadyRunning when another process holds it.
    int tryLock(const std::string& name, UniqueFd& lock) const;

private:
    int checkEntry(const std::string& name) const;

    std::string m_root;
};

// Splits a NUL-separated string list (the last string followed by one more NUL).
std::vector<std::string> splitStringList(const std::string& block);
std::string joinStringList(const std::vector<std::string>& strings);
