// Device arrival: the identity check, the context attach builds, its
// time-outs and bulk pipes, and every failure exit, observed through the
// emulated host driver, Device Manager, registry and kernel.
#include "binding/device_arrival.h"

#include "sim/observe/log_format.h"
#include "sim/registry/registry.h"
#include "sim/usb/funcs.h"
#include "tests/support/in_process_driver.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

using sim::Live;
using sim::LoopbackDevice;
using sim::LoopbackOptions;
using zmxtest::kDeviceInterfaceGuid;
using zmxtest::kDeviceName;
using zmxtest::kDriverKeyPath;

// Most suites here install or register the driver, plug an emulated device and then inspect what
// attach left behind. The parameterized suites derive from this fixture so that each row runs with
// the same helpers.
class DeviceArrivalTest : public zmxtest::InProcessDriverTest {
  protected:
    // Lets every device reach the driver's attach, whatever its IDs, so that
    // the driver's own identity check decides.
    void RegisterForEveryDevice() {
        USB_DRIVER_SETTINGS any;
        any.dwCount = sizeof(any);
        // USB_NO_INFO in a field means the host does not compare that field, so with all nine set
        // the settings match every device.
        any.dwVendorId = any.dwProductId = any.dwReleaseNumber = USB_NO_INFO;
        any.dwDeviceClass = any.dwDeviceSubClass = any.dwDeviceProtocol = USB_NO_INFO;
        any.dwInterfaceClass = any.dwInterfaceSubClass = any.dwInterfaceProtocol = USB_NO_INFO;
        usb().registrations().registerDriverId(u"ZELMORIX");
        usb().registrations().registerSettings(zmxtest::kDriverDll, u"ZELMORIX", &any);
    }
    sim::PlugResult PlugIds(WORD vid, WORD pid) {
        LoopbackOptions options;
        options.vendorId = vid;
        options.productId = pid;
        return plugLoopback(options);
    }
    // The log also holds calls made during setup, so an exact or zero count is meaningful only
    // when setup makes no such call or the test clears the log first.
    size_t calls(const char* name) { return machine.calls().count(name); }
    // Nothing of a bound device exists: no context, stream device,
    // registration or advertisement.
    void ExpectNothingBound(const sim::PlugResult& plugged) {
        EXPECT_FALSE(plugged.accepted);
        // One attach call proves that the driver was offered the device and refused it. Zero would
        // mean that the host never matched it, and the refusal would say nothing about the driver.
        EXPECT_EQ(plugged.attachCalls, 1u);
        EXPECT_EQ(plugged.attachResult, FALSE);
        EXPECT_EQ(plugged.acceptControl, FALSE) << "*fAcceptControl is written FALSE";
        EXPECT_TRUE(deviceManager().activeDevices().empty());
        // The history is checked, not just the current state, so an interface that was advertised
        // and then withdrawn also fails.
        EXPECT_TRUE(deviceManager().advertisementHistory().empty());
        EXPECT_EQ(usb().bus().devices().notification(plugged.id).routine, nullptr);
        EXPECT_TRUE(nothingLive());
    }
};

// ---- identity -----------------------------------------------------------

class AcceptedProduct : public DeviceArrivalTest, public ::testing::WithParamInterface<WORD> {};

