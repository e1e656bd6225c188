#include "tests/stress/stress_config.h"

#include <chrono>
#include <cstdlib>
#include <random>

namespace zmxtest {

namespace {

bool ReadNumber(const char* name, uint64_t* value) {
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0') {
        return false;
    }
    char* end = nullptr;
    unsigned long long parsed = std::strtoull(text, &end, 0);
    if (end == text || *end != '\0') {
        return false;
    }
    *value = parsed;
    return true;
}

} // namespace

StressConfig ReadStressConfig(unsigned defaultRounds) {
    StressConfig config;
    if (!ReadNumber("ZMX_STRESS_SEED", &config.seed)) {
        std::random_device entropy;
        config.seed =
            (static_cast<uint64_t>(entropy()) << 32) ^ entropy() ^
            static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    }
    uint64_t rounds = defaultRounds;
    ReadNumber("ZMX_STRESS_ROUNDS", &rounds);
    config.rounds = static_cast<unsigned>(rounds);
    return config;
}

} // namespace zmxtest
