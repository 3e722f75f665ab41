#pragma once
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

// A sysfs tree and a /dev folder made for one test and removed after it: two CD/DVD drives
// (sr0 on SATA host 0, sr1 on USB host 2), a disk sda, a tape, a changer, an unclaimed
// processor unit with a generic node, and non-SCSI block devices.
class FakeSysfs {
public:
    FakeSysfs()
    {
        char pattern[] = "/tmp/halvex-sysfs-XXXXXX";
        m_root = mkdtemp(pattern);
        build();
    }
    ~FakeSysfs() { std::filesystem::remove_all(m_root); }

    std::string sys() const { return (m_root / "sys").string(); }
    std::string dev() const { return (m_root / "dev").string(); }

    void file(const std::string& path, const std::string& content) const
    {
        const std::filesystem::path p = m_root / "sys" / path;
        std::filesystem::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << content;
    }
    void link(const std::string& path, const std::string& target) const
    {
        const std::filesystem::path p = m_root / "sys" / path;
        std::filesystem::create_directories(p.parent_path());
        std::filesystem::create_directory_symlink(target, p);
    }
    void dir(const std::string& path) const { std::filesystem::create_directories(m_root / "sys" / path); }
    void node(const std::string& name) const
    {
        std::filesystem::create_directories(m_root / "dev");
        std::ofstream(m_root / "dev" / name) << "";
    }

    static std::string inquiry(uint8_t type, bool removable, const char* vendor, const char* product,
                               const char* revision)
    {
        std::string data(36, '\0');
        data[0] = static_cast<char>(type);
        data[1] = removable ? '\x80' : '\0';
        data[2] = 5;
        data[4] = 31;
        auto put = [&](size_t at, size_t width, const char* text) {
            std::string field(text);
            field.resize(width, ' ');
            data.replace(at, width, field);
        };
        put(8, 8, vendor);
        put(16, 16, product);
        put(32, 4, revision);
        return data;
    }

private:
    // A unit under its host, listed on the SCSI bus, with an upper driver when claimed.
    void unit(const std::string& hctl, const std::string& inquiryData, bool claimed, const char* generic) const
    {
        const std::string host = "host" + hctl.substr(0, hctl.find(':'));
        const std::string target = "target" + hctl.substr(0, hctl.rfind(':'));
        const std::string path = "devices/pci0000:00/" + host + "/" + target + "/" + hctl;
        file(path + "/inquiry", inquiryData);
        file(path + "/queue_depth", claimed ? "32\n" : "1\n");
        if (claimed)
            link(path + "/driver", "../../../../../bus/scsi/drivers/any");
        if (generic)
            dir(path + "/scsi_generic/" + generic);
        link("bus/scsi/devices/" + hctl, "../../../" + path);
    }
    void classNode(const std::string& entry, const std::string& hctl) const
    {
        const std::string host = "host" + hctl.substr(0, hctl.find(':'));
        const std::string target = "target" + hctl.substr(0, hctl.rfind(':'));
        const std::string up = entry.rfind("class/", 0) == 0 ? "../../../" : "../../";
        link(entry + "/device", up + "devices/pci0000:00/" + host + "/" + target + "/" + hctl);
    }
    void build() const
    {
        unit("0:0:0:0", inquiry(5, true, "HL-DT-ST", "DVDRAM GH24NSD1", "1.00"), true, "sg0");
        file("devices/pci0000:00/host0/target0:0:0/0:0:0:0/vpd_pg80", std::string("\0\x80\0\x0a  KZ123456", 14));
        unit("0:0:1:0", inquiry(0, false, "ATA", "Samsung SSD 870", "2B6Q"), true, "sg1");
        unit("0:0:2:0", inquiry(3, false, "ACME", "Enclosure", "7"), false, "sg2");
        unit("0:1:4:0", inquiry(1, true, "HP", "Ultrium 5-SCSI", "Z21D"), true, nullptr);
        unit("0:1:5:0", inquiry(8, true, "HP", "MSL G3 Series", "E.10"), true, nullptr);
        unit("2:0:0:0", inquiry(5, true, "ASUS", "SDRW-08U7M-U", "A101"), true, nullptr);
        classNode("block/sr0", "0:0:0:0");
        classNode("block/sda", "0:0:1:0");
        classNode("block/sr1", "2:0:0:0");
        classNode("class/scsi_tape/st0", "0:1:4:0");
        classNode("class/scsi_tape/nst0", "0:1:4:0");
        classNode("class/scsi_tape/st0l", "0:1:4:0");
        classNode("class/scsi_changer/sch0", "0:1:5:0");
        dir("block/sda1");
        dir("block/vda");
        dir("block/loop0");
        dir("bus/scsi/devices/host0");
        dir("bus/scsi/devices/target0:0:0");
        limits("block/sr0", "120", "128", "3");
        limits("block/sr1", "240", "2048", "511");
        limits("block/sda", "32767", "168", "511");
        host(0, "ahci", "168", "32");
        host(2, "usb-storage", "2048", "1");
        for (const char* n : {"sr0", "sr1", "sda", "nst0", "sch0", "sg2"})
            node(n);
    }
    void limits(const std::string& entry, const char* kb, const char* segments, const char* alignment) const
    {
        file(entry + "/queue/max_hw_sectors_kb", std::string(kb) + "\n");
        file(entry + "/queue/max_segments", std::string(segments) + "\n");
        file(entry + "/queue/dma_alignment", std::string(alignment) + "\n");
        file(entry + "/uevent", "");
    }
    void host(int n, const char* driver, const char* tablesize, const char* queue) const
    {
        const std::string entry = "class/scsi_host/host" + std::to_string(n);
        file(entry + "/proc_name", std::string(driver) + "\n");
        file(entry + "/sg_tablesize", std::string(tablesize) + "\n");
        file(entry + "/can_queue", std::string(queue) + "\n");
    }

    std::filesystem::path m_root;
};
