// A small service built on the frame for the frame's end-to-end tests. Options of its run:
// -r<file> writes the mode and the arguments there; -g<file> holds START_PENDING until the
// file exists; -q returns before RUNNING. In service mode it runs until it is stopped and then returns 5; in console
// mode it returns 7 at once.
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "NtService.h"

namespace {

const ServiceInfo TestServiceInfo = {
    "HalvexFrameTest", "Halvex Frame Test", "Frame test service.", 0xF01FF, ServiceWin32OwnProcess, 3, 1,
    nullptr, nullptr,
};

class TestService : public NtService {
public:
    const ServiceInfo& getServiceInfo() const override { return TestServiceInfo; }
    void printUsage() override { std::printf("test service usage\n"); }

    int run(int argc, char** argv) override
    {
        std::string report;
        std::string gate;
        bool quit = false;
        for (int i = 1; i < argc; ++i) {
            if (!std::strncmp(argv[i], "-r", 2))
                report = argv[i] + 2;
            else if (!std::strncmp(argv[i], "-g", 2))
                gate = argv[i] + 2;
            else if (!std::strcmp(argv[i], "-q"))
                quit = true;
        }
        writeReport(report, argc, argv);
        if (isConsole())
            return 7;
        setStatus(ServiceStartPending, 5000, 0);
        if (quit)
            return 1;
        struct stat st;
        while (!gate.empty() && ::stat(gate.c_str(), &st) != 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        setStatus(ServiceRunning, 3000, 0);
        waitOne(m_quit, Infinite);
        setStatus(ServiceStopPending, 3000, 0);
        return 5;
    }

    void stop() override
    {
        NtService::stop();
        m_quit.set();
    }
    void pause() override {}
    void resume() override {}
    void shutdown() override { m_quit.set(); }

private:
    void writeReport(const std::string& path, int argc, char** argv)
    {
        if (path.empty())
            return;
        FILE* file = std::fopen(path.c_str(), "w");
        if (!file)
            return;
        std::fprintf(file, "mode=%s\n", isConsole() ? "console" : "service");
        std::fprintf(file, "pid=%d\n", int(getpid()));
        for (int i = 0; i < argc; ++i)
            std::fprintf(file, "arg=%s\n", argv[i]);
        std::fclose(file);
    }

    Event m_quit{true, false};
};

}

int main(int argc, char** argv)
{
    TestService service;
    return service.processCommandLine(argc, argv);
}
