// The bulk-pipe search at attach over every layout a device may present:
// interfaces with and without endpoint arrays, endpoints in every order and
// direction, bulk mixed with interrupt, isochronous and control endpoints,
// counts that disagree with the arrays, no interfaces, no active
// configuration. The record attach reads is built with every array exactly
// its length on the heap, so that under AddressSanitizer a search that reads
// one entry past the end fails. Also the paths around the search: a host
// driver without the pipe-opening operation, no place for fAcceptControl,
// the refusal at the top of the pipe opening, and teardown of a record with
// no function table.
#include "binding/bulk_pipes.h"
#include "binding/device_arrival.h"

#include "tests/support/bare_context.h"
#include "tests/support/descriptor_record.h"
#include "tests/support/in_process_driver.h"

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace {

using sim::Live;
using zmxtest::DeviceLayout;
using zmxtest::Endpoint;
using zmxtest::InterfaceLayout;
using zmxtest::PresentedDevice;
using zmxtest::VendorDeviceLayout;

constexpr BYTE kBulk = USB_ENDPOINT_TYPE_BULK;
constexpr BYTE kInterrupt = USB_ENDPOINT_TYPE_INTERRUPT;
constexpr BYTE kIso = USB_ENDPOINT_TYPE_ISOCHRONOUS;
constexpr BYTE kControl = USB_ENDPOINT_TYPE_CONTROL;

// The top bit of an endpoint address is its direction: 0x81 is IN endpoint 1, 0x02 is OUT endpoint
// 2. The same holds for the two helpers below.
USB_ENDPOINT_DESCRIPTOR B(BYTE address) {
    return Endpoint(address, kBulk);
}
USB_ENDPOINT_DESCRIPTOR I(BYTE address) {
    return Endpoint(address, kInterrupt);
}
USB_ENDPOINT_DESCRIPTOR S(BYTE address) {
    return Endpoint(address, kIso);
}
// Sets no endpoint count of its own; Counted does that when a case needs the count to disagree
// with the array.
InterfaceLayout Itf(BYTE number, std::vector<USB_ENDPOINT_DESCRIPTOR> endpoints) {
    InterfaceLayout itf;
    itf.number = number;
    itf.endpoints = std::move(endpoints);
    return itf;
}
// An interface whose lpEndpoints is null, claiming `count` endpoints.
InterfaceLayout NoArray(BYTE number, BYTE count = 0) {
    InterfaceLayout itf;
    itf.number = number;
    itf.hasArray = false;
    // With a count above 0 the null array becomes a trap: a search that trusts the count alone
    // would read through the null pointer.
    itf.numEndpoints = count;
    return itf;
}
// The cases use it to claim fewer endpoints than the array holds; the search has to stop at the
// count.
InterfaceLayout Counted(InterfaceLayout itf, BYTE count) {
    itf.numEndpoints = count;
    return itf;
}

// Calls the driver's attach directly, with a function table the test can edit, instead of letting
// a plug do it. One layout describes both the simulated device and the record attach reads, so the
// endpoints the search picks also exist on the device. Install the driver before calling Attach.
class BulkPipeSearchTest : public zmxtest::InProcessDriverTest {
  protected:
    // Connects a device holding the layout's endpoints and calls attach
    // with a function table that presents the layout's record.
    BOOL Attach(const DeviceLayout& layout, BOOL* accept, void (*edit)(USB_FUNCS&) = nullptr) {
        raw_ = usb().connectRaw(std::make_shared<sim::SimDevice>(zmxtest::BusDescription(layout)));
        presented_ = std::make_unique<PresentedDevice>(raw_.funcs, layout);
        if (edit != nullptr) {
            // The edit has to come before attach, which may use the table at once.
            edit(presented_->table());
        }
        // Drops the calls made by the driver installation and the connection, so that the counts
        // in the tests cover attach alone.
        machine.calls().clear();
        return USBDeviceAttach(raw_.device, presented_->funcs(), nullptr, u"ZELMORIX", accept,
                               nullptr, 0);
    }
    // The order matters: the unplug tears down the bound context, which still refers to the
    // function table, so presented_ may go only afterwards. PipeSearch has already unplugged the
    // same id by then, so a second unplug must do no harm.
    void TearDown() override {
        usb().unplug(raw_.id);
        presented_.reset();
        InProcessDriverTest::TearDown();
    }
    // The endpoint addresses passed to OpenPipe, in call order, as the text the call log holds.
    // The 9 is the length of "endpoint="; everything after it is taken, so the field has to be the
    // last one in the record.
    std::vector<std::string> OpenedEndpoints() {
        std::vector<std::string> out;
        for (const sim::CallRecord& r : machine.calls().named("OpenPipe")) {
            out.push_back(r.args.substr(r.args.find("endpoint=") + 9));
        }
        return out;
    }

    sim::RawConnection raw_;
    std::unique_ptr<PresentedDevice> presented_;
};

// ---- the search over every layout -----------------------------------------

struct LayoutCase {
    // Also the suffix of the test's name, so it must be unique in the table and hold only letters,
    // digits and underscores.
    const char* what;
    DeviceLayout layout;
    BYTE out; // the endpoint BulkOut gets; 0: none
    BYTE in;  // the endpoint BulkIn gets; 0: none
};

// GoogleTest finds this by its name and prints the label in a failure; otherwise it would dump the
// struct as raw bytes.
void PrintTo(const LayoutCase& c, std::ostream* os) {
    *os << c.what;
}

class PipeSearch : public BulkPipeSearchTest, public ::testing::WithParamInterface<LayoutCase> {};

TEST_P(PipeSearch, OpensTheFirstBulkEndpointOfEachDirection) {
    const LayoutCase& c = GetParam();
    ASSERT_TRUE(installDriver());
    // Neither TRUE nor FALSE, so the check below proves that attach wrote the flag.
    BOOL accept = 7;
    ASSERT_TRUE(Attach(c.layout, &accept)) << "a device without bulk pipes is bound all the same";
    EXPECT_EQ(accept, TRUE);
    DEVICE_CONTEXT* pContext = boundContext();
    ASSERT_NE(pContext, nullptr);

    // A pipe is all or nothing: handle, address and event are either all set or all empty. An
    // event without a pipe would be as wrong as a pipe without an event.
    auto expectPipe = [&](const PIPE_INFO& pipe, BYTE address, const char* which) {
        if (address == 0) {
            EXPECT_EQ(pipe.hPipe, nullptr) << which;
            EXPECT_EQ(pipe.bEndpointAddress, 0) << which;
            EXPECT_EQ(pipe.hEvent, nullptr) << which;
        } else {
            EXPECT_NE(pipe.hPipe, nullptr) << which;
            EXPECT_EQ(pipe.bEndpointAddress, address) << which;
            EXPECT_NE(pipe.hEvent, nullptr) << which;
        }
    };
    expectPipe(pContext->BulkOut, c.out, "BulkOut");
    expectPipe(pContext->BulkIn, c.in, "BulkIn");

    // OUT is looked for first; only found endpoints are opened
    std::vector<std::string> expected;
    for (BYTE address : {c.out, c.in}) {
        if (address != 0) {
            char text[8];
            // Written as the call log writes it, without a leading zero: endpoint 0x02 gives
            // "0x2", and 0x81 gives "0x81".
            std::snprintf(text, sizeof text, "0x%x", address);
            expected.push_back(text);
        }
    }
    EXPECT_EQ(OpenedEndpoints(), expected);
    // As many pipes are open as were asked for, so none was opened and then closed or opened
    // twice.
    EXPECT_EQ(machine.live().get(Live::Pipe), static_cast<long>(expected.size()));
    EXPECT_EQ(machine.calls().count("GetDeviceInfo"), 2u) << "the identity check, the search";

    // The unplug has to release the pipes and events as well as the context, also for a device
    // that got only one pipe or none.
    usb().unplug(raw_.id);
    EXPECT_TRUE(nothingLive());
}

// The interface list still holds a bulk pair, so the case fails if the search opens pipes without
// an active configuration.
DeviceLayout NoActiveConfiguration() {
    DeviceLayout layout = VendorDeviceLayout({Itf(0, {B(0x02), B(0x81)})});
    layout.hasActiveConfig = false;
    return layout;
}
// A null interface array together with a count that claims entries; the search has to check the
// pointer before it uses the count.
DeviceLayout NoInterfaceArray(DWORD count) {
    DeviceLayout layout = VendorDeviceLayout({});
    layout.hasInterfaceArray = false;
    layout.numInterfaces = count;
    return layout;
}
// Reports `count` interfaces whatever the list holds. With two listed and a count of 1, the bulk
// IN endpoint of the second must not be found.
DeviceLayout InterfaceCount(std::vector<InterfaceLayout> interfaces, DWORD count) {
    DeviceLayout layout = VendorDeviceLayout(std::move(interfaces));
    layout.numInterfaces = count;
    return layout;
}

// Each row gives a layout and then the OUT and IN endpoints expected from it. The directions are
// searched independently: in directions_in_different_interfaces, OUT comes from interface 2 (0x05)
// and IN from interface 1 (0x83). Only the low two bits of the attributes are the type: bulk is 2,
// so 2 | 0x3C = 0x3E still counts as bulk, while isochronous 1 | 0x0C = 0x0D does not. A row whose
// count is below its array expects the endpoints past the count to be missed.
const LayoutCase kLayouts[] = {
    {"out_then_in", VendorDeviceLayout({Itf(0, {B(0x02), B(0x81)})}), 0x02, 0x81},
    {"in_then_out", VendorDeviceLayout({Itf(0, {B(0x81), B(0x02)})}), 0x02, 0x81},
    {"first_of_each_direction", VendorDeviceLayout({Itf(0, {B(0x83), B(0x81), B(0x04), B(0x02)})}),
     0x04, 0x83},
    // the IN search reads the whole array and finds nothing
    {"only_out", VendorDeviceLayout({Itf(0, {B(0x02)})}), 0x02, 0},
    {"only_in", VendorDeviceLayout({Itf(0, {B(0x81)})}), 0, 0x81},
    {"bulk_after_interrupt_and_isochronous",
     VendorDeviceLayout({Itf(0, {I(0x81), S(0x02), I(0x03), S(0x84), B(0x85), B(0x06)})}), 0x06,
     0x85},
    {"interrupt_and_isochronous_only",
     VendorDeviceLayout({Itf(0, {I(0x81), I(0x02), S(0x83), S(0x04)})}), 0, 0},
    {"control_type_is_not_bulk",
     VendorDeviceLayout(
         {Itf(0, {Endpoint(0x81, kControl), Endpoint(0x02, kControl), B(0x03), B(0x84)})}),
     0x03, 0x84},
    {"attribute_bits_beyond_the_type",
     VendorDeviceLayout({Itf(0, {Endpoint(0x81, kIso | 0x0C), Endpoint(0x82, kBulk | 0x3C),
                                 Endpoint(0x03, kBulk | 0xC0)})}),
     0x03, 0x82},
    {"interface_without_array_first", VendorDeviceLayout({NoArray(0), Itf(1, {B(0x02), B(0x81)})}),
     0x02, 0x81},
    {"interface_without_array_claiming_endpoints",
     VendorDeviceLayout({NoArray(0, 4), Itf(1, {B(0x81), B(0x02)})}), 0x02, 0x81},
    {"interface_with_empty_array_first",
     VendorDeviceLayout({Itf(0, {}), Itf(1, {B(0x02), B(0x81)})}), 0x02, 0x81},
    {"interface_without_array_last", VendorDeviceLayout({Itf(0, {B(0x02)}), NoArray(1, 2)}), 0x02,
     0},
    {"directions_in_different_interfaces",
     VendorDeviceLayout(
         {Itf(0, {I(0x81), S(0x02)}), Itf(1, {B(0x83)}), Itf(2, {B(0x84), B(0x05)})}),
     0x05, 0x83},
    {"first_interface_wins",
     VendorDeviceLayout({Itf(0, {B(0x86), B(0x07)}), Itf(1, {B(0x81), B(0x02)})}), 0x07, 0x86},
    {"bulk_in_last_of_the_last_interface",
     VendorDeviceLayout({Itf(0, {B(0x02), I(0x81)}), Itf(1, {S(0x83), I(0x84), B(0x85)})}), 0x02,
     0x85},
    {"endpoint_count_below_the_array", VendorDeviceLayout({Counted(Itf(0, {B(0x02), B(0x81)}), 1)}),
     0x02, 0},
    {"endpoint_count_zero", VendorDeviceLayout({Counted(Itf(0, {B(0x02), B(0x81)}), 0)}), 0, 0},
    {"interface_count_below_the_array", InterfaceCount({Itf(0, {B(0x02)}), Itf(1, {B(0x81)})}, 1),
     0x02, 0},
    {"interface_count_zero", InterfaceCount({Itf(0, {B(0x02), B(0x81)})}, 0), 0, 0},
    {"no_interfaces", VendorDeviceLayout({}), 0, 0},
    {"no_interface_array_with_a_count", NoInterfaceArray(3), 0, 0},
    {"no_active_configuration", NoActiveConfiguration(), 0, 0},
};

INSTANTIATE_TEST_SUITE_P(Layouts, PipeSearch, ::testing::ValuesIn(kLayouts),
                         [](const ::testing::TestParamInfo<LayoutCase>& param) {
                             return param.param.what;
                         });

// ---- around the search -----------------------------------------------------

TEST_F(BulkPipeSearchTest, HostDriverWithoutPipeOpeningBindsWithoutPipes) {
    ASSERT_TRUE(installDriver());
    BOOL accept = 7;
    // The record offers a good bulk pair, so the missing pipe-opening operation is the only reason
    // for ending up without pipes.
    ASSERT_TRUE(Attach(VendorDeviceLayout({Itf(0, {B(0x02), B(0x81)})}), &accept,
                       [](USB_FUNCS& table) { table.lpOpenPipe = nullptr; }));
    EXPECT_EQ(accept, TRUE);
    DEVICE_CONTEXT* pContext = boundContext();
    ASSERT_NE(pContext, nullptr);
    EXPECT_EQ(pContext->BulkOut.hPipe, nullptr);
    EXPECT_EQ(pContext->BulkOut.bEndpointAddress, 0);
    EXPECT_EQ(pContext->BulkOut.hEvent, nullptr);
    EXPECT_EQ(pContext->BulkIn.hPipe, nullptr);
    EXPECT_EQ(pContext->BulkIn.hEvent, nullptr);
    EXPECT_EQ(machine.live().get(Live::Event), 2) << "the control and close events only";

    // a read moves nothing, as on any device without the pipe
    HANDLE file = openDevice();
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    char buffer[4] = {};
    // Starts above 0, so the check below shows that the read stored its count.
    DWORD count = 9;
    ReadFile(file, buffer, sizeof buffer, &count, nullptr);
    EXPECT_EQ(count, 0u);
    // ZMX_Read itself sets this code only for a null buffer or a count of 0. Neither is the case
    // here, so the code comes from the layers below it, and the next check shows that no transfer
    // reached the host driver.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(machine.calls().count("IssueBulkTransfer"), 0u);
    EXPECT_TRUE(CloseHandle(file));
}

TEST_F(BulkPipeSearchTest, AttachWithoutAPlaceForTheAcceptFlag) {
    ASSERT_TRUE(installDriver());
    // The null pointer must not be written through, and the binding still has to run to its end: a
    // context exists and the device interface is advertised.
    EXPECT_TRUE(Attach(VendorDeviceLayout({Itf(0, {B(0x02), B(0x81)})}), nullptr));
    EXPECT_NE(boundContext(), nullptr);
    EXPECT_TRUE(deviceManager().isAdvertised(zmxtest::kDeviceInterfaceGuid, zmxtest::kDeviceName));
}

TEST_F(BulkPipeSearchTest, RefusedAttachWithoutAPlaceForTheAcceptFlag) {
    ASSERT_TRUE(installDriver());
    DeviceLayout foreign = VendorDeviceLayout({Itf(0, {B(0x02), B(0x81)})});
    // Flipping the lowest bit is sure to give a vendor id other than the one the driver accepts,
    // with the rest of the layout unchanged.
    foreign.device.idVendor ^= 1;
    EXPECT_FALSE(Attach(foreign, nullptr));
    EXPECT_EQ(boundContext(), nullptr);
    // Checked before the unplug, so the refusal itself has to release whatever attach had
    // acquired.
    EXPECT_TRUE(nothingLive());
}

TEST_F(BulkPipeSearchTest, SecondDeviceInfoFailureBindsWithoutPipes) {
    // the identity check's call succeeds, the search's fails
    ASSERT_TRUE(installDriver());
    // PipeSearch counts two such calls for each attach, the second being the search's, so failing
    // that one leaves the identity check intact.
    machine.faults().failNth("GetDeviceInfo", 2);
    BOOL accept = 7;
    ASSERT_TRUE(Attach(VendorDeviceLayout({Itf(0, {B(0x02), B(0x81)})}), &accept));
    EXPECT_EQ(accept, TRUE);
    DEVICE_CONTEXT* pContext = boundContext();
    ASSERT_NE(pContext, nullptr);
    EXPECT_EQ(pContext->BulkOut.hPipe, nullptr);
    EXPECT_EQ(pContext->BulkIn.hPipe, nullptr);
    EXPECT_EQ(machine.calls().count("OpenPipe"), 0u);
}

TEST_F(BulkPipeSearchTest, EventsAreManualResetExceptTheCloseEvent) {
    ASSERT_TRUE(installDriver());
    ASSERT_TRUE(Attach(VendorDeviceLayout({Itf(0, {B(0x02), B(0x81)})}), nullptr));
    DEVICE_CONTEXT* pContext = boundContext();
    ASSERT_NE(pContext, nullptr);
    // a manual-reset event stays signalled through a wait; an auto-reset
    // one is consumed by it
    auto staysSignalled = [](HANDLE event) {
        // The event has to start unsignalled, or the waits after the set would prove nothing. The
        // first of those waits succeeds for both kinds of event; only the second one tells them
        // apart.
        EXPECT_EQ(WaitForSingleObject(event, 0), static_cast<DWORD>(WAIT_TIMEOUT));
        EXPECT_TRUE(EventModify(event, EVENT_SET));
        EXPECT_EQ(WaitForSingleObject(event, 0), static_cast<DWORD>(WAIT_OBJECT_0));
        bool stays = WaitForSingleObject(event, 0) == WAIT_OBJECT_0;
        // Puts a manual-reset event back as it was found, so that later code does not see a stale
        // signal.
        EventModify(event, EVENT_RESET);
        return stays;
    };
    EXPECT_TRUE(staysSignalled(pContext->hControlEvent));
    EXPECT_TRUE(staysSignalled(pContext->BulkOut.hEvent));
    EXPECT_TRUE(staysSignalled(pContext->BulkIn.hEvent));
    // The wait consumes the close signal, so one close cannot satisfy two waits.
    EXPECT_FALSE(staysSignalled(pContext->hCloseEvent));
}

// Runs on bare context records, with no driver installed and no device attached, so each test has
// to destroy the context it creates.
class PipeOpeningRefusal : public zmxtest::MachineTest {};

TEST_F(PipeOpeningRefusal, InvalidContextOrNoFunctionTableIsRefusedWithoutACall) {
    EXPECT_FALSE(OpenBulkPipes(nullptr));
    // An all-zero record has to fail the validity check just as a null pointer does.
    DEVICE_CONTEXT unsigned_record = {};
    EXPECT_FALSE(OpenBulkPipes(&unsigned_record));

    DEVICE_CONTEXT* pContext = zmxtest::NewBareContext(nullptr);
    ASSERT_NE(pContext, nullptr);
    // Creating the bare context made calls of its own; only those of the refused opening may
    // count.
    machine.calls().clear();
    EXPECT_FALSE(OpenBulkPipes(pContext));
    // The whole log is empty, so the refusal comes before any event is created, not just before
    // the first pipe.
    EXPECT_TRUE(machine.calls().snapshot().empty());
    EXPECT_EQ(pContext->BulkOut.hPipe, nullptr);
    EXPECT_EQ(pContext->BulkIn.hPipe, nullptr);
    DestroyDeviceContext(pContext);
    EXPECT_TRUE(machine.live().allZero()) << machine.live().describe();
}

TEST_F(PipeOpeningRefusal, TeardownWithoutAFunctionTableClosesEverythingButThePipes) {
    DEVICE_CONTEXT* pContext = zmxtest::NewBareContext(nullptr);
    ASSERT_NE(pContext, nullptr);
    // pipe handles the record cannot close without a table
    pContext->BulkOut.hPipe = reinterpret_cast<USB_PIPE>(0x1000);
    // Invented values that no OpenPipe call returned, so they do not count as live pipes in the
    // check at the end. Teardown has to skip them, since closing a pipe needs the function table.
    pContext->BulkIn.hPipe = reinterpret_cast<USB_PIPE>(0x2000);
    pContext->BulkOut.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    pContext->BulkIn.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    machine.calls().clear();
    DestroyDeviceContext(pContext);
    // Four events: the two bulk events created above, and the control and close events that came
    // with the bare context. The single LocalFree is the record itself.
    EXPECT_EQ(machine.calls().count("CloseHandle"), 4u);
    EXPECT_EQ(machine.calls().count("LocalFree"), 1u);
    EXPECT_TRUE(machine.live().allZero()) << machine.live().describe();
}

} // namespace
