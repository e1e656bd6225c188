#include "tools/zmxsim/output_files.h"

#include <cstring>
#include <fstream>
#include <sys/stat.h>

namespace zmxsim {

namespace {

bool sameFile(const std::string& a, const std::string& b) {
    struct stat sa {};
    struct stat sb {};
    if (a.empty() || b.empty()) {
        return false;
    }
    if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) {
        return a == b;
    }
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

bool endsWith(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() &&
           text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Whether the first bytes of a file are those of the output's kind.
bool ofKind(const std::string& head, OutputKind kind) {
    if (kind == OutputKind::JUnit) {
        size_t at = head.find_first_not_of(" \t\r\n");
        if (head.compare(0, 3, "\xEF\xBB\xBF") == 0) {
            at = head.find_first_not_of(" \t\r\n", 3);
        }
        return at != std::string::npos && head[at] == '<';
    }
    static const char* const magics[] = {
        "\xD4\xC3\xB2\xA1", "\xA1\xB2\xC3\xD4", // pcap, microseconds
        "\x4D\x3C\xB2\xA1", "\xA1\xB2\x3C\x4D", // pcap, nanoseconds
        "\x0A\x0D\x0D\x0A",                     // pcapng section header
    };
    for (const char* magic : magics) {
        if (head.compare(0, 4, magic, 4) == 0) {
            return true;
        }
    }
    return false;
}

} // namespace

std::string outputRefusal(const std::string& option, const std::string& path, OutputKind kind,
                          const std::string& scenarioPath, const std::string& otherOutput) {
    const char* what = kind == OutputKind::JUnit ? "a JUnit XML report" : "a pcap capture";
    if (path.empty()) {
        return option + " takes a file name, not an empty value";
    }
    if (sameFile(path, scenarioPath)) {
        return option + " " + path + " is the scenario; it would be overwritten";
    }
    if (sameFile(path, otherOutput)) {
        return option + " " + path + " is also another output of the run";
    }
    if (endsWith(path, ".zmx")) {
        return option + " " + path + " names a scenario file, not " + what +
               " (a scenario is the argument without an option)";
    }
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) {
        return ""; // a new file, a device such as /dev/null, or an empty file
    }
    std::ifstream in(path, std::ios::binary);
    std::string head(64, '\0');
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    head.resize(static_cast<size_t>(in.gcount()));
    if (!ofKind(head, kind)) {
        return option + " " + path + " exists and is not " + what +
               "; it would be overwritten (remove it or name another file)";
    }
    return "";
}

bool flushed(std::ostream& out) {
    out.flush();
    return !out.fail();
}

} // namespace zmxsim
