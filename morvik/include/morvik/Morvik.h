/* The initiator library: the calls that the desktop client makes to mount remote drives.
 * Every call returns MORVIK_OK (0) or a MORVIK_ERROR_* result and writes a MORVIK_STATUS_*
 * detail to *status. Calls are safe from several threads at once; each is bounded by the
 * time-out of the start-up block. Texts are zero-terminated UTF-8. */
#ifndef MORVIK_MORVIK_H
#define MORVIK_MORVIK_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define MORVIK_API __attribute__((visibility("default")))

#define MORVIK_DEVICE_LIST_BUFFER_SIZE 32768u
#define MORVIK_MAX_DEVICE_ENTRIES 31u
#define MORVIK_DEVICE_NAME_SIZE 1024u
#define MORVIK_REMOTE_DEVICE_TYPE 5u
#define MORVIK_TEXT_SIZE 256u

typedef struct DeviceEntry {
    uint32_t index;
    uint32_t targetId;
    char name[MORVIK_DEVICE_NAME_SIZE];
} DeviceEntry;

/* The start-up block is optional: a null block or a length of 0 keeps the defaults. */
typedef struct MorvikStartup {
    uint32_t size;          /* sizeof(MorvikStartup) */
    uint32_t callTimeoutMs; /* 0: the default (30 s) */
} MorvikStartup;

enum MorvikResult {
    MORVIK_OK = 0,
    MORVIK_ERROR_DRIVER_MISSING = 1,
    MORVIK_ERROR_TIMEOUT = 2,
    MORVIK_ERROR_INVALID_ARGUMENT = 3,
    MORVIK_ERROR_FAILED = 4
};

enum MorvikStatus {
    MORVIK_STATUS_SUCCESS = 0,
    MORVIK_STATUS_NO_DAEMON = 1,
    MORVIK_STATUS_TIMEOUT = 2,
    MORVIK_STATUS_BAD_ARGUMENT = 3,
    MORVIK_STATUS_BAD_ADDRESS = 4,
    MORVIK_STATUS_CONNECT_FAILED = 5,
    MORVIK_STATUS_LOGIN_FAILED = 6,
    MORVIK_STATUS_AUTHENTICATION_REQUIRED = 7,
    MORVIK_STATUS_NO_SUCH_TARGET = 8,
    MORVIK_STATUS_UNKNOWN_DEVICE = 9,
    MORVIK_STATUS_LETTERS_USED_UP = 10,
    MORVIK_STATUS_NAME_TOO_LONG = 11,
    MORVIK_STATUS_ALREADY_PRESENT = 12,
    MORVIK_STATUS_DISCOVERY_FAILED = 13,
    MORVIK_STATUS_PROTOCOL_ERROR = 14,
    MORVIK_STATUS_BUFFER_TOO_SMALL = 15,
    MORVIK_STATUS_INTERNAL = 16,
    MORVIK_STATUS_NO_MEDIUM = 17,   /* the add found no medium that can be read */
    MORVIK_STATUS_MOUNT_FAILED = 18 /* the drive's file system could not be mounted (FUSE) */
};

/* Starts pellan when none answers. */
MORVIK_API uint32_t Morvik_UpStartEx(const void* startup, uint32_t length);
/* version may be null; with versionSize >= 4 it receives the daemon's protocol version. */
MORVIK_API uint32_t Morvik_Pellan_GetVersion(uint32_t* version, uint32_t versionSize, uint32_t* status);
MORVIK_API uint32_t Morvik_Pellan_DeviceListQueryLocal(void* buffer, uint32_t size, uint32_t* count,
                                                       uint32_t* status);
/* address: "#iscsi:host:port" */
MORVIK_API uint32_t Morvik_Pellan_DeviceListQueryRemote(const char* address, void* buffer, uint32_t size,
                                                        uint32_t* count, uint32_t* status);
/* name: a remote record's whole name, "TargetName=" included; flags: 1. MORVIK_OK only once the
 * drive is mounted and its medium can be read; a failed add leaves nothing behind. */
MORVIK_API uint32_t Morvik_Pellan_DeviceAddRemoteEx(const char* address, uint32_t deviceType, const char* name,
                                                    uint32_t* targetId, uint32_t flags, uint32_t* status);
MORVIK_API uint32_t Morvik_Pellan_DeviceRemove(uint32_t targetId, uint32_t* status);
/* *letter stays 0 while the device has no drive letter. */
MORVIK_API uint32_t Morvik_Pellan_GetDeviceLetter(uint32_t targetId, char* letter, uint32_t* status);
/* The three texts: the target's name, the portal, the medium's volume label. */
MORVIK_API uint32_t Morvik_Pellan_GetDeviceInformation(uint32_t targetId, uint32_t* deviceType,
                                                       char* targetName, uint32_t targetNameSize,
                                                       char* portal, uint32_t portalSize,
                                                       char* volumeLabel, uint32_t volumeLabelSize,
                                                       uint32_t* status);

#ifdef __cplusplus
}
#endif

#endif