TEST_P(AcceptedProduct, IsBoundWithOneDebugLine) {
    ASSERT_TRUE(installDriver());
    sim::PlugResult plugged = PlugIds(LoopbackDevice::kVendorId, GetParam());
    ASSERT_TRUE(plugged.accepted);
    EXPECT_EQ(plugged.attachResult, TRUE);
    EXPECT_EQ(plugged.acceptControl, TRUE);

    // The debug line prints the address of the device descriptor, so the expected text has to be
    // built from the host's own copy of this plugged device.
    LPCUSB_DEVICE info = usb().bus().devices().info(plugged.id)->device();
    char expected[128];
    // The address goes through unsigned because the format is %x, so on a 64-bit build only its
    // low 32 bits are compared. The vendor is fixed text, as both rows share it: 0x3c7d is 15485.
    std::snprintf(expected, sizeof expected,
                  "ParseUsbDescriptors: - pDevice 0x%x VID 0x3c7d(15485) PID 0x%x(%u)\n",
                  static_cast<unsigned>(reinterpret_cast<uintptr_t>(info)), GetParam(),
                  static_cast<unsigned>(GetParam()));
    // Comparing the whole list checks the text, its newline and that no second line was printed.
    EXPECT_EQ(machine.calls().debugLines(), std::vector<std::string>{expected});

    auto adverts = deviceManager().advertisementHistory();
    // This must be an ASSERT, since the lines below index the first entry.
    ASSERT_EQ(adverts.size(), 1u);
    EXPECT_TRUE(sim::sameGuid(adverts[0].guid, kDeviceInterfaceGuid));
    EXPECT_EQ(adverts[0].name, kDeviceName);
    EXPECT_TRUE(adverts[0].add);
    EXPECT_EQ(usb().bus().devices().notification(plugged.id).routine, &DeviceNotify);
}

INSTANTIATE_TEST_SUITE_P(Products, AcceptedProduct,
                         ::testing::Values(LoopbackDevice::kProductId,
                                           LoopbackDevice::kOtherProductId),
                         ::testing::PrintToStringParamName());

struct ForeignIds {
    WORD vid;
    WORD pid;
};

class ForeignDevice : public DeviceArrivalTest, public ::testing::WithParamInterface<ForeignIds> {};

TEST_P(ForeignDevice, IsRefusedWithNothingCreatedReadOrAdvertised) {
    RegisterForEveryDevice();
    sim::PlugResult plugged = PlugIds(GetParam().vid, GetParam().pid);
    ExpectNothingBound(plugged);
    EXPECT_TRUE(machine.calls().debugLines().empty());
    // One read of the device information is enough to decide. The zero counts that follow show
    // that the decision comes before the context is allocated and before the driver key is opened.
    EXPECT_EQ(calls("GetDeviceInfo"), 1u);
    EXPECT_EQ(calls("LocalAlloc"), 0u);
    EXPECT_EQ(calls("RegOpenKeyExW"), 0u);
}

// The first three rows keep the accepted vendor 0x3C7D, so only the product can cause the refusal.
// The others change the vendor: one higher, its two bytes swapped (0x7D3C), and zero.
INSTANTIATE_TEST_SUITE_P(Ids, ForeignDevice,
                         ::testing::Values(ForeignIds{0x3C7D, 0x9A43}, ForeignIds{0x3C7D, 0x0000},
                                           ForeignIds{0x3C7D, 0x42A9}, ForeignIds{0x3C7E, 0x9A42},
                                           ForeignIds{0x7D3C, 0x1A42}, ForeignIds{0x0000, 0x0000}),
                         [](const ::testing::TestParamInfo<ForeignIds>& row) {
                             // Test names may hold only letters, digits and underscores and must
                             // be unique, so both IDs go in as hex, as in vid3C7D_pid9A43. That is
                             // 15 characters plus the terminator, within the 24 available.
                             char name[24];
                             std::snprintf(name, sizeof name, "vid%04X_pid%04X", row.param.vid,
                                           row.param.pid);
                             return std::string(name);
                         });

TEST_F(DeviceArrivalTest, DeviceInfoUnavailableIsTreatedAsForeign) {
    ASSERT_TRUE(installDriver());
    // Clearing after installation keeps setup's calls out of the zero counts below.
    machine.calls().clear();
    // The IDs would be accepted here, so the failed read is the only reason for the refusal. No
    // debug line is expected either, as there are no IDs to print.
    machine.faults().failNth("GetDeviceInfo", 1);
    ExpectNothingBound(plugLoopback());
    EXPECT_TRUE(machine.calls().debugLines().empty());
    EXPECT_EQ(calls("LocalAlloc"), 0u);
    EXPECT_EQ(calls("RegOpenKeyExW"), 0u);
}

