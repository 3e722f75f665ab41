#include <gtest/gtest.h>

#include "HostFqdn.h"
#include "TempFolder.h"

TEST(HostFqdn, TheHostsFileLendsTheDomain)
{
    TempFolder folder;
    std::string hosts = folder.write("hosts", "# 127.0.1.1 box.commented.example\n"
                                              "127.0.0.1\tlocalhost\n"
                                              "192.0.2.5 boxer.example boxer\n"
                                              "127.0.1.1  box  box.lab.example box.other.example # box.c.example\n");
    struct Case { const char* host; const char* fqdn; };
    const Case cases[] = {
        {"box", "box.lab.example"},
        {"BOX", "box.lab.example"},
        {"boxer", "boxer.example"},
        {"nobox", "nobox"},
        {"box.given.example", "box.given.example"},
        {"", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(fqdnFromHosts(c.host, hosts.c_str()), c.fqdn) << c.host;
    EXPECT_EQ(fqdnFromHosts("box", folder.file("missing").c_str()), "box");
    EXPECT_FALSE(hostFqdn().empty());
}
