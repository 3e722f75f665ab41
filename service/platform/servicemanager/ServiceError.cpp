#include "ServiceError.h"

#include "SystemText.h"

std::string serviceErrorText(int code)
{
    switch (code) {
    case 0: return "The operation completed successfully";
    case ServiceErrorExists: return "The specified service already exists";
    case ServiceErrorNoSuchService: return "The specified service does not exist as an installed service";
    case ServiceErrorAlreadyRunning: return "An instance of the service is already running";
    case ServiceErrorNotActive: return "The service has not been started";
    case ServiceErrorCannotAcceptControl: return "The service cannot accept control messages at this time";
    case ServiceErrorInvalidControl: return "The requested control is not valid for this service";
    case ServiceErrorNoControllerConnection:
        return "The service process could not connect to the service controller";
    case ServiceErrorInvalidName: return "The name is not a valid service name";
    case ServiceErrorUnsafeDatabase:
        return "The service database is writable by others than its owner";
    case ServiceErrorStillRunning: return "The service is still running";
    case ServiceErrorRequestTimeout:
        return "The service did not respond to the start or control request in a timely fashion";
    case ServiceErrorCallNotImplemented: return "This function is not supported on this system";
    case ServiceErrorControlFailed: return "The service refused the control request";
    case ServiceErrorBadReply: return "The service controller gave a malformed reply";
    case ServiceErrorManagerCommand: return "The system service manager refused the request";
    case ServiceErrorBadDatabase: return "The service's entry in the service database is damaged";
    default: return code > 0 ? systemText(code) : "Unknown service error";
    }
}
