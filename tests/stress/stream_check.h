// What the device received judged against what the writes reported, and
// what the reads returned judged against what the device sent.
//
// Each writer numbers the words of its own stream: word n of writer w is
// (w << 24) | n, and every write takes the next words, whatever becomes of
// it. Then the device must have received, per writer and in order, exactly
// the words each write reported as written, with nothing between them
// except, after a write that reported less than it was given, a prefix of
// the one chunk that failed.
#pragma once

#include "sim/devices/stress_device.h"

#include <cstdint>
#include <string>
#include <vector>

namespace zmxtest {

// One WriteFile call of a writer.
struct WriteCall {
    uint32_t firstWord = 0; // the writer's word number of the buffer's first word
    uint32_t words = 0;     // the buffer's length in words
    DWORD reported = 0;     // the count WriteFile reported
    bool refused = false;   // WriteFile failed: nothing was sent
};

// One ReadFile call that returned data.
struct ReadCall {
    uint32_t firstWord = 0; // the IN stream's word number of the first word read
    uint32_t words = 0;
};

uint32_t WriterWord(unsigned writer, uint32_t index);

// Problems in the device's OUT chunks and each writer's stream; empty when
// every writer's stream arrived as reported. writes[w] are writer w's calls
// in order (writer numbers start at 1; writes[0] is unused).
std::vector<std::string> CheckWrites(const std::vector<std::vector<WriteCall>>& writes,
                                     const std::vector<std::vector<uint8_t>>& received);

// Problems in the reads: each must be exactly one of the device's answers,
// and no answer may be read twice.
std::vector<std::string> CheckReads(const std::vector<ReadCall>& reads,
                                    const std::vector<sim::InAnswer>& answered);

} // namespace zmxtest
