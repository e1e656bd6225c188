#include "sim/observe/log_format.h"

#include "sim/base/text.h"

#include <cstdio>

namespace sim {

std::string hexText(uint64_t value, int digits) {
    char text[32];
    std::snprintf(text, sizeof text, "0x%0*llX", digits, static_cast<unsigned long long>(value));
    return text;
}

std::string pointerText(const void* p) {
    if (p == nullptr) {
        return "NULL";
    }
    return hexText(reinterpret_cast<uintptr_t>(p));
}

std::string boolResult(BOOL result) {
    if (result) {
        return "TRUE";
    }
    return "FALSE, " + errorName(threadLastError());
}

std::string quotedText(std::u16string_view s) {
    std::string out = "\"";
    for (char c : toUtf8(s)) {
        switch (c) {
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '"':
                out += "\\\"";
                break;
            default:
                out += c;
                break;
        }
    }
    return out + "\"";
}

std::string quotedText(const WCHAR* s) {
    if (s == nullptr) {
        return "NULL";
    }
    return quotedText(std::u16string_view(s));
}

} // namespace sim
