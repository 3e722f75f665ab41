#pragma once
#include <cstdint>
#include <string>
#include <sys/un.h>

#include "ServiceTypes.h"
#include "UniqueFd.h"

// One record on the supervisor's sockets (SOCK_SEQPACKET, so a record is one message): between
// the manager's clients and the supervisor, and between the supervisor and the service process.
enum SupervisorMessageKind : uint32_t {
    MessageQuery = 1,         // client -> supervisor
    MessageControl = 2,       // client -> supervisor -> service
    MessageReply = 3,         // supervisor -> client: error and status
    MessageStart = 4,         // supervisor -> service: the service name in data
    MessageControlResult = 5, // service -> supervisor: the handler's result
    MessageStatus = 6,        // service -> supervisor
};

constexpr size_t SupervisorDataMax = 256;

struct SupervisorMessage {
    uint32_t kind = 0;
    uint32_t control = 0;
    uint32_t eventType = 0;
    uint32_t result = 0;
    int32_t error = 0;
    ServiceStatus status;
    uint32_t dataLength = 0;
    uint8_t data[SupervisorDataMax] = {};

    void setText(const std::string& text);
    std::string text() const;
};

// The descriptor number of the service's connection, passed in the environment.
constexpr const char* SupervisorFdVariable = "HALVEX_SCM_FD";

int sendMessage(int fd, const SupervisorMessage& message);
// 0 with a whole record, EPIPE when the peer has gone, ETIMEDOUT after timeoutMs (-1: none).
int receiveMessage(int fd, SupervisorMessage& message, int timeoutMs);

// A fresh socket for the supervisor's records and the address of path; 0 or the errno.
int supervisorSocket(const std::string& path, sockaddr_un& address, UniqueFd& fd);
