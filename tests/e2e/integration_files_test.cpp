// The files an integrator drops into a platform build (target/integration/)
// say what the shipped library does: the registry file holds exactly the
// driver key that its installation writes, and the modules entry names the
// library that key makes Device Manager load.
#include "sim/base/text.h"
#include "sim/registry/registry.h"
#include "tests/support/driver_harness.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

using zmxtest::kDriverDll;
using zmxtest::kDriverKeyPath;

constexpr char kHklm[] = "HKEY_LOCAL_MACHINE\\";

struct RegFile {
    std::map<std::string, std::map<std::string, sim::RegistryValue>> keys;
    std::vector<std::string> unread; // lines that are neither blank, comment, key nor value
};

std::vector<uint8_t> Utf16Bytes(const std::string& text) {
    std::vector<uint8_t> bytes;
    for (char c : text) {
        bytes.push_back(static_cast<uint8_t>(c));
        bytes.push_back(0);
    }
    bytes.push_back(0);
    bytes.push_back(0);
    return bytes;
}

// The syntax of registry files: [key], "name"="text" (with \\ and \"),
// "name"=dword:hex, and comments that start with ';'.
RegFile ReadRegFile(const std::string& path) {
    RegFile file;
    std::ifstream in(path);
    EXPECT_TRUE(in) << path;
    static const std::regex key(R"(^\[(.+)\]$)");
    static const std::regex text(R"re(^"([^"]+)"="((?:[^"\\]|\\.)*)"$)re");
    static const std::regex dword(R"re(^"([^"]+)"=dword:([0-9A-Fa-f]{8})$)re");
    std::string line, current;
    while (std::getline(in, line)) {
        line.erase(line.find_last_not_of(" \t\r") + 1);
        std::smatch m;
        if (line.empty() || line[0] == ';') {
            continue;
        }
        if (std::regex_match(line, m, key)) {
            current = m[1];
            file.keys[current];
        } else if (!current.empty() && std::regex_match(line, m, text)) {
            std::string value = std::regex_replace(m[2].str(), std::regex(R"(\\(.))"), "$1");
            file.keys[current][m[1]] = sim::RegistryValue{REG_SZ, Utf16Bytes(value)};
        } else if (!current.empty() && std::regex_match(line, m, dword)) {
            uint32_t v = static_cast<uint32_t>(std::strtoul(m[2].str().c_str(), nullptr, 16));
            file.keys[current][m[1]] =
                sim::RegistryValue{REG_DWORD,
                                   {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8),
                                    static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 24)}};
        } else {
            file.unread.push_back(line);
        }
    }
    return file;
}

class IntegrationFilesTest : public zmxtest::DriverHarness {};

TEST_F(IntegrationFilesTest, RegistryFileHoldsWhatInstallationWrites) {
    RegFile file = ReadRegFile(ZMX_INTEGRATION_DIR "/ZELMORIX.reg");
    EXPECT_EQ(file.unread, std::vector<std::string>{});
    std::string keyPath = kHklm + sim::toUtf8(kDriverKeyPath);
    ASSERT_EQ(file.keys.size(), 1u) << "one key: the driver key";
    ASSERT_EQ(file.keys.begin()->first, keyPath);

    ASSERT_TRUE(installDriver());
    std::vector<std::u16string> written = machine.registry().values(kDriverKeyPath);
    const auto& carried = file.keys.begin()->second;
    EXPECT_EQ(written.size(), carried.size()) << machine.registry().dump(kDriverKeyPath);
    for (const std::u16string& name : written) {
        auto value = machine.registry().getValue(kDriverKeyPath, name);
        ASSERT_TRUE(value.has_value());
        auto in = carried.find(sim::toUtf8(name));
        if (in == carried.end()) {
            ADD_FAILURE() << "installation writes " << sim::toUtf8(name) << ", the file lacks it";
            continue;
        }
        EXPECT_EQ(in->second.type, value->type) << sim::toUtf8(name);
        EXPECT_EQ(in->second.data, value->data) << sim::toUtf8(name);
    }
}

TEST_F(IntegrationFilesTest, ModulesEntryNamesTheLibraryTheDriverKeyLoads) {
    std::ifstream in(ZMX_INTEGRATION_DIR "/ZELMORIX.bib");
    ASSERT_TRUE(in);
    std::string line;
    bool inModules = false;
    std::vector<std::vector<std::string>> entries;
    while (std::getline(in, line)) {
        line = line.substr(0, line.find(';'));
        std::istringstream fields(line);
        std::vector<std::string> entry;
        for (std::string field; fields >> field;) {
            entry.push_back(field);
        }
        if (entry.empty()) {
            continue;
        }
        if (entry.size() == 1) {
            inModules = entry[0] == "MODULES";
        } else if (inModules) {
            entries.push_back(entry);
        }
    }
    ASSERT_EQ(entries.size(), 1u);
    const std::vector<std::string>& entry = entries[0];
    ASSERT_EQ(entry.size(), 4u) << "name, path, memory block, type";
    ASSERT_TRUE(installDriver());
    EXPECT_EQ(entry[0], sim::toUtf8(*machine.registry().getString(kDriverKeyPath, u"Dll")));
    EXPECT_EQ(entry[0], sim::toUtf8(kDriverDll));
    EXPECT_EQ(entry[1].substr(entry[1].size() - entry[0].size()), entry[0])
        << "the path names the same file";
    EXPECT_NE(entry[3].find('K'), std::string::npos) << "fixed up for the kernel, which loads it";
}

} // namespace
