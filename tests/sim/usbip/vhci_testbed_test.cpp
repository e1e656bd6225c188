// The USB/IP test bed against a stand-in for vhci_hcd's sysfs: a folder
// with "status" as the kernel writes it and the two root hubs' bus folders,
// and in place of the kernel's "attach" and "detach" a stand-in that does
// what the kernel does with them (takes its own reference to the socket,
// enumerates the device into the bus folder; lets go of both on a detach).
// The kernel's end of the socket is then spoken to as vhci_hcd would.
#include "sim/devices/loopback_device.h"
#include "sim/usbip/usbip_protocol.h"
#include "sim/usbip/vhci_sysfs.h"
#include "sim/usbip/vhci_testbed.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace sim;
namespace fs = std::filesystem;

// Eight ports on each hub, as vhci_hcd has by default; `used` lists the
// ports (of either hub) another user has attached.
std::string statusText(const std::vector<int>& used = {}) {
    std::string text = "hub port sta spd dev      sockfd local_busid\n";
    char line[80];
    for (int port = 0; port < 16; ++port) {
        bool inUse = std::find(used.begin(), used.end(), port) != used.end();
        if (inUse) {
            std::snprintf(line, sizeof line, "%s  %04d 006 003 00010002 000003 %d-%d\n",
                          port < 8 ? "hs" : "ss", port, port < 8 ? 2 : 3, port % 8 + 1);
        } else {
            std::snprintf(line, sizeof line, "%s  %04d 004 000 00000000 000000 0-0\n",
                          port < 8 ? "hs" : "ss", port);
        }
        text += line;
    }
    return text;
}

TEST(VhciSysfs, StatusGivesEveryPortItsHubAndRootHubPort) {
    std::vector<vhci::PortStatus> ports = vhci::parseStatus(statusText({0, 9}));
    ASSERT_EQ(ports.size(), 16u);
    EXPECT_TRUE(ports[0].usb2);
    EXPECT_EQ(ports[0].state, 6);
    EXPECT_EQ(ports[3].port, 3);
    EXPECT_EQ(ports[3].hubPort, 4);
    EXPECT_EQ(ports[3].state, vhci::kPortFree);
    EXPECT_FALSE(ports[9].usb2);
    EXPECT_EQ(ports[9].port, 9);
    // lines that are not a port's are skipped
    EXPECT_TRUE(
        vhci::parseStatus("hub port sta spd dev sockfd local_busid\nhs xx 004\n\n").empty());
}

TEST(VhciSysfs, AFreePortIsOnTheUsb2HubAndNeitherInUseNorTaken) {
    struct Case {
        std::vector<int> used;
        std::set<int> taken;
        std::optional<int> port;
    };
    const Case cases[] = {
        {{}, {}, 0},
        {{0}, {}, 1},
        {{0}, {1, 2}, 3},
        {{0, 1, 2, 3}, {4, 5, 6, 7}, std::nullopt}, // the SuperSpeed hub's are free
    };
    for (const Case& c : cases) {
        auto port = vhci::freeUsb2Port(vhci::parseStatus(statusText(c.used)), c.taken);
        ASSERT_EQ(port.has_value(), c.port.has_value());
        if (port) {
            EXPECT_EQ(port->port, *c.port);
            EXPECT_EQ(port->hubPort, *c.port + 1);
        }
    }
}

TEST(VhciSysfs, AttachLineIsPortSocketDevidSpeed) {
    EXPECT_EQ(vhci::attachLine(3, 17, 0x20004, usbip::kSpeedHigh), "3 17 131076 3");
}

std::vector<std::string> words(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> out;
    for (std::string w; in >> w;) {
        out.push_back(w);
    }
    return out;
}

class VhciTestbedTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char name[] = "/tmp/zmx-vhci-XXXXXX";
        ASSERT_NE(::mkdtemp(name), nullptr);
        dir_ = name;
        put("status", statusText({0}));
        put("attach", "");
        put("detach", "");
        fs::create_directories(dir_ + "/usb2");
        fs::create_directories(dir_ + "/usb3");
        put("usb2/speed", "480\n");
        put("usb3/speed", "5000\n");
    }
    void TearDown() override {
        testbed_.reset();
        for (auto& held : held_) {
            ::close(held.second);
        }
        fs::remove_all(dir_);
    }

    void put(const std::string& file, const std::string& text) {
        std::ofstream(dir_ + "/" + file) << text;
    }

    std::unique_ptr<VhciTestbed> create(std::string& error) {
        return VhciTestbed::create(
            dir_, error, [this](const std::string& path, const std::string& text, std::string&) {
                return kernelWrites(fs::path(path).filename(), text);
            });
    }

    // What vhci_hcd does with a line written to "attach" or "detach".
    bool kernelWrites(const std::string& file, const std::string& text) {
        writes_.push_back(file + " " + text);
        std::istringstream words(text);
        int port = -1;
        words >> port;
        std::string folder = vhci::deviceFolder(dir_, 2, port + 1);
        if (file == "attach") {
            int fd = -1;
            words >> fd;
            held_[port] = ::dup(fd);
            enumeration_[port] = deviceDescriptorOn(port);
            fs::create_directories(folder);
            std::ofstream(folder + "/devnum") << nextDevnum_++ << "\n";
            std::ofstream(folder + "/bConfigurationValue") << "1\n";
            return true;
        }
        if (held_.count(port) == 0) {
            return false; // no device on that port
        }
        ::close(held_[port]);
        held_.erase(port);
        fs::remove_all(folder);
        return true;
    }

    struct Answer {
        int status = 1;
        std::vector<uint8_t> bytes;
    };

    // GET_DESCRIPTOR(DEVICE) on the connection of `port`, as vhci_hcd sends
    // it: its RET_SUBMIT's status and the bytes that came back.
    Answer deviceDescriptorOn(int port) {
        usbip::Header h;
        h.command = usbip::kCmdSubmit;
        h.seqnum = ++seqnum_;
        h.direction = usbip::kDirIn;
        h.transferBufferLength = 18;
        h.setup = {0x80, 6, 0, 1, 0, 0, 18, 0};
        usbip::HeaderBytes out = usbip::encode(h);
        int fd = held_.at(port);
        EXPECT_EQ(::write(fd, out.data(), out.size()), static_cast<ssize_t>(out.size()));
        usbip::HeaderBytes header;
        if (!readExact(fd, header.data(), header.size())) {
            ADD_FAILURE() << "no reply on port " << port;
            return {};
        }
        usbip::Header reply = usbip::decode(header);
        EXPECT_EQ(reply.command, usbip::kRetSubmit);
        Answer answer;
        answer.status = reply.status;
        answer.bytes.resize(static_cast<size_t>(std::clamp(reply.actualLength, 0, 18)));
        EXPECT_TRUE(readExact(fd, answer.bytes.data(), answer.bytes.size()));
        return answer;
    }

    static bool readExact(int fd, uint8_t* p, size_t size) {
        while (size > 0) {
            pollfd poll{fd, POLLIN, 0};
            if (::poll(&poll, 1, 5000) != 1) {
                return false;
            }
            ssize_t n = ::read(fd, p, size);
            if (n <= 0) {
                return false;
            }
            p += n;
            size -= static_cast<size_t>(n);
        }
        return true;
    }

    std::string dir_;
    std::vector<std::string> writes_;
    std::map<int, int> held_;           // port: the kernel's end of its socket
    std::map<int, Answer> enumeration_; // port: the descriptor read at the attach
    uint32_t seqnum_ = 0;
    int nextDevnum_ = 5;
    std::unique_ptr<VhciTestbed> testbed_;
};

TEST_F(VhciTestbedTest, CreateSaysWhatIsMissing) {
    std::string error;
    EXPECT_EQ(VhciTestbed::create(dir_ + "/none", error), nullptr);
    EXPECT_NE(error.find("modprobe vhci-hcd"), std::string::npos) << error;
    fs::remove_all(dir_ + "/usb2");
    EXPECT_EQ(create(error), nullptr);
    EXPECT_NE(error.find("no USB 2.0 root hub"), std::string::npos) << error;
}

