// Runs the client's LAN scan from every local address and prints each service found as
// "port configPort address". It sends broadcasts, so it refuses to run in the network namespace
// whose inode the caller passes (the machine's own).
#include "LanScan.h"
#include "LocalAddresses.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>

int main(int argc, char** argv)
{
    struct stat own {};
    if (argc != 2 || ::stat("/proc/self/ns/net", &own) != 0 || own.st_ino == std::strtoull(argv[1], nullptr, 10)) {
        std::fprintf(stderr, "usage: client_scan_drive <inode of the outer network namespace>, run inside another\n");
        return 2;
    }
    for (const ServerEntry& server : ScanLAN(GetLocalIPv4Addresses())) {
        char address[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &server.address, address, sizeof address);
        std::printf("%u %u %s\n", server.port, server.configPort, address);
    }
    return 0;
}
