#include "CrashDump.h"
#include "HalvexService.h"

HalvexService ServiceObject;

int main(int argc, char** argv)
{
    installCrashHandlers();
    return ServiceObject.processCommandLine(argc, argv);
}
