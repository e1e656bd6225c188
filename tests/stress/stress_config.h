// How many removal rounds to run and from which seed, from the environment:
//   ZMX_STRESS_SEED    the first round's seed (decimal or 0x hex); round r
//                      uses seed + r. Without it, a fresh seed each run.
//   ZMX_STRESS_ROUNDS  the number of rounds (a soak: some thousands).
// A failing round prints the two values that replay it alone.
#pragma once

#include <cstdint>

namespace zmxtest {

struct StressConfig {
    uint64_t seed = 0;
    unsigned rounds = 0;
};

StressConfig ReadStressConfig(unsigned defaultRounds);

} // namespace zmxtest
