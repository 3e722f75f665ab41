#include "HalvexService.h"

// The run sequence and its iSCSI server are not part of this build yet: the run says so and
// fails rather than pretend to serve.
int HalvexService::run(int, char**)
{
    LOG_ALWAYS(LogSrv, "*ERROR* The iSCSI server is not available in this build.");
    return 1;
}
