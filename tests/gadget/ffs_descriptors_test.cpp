// The blocks zmxgadget writes to ep0 before the gadget is bound, byte by
// byte as FunctionFS reads them.
#include "tools/zmxgadget/ffs_descriptors.h"

#include "sim/devices/loopback_device.h"

#include <gtest/gtest.h>

#include <linux/usb/functionfs.h>

namespace {

uint32_t le32(const std::vector<uint8_t>& b, size_t at) {
    return static_cast<uint32_t>(b.at(at) | b.at(at + 1) << 8 | b.at(at + 2) << 16 |
                                 b.at(at + 3) << 24);
}

TEST(FunctionfsDescriptors, BlockCarriesBothSpeedsOfTheModelsInterface) {
    struct Case {
        const char* what;
        sim::LoopbackOptions options;
        int eventFd;
        uint16_t fullSpeedPacket;
    };
    sim::LoopbackOptions small;
    small.maxPacketSize = 32;
    const Case cases[] = {
        {"high-speed model", {}, -1, 64},
        {"with an eventfd", {}, 7, 64},
        {"packets below full speed's cap", small, -1, 32},
    };
    for (const Case& c : cases) {
        sim::LoopbackDevice device(c.options);
        std::vector<uint8_t> b = zmxgadget::functionfsDescriptors(device.description(), c.eventFd);
        SCOPED_TRACE(c.what);
        EXPECT_EQ(le32(b, 0), static_cast<uint32_t>(FUNCTIONFS_DESCRIPTORS_MAGIC_V2));
        EXPECT_EQ(le32(b, 4), b.size());
        uint32_t flags = FUNCTIONFS_HAS_FS_DESC | FUNCTIONFS_HAS_HS_DESC |
                         FUNCTIONFS_ALL_CTRL_RECIP | (c.eventFd >= 0 ? FUNCTIONFS_EVENTFD : 0);
        EXPECT_EQ(le32(b, 8), flags);
        size_t at = 12;
        if (c.eventFd >= 0) {
            EXPECT_EQ(le32(b, at), static_cast<uint32_t>(c.eventFd));
            at += 4;
        }
        EXPECT_EQ(le32(b, at), 3u);     // full speed: interface, two endpoints
        EXPECT_EQ(le32(b, at + 4), 3u); // high speed
        at += 8;
        ASSERT_EQ(b.size(), at + 2 * (9 + 7 + 7));
        for (uint16_t packet : {c.fullSpeedPacket, c.options.maxPacketSize}) {
            const std::vector<uint8_t> interface = {9, USB_DT_INTERFACE, 0, 0, 2, 0xFF, 0, 0, 0};
            EXPECT_EQ(std::vector<uint8_t>(b.begin() + static_cast<long>(at),
                                           b.begin() + static_cast<long>(at + 9)),
                      interface);
            at += 9;
            for (uint8_t address : {sim::LoopbackDevice::kBulkOut, sim::LoopbackDevice::kBulkIn}) {
                const std::vector<uint8_t> endpoint = {7,
                                                       USB_DT_ENDPOINT,
                                                       address,
                                                       USB_ENDPOINT_XFER_BULK,
                                                       static_cast<uint8_t>(packet & 0xFF),
                                                       static_cast<uint8_t>(packet >> 8),
                                                       0};
                EXPECT_EQ(std::vector<uint8_t>(b.begin() + static_cast<long>(at),
                                               b.begin() + static_cast<long>(at + 7)),
                          endpoint);
                at += 7;
            }
        }
    }
}

TEST(FunctionfsDescriptors, AnInterfaceWithoutEndpointsIsOneDescriptorASpeed) {
    sim::LoopbackOptions options;
    options.bulkEndpoints = false;
    sim::LoopbackDevice device(options);
    std::vector<uint8_t> b = zmxgadget::functionfsDescriptors(device.description());
    EXPECT_EQ(le32(b, 12), 1u);
    EXPECT_EQ(le32(b, 16), 1u);
    EXPECT_EQ(b.size(), 20u + 2 * 9);
    EXPECT_TRUE(zmxgadget::endpointFileOrder(device.description()).empty());
}

TEST(FunctionfsDescriptors, EndpointFilesFollowTheDescriptorsOrder) {
    sim::LoopbackDevice device;
    EXPECT_EQ(zmxgadget::endpointFileOrder(device.description()),
              (std::vector<uint8_t>{0x01, 0x81}));
}

TEST(FunctionfsDescriptors, StringsBlockNamesNoStrings) {
    std::vector<uint8_t> s = zmxgadget::functionfsStrings();
    ASSERT_EQ(s.size(), 16u);
    EXPECT_EQ(le32(s, 0), static_cast<uint32_t>(FUNCTIONFS_STRINGS_MAGIC));
    EXPECT_EQ(le32(s, 4), 16u);
    EXPECT_EQ(le32(s, 8), 0u);
    EXPECT_EQ(le32(s, 12), 0u);
}

} // namespace
