// NKDbgPrintfW: a wide printf whose lines the machine keeps.
#include "sim/kernel/kernel_objects.h"
#include "sim/observe/log_format.h"
#include "sim/machine.h"
#include "sim/base/text.h"

#include <cstdarg>

namespace sim {

namespace {

struct FieldSpec {
    bool left = false;  // '-'
    bool zero = false;  // '0'
    bool plus = false;  // '+'
    bool space = false; // ' '
    bool alt = false;   // '#'
    int width = 0;
    int precision = -1; // none
};

enum class Length { Default, Char, Short, Long, LongLong };

void appendPadding(std::u16string& out, int count, char16_t c) {
    for (int i = 0; i < count; ++i) {
        out += c;
    }
}

// Pads `prefix` + `body` to the field width: zeros go between prefix and
// body, spaces outside.
void appendField(std::u16string& out, const FieldSpec& spec, std::u16string_view prefix,
                 std::u16string_view body, bool zeroPadding) {
    int length = static_cast<int>(prefix.size() + body.size());
    int padding = spec.width > length ? spec.width - length : 0;
    if (spec.left) {
        out += prefix;
        out += body;
        appendPadding(out, padding, u' ');
    } else if (zeroPadding) {
        out += prefix;
        appendPadding(out, padding, u'0');
        out += body;
    } else {
        appendPadding(out, padding, u' ');
        out += prefix;
        out += body;
    }
}

std::u16string digitsOf(uint64_t value, unsigned base, bool upper) {
    const char* symbols = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    std::u16string digits;
    do {
        digits.insert(digits.begin(), static_cast<char16_t>(symbols[value % base]));
        value /= base;
    } while (value != 0);
    return digits;
}

void appendInteger(std::u16string& out, const FieldSpec& spec, uint64_t magnitude, bool negative,
                   bool isSigned, unsigned base, bool upper) {
    std::u16string digits;
    if (!(spec.precision == 0 && magnitude == 0)) {
        digits = digitsOf(magnitude, base, upper);
    }
    if (spec.precision > static_cast<int>(digits.size())) {
        digits.insert(0, static_cast<size_t>(spec.precision) - digits.size(), u'0');
    }
    std::u16string prefix;
    if (isSigned) {
        if (negative) {
            prefix = u"-";
        } else if (spec.plus) {
            prefix = u"+";
        } else if (spec.space) {
            prefix = u" ";
        }
    } else if (spec.alt && base == 16 && magnitude != 0) {
        prefix = upper ? u"0X" : u"0x";
    }
    appendField(out, spec, prefix, digits, spec.zero && !spec.left && spec.precision < 0);
}

void appendText(std::u16string& out, const FieldSpec& spec, std::u16string_view text) {
    if (spec.precision >= 0 && static_cast<size_t>(spec.precision) < text.size()) {
        text = text.substr(0, static_cast<size_t>(spec.precision));
    }
    appendField(out, spec, u"", text, false);
}

} // namespace

std::u16string formatDebugText(const WCHAR* format, va_list args) {
    std::u16string out;
    if (format == nullptr) {
        return out;
    }
    const WCHAR* p = format;
    while (*p != 0) {
        if (*p != u'%') {
            out += *p++;
            continue;
        }
        const WCHAR* start = p++;
        FieldSpec spec;
        for (;; ++p) {
            if (*p == u'-') {
                spec.left = true;
            } else if (*p == u'0') {
                spec.zero = true;
            } else if (*p == u'+') {
                spec.plus = true;
            } else if (*p == u' ') {
                spec.space = true;
            } else if (*p == u'#') {
                spec.alt = true;
            } else {
                break;
            }
        }
        if (*p == u'*') {
            int width = va_arg(args, int);
            if (width < 0) {
                spec.left = true;
                width = -width;
            }
            spec.width = width;
            ++p;
        } else {
            while (*p >= u'0' && *p <= u'9') {
                spec.width = spec.width * 10 + (*p++ - u'0');
            }
        }
        if (*p == u'.') {
            ++p;
            spec.precision = 0;
            if (*p == u'*') {
                int precision = va_arg(args, int);
                spec.precision = precision < 0 ? -1 : precision;
                ++p;
            } else {
                while (*p >= u'0' && *p <= u'9') {
                    spec.precision = spec.precision * 10 + (*p++ - u'0');
                }
            }
        }
        Length length = Length::Default;
        bool wide = true; // %s and %c take wide text unless told otherwise
        if (p[0] == u'h' && p[1] == u'h') {
            length = Length::Char;
            wide = false;
            p += 2;
        } else if (p[0] == u'h') {
            length = Length::Short;
            wide = false;
            ++p;
        } else if (p[0] == u'l' && p[1] == u'l') {
            length = Length::LongLong;
            p += 2;
        } else if (p[0] == u'l' || p[0] == u'w') {
            length = Length::Long;
            ++p;
        } else if (p[0] == u'I' && p[1] == u'6' && p[2] == u'4') {
            length = Length::LongLong;
            p += 3;
        } else if (p[0] == u'I' && p[1] == u'3' && p[2] == u'2') {
            length = Length::Long;
            p += 3;
        }
        const WCHAR conversion = *p;
        if (conversion == 0) {
            out.append(start, p); // an unfinished field at the end stays as written
            break;
        }
        ++p;
        switch (conversion) {
            case u'd':
            case u'i': {
                int64_t value = 0;
                switch (length) {
                    case Length::Char:
                        value = static_cast<signed char>(va_arg(args, int));
                        break;
                    case Length::Short:
                        value = static_cast<short>(va_arg(args, int));
                        break;
                    case Length::LongLong:
                        value = va_arg(args, long long);
                        break;
                    // 'l' is 32 bits, as LONG is on the device.
                    case Length::Long:
                    case Length::Default:
                        value = va_arg(args, int);
                        break;
                }
                uint64_t magnitude =
                    value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
                appendInteger(out, spec, magnitude, value < 0, true, 10, false);
                break;
            }
            case u'u':
            case u'x':
            case u'X': {
                uint64_t value = 0;
                switch (length) {
                    case Length::Char:
                        value = static_cast<unsigned char>(va_arg(args, unsigned));
                        break;
                    case Length::Short:
                        value = static_cast<unsigned short>(va_arg(args, unsigned));
                        break;
                    case Length::LongLong:
                        value = va_arg(args, unsigned long long);
                        break;
                    case Length::Long:
                    case Length::Default:
                        value = va_arg(args, unsigned);
                        break;
                }
                unsigned base = conversion == u'u' ? 10 : 16;
                appendInteger(out, spec, value, false, false, base, conversion == u'X');
                break;
            }
            case u'p': {
                auto value = reinterpret_cast<uintptr_t>(va_arg(args, void*));
                std::u16string digits = digitsOf(value, 16, true);
                digits.insert(0, sizeof(void*) * 2 - digits.size(), u'0');
                appendText(out, FieldSpec{spec.left, false, false, false, false, spec.width, -1},
                           digits);
                break;
            }
            case u'c':
            case u'C': {
                int value = va_arg(args, int);
                bool narrow = conversion == u'C' ? length != Length::Long : !wide;
                char16_t c = narrow ? static_cast<char16_t>(static_cast<unsigned char>(value))
                                    : static_cast<char16_t>(value);
                appendText(out, spec, std::u16string_view(&c, 1));
                break;
            }
            case u's':
            case u'S': {
                // %S swaps the width of the text, as in a wide printf.
                bool narrow = conversion == u'S' ? length != Length::Long : !wide;
                if (narrow) {
                    const char* text = va_arg(args, const char*);
                    appendText(out, spec, toUtf16(text != nullptr ? text : "(null)"));
                } else {
                    const WCHAR* text = va_arg(args, const WCHAR*);
                    appendText(out, spec,
                               text != nullptr ? std::u16string_view(text)
                                               : std::u16string_view(u"(null)"));
                }
                break;
            }
            case u'%':
                out += u'%';
                break;
            default:
                // Not a conversion this formatter knows: printed as written.
                out.append(start, p);
                break;
        }
    }
    return out;
}

} // namespace sim

extern "C" void NKDbgPrintfW(LPCWSTR lpszFmt, ...) {
    sim::Machine& machine = sim::Machine::current();
    va_list args;
    va_start(args, lpszFmt);
    std::u16string text = sim::formatDebugText(lpszFmt, args);
    va_end(args);
    machine.calls().addDebugLine(sim::toUtf8(text));
    machine.calls().add("NKDbgPrintfW", sim::quotedText(text), "");
}
