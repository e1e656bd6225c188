// The USB/IP server as a host sees it: CMD_SUBMIT and CMD_UNLINK headers
// written to one end of a socket pair, the RET_SUBMIT and RET_UNLINK bytes
// read back from it, the loopback model answering on the other end.
#include "sim/devices/loopback_device.h"
#include "sim/usbip/usbip_protocol.h"
#include "sim/usbip/usbip_server.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace sim;
using namespace sim::usbip;

struct Reply {
    Header header;
    HeaderBytes raw{};
    std::vector<uint8_t> data;
};

std::array<uint8_t, 8> setupOf(uint8_t type, uint8_t request, uint16_t value, uint16_t index,
                               uint16_t length) {
    return {type,
            request,
            static_cast<uint8_t>(value),
            static_cast<uint8_t>(value >> 8),
            static_cast<uint8_t>(index),
            static_cast<uint8_t>(index >> 8),
            static_cast<uint8_t>(length),
            static_cast<uint8_t>(length >> 8)};
}

class UsbipServerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        int pair[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
        host_ = pair[0];
        device_ = std::make_shared<LoopbackDevice>();
        server_ = std::make_unique<UsbipServer>(device_, pair[1]);
        thread_ = std::thread([this] { reason_ = server_->run(); });
        // the model is plugged in (its bus reset empties its FIFO) before
        // the server answers anything
        expectNothingPendingAnswered();
    }
    void TearDown() override {
        if (host_ >= 0) {
            ::close(host_);
        }
        thread_.join();
        server_.reset();
    }

    // Ends the run from the host's side and waits for it.
    std::string hostCloses() {
        ::close(host_);
        host_ = -1;
        thread_.join();
        thread_ = std::thread([] {});
        return reason_;
    }

    void send(const void* bytes, size_t size) {
        const auto* p = static_cast<const uint8_t*>(bytes);
        while (size > 0) {
            ssize_t n = ::write(host_, p, size);
            ASSERT_GT(n, 0);
            p += n;
            size -= static_cast<size_t>(n);
        }
    }

    uint32_t submit(uint32_t ep, uint32_t direction, int32_t length,
                    std::array<uint8_t, 8> setup = {}, const std::vector<uint8_t>& out = {},
                    uint32_t flags = 0) {
        Header h;
        h.command = kCmdSubmit;
        h.seqnum = ++seqnum_;
        h.devid = 0x10002;
        h.direction = direction;
        h.ep = ep;
        h.transferFlags = flags | (direction == kDirIn ? 0x0200u : 0u);
        h.transferBufferLength = length;
        h.setup = setup;
        HeaderBytes bytes = encode(h);
        send(bytes.data(), bytes.size());
        if (!out.empty()) {
            send(out.data(), out.size());
        }
        return h.seqnum;
    }

    uint32_t control(uint8_t type, uint8_t request, uint16_t value, uint16_t index, uint16_t length,
                     const std::vector<uint8_t>& out = {}) {
        return submit(0, (type & 0x80) != 0 ? kDirIn : kDirOut, length,
                      setupOf(type, request, value, index, length), out);
    }

    uint32_t unlink(uint32_t target) {
        Header h;
        h.command = kCmdUnlink;
        h.seqnum = ++seqnum_;
        h.devid = 0x10002;
        h.unlinkSeqnum = target;
        HeaderBytes bytes = encode(h);
        send(bytes.data(), bytes.size());
        return h.seqnum;
    }

    // Reads exactly `size` bytes, failing after a few seconds.
    bool readExact(uint8_t* p, size_t size) {
        while (size > 0) {
            pollfd pfd{host_, POLLIN, 0};
            if (::poll(&pfd, 1, 5000) != 1) {
                return false;
            }
            ssize_t n = ::read(host_, p, size);
            if (n <= 0) {
                return false;
            }
            p += n;
            size -= static_cast<size_t>(n);
        }
        return true;
    }

    Reply next() {
        Reply r;
        EXPECT_TRUE(readExact(r.raw.data(), r.raw.size())) << "no reply from the server";
        r.header = decode(r.raw);
        if (r.header.command == kRetSubmit && r.header.actualLength > 0 &&
            r.header.actualLength < (1 << 24)) {
            // IN data follows; OUT replies carry none, which the test knows
            if (expectData_) {
                r.data.resize(static_cast<size_t>(r.header.actualLength));
                EXPECT_TRUE(readExact(r.data.data(), r.data.size()));
            }
        }
        return r;
    }
    Reply nextIn() {
        expectData_ = true;
        Reply r = next();
        expectData_ = false;
        return r;
    }

    // A request answered at once; its reply coming next proves that nothing
    // submitted before it has been answered meanwhile.
    void expectNothingPendingAnswered() {
        uint32_t barrier = control(0x82, 0 /* GET_STATUS */, 0, 0x01, 2);
        Reply r = nextIn();
        EXPECT_EQ(r.header.command, kRetSubmit);
        EXPECT_EQ(r.header.seqnum, barrier) << "an earlier transfer was answered";
    }

    int host_ = -1;
    std::shared_ptr<LoopbackDevice> device_;
    std::unique_ptr<UsbipServer> server_;
    std::thread thread_;
    std::string reason_;
    uint32_t seqnum_ = 0;
    bool expectData_ = false;
};

