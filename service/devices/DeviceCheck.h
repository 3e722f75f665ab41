#pragma once
#include "ItemList.h"

class iScsiDevice;

// Whether a newly opened device may be exported, given the devices registered already
// (a list of iScsiDevice; the caller holds the server lock).
bool checkDeviceEligibility(iScsiDevice& device, const ItemList& registered, bool allowOnlyRecordableCd);
