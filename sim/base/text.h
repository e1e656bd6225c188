// UTF-16 <-> UTF-8 conversion for the emulated platform's logs and tools.
#pragma once

#include <string>
#include <string_view>

namespace sim {

std::string toUtf8(std::u16string_view s);
std::string toUtf8(const char16_t* s); // null gives "(null)"
std::u16string toUtf16(std::string_view s);

// Case-insensitive comparison of UTF-16 text in the ASCII range, as the
// registry and Device Manager compare names.
bool equalsIgnoreCase(std::u16string_view a, std::u16string_view b);
std::u16string toLowerAscii(std::u16string_view s);

} // namespace sim
