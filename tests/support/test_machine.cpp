#include "tests/support/test_machine.h"

#include "sim/kernel/kernel_objects.h"
#include "sim/registry/registry.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <utility>

namespace zmxtest {

sim::MachineOptions TestMachineOptions(TestTime time) {
    sim::MachineOptions options;
    switch (time) {
        case TestTime::Virtual:
            // real devices keep real time
            options.virtualTime = options.usbBackend == "sim";
            options.timeScale = options.usbBackend == "sim" ? kTestTimeScale : kRealBusTimeScale;
            break;
        case TestTime::VirtualOnSimulatedBus:
            options.virtualTime = true;
            options.usbBackend = "sim";
            break;
        case TestTime::Scaled:
            options.timeScale = options.usbBackend == "sim" ? kTestTimeScale : kRealBusTimeScale;
            break;
        case TestTime::ScaledForFixedWaits:
            options.timeScale = kFixedWaitTimeScale;
            break;
    }
    return options;
}

MachineTest::MachineTest() : machine(TestMachineOptions()) {}

MachineTest::MachineTest(sim::MachineOptions options) : machine(std::move(options)) {}

void ExpectCleanEnd(sim::Machine& machine) {
    machine.shutdown();
    for (const std::string& violation : machine.kernel().violations()) {
        ADD_FAILURE() << "kernel misuse: " << violation;
    }
    EXPECT_EQ(machine.registry().openKeyCount(), 0u) << "registry keys left open";
    EXPECT_TRUE(machine.live().allZero()) << "left live: " << machine.live().describe();
}

std::vector<std::string> CallSequence(sim::Machine& machine,
                                      std::initializer_list<const char*> names) {
    std::vector<std::string> out;
    for (const sim::CallRecord& record : machine.calls().snapshot()) {
        for (const char* name : names) {
            if (record.name == name) {
                out.push_back(record.name);
            }
        }
    }
    return out;
}

std::vector<uint8_t> DwordBytes(uint32_t value) {
    return {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
            static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
}

std::vector<uint8_t> StringBytes(std::u16string_view s) {
    std::vector<uint8_t> bytes;
    for (char16_t c : s) {
        bytes.push_back(static_cast<uint8_t>(c));
        bytes.push_back(static_cast<uint8_t>(c >> 8));
    }
    bytes.push_back(0);
    bytes.push_back(0);
    return bytes;
}

UnreadablePage::UnreadablePage() : size_(static_cast<size_t>(sysconf(_SC_PAGESIZE))) {
    page_ = mmap(nullptr, size_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (page_ == MAP_FAILED) {
        std::abort();
    }
}

UnreadablePage::~UnreadablePage() {
    munmap(page_, size_);
}

} // namespace zmxtest