TEST_F(UsbipServerTest, RetSubmitHeaderIsFortyEightBigEndianBytes) {
    uint32_t seq = control(0x80, 6 /* GET_DESCRIPTOR */, 0x0100, 0, 64);
    Reply r = nextIn();
    // command 3, the seqnum, devid/direction/ep 0, status 0, actual_length 18
    const uint8_t expected[28] = {
        0, 0, 0, 3, 0, 0, 0, static_cast<uint8_t>(seq), 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
        0, 0, 0, 0, 0, 0, 18};
    for (size_t i = 0; i < sizeof expected; ++i) {
        EXPECT_EQ(r.raw[i], expected[i]) << "byte " << i;
    }
    for (size_t i = 28; i < kHeaderSize; ++i) {
        EXPECT_EQ(r.raw[i], 0) << "byte " << i;
    }
    EXPECT_EQ(r.data, deviceDescriptorBytes(device_->description()));
}

TEST_F(UsbipServerTest, StandardRequestsOfEnumerationAreAnswered) {
    std::vector<uint8_t> config = configurationDescriptorBytes(device_->description());
    struct Case {
        const char* what;
        std::array<uint8_t, 8> setup;
        int status;
        std::vector<uint8_t> data;
    };
    const Case cases[] = {
        {"configuration header", setupOf(0x80, 6, 0x0200, 0, 9), 0,
         std::vector<uint8_t>(config.begin(), config.begin() + 9)},
        {"whole configuration", setupOf(0x80, 6, 0x0200, 0, 255), 0, config},
        {"string descriptor", setupOf(0x80, 6, 0x0300, 0, 255), -EPIPE, {}},
        {"get configuration", setupOf(0x80, 8, 0, 0, 1), 0, {1}},
        {"status of bulk IN", setupOf(0x82, 0, 0, 0x81, 2), 0, {0, 0}},
        {"status of a missing endpoint", setupOf(0x82, 0, 0, 0x85, 2), -EPIPE, {}},
    };
    for (const Case& c : cases) {
        uint16_t length = static_cast<uint16_t>(c.setup[6] | c.setup[7] << 8);
        uint32_t seq = submit(0, kDirIn, length, c.setup);
        Reply r = nextIn();
        EXPECT_EQ(r.header.seqnum, seq) << c.what;
        EXPECT_EQ(r.header.status, c.status) << c.what;
        EXPECT_EQ(r.data, c.data) << c.what;
    }
    uint32_t seq = control(0x00, 9 /* SET_CONFIGURATION */, 1, 0, 0);
    Reply r = next();
    EXPECT_EQ(r.header.seqnum, seq);
    EXPECT_EQ(r.header.status, 0);
    EXPECT_EQ(r.header.actualLength, 0);
}

