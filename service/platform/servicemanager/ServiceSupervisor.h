#pragma once
#include <string>
#include <sys/types.h>

#include "ServiceDatabase.h"
#include "ServiceTypes.h"
#include "SupervisorProtocol.h"
#include "UniqueFd.h"

// Stands in for the service control manager for one started service: launches the program in
// service mode, keeps its status, passes the clients' controls to it, and lives until the
// program has ended. It runs in a process of its own that holds the service's run lock.
class ServiceSupervisor {
public:
    ServiceSupervisor(ServiceConfig config, std::string socketPath, UniqueFd listener, UniqueFd lock);

    // 0 once the program runs, else why it could not be started.
    int launch();
    void serve();

private:
    void handleService();
    void handleClient(int client);
    SupervisorMessage forwardControl(const SupervisorMessage& request);
    int refusal(uint32_t control) const;
    void serviceEnded();

    ServiceConfig m_config;
    std::string m_socketPath;
    UniqueFd m_listener;
    UniqueFd m_lock;
    UniqueFd m_service;
    pid_t m_child = -1;
    bool m_ended = false;
    ServiceStatus m_status;
};

// Starts the supervisor of an installed service in a detached process of its own and
// returns once the service's program runs. The caller holds the service's run lock, which
// passes to the supervisor. Call it from a single-threaded process: it forks.
int startSupervisor(const ServiceDatabase& database, const std::string& name, UniqueFd lock);

// The image path split into the program and its arguments (double quotes group blanks).
std::vector<std::string> splitImagePath(const std::string& imagePath);