TEST_F(DeviceArrivalTest, NullDeviceOrTableIsRefusedWithoutACall) {
    // A raw connection gives a real device handle and function table to pass in directly, so each
    // call below can have exactly one of the two missing.
    sim::RawConnection raw = usb().connectRaw(std::make_shared<LoopbackDevice>());
    machine.calls().clear();
    // 7 is neither TRUE nor FALSE, so finding FALSE afterwards proves that attach wrote the flag
    // even on this early exit. It is set again before the second call, because the first has
    // already overwritten it.
    BOOL accept = 7;
    EXPECT_FALSE(USBDeviceAttach(nullptr, raw.funcs, nullptr, u"ZELMORIX", &accept, nullptr, 0));
    EXPECT_EQ(accept, FALSE);
    accept = 7;
    EXPECT_FALSE(USBDeviceAttach(raw.device, nullptr, nullptr, u"ZELMORIX", &accept, nullptr, 0));
    EXPECT_EQ(accept, FALSE);
    EXPECT_FALSE(ParseUsbDescriptors(nullptr, nullptr));
    // An empty log means that both pointers are tested before anything is asked of the host or the
    // kernel.
    EXPECT_TRUE(machine.calls().snapshot().empty());
    EXPECT_TRUE(machine.calls().debugLines().empty());
}

TEST_F(DeviceArrivalTest, IdentityCheckReadsOnlyTheIds) {
    sim::RawConnection raw = usb().connectRaw(std::make_shared<LoopbackDevice>());
    machine.calls().clear();
    EXPECT_TRUE(ParseUsbDescriptors(raw.device, raw.funcs));
    EXPECT_EQ(calls("GetDeviceInfo"), 1u);
    EXPECT_EQ(calls("NKDbgPrintfW"), 1u);
    // The total closes the gap left by the two counts above: a call of any other name would make
    // it three.
    EXPECT_EQ(machine.calls().snapshot().size(), 2u) << "nothing but the IDs and the line";
    EXPECT_EQ(machine.calls().debugLines().size(), 1u);
}

// ---- the context attach builds -------------------------------------------

