#include "platform/usbd.h"
#include "sim/observe/error_names.h"
#include "sim/observe/fault_injector.h"
#include "sim/observe/operations.h"
#include "tests/support/test_names.h"
#include "tools/zmxsim/scenario.h"

#include <gtest/gtest.h>

namespace {

using zmxsim::parseScenario;
using zmxsim::Scenario;

Scenario parseOk(const std::string& text) {
    Scenario scenario;
    std::string error;
    EXPECT_TRUE(parseScenario("s.zmx", text, scenario, error)) << error;
    return scenario;
}

TEST(ScenarioParser, ReadsStepsOptionsDataAndExpectations) {
    Scenario s = parseOk("# comment\n"
                         "\n"
                         "install   # trailing comment\n"
                         "vendor-out request=0x01 value=0x1234 index=7 data=de ad be ef  expect ok "
                         "count=4\n"
                         "read length=3 compare=written\n"
                         "expect result=TRUE error=ERROR_TIMEOUT count=0\n"
                         "thread app2: wait 5\n");
    ASSERT_EQ(s.steps.size(), 4u);
    EXPECT_EQ(s.steps[0].verb, "install");
    EXPECT_EQ(s.steps[0].line, 3);

    const auto& vendor = s.steps[1];
    EXPECT_EQ(vendor.number("request"), 0x01u);
    EXPECT_EQ(vendor.number("value"), 0x1234u);
    ASSERT_TRUE(vendor.has("data"));
    EXPECT_EQ(vendor.bytes("data"), (std::vector<uint8_t>{0xde, 0xad, 0xbe, 0xef}));
    EXPECT_EQ(vendor.expect.result, true);
    EXPECT_EQ(vendor.expect.lastError, 0u);
    EXPECT_EQ(vendor.expect.count, 4u);

    // an "expect" line belongs to the step before it
    const auto& read = s.steps[2];
    EXPECT_EQ(read.expect.result, true);
    EXPECT_EQ(read.expect.lastError, 1460u);
    EXPECT_EQ(read.expect.count, 0u);

    EXPECT_EQ(s.steps[3].thread, "app2");
    EXPECT_EQ(s.steps[3].verb, "wait");
}

struct BrokenLine {
    const char* text;
    const char* message; // what the error must say, after "s.zmx:2: "
};

class ScenarioParserErrors : public testing::TestWithParam<BrokenLine> {};

TEST_P(ScenarioParserErrors, NameTheFileLineAndWhatWasExpected) {
    Scenario scenario;
    std::string error;
    std::string text = std::string("install\n") + GetParam().text + "\n";
    EXPECT_FALSE(parseScenario("s.zmx", text, scenario, error));
    EXPECT_EQ(error.rfind("s.zmx:2: ", 0), 0u) << error;
    EXPECT_NE(error.find(GetParam().message), std::string::npos) << error;
}

INSTANTIATE_TEST_SUITE_P(
    Table, ScenarioParserErrors,
    testing::Values(
        BrokenLine{"launch rocket", "unknown step 'launch' (expected one of:"},
        BrokenLine{"plug loopback speed=high", "unknown option 'speed=' for 'plug'"},
        BrokenLine{"vendor-in request=1", "'vendor-in' needs length="},
        BrokenLine{"vendor-in request=one length=4", "request= takes a number"},
        BrokenLine{"vendor-out request=1 data=xyz", "data= takes hex bytes"},
        BrokenLine{"vendor-out request=1 data=abc", "data= takes hex bytes"},
        BrokenLine{"write", "exactly one of data= or generate="},
        BrokenLine{"write data=01 generate=4", "exactly one of data= or generate="},
        BrokenLine{"wait soon", "wait takes emulated milliseconds"},
        BrokenLine{"fault endpoint=0x81", "'fault' needs exactly one kind"},
        BrokenLine{"fault stall never", "'fault' needs exactly one kind"},
        BrokenLine{"fault endpoint=left stall", "endpoint= takes default, device"},
        BrokenLine{"read length=4 compare=read", "compare= takes 'written'"},
        BrokenLine{"close expect maybe", "unknown expectation 'maybe'"},
        BrokenLine{"close expect error=ERROR_OOPS", "error= takes an error name"},
        BrokenLine{"close expect", "'expect' needs at least one"},
        BrokenLine{"thread app2 close", "expected 'thread NAME: STEP'"},
        BrokenLine{"open read name=ZMX1: name=ZMX2:", "option 'name' given twice"},
        // numbers are decimal or 0x hex, never octal, and fit their field
        BrokenLine{"vendor-in request=1 length=010", "'010' has a leading zero"},
        BrokenLine{"vendor-in request=08 length=4", "'08' has a leading zero"},
        BrokenLine{"vendor-in request=300 length=4", "request= is at most 255"},
        BrokenLine{"vendor-in request=1 value=70000 length=4", "value= is at most 65535"},
        BrokenLine{"vendor-in request=1 index=0x12345 length=4", "index= is at most 65535"},
        BrokenLine{"vendor-in request=1 length=0x10000", "length= is at most 65535"},
        BrokenLine{"read length=99999999999", "length= is at most 16777216"},
        BrokenLine{"plug loopback vid=0x10000", "vid= is at most 65535"},
        BrokenLine{"wait 0x7fffffffffffffff", "wait is at most 4294967295"},
        BrokenLine{"wait 99999999999999999999999", "is too large"},
        BrokenLine{"close expect count=0x100000000", "count= is at most 4294967295"},
        // an expectation belongs to a step that can meet it
        BrokenLine{"join reader", "no thread named 'reader' ran a step before"},
        BrokenLine{"thread reader: join reader", "'join' runs on the main thread"},
        BrokenLine{"wait 10 expect count=3", "'wait' cannot meet count="},
        BrokenLine{"close expect data=01", "'close' cannot meet data="},
        BrokenLine{"close expect ok error=ERROR_TIMEOUT", "says the error twice"},
        // names are checked against what exists
        BrokenLine{"fail-call NoSuchCall", "no platform operation 'NoSuchCall'"},
        BrokenLine{"fault error=999", "error= of a fault takes a USB error"},
        BrokenLine{"fault error=USB_NO_ERROR", "error= of a fault takes a USB error"},
        BrokenLine{"plug usb3", "no device profile or description named 'usb3'"},
        BrokenLine{"close handle=h9", "no handle named 'h9' was opened before"},
        BrokenLine{"unplug device=d9", "no device named 'd9' was plugged before"},
        BrokenLine{"fault stall", "'fault' needs a device plugged before it"},
        // loops and device descriptions
        BrokenLine{"repeat n in 0..4 read length=$n", "'repeat' needs ':'"},
        BrokenLine{"repeat n in 5..1: wait $n", "the range '5..1' is empty"},
        BrokenLine{"repeat n in 0..3:", "the repeat block has no 'end'"},
        BrokenLine{"end", "'end' without a repeat block"},
        BrokenLine{"read length=$m", "unknown variable '$m'"},
        BrokenLine{"repeat n in 0..1000000: wait 1", "has more than 200000 values"},
        BrokenLine{"device fast: loopback speed=warp", "speed= takes full or high"},
        BrokenLine{"device fast: loopback speed=high packet=64",
                   "packet= of a bulk endpoint is 8, 16, 32 or 64 at full speed"},
        BrokenLine{"device loopback: foreign", "'loopback' is already a device's name"},
        BrokenLine{"include no_such_file.zmx", "include: no_such_file.zmx: cannot open"},
        // a bad line is echoed short and escaped
        BrokenLine{"go\x01now", "not a text file: byte 0x1 at column 3"},
        BrokenLine{"read length=\xff", "not a text file: byte 0xff"}),
    [](const testing::TestParamInfo<BrokenLine>& row) {
        return zmxtest::TestNameOf(row.param.text);
    });

// Faults of a whole file, or of a line and the one before it.
struct BrokenFile {
    const char* name;
    std::string text;
    const char* message;
};

class ScenarioFileErrors : public testing::TestWithParam<BrokenFile> {};

TEST_P(ScenarioFileErrors, AreRefusedWithWhatWasWrong) {
    Scenario scenario;
    std::string error;
    EXPECT_FALSE(parseScenario("s.zmx", GetParam().text, scenario, error));
    EXPECT_NE(error.find(GetParam().message), std::string::npos) << error;
    EXPECT_LT(error.size(), 400u) << "an error echoes at most a short piece of the line";
}

INSTANTIATE_TEST_SUITE_P(
    Table, ScenarioFileErrors,
    testing::Values(
        BrokenFile{"Empty", "", "s.zmx: no steps"},
        BrokenFile{"OnlyComments", "# nothing\n\n", "s.zmx: no steps"},
        BrokenFile{"Binary",
                   std::string("\x7f"
                               "ELF\x02\x01\x00\x00",
                               8),
                   "s.zmx:1: not a text file"},
        BrokenFile{"ExpectOnAJoin",
                   "install\nthread reader: read length=4\njoin reader expect fail\n",
                   "s.zmx:3: 'join' has no outcome"},
        BrokenFile{"ExpectAfterJoin",
                   "install\nthread reader: read length=4\njoin reader\nexpect ok\n",
                   "s.zmx:4: 'join' has no outcome"},
        BrokenFile{"ExpectAfterRepeat", "install\nrepeat n in 1,2: wait $n\nexpect ok\n",
                   "s.zmx:3: 'expect' on its own line needs a step"},
        BrokenFile{"FaultOnAnEndpointTheDeviceLacks", "plug loopback\nfault endpoint=0x82 stall\n",
                   "s.zmx:2: device 'dev1' has no endpoint '0x82' (it has default 0x01 0x81)"},
        BrokenFile{"FaultOnABulkEndpointOfADeviceWithout",
                   "plug no-bulk\nfault endpoint=0x81 stall\n", "(it has default only)"},
        BrokenFile{"LongLineEchoedShort", "install\nlaunch" + std::string(10u << 20, 'x') + "\n",
                   "unknown step 'launchxxxx"},
        BrokenFile{"HandleOfAnotherName", "plug loopback\nopen as=h1\nread length=4 handle=h2\n",
                   "s.zmx:3: no handle named 'h2'"},
        // what a run refuses because of the steps before it, refused before anything plays
        BrokenFile{"SecondPlugUnderOneName", "plug loopback as=x\nplug loopback-1a42 as=x\n",
                   "s.zmx:2: device 'x' is still plugged: unplug it first"},
        BrokenFile{"SecondUnplugOfAGoneDevice", "plug loopback\nunplug\nunplug device=dev1\n",
                   "s.zmx:3: device 'dev1' was unplugged before"},
        BrokenFile{"AwaitRemovalWithoutAsyncUnplug", "plug loopback\nunplug\nawait-removal\n",
                   "s.zmx:3: no removal of 'dev1' was started before with 'unplug async'"},
        BrokenFile{"SecondOpenOfAnOpenHandle", "plug loopback\nopen\nopen name=ZMX1:\n",
                   "s.zmx:3: handle 'main' is still open"},
        BrokenFile{"CloseOfAClosedHandle", "plug loopback\nopen as=h\nclose\nclose handle=h\n",
                   "s.zmx:4: handle 'h' is not open"},
        BrokenFile{"CloseAfterAnOpenExpectedToFail", "plug loopback\nopen\nexpect fail\nclose\n",
                   "s.zmx:4: handle 'main' is not open"},
        BrokenFile{"IdsForAProfileWithFixedIds", "plug streaming vid=0x1234\n",
                   "s.zmx:1: the streaming device has fixed IDs"},
        BrokenFile{"RegistrySetWithoutAValue", "registry set key=Drivers name=X\n",
                   "s.zmx:1: registry set needs name= and one of dword= or sz="},
        BrokenFile{"EmptyValueInARepeatList", "repeat n in 1, ,2: wait $n\n",
                   "s.zmx:1: an empty value in the list"},
        BrokenFile{"CountAlwaysAndAlways", "plug loopback\nfault stall count=always always\n",
                   "takes count=N or always, not both"}),
    [](const testing::TestParamInfo<BrokenFile>& row) { return std::string(row.param.name); });

TEST(ScenarioParser, AByteOrderMarkIsSkipped) {
    Scenario s = parseOk("\xEF\xBB\xBFinstall\nplug loopback\n");
    ASSERT_EQ(s.steps.size(), 2u);
    EXPECT_EQ(s.steps[0].verb, "install");
}

TEST(ScenarioParser, ARepeatPlaysItsStepOncePerValueWithTheVariableReplaced) {
    Scenario s = parseOk("plug loopback\nopen\n"
                         "repeat n in 0..256: vendor-in request=1 length=$n expect count=$n\n"
                         "repeat code in 0x01, 0x02: vendor-out request=$code data=01\n"
                         "repeat i in 1..2:\n"
                         "  write data=0$i\n"
                         "  read length=1   expect data=0$i\n"
                         "end\n");
    ASSERT_EQ(s.steps.size(), 2u + 257u + 2u + 4u);
    EXPECT_EQ(s.steps[2].number("length"), 0u);
    EXPECT_EQ(s.steps[258].number("length"), 256u);
    EXPECT_EQ(s.steps[258].expect.count, 256u);
    EXPECT_EQ(s.steps[258].line, 3);
    EXPECT_EQ(s.steps[259].number("request"), 0x01u);
    EXPECT_EQ(s.steps[260].number("request"), 0x02u);
    EXPECT_EQ(s.steps[261].bytes("data"), (std::vector<uint8_t>{1}));
    EXPECT_EQ(s.steps[264].expect.data, (std::vector<uint8_t>{2}));
    EXPECT_EQ(s.steps[264].text, "read length=1   expect data=02");
}

TEST(ScenarioParser, ADeviceDescriptionGivesThePlugItsSettings) {
    Scenario s = parseOk("device fast: loopback pid=0x1A42 speed=high packet=512\n"
                         "device slow: speed=full\n"
                         "plug fast as=d1\nplug slow as=d2 vid=0x1234\n"
                         "fault device=d1 endpoint=0x81 error=USB_STALL_ERROR\n");
    const zmxsim::DeviceSpec& fast = s.steps[0].device;
    EXPECT_EQ(fast.profile, "loopback");
    EXPECT_EQ(fast.ids.productId, 0x1A42u);
    EXPECT_EQ(fast.ids.maxPacketSize, 512u);
    EXPECT_EQ(fast.speed, sim::BusSpeed::High);
    const zmxsim::DeviceSpec& slow = s.steps[1].device;
    EXPECT_EQ(slow.ids.maxPacketSize, 64u) << "full speed: bulk packets of 64 bytes";
    EXPECT_EQ(slow.ids.vendorId, 0x1234u);
    ASSERT_TRUE(s.steps[2].fault);
    EXPECT_EQ(s.steps[2].fault->usbError, uint32_t(USB_STALL_ERROR));
}

// A fault line reaches the runner as the plan the device model gets.
struct FaultLine {
    const char* text;
    sim::FaultAction action;
    int endpoint;
    unsigned count;
    bool always;
    unsigned skip;
    uint64_t amount; // bytes, delay or USB error of the plan's kind
};

class ScenarioFaultPlans : public testing::TestWithParam<FaultLine> {};

TEST_P(ScenarioFaultPlans, AreBuiltAtParseTime) {
    const FaultLine& row = GetParam();
    Scenario s = parseOk(std::string("plug loopback\n") + row.text + "\n");
    ASSERT_EQ(s.steps.size(), 2u);
    ASSERT_TRUE(s.steps[1].fault);
    const sim::FaultPlan& plan = *s.steps[1].fault;
    EXPECT_EQ(plan.action, row.action);
    EXPECT_EQ(plan.endpoint, row.endpoint);
    EXPECT_EQ(plan.always, row.always);
    if (!row.always) {
        EXPECT_EQ(plan.count, row.count);
    }
    EXPECT_EQ(plan.skip, row.skip);
    uint64_t amount = plan.action == sim::FaultAction::ShortAnswer         ? plan.bytes
                      : plan.action == sim::FaultAction::LateAnswer        ? uint64_t(plan.delayMs)
                      : plan.action == sim::FaultAction::CompleteWithError ? plan.usbError
                                                                           : 0;
    EXPECT_EQ(amount, row.amount);
}

constexpr int kWhole = sim::FaultPlan::kWholeDevice;

INSTANTIATE_TEST_SUITE_P(
    Table, ScenarioFaultPlans,
    testing::Values(FaultLine{"fault stall", sim::FaultAction::Stall, kWhole, 1, false, 0, 0},
                    FaultLine{"fault endpoint=0x81 stall count=3 after=2", sim::FaultAction::Stall,
                              0x81, 3, false, 2, 0},
                    FaultLine{"fault endpoint=default not-responding always",
                              sim::FaultAction::NotResponding, 0, 0, true, 0, 0},
                    FaultLine{"fault endpoint=0x81 stall count=always", sim::FaultAction::Stall,
                              0x81, 0, true, 0, 0},
                    FaultLine{"fault endpoint=device never", sim::FaultAction::NeverAnswer, kWhole,
                              1, false, 0, 0},
                    FaultLine{"fault endpoint=0x01 short=0x10", sim::FaultAction::ShortAnswer, 0x01,
                              1, false, 0, 16},
                    FaultLine{"fault late=1500 count=2", sim::FaultAction::LateAnswer, kWhole, 2,
                              false, 0, 1500},
                    FaultLine{"fault error=USB_DATA_OVERRUN_ERROR",
                              sim::FaultAction::CompleteWithError, kWhole, 1, false, 0,
                              USB_DATA_OVERRUN_ERROR}),
    [](const testing::TestParamInfo<FaultLine>& row) {
        return zmxtest::TestNameOf(row.param.text);
    });

// Options a step leaves out reach the runner as their verb's defaults.
TEST(ScenarioParser, OptionsLeftOutTakeTheirVerbsDefaults) {
    Scenario s = parseOk("plug loopback\nopen\nwrite generate=8\nfail-call CreateEventW\n"
                         "vendor-in request=1 length=2\n");
    EXPECT_EQ(s.steps[0].textOf("as"), "dev1");
    EXPECT_EQ(s.steps[1].textOf("as"), "main");
    EXPECT_EQ(s.steps[2].number("seed"), 1u);
    EXPECT_EQ(s.steps[3].number("nth"), 1u);
    EXPECT_EQ(s.steps[4].number("value"), 0u);
    EXPECT_FALSE(s.steps[4].has("handle")) << "the runner's current handle applies";
}

TEST(ScenarioParser, ExpectOnTheFirstLineHasNoStepToBelongTo) {
    Scenario scenario;
    std::string error;
    EXPECT_FALSE(parseScenario("s.zmx", "expect ok\n", scenario, error));
    EXPECT_NE(error.find("s.zmx:1: 'expect' on its own line needs a step"), std::string::npos)
        << error;
}

TEST(ScenarioParser, NumbersHexBytesAndErrorNames) {
    EXPECT_EQ(zmxsim::parseNumber("0x1A42"), 0x1A42u);
    EXPECT_EQ(zmxsim::parseNumber("10000"), 10000u);
    EXPECT_FALSE(zmxsim::parseNumber("-1"));
    EXPECT_FALSE(zmxsim::parseNumber("12ab"));
    EXPECT_FALSE(zmxsim::parseNumber(""));
    EXPECT_FALSE(zmxsim::parseNumber("010")) << "never octal";
    EXPECT_EQ(zmxsim::parseNumber("0"), 0u);
    EXPECT_EQ(zmxsim::parseNumber("0xFFFFFFFFFFFFFFFF"), 0xFFFFFFFFFFFFFFFFull);
    EXPECT_FALSE(zmxsim::parseNumber("0x10000000000000000"));
    EXPECT_FALSE(zmxsim::parseNumber("18446744073709551616"));
    EXPECT_FALSE(zmxsim::parseNumber("0x"));
    EXPECT_EQ(zmxsim::shown(std::string("a\x01\xff"
                                        "b")),
              "a\\x01\\xffb");
    EXPECT_EQ(zmxsim::shown(std::string(100, 'x'), 4), "xxxx... (100 bytes)");
    EXPECT_EQ(zmxsim::parseHexBytes("deadBEEF"), (std::vector<uint8_t>{0xde, 0xad, 0xbe, 0xef}));
    EXPECT_EQ(zmxsim::parseHexBytes("01:02 03"), (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_FALSE(zmxsim::parseHexBytes("0"));
    EXPECT_EQ(zmxsim::parseErrorCode("ERROR_ACCESS_DENIED"), 5u);
    EXPECT_EQ(zmxsim::parseErrorCode("1460"), 1460u);
}

// The transcript and the call log print error names; each one must be a
// name an "expect error=" line can use.
TEST(ScenarioParser, EveryErrorNameTheLogsPrintIsOneAScenarioCanUse) {
    for (const sim::ErrorName& e : sim::errorNames()) {
        EXPECT_EQ(zmxsim::parseErrorCode(sim::errorName(e.code)), e.code) << e.name;
    }
    EXPECT_EQ(zmxsim::parseErrorCode("ERROR_PROC_NOT_FOUND"), ERROR_PROC_NOT_FOUND);
}

} // namespace

namespace {

TEST(ScenarioParser, ARepeatListTakesCommasSpacesOrBoth) {
    for (const char* list : {"1,22,3", "1 22 3", "1, 22 ,3", "1\t22  3"}) {
        Scenario s = parseOk(std::string("repeat n in ") + list + ": wait $n\n");
        ASSERT_EQ(s.steps.size(), 3u) << list;
        EXPECT_EQ(s.steps[1].number("ms"), 22u) << list;
    }
}

TEST(ScenarioParser, ADeviceNameIsFreeAgainAfterItsUnplug) {
    Scenario s = parseOk("plug loopback as=x\nunplug device=x\nplug loopback-1a42 as=x\n"
                         "unplug async device=x\nawait-removal device=x\nopen\nclose\nopen\n");
    EXPECT_EQ(s.steps.size(), 8u);
}

// The operations fail-call names are those the injector counts: every one
// parses, and the injector counts each under its name.
TEST(ScenarioParser, FailCallTakesEveryOperationTheInjectorKnows) {
    for (std::string_view op : sim::failableOperations()) {
        parseOk("fail-call " + std::string(op) + "\n");
    }
    sim::FaultInjector injector;
    for (std::string_view op : sim::failableOperations()) {
        injector.failNth(std::string(op), 1);
        EXPECT_TRUE(injector.shouldFail(op)) << op;
    }
}

TEST(ScenarioParserDeathTest, AnInjectionUnderANameNotInTheTableStops) {
    sim::FaultInjector injector;
    EXPECT_DEATH(injector.shouldFail("NotAnOperation"), "not among the failable operations");
}

} // namespace
