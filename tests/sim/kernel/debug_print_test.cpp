// NKDbgPrintfW: the wide printf formatter and the lines the machine keeps.
#include "sim/kernel/kernel_objects.h"
#include "sim/observe/log_format.h"
#include "sim/registry/registry.h"
#include "tests/support/test_machine.h"

#include <gmock/gmock.h>
#include "tests/support/test_names.h"

#include <functional>
#include <vector>

namespace {

struct PrintCase {
    const char* what;
    std::function<void()> print;
    std::string expected;
};

std::string pointerDigits(uintptr_t value) {
    char text[32];
    std::snprintf(text, sizeof text, "%0*llX", static_cast<int>(sizeof(void*) * 2),
                  static_cast<unsigned long long>(value));
    return text;
}

std::vector<PrintCase> printCases() {
    return {
        {"hex and decimal", [] { NKDbgPrintfW(u"%x(%d)", 0x3C7Du, 0x3C7D); }, "3c7d(15485)"},
        {"the device line",
         [] {
             NKDbgPrintfW(u"ParseUsbDescriptors: - pDevice 0x%x VID 0x%x(%d) PID 0x%x(%d)\n",
                          0x00A1B2C0u, 0x3C7Du, 0x3C7D, 0x9A42u, 0x9A42);
         },
         "ParseUsbDescriptors: - pDevice 0xa1b2c0 VID 0x3c7d(15485) PID 0x9a42(39490)\n"},
        {"signed", [] { NKDbgPrintfW(u"%d %i %d", -42, 7, 0); }, "-42 7 0"},
        {"int min", [] { NKDbgPrintfW(u"%d", INT32_MIN); }, "-2147483648"},
        {"unsigned", [] { NKDbgPrintfW(u"%u", 0xFFFFFFFFu); }, "4294967295"},
        {"upper hex", [] { NKDbgPrintfW(u"%X", 0xBEEFu); }, "BEEF"},
        {"width", [] { NKDbgPrintfW(u"[%5d][%-5d]", 42, 42); }, "[   42][42   ]"},
        {"zero padding", [] { NKDbgPrintfW(u"%08x %04d", 0x1Fu, -7); }, "0000001f -007"},
        {"zero flag loses to minus", [] { NKDbgPrintfW(u"[%-05d]", 3); }, "[3    ]"},
        {"plus and space", [] { NKDbgPrintfW(u"%+d % d %+d", 5, 5, -5); }, "+5  5 -5"},
        {"alternate form", [] { NKDbgPrintfW(u"%#x %#X %#x", 255u, 255u, 0u); }, "0xff 0XFF 0"},
        {"precision of numbers", [] { NKDbgPrintfW(u"%.4d|%.0d|%8.3x", 12, 0, 0xAu); },
         "0012||     00a"},
        {"star width and precision", [] { NKDbgPrintfW(u"[%*d][%.*s]", 4, 1, 2, u"abc"); },
         "[   1][ab]"},
        {"negative star width", [] { NKDbgPrintfW(u"[%*d]", -3, 1); }, "[1  ]"},
        {"wide string", [] { NKDbgPrintfW(u"<%s>", u"ZMX1:"); }, "<ZMX1:>"},
        {"wide string l and w", [] { NKDbgPrintfW(u"%ls %ws", u"a", u"b"); }, "a b"},
        {"narrow string", [] { NKDbgPrintfW(u"%hs %S", "narrow", "too"); }, "narrow too"},
        {"string width", [] { NKDbgPrintfW(u"[%6s][%-4s]", u"ab", u"cd"); }, "[    ab][cd  ]"},
        {"null string", [] { NKDbgPrintfW(u"%s", static_cast<const WCHAR*>(nullptr)); }, "(null)"},
        {"non-ASCII text", [] { NKDbgPrintfW(u"%s %c", u"\u00e9t\u00e9", u'\u20ac'); },
         "\xc3\xa9t\xc3\xa9 \xe2\x82\xac"},
        {"character", [] { NKDbgPrintfW(u"%c%c%hc", u'o', u'k', '!'); }, "ok!"},
        {"percent", [] { NKDbgPrintfW(u"100%%"); }, "100%"},
        {"short", [] { NKDbgPrintfW(u"%hd %hu %hx", 0x18000, 0x1FFFF, 0x12345); },
         "-32768 65535 2345"},
        {"char length", [] { NKDbgPrintfW(u"%hhx %hhd", 0x1FF, 0x80); }, "ff -128"},
        {"long is 32 bits", [] { NKDbgPrintfW(u"%ld %lx", static_cast<LONG>(-1), 0xFFFFFFFFu); },
         "-1 ffffffff"},
        {"long long",
         [] {
             NKDbgPrintfW(u"%lld %llx %I64u", -5000000000LL, 0x123456789ABULL,
                          18446744073709551615ULL);
         },
         "-5000000000 123456789ab 18446744073709551615"},
        {"pointer",
         [] { NKDbgPrintfW(u"%p", reinterpret_cast<void*>(static_cast<uintptr_t>(0xABC))); },
         pointerDigits(0xABC)},
        {"unknown conversion stays", [] { NKDbgPrintfW(u"%q %5k"); }, "%q %5k"},
        {"unfinished field at the end", [] { NKDbgPrintfW(u"50%"); }, "50%"},
    };
}

class DebugPrintTest : public zmxtest::MachineTest,
                       public ::testing::WithParamInterface<PrintCase> {};

TEST_P(DebugPrintTest, FormatsLikeTheDevice) {
    GetParam().print();
    auto lines = machine.calls().debugLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Formats, DebugPrintTest, ::testing::ValuesIn(printCases()),
                         [](const ::testing::TestParamInfo<PrintCase>& row) {
                             return zmxtest::TestNameOf(row.param.what);
                         });

using DebugLineTest = zmxtest::MachineTest;

TEST_F(DebugLineTest, LinesAreKeptInOrderAndLogged) {
    NKDbgPrintfW(u"first %d\n", 1);
    NKDbgPrintfW(u"second\n");
    EXPECT_THAT(machine.calls().debugLines(), ::testing::ElementsAre("first 1\n", "second\n"));
    auto records = machine.calls().named("NKDbgPrintfW");
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].args, "\"first 1\\n\"");
}

} // namespace
