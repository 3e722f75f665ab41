// Makes the initiator library's calls from a command line, so the end-to-end tests and a person
// checking a machine can drive it without the desktop client.
//   morvik_drive [--timeout MS] COMMAND ...       MS: each call's time-out (default the library's)
//   morvik_drive version
//   morvik_drive remote '#iscsi:host:port'        one line per record: index, target id, name
//   morvik_drive local                            the same for the mounted devices
//   morvik_drive add '#iscsi:host:port' NAME      "present ID" when the local list has NAME, else "added ID"
//   morvik_drive letter ID [SECONDS]              waits up to SECONDS for a letter; "-" for none
//   morvik_drive info ID                          type, target name, portal, label, one per line
//   morvik_drive remove ID
#include "morvik/Morvik.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

int failed(const char* call, uint32_t result, uint32_t status)
{
    std::fprintf(stderr, "morvik_drive: %s failed: result %u, status %u\n", call, result, status);
    return 1;
}

struct DeviceList {
    std::vector<unsigned char> buffer = std::vector<unsigned char>(MORVIK_DEVICE_LIST_BUFFER_SIZE);
    uint32_t count = 0;

    DeviceEntry entry(uint32_t i) const
    {
        DeviceEntry e;
        std::memcpy(&e, buffer.data() + sizeof(uint32_t) + i * sizeof e, sizeof e);
        return e;
    }
    void print() const
    {
        for (uint32_t i = 0; i < count; ++i) {
            DeviceEntry e = entry(i);
            std::printf("%u %u %s\n", e.index, e.targetId, e.name);
        }
    }
};

int listLocal(DeviceList& list)
{
    uint32_t status = 0;
    uint32_t result = Morvik_Pellan_DeviceListQueryLocal(list.buffer.data(), MORVIK_DEVICE_LIST_BUFFER_SIZE,
                                                         &list.count, &status);
    return result ? failed("DeviceListQueryLocal", result, status) : 0;
}

int add(const char* address, const char* name)
{
    DeviceList local;
    if (listLocal(local) == 0) {
        for (uint32_t i = 0; i < local.count; ++i) {
            DeviceEntry e = local.entry(i);
            if (std::strcmp(e.name, name) == 0) {
                std::printf("present %u\n", e.targetId);
                return 0;
            }
        }
    }
    uint32_t id = 0, status = 0;
    uint32_t result = Morvik_Pellan_DeviceAddRemoteEx(address, MORVIK_REMOTE_DEVICE_TYPE, name, &id, 1, &status);
    if (result)
        return failed("DeviceAddRemoteEx", result, status);
    std::printf("added %u\n", id);
    return 0;
}

int letter(uint32_t id, int seconds)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (;;) {
        char letter = 0;
        uint32_t status = 0;
        uint32_t result = Morvik_Pellan_GetDeviceLetter(id, &letter, &status);
        if (result)
            return failed("GetDeviceLetter", result, status);
        if (letter || std::chrono::steady_clock::now() >= end) {
            std::printf("%c\n", letter ? letter : '-');
            return 0;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

int info(uint32_t id)
{
    uint32_t type = 0, status = 0;
    char name[MORVIK_TEXT_SIZE] = {}, portal[MORVIK_TEXT_SIZE] = {}, label[MORVIK_TEXT_SIZE] = {};
    uint32_t result = Morvik_Pellan_GetDeviceInformation(id, &type, name, sizeof name, portal, sizeof portal,
                                                         label, sizeof label, &status);
    if (result)
        return failed("GetDeviceInformation", result, status);
    std::printf("%u\n%s\n%s\n%s\n", type, name, portal, label);
    return 0;
}

int run(int argc, char** argv)
{
    std::string command = argv[1];
    uint32_t status = 0;
    if (command == "version") {
        uint32_t version = 0;
        uint32_t result = Morvik_Pellan_GetVersion(&version, sizeof version, &status);
        if (result)
            return failed("GetVersion", result, status);
        std::printf("%u\n", version);
        return 0;
    }
    if (command == "local") {
        DeviceList list;
        int failure = listLocal(list);
        list.print();
        return failure;
    }
    if (command == "remote" && argc == 3) {
        DeviceList list;
        uint32_t result = Morvik_Pellan_DeviceListQueryRemote(argv[2], list.buffer.data(),
                                                              MORVIK_DEVICE_LIST_BUFFER_SIZE, &list.count, &status);
        if (result)
            return failed("DeviceListQueryRemote", result, status);
        list.print();
        return 0;
    }
    if (command == "add" && argc == 4)
        return add(argv[2], argv[3]);
    uint32_t id = argc >= 3 ? static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10)) : 0;
    if (command == "letter" && argc >= 3)
        return letter(id, argc > 3 ? std::atoi(argv[3]) : 0);
    if (command == "info" && argc == 3)
        return info(id);
    if (command == "remove" && argc == 3) {
        uint32_t result = Morvik_Pellan_DeviceRemove(id, &status);
        return result ? failed("DeviceRemove", result, status) : 0;
    }
    std::fprintf(stderr, "morvik_drive: unknown command or arguments\n");
    return 2;
}

}

int main(int argc, char** argv)
{
    MorvikStartup startup{sizeof(MorvikStartup), 0};
    if (argc > 2 && std::strcmp(argv[1], "--timeout") == 0) {
        startup.callTimeoutMs = static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10));
        argc -= 2;
        argv += 2;
    }
    if (argc < 2) {
        std::fprintf(stderr, "usage: morvik_drive [--timeout MS] version|remote|local|add|letter|info|remove ...\n");
        return 2;
    }
    if (Morvik_UpStartEx(&startup, sizeof startup) != MORVIK_OK) {
        std::fprintf(stderr, "morvik_drive: the library did not start\n");
        return 1;
    }
    return run(argc, argv);
}
