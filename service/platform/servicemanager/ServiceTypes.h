#pragma once
#include <cstdint>
#include <string>

// Service states, controls and the status record, numbered as the service frame reports them.
enum ServiceState : uint32_t {
    ServiceStopped = 1,
    ServiceStartPending = 2,
    ServiceStopPending = 3,
    ServiceRunning = 4,
};

enum ServiceControlCode : uint32_t {
    ServiceControlStop = 1,
    ServiceControlPause = 2,
    ServiceControlContinue = 3,
    ServiceControlInterrogate = 4,
    ServiceControlShutdown = 5,
    ServiceControlDeviceEvent = 11,
};

constexpr uint32_t ServiceAcceptStop = 0x1;
constexpr uint32_t ServiceAcceptShutdown = 0x4;
constexpr uint32_t ServiceWin32OwnProcess = 0x10;

// Results of a control handler and exit codes of the status record.
constexpr uint32_t NoError = 0;
constexpr uint32_t ErrorCallNotImplemented = 120;
constexpr uint32_t ErrorServiceSpecific = 1066;
constexpr uint32_t ErrorProcessAborted = 1067;

struct ServiceStatus {
    uint32_t serviceType = ServiceWin32OwnProcess;
    uint32_t currentState = ServiceStopped;
    uint32_t controlsAccepted = 0;
    uint32_t win32ExitCode = 0;
    uint32_t serviceSpecificExitCode = 0;
    uint32_t checkPoint = 0;
    uint32_t waitHint = 0;
};

// What service creation stores. The account password is never stored: on this platform the
// manager switches to the account without it.
struct ServiceConfig {
    std::string name;
    std::string displayName;
    std::string imagePath;
    std::string loadOrderGroup;
    std::string dependencies;
    std::string account;
    uint32_t serviceType = ServiceWin32OwnProcess;
    uint32_t startType = 2;
    uint32_t errorControl = 1;
};