TEST_F(DeviceArrivalTest, BoundContextHoldsWhatAttachSet) {
    ASSERT_TRUE(installDriver());
    sim::PlugResult plugged = plugLoopback();
    ASSERT_TRUE(plugged.accepted);
    DEVICE_CONTEXT* pContext = boundContext();
    ASSERT_NE(pContext, nullptr);

    auto device = deviceManager().findDevice(kDeviceName);
    // The context pointer travels to the stream device as its client information, so the device
    // record and the driver must agree on the same address.
    EXPECT_EQ(device->clientInfo, reinterpret_cast<DWORD_PTR>(pContext));
    EXPECT_EQ(device->driverKey, kDriverKeyPath);
    EXPECT_EQ(pContext->Sig, DEVICE_CONTEXT_SIG);
    EXPECT_NE(pContext->lpActivePath, nullptr) << "Init bound the context";
    // This handle is the result of activation, so attach can store it only after Init has already
    // run on the context.
    EXPECT_EQ(pContext->hStreamDevice, device->handle);
    EXPECT_EQ(pContext->hUsbDevice, plugged.handle);
    EXPECT_EQ(pContext->lpUsbFuncs, sim::UsbHost::funcs());
    EXPECT_EQ(pContext->bResetIndex, 0);
    EXPECT_EQ(LoadContextFlags(pContext), 0);
    EXPECT_NE(pContext->hControlEvent, nullptr);
    EXPECT_NE(pContext->hCloseEvent, nullptr);
    EXPECT_EQ(pContext->DefaultTimeout, 1000u);
    EXPECT_EQ(pContext->ReadTimeout, 5000u);
    EXPECT_EQ(pContext->WriteTimeout, 1000u);

    // the first bulk OUT and bulk IN endpoints, each with its own event
    EXPECT_NE(pContext->BulkOut.hPipe, nullptr);
    EXPECT_EQ(pContext->BulkOut.bEndpointAddress, LoopbackDevice::kBulkOut);
    EXPECT_NE(pContext->BulkIn.hPipe, nullptr);
    EXPECT_EQ(pContext->BulkIn.bEndpointAddress, LoopbackDevice::kBulkIn);
    EXPECT_NE(pContext->BulkOut.hEvent, nullptr);
    EXPECT_NE(pContext->BulkIn.hEvent, nullptr);
    EXPECT_NE(pContext->BulkOut.hEvent, pContext->BulkIn.hEvent);
    EXPECT_EQ(machine.live().get(Live::Pipe), 2);
    // Four events: control, close and one for each open pipe.
    EXPECT_EQ(machine.live().get(Live::Event), 4);

    // the events are manual reset except the close event; all start clear
    for (HANDLE event : {pContext->hControlEvent, pContext->BulkOut.hEvent, pContext->BulkIn.hEvent,
                         pContext->hCloseEvent}) {
        // A zero time-out polls without blocking, and WAIT_TIMEOUT means that the event is not
        // signalled.
        EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
    }
    // everything the stream entry points read was in place before activation
    uint64_t activateSeq = machine.calls().named("ActivateDevice").at(0).seq;
    // Only the first count records are compared, so later calls of the same name may follow
    // activation. The ASSERT inside leaves just this lambda, not the test, so the remaining checks
    // still run.
    auto before = [&](const char* name, size_t count) {
        auto records = machine.calls().named(name);
        ASSERT_GE(records.size(), count) << name;
        for (size_t i = 0; i < count; ++i) {
            EXPECT_LT(records[i].seq, activateSeq) << name << " " << records[i].args;
        }
    };
    before("CreateEventW", 4);
    before("OpenPipe", 2);
    before("RegQueryValueExW", 3); // the time-outs; Init's own query follows
    // With four created before activation and four in total, none is created during or after it.
    EXPECT_EQ(calls("CreateEventW"), 4u);
}

TEST_F(DeviceArrivalTest, FirstBulkEndpointOfEachDirectionIsOpened) {
    sim::DeviceDescription d;
    d.device = sim::makeDeviceDescriptor(LoopbackDevice::kVendorId, LoopbackDevice::kProductId);
    d.configuration = sim::makeConfigurationDescriptor();
    USB_ENDPOINT_DESCRIPTOR interrupt = sim::makeBulkEndpoint(0x83);
    // The interrupt endpoint is IN and comes first in the interface, so a search that looked at
    // direction alone would pick 0x83.
    interrupt.bmAttributes = USB_ENDPOINT_TYPE_INTERRUPT;
    d.interfaces.push_back({sim::makeInterfaceDescriptor(0, 0xFF),
                            {interrupt, sim::makeBulkEndpoint(0x85), sim::makeBulkEndpoint(0x04)}});
    // A second interface with its own bulk pair shows that the search keeps the first match. If
    // later endpoints replaced earlier ones, the results would be 0x81 and 0x02 instead of 0x85
    // and 0x04.
    d.interfaces.push_back({sim::makeInterfaceDescriptor(1, 0xFF),
                            {sim::makeBulkEndpoint(0x81), sim::makeBulkEndpoint(0x02)}});
    ASSERT_TRUE(installDriver());
    ASSERT_TRUE(plug(std::make_shared<sim::SimDevice>(d)).accepted);
    DEVICE_CONTEXT* pContext = boundContext();
    ASSERT_NE(pContext, nullptr);
    EXPECT_EQ(pContext->BulkIn.bEndpointAddress, 0x85);
    EXPECT_EQ(pContext->BulkOut.bEndpointAddress, 0x04);
    EXPECT_EQ(calls("OpenPipe"), 2u);
}

