#include "sim/observe/error_names.h"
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
                         "thread app2: close\n");
    ASSERT_EQ(s.steps.size(), 4u);
    EXPECT_EQ(s.steps[0].verb, "install");
    EXPECT_EQ(s.steps[0].line, 3);

    const auto& vendor = s.steps[1];
    EXPECT_EQ(vendor.options.at("request"), "0x01");
    EXPECT_EQ(vendor.options.at("value"), "0x1234");
    ASSERT_TRUE(vendor.hasData);
    EXPECT_EQ(vendor.data, (std::vector<uint8_t>{0xde, 0xad, 0xbe, 0xef}));
    EXPECT_EQ(vendor.expect.result, true);
    EXPECT_EQ(vendor.expect.lastError, 0u);
    EXPECT_EQ(vendor.expect.count, 4u);

    // an "expect" line belongs to the step before it
    const auto& read = s.steps[2];
    EXPECT_EQ(read.expect.result, true);
    EXPECT_EQ(read.expect.lastError, 1460u);
    EXPECT_EQ(read.expect.count, 0u);

    EXPECT_EQ(s.steps[3].thread, "app2");
    EXPECT_EQ(s.steps[3].verb, "close");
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
    testing::Values(BrokenLine{"launch rocket", "unknown step 'launch' (expected one of:"},
                    BrokenLine{"plug loopback speed=high", "unknown option 'speed=' for 'plug'"},
                    BrokenLine{"plug usb3", "unexpected 'usb3' (usage: plug"},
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
                    BrokenLine{"open read name=ZMX1: name=ZMX2:", "option 'name' given twice"}),
    [](const testing::TestParamInfo<BrokenLine>& row) {
        return zmxtest::TestNameOf(row.param.text);
    });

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