TEST_F(UsbipServerTest, VendorRequestsReachTheModelBothWays) {
    std::vector<uint8_t> bytes(255);
    for (size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<uint8_t>(i * 7 + 1);
    }
    control(0x40, 1, 0x0010, 0, 255, bytes);
    Reply w = next();
    EXPECT_EQ(w.header.status, 0);
    EXPECT_EQ(w.header.actualLength, 255);
    EXPECT_EQ(device_->readRegisters(0x10, 255), bytes);

    control(0xC0, 1, 0x0010, 0, 255);
    Reply r = nextIn();
    EXPECT_EQ(r.header.status, 0);
    EXPECT_EQ(r.data, bytes);
}

TEST_F(UsbipServerTest, BulkInWaitsForDataAndComesBackInOrder) {
    uint32_t read = submit(1, kDirIn, 10000);
    expectNothingPendingAnswered();

    std::vector<uint8_t> out(10000);
    for (size_t i = 0; i < out.size(); ++i) {
        out[i] = static_cast<uint8_t>(i % 251);
    }
    uint32_t write = submit(1, kDirOut, 10000, {}, out);
    // the write's answer, then the read it woke
    Reply w = next();
    EXPECT_EQ(w.header.seqnum, write);
    EXPECT_EQ(w.header.actualLength, 10000);
    Reply r = nextIn();
    EXPECT_EQ(r.header.seqnum, read);
    EXPECT_EQ(r.header.status, 0);
    EXPECT_EQ(r.data, out);
}

TEST_F(UsbipServerTest, UnlinkEndsAPendingTransferOnlyOnce) {
    uint32_t read = submit(1, kDirIn, 64);
    uint32_t cmd = unlink(read);
    Reply u = next();
    EXPECT_EQ(u.header.command, kRetUnlink);
    EXPECT_EQ(u.header.seqnum, cmd);
    EXPECT_EQ(u.header.status, -ECONNRESET);
    EXPECT_EQ(server_->unlinked(), 1u);

    // data now arriving is not given to the unlinked read
    submit(1, kDirOut, 3, {}, {1, 2, 3});
    next();
    EXPECT_EQ(device_->pendingInSize(), 3u);

    // an answered transfer: RET_UNLINK says so with status 0
    uint32_t done = control(0x82, 0, 0, 0x81, 2);
    nextIn();
    unlink(done);
    Reply late = next();
    EXPECT_EQ(late.header.command, kRetUnlink);
    EXPECT_EQ(late.header.status, 0);
    EXPECT_EQ(device_->inFlight(), 0u);
}