struct PipeCase {
    const char* what;
    bool endpoints;       // the device has its bulk endpoints
    // Attach opens the OUT pipe first, so failing call 1 hits OUT and failing call 2 hits IN.
    unsigned failingOpen; // the OpenPipe call the host refuses (0: none)
    bool outOpen;
    bool inOpen;
};

class PipeRecords : public DeviceArrivalTest, public ::testing::WithParamInterface<PipeCase> {};

TEST_P(PipeRecords, MissingOrRefusedPipeLeavesItsRecordEmpty) {
    const PipeCase& c = GetParam();
    ASSERT_TRUE(installDriver());
    if (c.failingOpen != 0) {
        machine.faults().failNth("OpenPipe", c.failingOpen);
    }
    LoopbackOptions options;
    options.bulkEndpoints = c.endpoints;
    sim::PlugResult plugged = plugLoopback(options);
    ASSERT_TRUE(plugged.accepted) << "the device is bound all the same";
    DEVICE_CONTEXT* pContext = boundContext();
    ASSERT_NE(pContext, nullptr);
    auto empty = [](const PIPE_INFO& p) {
        // All three fields must be clear. A record with a leftover address or event but no pipe
        // counts as filled and fails the row that expects it empty.
        return p.hPipe == nullptr && p.bEndpointAddress == 0 && p.hEvent == nullptr;
    };
    EXPECT_EQ(!empty(pContext->BulkOut), c.outOpen);
    EXPECT_EQ(!empty(pContext->BulkIn), c.inOpen);
    long pipes = (c.outOpen ? 1 : 0) + (c.inOpen ? 1 : 0);
    EXPECT_EQ(machine.live().get(Live::Pipe), pipes);
    // The control and close events exist in every row. With OUT refused, one pipe remains, which
    // gives 2 + 1 = 3 events; with no endpoints there are just the 2.
    EXPECT_EQ(machine.live().get(Live::Event), 2 + pipes) << "no event for an empty record";

    // Removal must also cope with a partly filled context, releasing the open pipe and its event
    // and skipping the empty record.
    unplug(plugged.id);
    EXPECT_TRUE(nothingLive());
}

INSTANTIATE_TEST_SUITE_P(Cases, PipeRecords,
                         ::testing::Values(PipeCase{"out_refused", true, 1, false, true},
                                           PipeCase{"in_refused", true, 2, true, false},
                                           PipeCase{"no_endpoints", false, 0, false, false}),
                         [](const ::testing::TestParamInfo<PipeCase>& param) {
                             return param.param.what;
                         });

// ---- time-outs ----------------------------------------------------------

struct TimeoutCase {
    const char* what;
    // When false, the first registry open fails, although the key and its values are there.
    bool keyOpens;
    std::vector<std::pair<std::u16string, DWORD>> values; // after installation's
    std::vector<std::u16string> removed;
    // In the order default, read, write.
    DWORD expected[3];
};

class Timeouts : public DeviceArrivalTest, public ::testing::WithParamInterface<TimeoutCase> {};

// The three values stand or fall together. In read_missing the key holds 7 and 9 for the other
// two, yet the context gets 1000, 5000 and 1000, because one missing value discards those that
// could be read.
TEST_P(Timeouts, ComeFromTheDriverKeyOrAllFromTheDefaults) {
    const TimeoutCase& c = GetParam();
    ASSERT_TRUE(installDriver());
    // The values go in after installation, which writes its own. Those equal the built-in
    // defaults, so a row must store something different, such as 7, to show which source was used.
    for (const auto& [name, value] : c.values) {
        machine.registry().setDword(kDriverKeyPath, name, value);
    }
    for (const auto& name : c.removed) {
        machine.registry().deleteValue(kDriverKeyPath, name);
    }
    if (!c.keyOpens) {
        // attach's read is the first registry open; Device Manager reads the
        // key's "Dll" and "Prefix" on its own
        machine.faults().failNth("RegOpenKeyExW", 1);
    }
    ASSERT_TRUE(plugLoopback().accepted);
    DEVICE_CONTEXT* pContext = boundContext();
    ASSERT_NE(pContext, nullptr);
    EXPECT_EQ(pContext->DefaultTimeout, c.expected[0]);
    EXPECT_EQ(pContext->ReadTimeout, c.expected[1]);
    EXPECT_EQ(pContext->WriteTimeout, c.expected[2]);
}

