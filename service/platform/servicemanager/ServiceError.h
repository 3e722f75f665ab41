#pragma once
#include <string>

// Results of the service-manager layer: 0 success, a positive errno value, or one of these.
enum ServiceErrorCode : int {
    ServiceErrorExists = -1,
    ServiceErrorNoSuchService = -2,
    ServiceErrorAlreadyRunning = -3,
    ServiceErrorNotActive = -4,
    ServiceErrorCannotAcceptControl = -5,
    ServiceErrorInvalidControl = -6,
    ServiceErrorNoControllerConnection = -7,
    ServiceErrorInvalidName = -8,
    ServiceErrorUnsafeDatabase = -9,
    ServiceErrorStillRunning = -10,
    ServiceErrorRequestTimeout = -11,
    ServiceErrorCallNotImplemented = -12,
    ServiceErrorControlFailed = -13,
    ServiceErrorBadReply = -14,
    ServiceErrorManagerCommand = -15,
    ServiceErrorBadDatabase = -16,
};

std::string serviceErrorText(int code);
