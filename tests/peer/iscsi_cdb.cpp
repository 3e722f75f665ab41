// Sends CDBs through one libiscsi session and prints how the target answered each, one line
// per request: "GOOD", "CHECK CONDITION <key>/<asc>/<ascq>" in hex, or "STATUS <status>".
// Usage: iscsi_cdb <iscsi-url> <requests
//   each request line: <cdb in hex> <in|out|none> <transfer length>; data out is 0xEE bytes.
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "LibiscsiSession.h"

namespace {

struct Request {
    std::vector<uint8_t> cdb;
    int direction = SCSI_XFER_NONE;
    int length = 0;
};

bool parseRequest(const std::string& line, Request& request)
{
    std::istringstream fields(line);
    std::string hex, direction;
    if (!(fields >> hex >> direction >> request.length) || hex.size() % 2 || hex.size() > 32 || request.length < 0)
        return false;
    for (size_t at = 0; at < hex.size(); at += 2)
        request.cdb.push_back(uint8_t(std::stoul(hex.substr(at, 2), nullptr, 16)));
    if (direction == "in")
        request.direction = SCSI_XFER_READ;
    else if (direction == "out")
        request.direction = SCSI_XFER_WRITE;
    else if (direction != "none")
        return false;
    return true;
}

scsi_task* send(iscsi_context* iscsi, int lun, Request& request)
{
    std::vector<uint8_t> payload(size_t(request.length), 0xEE);
    iscsi_data data{payload.size(), payload.data()};
    scsi_task* task = scsi_create_task(int(request.cdb.size()), request.cdb.data(), request.direction, request.length);
    if (!task)
        return nullptr;
    if (!iscsi_scsi_command_sync(iscsi, lun, task, request.direction == SCSI_XFER_WRITE ? &data : nullptr)) {
        scsi_free_scsi_task(task);
        return nullptr;
    }
    return task;
}

}

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: iscsi_cdb <iscsi-url> <requests\n");
        return 2;
    }
    LibiscsiSession session("iscsi_cdb", "iqn.2026-12.example.test:cdb", argv[1]);
    if (!session.ok())
        return 1;
    int result = 0;
    std::string line;
    while (std::getline(std::cin, line)) {
        Request request;
        if (!parseRequest(line, request)) {
            std::fprintf(stderr, "iscsi_cdb: bad request line: %s\n", line.c_str());
            result = 1;
            break;
        }
        scsi_task* task = send(session.context(), session.lun(), request);
        // The first command may meet the drive's power-on unit attention.
        if (task && task->status == SCSI_STATUS_CHECK_CONDITION && task->sense.key == SCSI_SENSE_UNIT_ATTENTION) {
            scsi_free_scsi_task(task);
            task = send(session.context(), session.lun(), request);
        }
        if (!task) {
            std::fprintf(stderr, "iscsi_cdb: %s\n", iscsi_get_error(session.context()));
            result = 1;
            break;
        }
        printScsiAnswer(*task);
        scsi_free_scsi_task(task);
    }
    return result;
}
