#include "tools/zmxsim/usb_capture.h"

#include "platform/usbd.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <unistd.h>

namespace {

std::vector<uint8_t> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

uint32_t le32(const std::vector<uint8_t>& b, size_t at) {
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (uint32_t(b[at + 3]) << 24);
}

class UsbCapture : public testing::Test {
  protected:
    std::string path = testing::TempDir() + "zmx_capture_" + std::to_string(getpid()) + ".pcap";
    void TearDown() override { std::remove(path.c_str()); }
};

TEST_F(UsbCapture, ControlTransferBecomesSubmissionAndCompletionRecords) {
    zmxsim::CapturedTransfer t;
    t.id = 7;
    t.control = true;
    t.endpoint = 0x80;
    uint8_t setup[8] = {0xC0, 0x01, 0x34, 0x12, 0x78, 0x56, 0x02, 0x00};
    std::copy(setup, setup + 8, t.setup);
    t.requestedLength = 2;
    t.inData = {0xAA, 0xBB};
    t.submitMs = 1500.25;
    t.completeMs = 1502.0;
    t.completed = true;
    t.bytesMoved = 2;
    ASSERT_TRUE(zmxsim::writeUsbCapture(path, {t}));

    std::vector<uint8_t> b = readFile(path);
    ASSERT_EQ(b.size(), 24u + (16 + 64) + (16 + 64 + 2));
    EXPECT_EQ(le32(b, 0), 0xA1B2C3D4u);
    EXPECT_EQ(le32(b, 20), 220u); // LINKTYPE_USB_LINUX_MMAPPED

    // the submission: at 1.500250 s, setup present, no data, -EINPROGRESS
    size_t rec = 24;
    EXPECT_EQ(le32(b, rec), 1u);
    EXPECT_EQ(le32(b, rec + 4), 500250u);
    EXPECT_EQ(le32(b, rec + 8), 64u);
    size_t h = rec + 16;
    EXPECT_EQ(b[h + 8], 'S');
    EXPECT_EQ(b[h + 9], 2); // control
    EXPECT_EQ(b[h + 10], 0x80);
    EXPECT_EQ(b[h + 14], 0); // setup present
    EXPECT_EQ(static_cast<int32_t>(le32(b, h + 28)), -115);
    EXPECT_EQ(le32(b, h + 32), 2u); // requested length
    EXPECT_EQ(le32(b, h + 36), 0u); // no data on an IN submission
    EXPECT_TRUE(std::equal(setup, setup + 8, b.begin() + h + 40));
    EXPECT_EQ(le32(b, h + 56), 0x200u); // URB_DIR_IN

    // the completion carries the IN data
    rec = 24 + 16 + 64;
    h = rec + 16;
    EXPECT_EQ(le32(b, rec + 8), 66u);
    EXPECT_EQ(b[h + 8], 'C');
    EXPECT_EQ(b[h + 14], '-');
    EXPECT_EQ(le32(b, h + 28), 0u);
    EXPECT_EQ(le32(b, h + 36), 2u);
    EXPECT_EQ(b[h + 64], 0xAA);
    EXPECT_EQ(b[h + 65], 0xBB);
}

TEST_F(UsbCapture, RecordsAreInTimeOrderAndStatusesMapToUsbmon) {
    zmxsim::CapturedTransfer late;
    late.id = 1;
    late.endpoint = 0x01;
    late.outData = {1, 2, 3};
    late.requestedLength = 3;
    late.submitMs = 10;
    late.completeMs = 50;
    late.completed = true;
    late.usbError = USB_STALL_ERROR;
    zmxsim::CapturedTransfer early = late;
    early.id = 2;
    early.submitMs = 20;
    early.completeMs = 30;
    early.usbError = USB_NO_ERROR;
    ASSERT_TRUE(zmxsim::writeUsbCapture(path, {late, early}));

    std::vector<uint8_t> b = readFile(path);
    // S1 (10 ms, with 3 data bytes), S2 (20), C2 (30), C1 (50)
    std::vector<std::pair<uint64_t, char>> order;
    for (size_t rec = 24; rec < b.size(); rec += 16 + le32(b, rec + 8)) {
        order.push_back({b[rec + 16], static_cast<char>(b[rec + 16 + 8])});
    }
    EXPECT_EQ(order,
              (std::vector<std::pair<uint64_t, char>>{{1, 'S'}, {2, 'S'}, {2, 'C'}, {1, 'C'}}));

    EXPECT_EQ(zmxsim::usbmonStatus(USB_STALL_ERROR, false), -32);
    EXPECT_EQ(zmxsim::usbmonStatus(USB_DEVICE_NOT_RESPONDING_ERROR, false), -71);
    EXPECT_EQ(zmxsim::usbmonStatus(USB_NO_ERROR, true), -2);
    EXPECT_EQ(zmxsim::usbmonStatus(USB_NO_ERROR, false), 0);
}

// On virtual time everything may happen at one emulated time: the wire
// log's places then give the order, each step's comment goes with the first
// packet of its own places, and an enumeration takes the places it was given.
TEST_F(UsbCapture, AtOneEmulatedTimeThePlacesGiveTheOrderAndTheComments) {
    zmxsim::CapturedTransfer pending; // submitted first, ends last
    pending.id = 1;
    pending.endpoint = 0x81;
    pending.requestedLength = 4;
    pending.completed = true;
    pending.submitOrder = 11;
    pending.endOrder = 14;
    zmxsim::CapturedTransfer quick = pending;
    quick.id = 2;
    quick.endpoint = 0x01;
    quick.submitOrder = 12;
    quick.endOrder = 13;
    std::vector<uint8_t> device(18, 0x11);
    std::vector<uint8_t> configuration(9, 0x22);
    auto transfers = zmxsim::enumerationTransfers(1, 1, 0, device, configuration, 100, 1, 0);
    transfers.push_back(pending);
    transfers.push_back(quick);
    std::reverse(transfers.begin(), transfers.end()); // the input's order does not count
    zmxsim::CaptureOptions options;
    options.pcapng = true;
    options.comments.push_back({0, 0, "s.zmx:1 plug", 1, 11});
    options.comments.push_back({0, 0, "s.zmx:2 install", 11, 11}); // no transfer of its own
    options.comments.push_back({0, 0, "s.zmx:3 read", 11, 12});
    options.comments.push_back({0, 0, "s.zmx:4 write", 12, 15});
    ASSERT_TRUE(zmxsim::writeUsbCapture(path, transfers, options));

    // enhanced packet blocks: the urb id (low byte) and type, and the comment
    std::vector<uint8_t> b = readFile(path);
    size_t block = le32(b, 4);
    block += le32(b, block + 4);
    std::vector<std::pair<uint64_t, char>> order;
    std::vector<std::string> comments;
    while (block < b.size()) {
        size_t captured = le32(b, block + 20);
        order.push_back({b[block + 28], static_cast<char>(b[block + 28 + 8])});
        size_t options_at = block + 28 + ((captured + 3) & ~size_t(3));
        std::string comment;
        if (le32(b, block + 4) > options_at - block + 12 && b[options_at] == 1) {
            comment.assign(b.begin() + options_at + 4,
                           b.begin() + options_at + 4 +
                               (b[options_at + 2] | b[options_at + 3] << 8));
        }
        comments.push_back(comment);
        block += le32(b, block + 4);
    }
    std::vector<std::pair<uint64_t, char>> expected;
    for (uint64_t id = 100; id < 105; ++id) {
        expected.push_back({id, 'S'});
        expected.push_back({id, 'C'});
    }
    expected.insert(expected.end(), {{1, 'S'}, {2, 'S'}, {2, 'C'}, {1, 'C'}});
    EXPECT_EQ(order, expected);
    std::vector<std::string> expectedComments(order.size());
    expectedComments[0] = "s.zmx:1 plug";
    expectedComments[10] = "s.zmx:3 read";
    expectedComments[11] = "s.zmx:4 write";
    EXPECT_EQ(comments, expectedComments);
}

TEST(UsbEnumeration, IsTheStandardRequestsAnsweredWithTheDescriptors) {
    std::vector<uint8_t> device(18, 0x11);
    std::vector<uint8_t> configuration(32, 0x22);
    configuration[5] = 1; // bConfigurationValue
    auto transfers = zmxsim::enumerationTransfers(2, 3, 100.0, device, configuration, 1000);
    ASSERT_EQ(transfers.size(), 5u);
    const std::vector<std::vector<uint8_t>> setups = {
        {0x80, 0x06, 0x00, 0x01, 0x00, 0x00, 0x08, 0x00},
        {0x80, 0x06, 0x00, 0x01, 0x00, 0x00, 0x12, 0x00},
        {0x80, 0x06, 0x00, 0x02, 0x00, 0x00, 0x09, 0x00},
        {0x80, 0x06, 0x00, 0x02, 0x00, 0x00, 0x20, 0x00},
        {0x00, 0x09, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00},
    };
    const std::vector<size_t> answers = {8, 18, 9, 32, 0};
    for (size_t i = 0; i < transfers.size(); ++i) {
        const auto& t = transfers[i];
        EXPECT_EQ(std::vector<uint8_t>(t.setup, t.setup + 8), setups[i]) << i;
        EXPECT_EQ(t.inData.size(), answers[i]) << i;
        EXPECT_EQ(t.bus, 2);
        EXPECT_EQ(t.deviceAddress, 3);
        EXPECT_EQ(t.id, 1000 + i);
        EXPECT_EQ(t.endpoint, i < 4 ? 0x80 : 0x00);
        EXPECT_GE(t.submitMs, 100.0);
    }
}

TEST_F(UsbCapture, PcapngCarriesTheDateAndTheStepAsAComment) {
    zmxsim::CapturedTransfer t;
    t.id = 1;
    t.endpoint = 0x01;
    t.outData = {1};
    t.submitMs = 5;
    t.completeMs = 6;
    t.completed = true;
    zmxsim::CaptureOptions options;
    options.pcapng = true;
    options.startEpochMs = 1.7e12;
    options.comments.push_back({4, 7, "s.zmx:3 write data=01"});
    ASSERT_TRUE(zmxsim::writeUsbCapture(path, {t}, options));

    std::vector<uint8_t> b = readFile(path);
    EXPECT_EQ(le32(b, 0), 0x0A0D0D0Au); // section header block
    size_t idb = le32(b, 4);
    EXPECT_EQ(le32(b, idb), 1u);         // interface description block
    EXPECT_EQ(b[idb + 8], 220);          // usbmon
    size_t epb = idb + le32(b, idb + 4); // the submission
    EXPECT_EQ(le32(b, epb), 6u);         // enhanced packet block
    uint64_t micros = (uint64_t(le32(b, epb + 12)) << 32) | le32(b, epb + 16);
    EXPECT_EQ(micros, 1700000000005000u);
    std::string text(b.begin(), b.end());
    EXPECT_EQ(text.find("s.zmx:3 write data=01"), text.rfind("s.zmx:3 write data=01"))
        << "the comment goes with one packet only";
    EXPECT_NE(text.find("s.zmx:3 write data=01"), std::string::npos);
}

TEST_F(UsbCapture, UnwritablePathIsReported) {
    EXPECT_FALSE(zmxsim::writeUsbCapture("/nonexistent-dir/x.pcap", {}));
}

} // namespace