TEST_F(UsbipServerTest, FaultPlansApplyPerTransfer) {
    struct Case {
        const char* what;
        FaultPlan plan;
        uint32_t flags;
        int status;
        size_t bytes; // of the 8 waiting
    };
    const Case cases[] = {
        {"stall", FaultPlan::stall(0x81), 0, -EPIPE, 0},
        {"not responding", FaultPlan::notResponding(0x81), 0, -EPROTO, 0},
        {"short answer", FaultPlan::shortAnswer(3, 0x81), 0, 0, 3},
        {"short answer, short not ok", FaultPlan::shortAnswer(3, 0x81), kShortNotOk, -EREMOTEIO, 3},
        {"late answer", FaultPlan::lateAnswer(20, 0x81), 0, 0, 8},
    };
    for (const Case& c : cases) {
        device_->clearPendingIn();
        device_->queueIn({1, 2, 3, 4, 5, 6, 7, 8});
        device_->addFault(c.plan);
        uint32_t seq = submit(1, kDirIn, 8, {}, {}, c.flags);
        Reply r = nextIn();
        EXPECT_EQ(r.header.seqnum, seq) << c.what;
        EXPECT_EQ(r.header.status, c.status) << c.what;
        EXPECT_EQ(r.data.size(), c.bytes) << c.what;
        if (c.plan.action == FaultAction::Stall) {
            // the endpoint stays halted until CLEAR_FEATURE(ENDPOINT_HALT)
            control(0x82, 0, 0, 0x81, 2);
            EXPECT_EQ(nextIn().data, (std::vector<uint8_t>{1, 0})) << c.what;
            submit(1, kDirIn, 8);
            EXPECT_EQ(nextIn().header.status, -EPIPE) << c.what;
            control(0x02, 1 /* CLEAR_FEATURE */, 0 /* ENDPOINT_HALT */, 0x81, 0);
            EXPECT_EQ(next().header.status, 0) << c.what;
            EXPECT_FALSE(device_->endpointHalted(0x81)) << c.what;
        }
    }
    EXPECT_EQ(device_->faultsApplied(), 5u);
}

TEST_F(UsbipServerTest, NeverAnsweredTransferHoldsItsEndpointUntilUnlinked) {
    device_->queueIn({9, 9});
    device_->addFault(FaultPlan::neverAnswer(0x81));
    uint32_t stuck = submit(1, kDirIn, 2);
    uint32_t after = submit(1, kDirIn, 2);
    expectNothingPendingAnswered();

    unlink(stuck);
    Reply u = next();
    EXPECT_EQ(u.header.status, -ECONNRESET);
    Reply r = nextIn();
    EXPECT_EQ(r.header.seqnum, after);
    EXPECT_EQ(r.data, (std::vector<uint8_t>{9, 9}));
}

TEST_F(UsbipServerTest, HostClosingTheConnectionIsRemovalWithTransfersPending) {
    submit(1, kDirIn, 64);
    expectNothingPendingAnswered();
    EXPECT_EQ(device_->inFlight(), 1u);
    EXPECT_EQ(hostCloses(), "");
    EXPECT_EQ(device_->inFlight(), 0u);
}

TEST_F(UsbipServerTest, StopEndsTheStreamTheHostReads) {
    submit(1, kDirIn, 64);
    expectNothingPendingAnswered();
    server_->stop();
    uint8_t byte = 0;
    pollfd pfd{host_, POLLIN, 0};
    ASSERT_EQ(::poll(&pfd, 1, 5000), 1);
    EXPECT_EQ(::read(host_, &byte, 1), 0) << "the host reads the end of the stream";
}

TEST_F(UsbipServerTest, MalformedMessagesEndTheConnectionWithAReason) {
    Header h;
    h.command = 0x8003; // an OP_ code, never sent once attached
    HeaderBytes bytes = encode(h);
    send(bytes.data(), bytes.size());
    uint8_t byte = 0;
    pollfd pfd{host_, POLLIN, 0};
    ASSERT_EQ(::poll(&pfd, 1, 5000), 1);
    EXPECT_EQ(::read(host_, &byte, 1), 0);
    EXPECT_NE(hostCloses().find("unknown command"), std::string::npos);
}

TEST(UsbipServerLimits, HugeOrNegativeLengthsAreRefused) {
    for (int32_t length : {-1, 0x7FFFFFFF}) {
        int pair[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
        UsbipServer server(std::make_shared<LoopbackDevice>(), pair[1]);
        Header h;
        h.command = kCmdSubmit;
        h.seqnum = 1;
        h.direction = kDirOut;
        h.ep = 1;
        h.transferBufferLength = length;
        HeaderBytes bytes = encode(h);
        ASSERT_EQ(::write(pair[0], bytes.data(), bytes.size()), 48);
        EXPECT_NE(server.run().find("transfer length"), std::string::npos) << length;
        ::close(pair[0]);
    }
}

} // namespace
