// A fresh emulated machine per test, with a small time scale so that long
// emulated waits cost little real time, and checks that every test leaves
// the kernel without misuse and the registry without open keys.
#pragma once

#include "sim/machine.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace zmxtest {

// Real milliseconds per emulated millisecond in tests.
constexpr double kTestTimeScale = 0.02;

sim::MachineOptions TestMachineOptions();

class MachineTest : public ::testing::Test {
  protected:
    MachineTest();
    // Fails the test on kernel misuse (a recursive lock, a foreign free, ...)
    // or a registry key left open.
    void TearDown() override;

    sim::Machine machine;
};

// The names of the logged platform calls among `names`, in the order they
// were made.
std::vector<std::string> CallSequence(sim::Machine& machine,
                                      std::initializer_list<const char*> names);

// Bytes as the registry stores them.
std::vector<uint8_t> DwordBytes(uint32_t value);
// The string's UTF-16 code units, little-endian, with the terminator.
std::vector<uint8_t> StringBytes(std::u16string_view s);

// A page of memory that cannot be read: a pointer into it stands for an
// application's bad buffer.
class UnreadablePage {
  public:
    UnreadablePage();
    ~UnreadablePage();
    UnreadablePage(const UnreadablePage&) = delete;
    UnreadablePage& operator=(const UnreadablePage&) = delete;
    void* address() const { return page_; }

  private:
    void* page_;
    size_t size_;
};

} // namespace zmxtest
