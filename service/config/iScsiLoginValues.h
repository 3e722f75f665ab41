#pragma once

// The service's own values that a login offers for its keys, with their configured defaults.
struct iScsiLoginValues {
    bool iScsiInitialR2T = false;
    bool iScsiImmediateData = true;
    int iScsiDefaultTime2Wait = 0;
    int iScsiFirstBurstLength = 262144;
    int iScsiMaxBurstLength = 262144;
    int iScsiMaxReceiveDataSegmentLength = 262144;
};
