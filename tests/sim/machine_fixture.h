// A fresh emulated machine per test, at a small time scale, that must end
// without any kernel misuse.
#pragma once

#include "sim/kernel/kernel.h"
#include "sim/observe/log_text.h"
#include "sim/machine.h"
#include "sim/registry/registry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace simtest {

inline sim::MachineOptions fastOptions() {
    sim::MachineOptions options;
    options.timeScale = 0.02;
    return options;
}

class MachineTest : public ::testing::Test {
  protected:
    MachineTest() : machine(fastOptions()) {}
    void TearDown() override { EXPECT_THAT(machine.kernel().violations(), ::testing::IsEmpty()); }

    sim::Machine machine;
};

// Polls `condition` until it holds or a generous real-time limit passes;
// only for letting other threads reach a point, never to measure time.
template <class Condition> bool eventually(Condition condition) {
    auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > limit) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

} // namespace simtest
