// Names for the cases of parameterized tests: each test's name must be the
// same on every build, so it is made from the case's text, never from the
// bytes of its parameter.
#pragma once

#include <cctype>
#include <string>
#include <string_view>

namespace zmxtest {

// The text with every character that a test name cannot hold as '_'.
inline std::string TestNameOf(std::string_view text) {
    std::string name;
    for (char c : text) {
        name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    }
    return name;
}

} // namespace zmxtest
