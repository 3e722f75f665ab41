#pragma once
#include <cstdint>

// Task states. 0x1007 marks the states that take a PDU (and done), 0x30 the states the
// execute thread runs, 0x708 the states the send thread sends.
enum iScsiTaskState : uint32_t {
    ISCSI_TASK_UNUSED = 0x0000,
    ISCSI_TASK_CREATED = 0x0001,
    ISCSI_TASK_IN_LOGIN = 0x0002,
    ISCSI_TASK_WAIT_4_UNSOLICITED = 0x0003,
    ISCSI_TASK_WAIT_4_SOLICITED = 0x0004,
    ISCSI_TASK_SEND_R2T = 0x0008,
    // A Data-Out refused in the middle of a write: the task goes on waiting for its sequence's end.
    ISCSI_TASK_SEND_DATA_REJECT = 0x0108,
    ISCSI_TASK_EXEC_LOGOUT = 0x0010,
    ISCSI_TASK_EXEC_SCSI = 0x0020,
    ISCSI_TASK_EXEC_LOGIN = 0x0030,
    ISCSI_TASK_AT_DEVICE = 0x0040,
    // A SCSI command whose data buffer finds no room yet: the execute thread goes on with it.
    ISCSI_TASK_WAIT_4_BUFFER = 0x0060,
    ISCSI_TASK_SEND_NOP_IN = 0x0100,
    ISCSI_TASK_SEND_TMF_RSP = 0x0200,
    ISCSI_TASK_SEND_TEXT_RSP = 0x0300,
    ISCSI_TASK_SEND_REJECT = 0x0400,
    ISCSI_TASK_SEND_LOGOUT_RSP = 0x0500,
    ISCSI_TASK_SEND_SCSI_RSP = 0x0600,
    ISCSI_TASK_SEND_LOGIN_RSP = 0x0700,
    ISCSI_TASK_DONE = 0x1000,
};

constexpr uint32_t TaskReceiveMask = 0x1007;
constexpr uint32_t TaskExecMask = 0x30;
constexpr uint32_t TaskSendMask = 0x708;
// Still receiving or executing, for the send thread's busy test.
constexpr uint32_t TaskBusyMask = 0x77;
// Send and done states, which an execute pass leaves alone.
constexpr uint32_t TaskNotReadyMask = 0x1700;