TEST_F(VhciTestbedTest, PlugServesTheModelOnAFreePortAndUnplugDetachesIt) {
    std::string error;
    testbed_ = create(error);
    ASSERT_NE(testbed_, nullptr) << error;
    auto first = std::make_shared<LoopbackDevice>();
    LoopbackOptions fullSpeed;
    fullSpeed.productId = LoopbackDevice::kOtherProductId;
    fullSpeed.maxPacketSize = 64;
    auto second = std::make_shared<LoopbackDevice>(fullSpeed);

    int bus = 0;
    int address = 0;
    // port 0 is someone else's: the first goes to port 1, at high speed
    ASSERT_TRUE(testbed_->present(first, bus, address));
    EXPECT_EQ(bus, 2);
    EXPECT_EQ(address, 5);
    ASSERT_EQ(held_.count(1), 1u);
    std::vector<std::string> line = words(writes_.at(0));
    ASSERT_EQ(line.size(), 5u);
    EXPECT_EQ(line[0], "attach");
    EXPECT_EQ(line[1], "1");
    EXPECT_EQ(line[4], "3") << "high speed";
    // a port taken by the test bed is not used again while the status
    // still says it is free
    ASSERT_TRUE(testbed_->present(second, bus, address));
    EXPECT_EQ(address, 6);
    ASSERT_EQ(held_.count(2), 1u);
    line = words(writes_.at(1));
    ASSERT_EQ(line.size(), 5u);
    EXPECT_EQ(line[1], "2");
    EXPECT_EQ(line[4], "2") << "full speed";

    // each connection serves its own model
    std::vector<uint8_t> d1 = deviceDescriptorOn(1).bytes;
    std::vector<uint8_t> d2 = deviceDescriptorOn(2).bytes;
    ASSERT_EQ(d1.size(), 18u);
    EXPECT_EQ(d1[10] | d1[11] << 8, LoopbackDevice::kProductId);
    EXPECT_EQ(d2[10] | d2[11] << 8, LoopbackDevice::kOtherProductId);

    EXPECT_TRUE(testbed_->presents(2, 5));
    EXPECT_FALSE(testbed_->presents(2, 1)) << "the root hub";
    EXPECT_FALSE(testbed_->presents(3, 5)) << "another bus";

    testbed_->remove(first);
    EXPECT_EQ(writes_.back(), "detach 1");
    EXPECT_FALSE(fs::exists(vhci::deviceFolder(dir_, 2, 2)));
    // the test bed's end sees the kernel let go: a new plug can take port 1
    auto third = std::make_shared<LoopbackDevice>();
    ASSERT_TRUE(testbed_->present(third, bus, address));
    EXPECT_EQ(held_.count(1), 1u);
    // whatever is still attached is detached with the test bed
    testbed_.reset();
    EXPECT_TRUE(held_.empty());
}

TEST_F(VhciTestbedTest, APortWhoseLastDeviceTheKernelStillHoldsIsPassedOver) {
    put("status", statusText());
    // port 0 reads free, but the hub has not yet let go of its last device
    fs::create_directories(vhci::deviceFolder(dir_, 2, 1));
    std::string error;
    testbed_ = create(error);
    ASSERT_NE(testbed_, nullptr) << error;
    int bus = 0;
    int address = 0;
    ASSERT_TRUE(testbed_->present(std::make_shared<LoopbackDevice>(), bus, address));
    ASSERT_EQ(writes_.size(), 1u);
    EXPECT_EQ(words(writes_[0]).at(1), "1");
}

TEST_F(VhciTestbedTest, FaultPlansWaitUntilTheKernelHasEnumeratedTheDevice) {
    std::string error;
    testbed_ = create(error);
    ASSERT_NE(testbed_, nullptr) << error;
    auto device = std::make_shared<LoopbackDevice>();
    device->addFault(FaultPlan::stall(0));
    int bus = 0;
    int address = 0;
    ASSERT_TRUE(testbed_->present(device, bus, address));
    // the kernel's own descriptor read went without the plan
    EXPECT_EQ(enumeration_.at(1).status, 0);
    EXPECT_EQ(enumeration_.at(1).bytes.size(), 18u);
    ASSERT_EQ(device->pendingFaults().size(), 1u);
    // the first request after it meets the stall
    Answer first = deviceDescriptorOn(1);
    EXPECT_EQ(first.status, -EPIPE);
    EXPECT_TRUE(first.bytes.empty());
    EXPECT_TRUE(device->pendingFaults().empty());
}

} // namespace
