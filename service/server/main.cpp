#include "HalvexService.h"

HalvexService ServiceObject;

int main(int argc, char** argv)
{
    return ServiceObject.processCommandLine(argc, argv);
}