// The last two rows show that stored values are taken as they are: zero is not mistaken for a
// missing value, and the largest DWORD is not clamped.
INSTANTIATE_TEST_SUITE_P(
    Cases, Timeouts,
    ::testing::Values(
        TimeoutCase{"key_unreadable", false, {{u"DefaultTimeout", 7}}, {}, {1000, 5000, 1000}},
        TimeoutCase{"read_missing",
                    true,
                    {{u"DefaultTimeout", 7}, {u"WriteTimeout", 9}},
                    {u"ReadTimeout"},
                    {1000, 5000, 1000}},
        TimeoutCase{"default_missing",
                    true,
                    {{u"ReadTimeout", 8}, {u"WriteTimeout", 9}},
                    {u"DefaultTimeout"},
                    {1000, 5000, 1000}},
        TimeoutCase{"all_present",
                    true,
                    {{u"DefaultTimeout", 123}, {u"ReadTimeout", 0}, {u"WriteTimeout", 0xFFFFFFFFu}},
                    {},
                    {123, 0, 0xFFFFFFFFu}},
        TimeoutCase{"all_zero",
                    true,
                    {{u"DefaultTimeout", 0}, {u"ReadTimeout", 0}, {u"WriteTimeout", 0}},
                    {},
                    {0, 0, 0}}),
    [](const ::testing::TestParamInfo<TimeoutCase>& param) { return param.param.what; });

TEST_F(DeviceArrivalTest, TimeoutOfAnotherSizeFallsBackToTheDefaults) {
    ASSERT_TRUE(installDriver());
    machine.registry().setDword(kDriverKeyPath, u"DefaultTimeout", 11);
    // Six bytes do not fit the four of a DWORD. The 11 stored above is valid on its own, so
    // getting 1000 for it shows that the fallback covers all the values, not just the bad one.
    machine.registry().setValue(kDriverKeyPath, u"ReadTimeout", REG_BINARY, {1, 2, 3, 4, 5, 6});
    ASSERT_TRUE(plugLoopback().accepted);
    DEVICE_CONTEXT* pContext = boundContext();
    ASSERT_NE(pContext, nullptr);
    EXPECT_EQ(pContext->DefaultTimeout, 1000u) << "a value read before the failure is replaced";
    EXPECT_EQ(pContext->ReadTimeout, 5000u);
}

// ---- failure exits ------------------------------------------------------

struct FailureExit {
    const char* what;
    const char* op;
    // Which call of op fails, counting from 1. It selects the step when attach makes the same call
    // several times.
    unsigned nth;
    bool activates; // attach asked Device Manager to activate the stream device
};

class AttachFailure : public DeviceArrivalTest,
                      public ::testing::WithParamInterface<FailureExit> {};

TEST_P(AttachFailure, UndoesEverythingAndRefusesTheDevice) {
    const FailureExit& c = GetParam();
    ASSERT_TRUE(installDriver());
    machine.calls().clear();
    machine.faults().failNth(c.op, c.nth);
    sim::PlugResult plugged = plugLoopback();
    ExpectNothingBound(plugged);
    EXPECT_EQ(machine.calls().debugLines().size(), 1u) << "the identity check passed";
    // The context is freed exactly once on each exit after its allocation. When the allocation
    // itself fails there is nothing to free.
    EXPECT_EQ(calls("LocalFree"), std::string(c.op) == "LocalAlloc" ? 0u : 1u);

    auto deactivations = machine.calls().named("DeactivateDevice");
    if (std::string(c.op) == "RegisterNotificationRoutine") {
        // the stream device goes before the context does
        ASSERT_EQ(deactivations.size(), 1u);
        // The stream device holds the context pointer, so freeing the context first would leave a
        // live device pointing at released memory.
        EXPECT_LT(deactivations[0].seq, machine.calls().named("LocalFree").at(0).seq);
    } else {
        // On these exits activation was either not reached or did not succeed, so there is no
        // stream device to take down, and the notification step is not reached.
        EXPECT_TRUE(deactivations.empty());
        EXPECT_EQ(calls("RegisterNotificationRoutine"), 0u);
    }
    EXPECT_EQ(calls("ActivateDevice"), c.activates ? 1u : 0u);
}

