// Scenarios written to break the parser: deep nesting, endless input,
// repeats that multiply, huge lines. Each is refused with an error that
// names the limit, or read, in time and memory that follow its size.
#include "tools/zmxsim/scenario.h"

#include <gtest/gtest.h>

#include <istream>
#include <streambuf>
#include <string>

namespace {

using zmxsim::parseScenario;
using zmxsim::Scenario;

std::string times(const std::string& piece, size_t n) {
    std::string out;
    out.reserve(piece.size() * n);
    for (size_t i = 0; i < n; ++i) {
        out += piece;
    }
    return out;
}

std::string nestedBlocks(size_t depth) {
    std::string text = "install\n";
    for (size_t i = 0; i < depth; ++i) {
        text += "repeat v" + std::to_string(i) + " in 1..1:\n";
    }
    return text + "wait 1\n" + times("end\n", depth);
}

std::string nestedOneLine(size_t depth) {
    std::string text = "install\n";
    for (size_t i = 0; i < depth; ++i) {
        text += "repeat v" + std::to_string(i) + " in 1..1: ";
    }
    return text + "wait 1\n";
}

struct HostileText {
    const char* name;
    std::string text;
    const char* message; // what the error says; empty: the scenario is read
};

class HostileScenarios : public testing::TestWithParam<HostileText> {};

TEST_P(HostileScenarios, AreRefusedWithTheLimitNamedOrRead) {
    Scenario scenario;
    std::string error;
    bool ok = parseScenario("s.zmx", GetParam().text, scenario, error);
    if (*GetParam().message == '\0') {
        EXPECT_TRUE(ok) << error;
    } else {
        EXPECT_FALSE(ok);
        EXPECT_NE(error.find(GetParam().message), std::string::npos) << error;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Parser, HostileScenarios,
    testing::Values(
        HostileText{"BlocksNestedThousandsDeep", nestedBlocks(5000),
                    "s.zmx:66: repeats nest deeper than 64"},
        HostileText{"OneLineRepeatsNestedThousandsDeep", nestedOneLine(5000),
                    "s.zmx:2: repeats nest deeper than 64"},
        HostileText{"BlocksNestedToTheLimit", nestedBlocks(64), ""},
        HostileText{"ThousandsOfBlocksWithoutEnd",
                    "install\n" + times("repeat n in 1..2:\n", 60) + "wait 1\n",
                    "s.zmx:2: the repeat block has no 'end'"},
        HostileText{"ThousandsOfEndsWithoutBlocks", "install\n" + times("end\n", 5000),
                    "s.zmx:2: 'end' without a repeat block"},
        HostileText{"EmptyRepeatsInsideRepeats",
                    "install\nrepeat a in 1..199999:\nrepeat b in 1..199999:\nend\nend\n",
                    "the scenario expands to more than 2000000 lines"},
        HostileText{"RepeatsThatMultiplyPastTheSteps",
                    "install\nrepeat a in 1..1000:\nrepeat b in 1..1000:\nwait 1\nend\nend\n",
                    "the scenario expands to more than 200000 steps"},
        HostileText{"ALongValueRepeatedIntoAHugeText",
                    "install\nrepeat a in 1..100000: write data=" + times("ab", 1000) + "\n",
                    "of text (a repeat's body counts once per value)"},
        HostileText{"ATextLargerThanTheLimit",
                    "install\n# " + std::string(zmxsim::kMaxScenarioBytes, 'x') + "\n",
                    "the scenario is larger than 64 MiB"},
        HostileText{"AMillionHexWordsOnOneLine",
                    "install\nplug\nopen\nwrite data=" + times("ab ", 1 << 20) +
                        "expect count=1048576\n",
                    ""},
        HostileText{"AVariableThatIsNotDefinedInADeepBody",
                    "install\nrepeat a in 1..3:\nrepeat b in 1..3:\nwait $c\nend\nend\n",
                    "s.zmx:4: unknown variable '$c'"},
        HostileText{"ANulByte", std::string("install\nwait 1\0\n", 15),
                    "s.zmx:2: not a text file: byte 0x0 at column 7"},
        HostileText{"AnIncludeOfItself", "include s.zmx\n", "include: s.zmx: cannot open"}),
    [](const auto& c) { return std::string(c.param.name); });

TEST(HostileScenarios, ASixteenMebibyteWriteLineIsReadWithItsBytes) {
    const size_t size = 16u << 20;
    std::string text = "install\nplug\nopen\nwrite data=" + times("5a ", size) + "\n";
    Scenario scenario;
    std::string error;
    ASSERT_TRUE(parseScenario("s.zmx", text, scenario, error)) << error;
    ASSERT_EQ(scenario.steps.size(), 4u);
    const std::vector<uint8_t>& data = scenario.steps[3].bytes("data");
    ASSERT_EQ(data.size(), size);
    EXPECT_EQ(data.front(), 0x5a);
    EXPECT_EQ(data.back(), 0x5a);
}

// Zeros without end, as /dev/zero gives them.
class EndlessZeros : public std::streambuf {
  public:
    EndlessZeros() { setg(block_, block_, block_ + sizeof block_); }
    size_t handedOut = 0;

  protected:
    int_type underflow() override {
        handedOut += sizeof block_;
        setg(block_, block_, block_ + sizeof block_);
        return 0;
    }
    std::streamsize xsgetn(char* s, std::streamsize n) override {
        std::fill(s, s + n, '\0');
        handedOut += static_cast<size_t>(n);
        return n;
    }

  private:
    char block_[4096] = {};
};

TEST(HostileScenarios, EndlessInputStopsAtTheLimitWithTheLimitNamed) {
    EndlessZeros zeros;
    std::istream in(&zeros);
    std::string text;
    std::string error;
    EXPECT_FALSE(zmxsim::readScenarioStream(in, "(standard input)", text, error));
    EXPECT_EQ(error, "(standard input): the scenario is larger than 64 MiB (the limit of a "
                     "scenario's text, the files it includes counted)");
    EXPECT_TRUE(text.empty());
    // it stopped reading once past the limit
    EXPECT_LE(zeros.handedOut, zmxsim::kMaxScenarioBytes + (1u << 20));
}

} // namespace
