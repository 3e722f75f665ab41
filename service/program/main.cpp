#include "CrashDump.h"
#include "HalvexService.h"
#include "Heap.h"

HalvexService ServiceObject;

int main(int argc, char** argv)
{
    installCrashHandlers();
    // Commands' data buffers come and go by the thousand a second, and the engine's budget
    // bounds how many there are at once, so what the heap keeps of them is bounded as well.
    heapKeepFreedBlocks();
    return ServiceObject.processCommandLine(argc, argv);
}