// Attach creates its events in the order control, close, OUT, IN, which gives the four
// CreateEventW rows. The first registry open is the time-out read, whose failure only selects
// defaults; the second is Init's, and its failure makes activation fail. Unlike a refused pipe, a
// pipe whose event cannot be created ends the attach.
INSTANTIATE_TEST_SUITE_P(
    Exits, AttachFailure,
    ::testing::Values(FailureExit{"allocation", "LocalAlloc", 1, false},
                      FailureExit{"control_event", "CreateEventW", 1, false},
                      FailureExit{"close_event", "CreateEventW", 2, false},
                      FailureExit{"out_pipe_event", "CreateEventW", 3, false},
                      FailureExit{"in_pipe_event", "CreateEventW", 4, false},
                      FailureExit{"activation", "ActivateDevice", 1, true},
                      FailureExit{"init_finds_no_key", "RegOpenKeyExW", 2, true},
                      FailureExit{"notification", "RegisterNotificationRoutine", 1, true}),
    [](const ::testing::TestParamInfo<FailureExit>& param) { return param.param.what; });

TEST_F(DeviceArrivalTest, StreamDeviceThatCannotBeDeactivatedKeepsItsContext) {
    ASSERT_TRUE(installDriver());
    machine.faults().failNth("RegisterNotificationRoutine", 1);
    // Two faults are needed: the first sends attach into its undo path, and the second blocks the
    // undo at the stream device.
    machine.faults().failNth("DeactivateDevice", 1);
    sim::PlugResult plugged = plugLoopback();
    EXPECT_FALSE(plugged.accepted);
    EXPECT_EQ(plugged.acceptControl, FALSE);
    EXPECT_TRUE(deviceManager().advertisementHistory().empty());
    EXPECT_EQ(calls("LocalFree"), 0u);

    // the stream device still exists, so its context does, refusing opens
    DEVICE_CONTEXT* pContext = boundContext();
    ASSERT_NE(pContext, nullptr);
    // The removed flag is what turns opens away while the context waits to be released.
    EXPECT_EQ(LoadContextFlags(pContext), CTX_FLAG_REMOVED);
    EXPECT_EQ(openDevice(), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);

    // The fault covered only the first call, so this one succeeds. The handle is read from the
    // context, and the device must be gone before the context is destroyed.
    EXPECT_TRUE(DeactivateDevice(pContext->hStreamDevice));
    DestroyDeviceContext(pContext);
    EXPECT_TRUE(nothingLive());
}

TEST_F(DeviceArrivalTest, FailedAttachCanBeFollowedByAGoodOne) {
    ASSERT_TRUE(installDriver());
    machine.faults().failNth("ActivateDevice", 1);
    sim::PlugResult first = plugLoopback();
    ASSERT_FALSE(first.accepted);
    // The refused device leaves the bus first, so the second plug is a new arrival. Its success
    // shows that the failed attempt left nothing behind that blocks the same stream name.
    unplug(first.id);
    sim::PlugResult second = plugLoopback();
    EXPECT_TRUE(second.accepted);
    EXPECT_TRUE(deviceManager().isAdvertised(kDeviceInterfaceGuid, kDeviceName));
}

} // namespace
