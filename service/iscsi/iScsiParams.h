#pragma once
#include <cstdint>

#include "ItemList.h"
#include "String.h"
#include "iScsiLoginValues.h"
#include "iScsiParam.h"

// A login's key set: the table's keys in table order, then received keys the table does not hold.
class iScsiParams : public ItemList {
public:
    // Null when an allocation fails. scope: KEY_SCOPE_CONNECTION and/or KEY_SCOPE_SESSION.
    static iScsiParams* allocateDefault(uint32_t scope);

    // A declarative key matches only a sender in senders; other keys match any.
    iScsiParam* find(const char* name, uint32_t senders) const;

    // filter: the current stage's usage bit, KEY_USAGE_LEADING for a leading login, and this side's
    // sender bit. Returns 0 or ErrorInvalidParameter; the consistency rules run in either case.
    uint32_t updateFromString(const char* buffer, uint32_t length, uint32_t filter);
    uint32_t negotiateKey(iScsiParam& key, const String& received);
    void checkConsistency();

    // Writes the pairs this side sends now, each followed by a NUL; returns the byte count or -1.
    // complete turns false when a key is offered, so that an answer is awaited.
    int createKeys(char* buffer, uint32_t size, uint32_t filter, bool& complete);

    // The target's own operational values, queued for its first operational text.
    void offerTargetValues(const iScsiLoginValues& values);
    // After an operational request: keeps the initiator from switching on what the service has off.
    void enforceTargetValues(const iScsiLoginValues& values);
    // Before the values are taken into use: keys never negotiated take their defaults.
    void resetUnnegotiated();

private:
    uint32_t parseSegment(const char* buffer, uint32_t length, uint32_t filter);
    uint32_t updatePair(const char* pair, uint32_t pairLength, uint32_t filter);
    iScsiParam* appendUnknown(const char* name, const char* value);
    uint32_t negotiateValue(iScsiParam& key, const String& received);
    int writePair(iScsiParam& key, char* buffer, uint32_t room);
    void checkMarker(const char* markerName, const char* intervalName);
    void offer(const char* name, int value);
};
