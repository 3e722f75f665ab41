#pragma once
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

#include "ConfTestSupport.h"
#include "ConfSettings.h"
#include "ControlClient.h"
#include "FreePort.h"
#include "LogMessage.h"
#include "ProductText.h"
#include "ScriptedDrives.h"
#include "TelnetListener.h"
#include "ThreadLog.h"
#include "WaitUntil.h"
#include "iScsiServer.h"

constexpr const char ControlHelp[] = "200 Completed.\r\n\r\nRTFM\r\n\r\n";
constexpr const char ControlUnknown[] = "101 An unknown command.\r\n\r\nRTFM\r\n\r\n";
constexpr const char ControlDone[] = "200 Completed.\r\n\r\n\r\n";
constexpr const char ControlNeedsLogin[] =
    "102 Authorization required.\r\n\r\nYou are not an authenticated user. Log in first please.\r\n\r\n";

inline std::string controlBanner()
{
    return std::string("\x1b[2J") + ProductLine + "\r\n" + NoticeLine + "\r\n\r\n\r\n";
}

// A server over scripted drives with an XML configuration, and a control listener on loopback.
class ControlFixture : public ::testing::Test {
protected:
    static constexpr const char* DefaultParameters =
        "<authentication><Login value=\"admin\"/><Password value=\"secret\"/>"
        "<CtlAuthMode value=\"simple\"/></authentication>";

    void SetUp() override { start(DefaultParameters); }
    void TearDown() override
    {
        listener.reset();
        server.reset();
        resetSettings();
    }

    void start(const std::string& parameters, const std::string& groups = "<devices>\n</devices>\n<permissions/>\n")
    {
        resetSettings();
        folder = testFolder("control");
        path = folder + "/HalvexLite.cfg";
        writeText(path,
                  "<configuration>\n<parameters>" + parameters + "</parameters>\n" + groups + "</configuration>\n");
        drives.drives = {{"E:"}, {"F:", "SPTI:CD/DVD", "CD DRIVE", 0, 1}};
        server = std::make_unique<iScsiServer>(String(path.c_str()));
        ASSERT_TRUE(server->readConfig());
        server->setDeviceSource(&drives);
        server->applyConfig();
        restartListener();
    }
    // Settings changed by the test thread reach connection threads started after the change.
    void restartListener(const ControlLimits& limits = {})
    {
        listener.reset();
        port = freePort();
        listener = std::make_unique<TelnetListener>(*server, String("127.0.0.1"), port, limits);
    }

    // A client past the banner; logged in on request.
    std::unique_ptr<ControlClient> connect(bool logon = false, const char* source = nullptr)
    {
        auto client = std::make_unique<ControlClient>(port, source);
        EXPECT_TRUE(client->connected());
        EXPECT_EQ(client->read(controlBanner().size()), controlBanner());
        if (logon) {
            EXPECT_EQ(client->command("logon admin secret"), ControlDone);
        }
        return client;
    }

    // A client past the banner, connecting again while the service refuses it for want of room
    // (the places being given up count until their owners leave them).
    std::unique_ptr<ControlClient> connectWhenAdmitted(const char* source)
    {
        std::unique_ptr<ControlClient> client;
        EXPECT_TRUE(waitUntil([&] {
            client = std::make_unique<ControlClient>(port, source);
            return client->read(controlBanner().size()) == controlBanner();
        }));
        return client;
    }

    std::string savedFile() const { return readText(path); }

    std::string folder;
    std::string path;
    ScriptedDrives drives;
    std::unique_ptr<iScsiServer> server;
    std::unique_ptr<TelnetListener> listener;
    int port = 0;
};
