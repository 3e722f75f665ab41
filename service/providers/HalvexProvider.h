/* The interface between the service and a plug-in device provider: a shared object that
 * exports one function, HX_PROVIDER_ENTRY_NAME, returning its table of entry points.
 *
 * Records take their natural 64-bit layout; each size field holds sizeof of its record.
 * Everything the service hands over is valid only during the call, except the request and the
 * context of a dispatch, which stay valid until the completion routine has been called. Buffers
 * that the provider fills belong to the service. Every pointer that a provider writes into an
 * answer must point into that answer's buffer; the service ignores what does not.
 */
#ifndef HALVEX_PROVIDER_H
#define HALVEX_PROVIDER_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t HxStatus;

#define HX_STATUS_SUCCESS 0x00000000u
#define HX_STATUS_FAILURE 0xC0000001u
/* Set by the service for an optional entry point that the provider lacks. */
#define HX_STATUS_NOT_IMPLEMENTED 0xC0000002u
#define HX_STATUS_NO_MEMORY 0xC0000017u
/* The answer to a size query: *size holds the size needed. */
#define HX_STATUS_BUFFER_TOO_SMALL 0xC0000023u

#define HX_PROVIDER_VERSION 1u
#define HX_PROVIDER_ENTRY_NAME "halvexProviderTable"
#define HX_CONTROL_REPLY_SIZE 65536u
#define HX_IMAGE_FOLDERS_PAIR "ImageFolders"

/* A provider's device; 0 stands for the provider itself in a control request. */
typedef void* HxDevice;

/* Texts are zero-terminated 8-bit strings. A pair list ends with a null name. */
typedef struct HxPair {
    const char* name;
    const char* value;
} HxPair;

/* One device of an enumeration (an array ended by a null name) or of a description. */
typedef struct HxDeviceEntry {
    const char* name;
    const HxPair* pairs;
} HxDeviceEntry;

typedef struct HxBuffer {
    uint32_t size;
    uint32_t reserved;
    void* data;
} HxBuffer;

typedef struct HxDataBuffers {
    uint32_t count;
    uint32_t reserved;
    HxBuffer* buffers;
} HxDataBuffers;

/* The session that uses a device. */
typedef struct HxSessionDescriptor {
    uint16_t size;
    uint16_t reserved0;
    uint8_t isid[6];
    uint16_t tsih;
    uint32_t reserved1;
    const char* initiatorName;
    const void* session;
    uint32_t reserved2;
    uint32_t reserved3;
} HxSessionDescriptor;

/* The session and connection that issued a request. */
typedef struct HxRequester {
    uint32_t size;
    uint32_t reserved0;
    HxSessionDescriptor session;
    uint16_t addressLength;
    uint16_t addressCount;
    uint8_t address[16]; /* the initiator's IPv4 socket address (struct sockaddr_in) */
    uint32_t reserved1;
} HxRequester;

#define HX_SSC_PENDING 0x00
#define HX_SSC_SUCCESS 0x01
#define HX_SSC_ERROR 0x04
#define HX_SSC_SENSE_VALID 0x80

#define HX_DATA_IN 0x40u
#define HX_DATA_OUT 0x80u

/* One SCSI request. The provider sets sscStatus, scsiStatus, transferLength (bytes moved) and,
 * with CHECK CONDITION, the sense bytes and senseLength (at most the senseLength it found). */
typedef struct HxScsiRequest {
    uint16_t length;
    uint8_t reserved0[2];
    uint8_t filled;
    uint8_t bus;
    uint8_t targetId;
    uint8_t lun;
    uint8_t sscStatus;
    uint8_t scsiStatus;
    uint8_t cdbLength;
    uint8_t senseLength;
    uint32_t direction;
    uint32_t transferLength;
    uint32_t overflowLength;
    HxDataBuffers dataBuffers;
    uint8_t* senseBuffer;
    uint8_t reserved2[8];
    const HxRequester* requester;
    uint8_t reserved3[8];
    uint8_t cdb[16];
    HxBuffer preAllocatedBuffer; /* the service's own; providers leave it alone */
} HxScsiRequest;

typedef void (*HxCompletion)(void* context);

/* Every entry point returns a status. Size queries: called first with no buffer and *size 0,
 * answered with HX_STATUS_SUCCESS or HX_STATUS_BUFFER_TOO_SMALL and the size needed; then again
 * with a buffer of that size.
 *
 * dispatch: performs the request; returns HX_STATUS_SUCCESS and calls complete(context) exactly
 * once, at once or later, from any thread. A dispatch that returns any other status is
 * completed by the service with HARDWARE ERROR and must not call complete.
 *
 * allocateBuffers / freeBuffers: optional (null), used only when both exist; they fill and
 * release request->dataBuffers. Without them the service supplies one zero-filled buffer.
 *
 * control: the request's pairs; reply is HX_CONTROL_REPLY_SIZE bytes, *replySize starts there.
 * The reply is a pair list ended by a null name at the start of reply, its texts inside reply;
 * *replySize is what was used, below 8 means an empty reply.
 *
 * createDevice: when the pairs hold "file", the service adds HX_IMAGE_FOLDERS_PAIR last, its
 * ImageFolders (';' between folders): a file whose path names one of them is served only when
 * what it opens is a regular file lying, by its real path, beneath that folder.
 *
 * closeDevice: the service passes a handle no more after it. */
typedef struct HxProviderTable {
    uint32_t size;
    uint32_t version;
    const char* deviceTypeName;
    HxStatus (*enumerateDevices)(void* buffer, uint32_t* size, uint32_t rescan);
    HxStatus (*getDeviceInfo)(HxDevice device, void* buffer, uint32_t* size);
    HxStatus (*createDevice)(HxDevice* device, const char* name, const HxPair* pairs, uint32_t count);
    HxStatus (*closeDevice)(HxDevice device);
    HxStatus (*registerSession)(HxDevice device, const HxSessionDescriptor* session);
    HxStatus (*unregisterSession)(HxDevice device, const HxSessionDescriptor* session);
    HxStatus (*allocateBuffers)(HxDevice device, HxScsiRequest* request);
    HxStatus (*dispatch)(HxDevice device, HxScsiRequest* request, HxCompletion complete, void* context);
    HxStatus (*freeBuffers)(HxDevice device, HxScsiRequest* request);
    HxStatus (*control)(HxDevice device, const HxPair* pairs, uint32_t count, void* reply, uint32_t* replySize);
} HxProviderTable;

typedef const HxProviderTable* (*HxProviderEntry)(void);

#ifdef __cplusplus
}
#endif

#endif
