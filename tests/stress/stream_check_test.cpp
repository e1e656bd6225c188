// The stress rounds' judge of the write streams must itself catch what it
// is there for: lost, reordered, duplicated and surplus data.
#include "tests/stress/stream_check.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace {

using zmxtest::WriteCall;

// A chunk of writer w's words first .. first + words - 1.
std::vector<uint8_t> Chunk(unsigned writer, uint32_t first, uint32_t words) {
    std::vector<uint8_t> bytes(words * 4);
    for (uint32_t i = 0; i < words; ++i) {
        sim::PutWord(&bytes[i * 4], zmxtest::WriterWord(writer, first + i));
    }
    return bytes;
}

struct StreamCase {
    const char* what;
    std::vector<WriteCall> writes; // writer 1's
    std::vector<std::vector<uint8_t>> received;
    bool sound;
};

// Test names and failure messages show the case's name, not its bytes.
void PrintTo(const StreamCase& c, std::ostream* os) {
    *os << c.what;
}

class StreamCheckTest : public ::testing::TestWithParam<StreamCase> {};

TEST_P(StreamCheckTest, JudgesTheStream) {
    const StreamCase& c = GetParam();
    std::vector<std::vector<WriteCall>> writes = {{}, c.writes};
    std::vector<std::string> faults = zmxtest::CheckWrites(writes, c.received);
    EXPECT_EQ(faults.empty(), c.sound) << (faults.empty() ? "no fault found" : faults.front());
}

// A write of 3000 words is three chunks of 1024, 1024 and 952 words.
INSTANTIATE_TEST_SUITE_P(
    Cases, StreamCheckTest,
    ::testing::Values(
        StreamCase{"whole_write",
                   {{0, 3000, 12000}},
                   {Chunk(1, 0, 1024), Chunk(1, 1024, 1024), Chunk(1, 2048, 952)},
                   true},
        StreamCase{"failed_chunk_not_sent", {{0, 3000, 4096}}, {Chunk(1, 0, 1024)}, true},
        StreamCase{"failed_chunk_sent_whole",
                   {{0, 3000, 4096}, {3000, 10, 40}},
                   {Chunk(1, 0, 1024), Chunk(1, 1024, 1024), Chunk(1, 3000, 10)},
                   true},
        StreamCase{"failed_chunk_sent_in_part", {{0, 3000, 0}}, {Chunk(1, 0, 100)}, true},
        StreamCase{"reported_but_lost", {{0, 3000, 8192}}, {Chunk(1, 0, 1024)}, false},
        StreamCase{"reordered",
                   {{0, 3000, 12000}},
                   {Chunk(1, 1024, 1024), Chunk(1, 0, 1024), Chunk(1, 2048, 952)},
                   false},
        StreamCase{"duplicated",
                   {{0, 2048, 8192}},
                   {Chunk(1, 0, 1024), Chunk(1, 0, 1024), Chunk(1, 1024, 1024)},
                   false},
        StreamCase{"beyond_the_failed_chunk",
                   {{0, 3000, 0}},
                   {Chunk(1, 0, 1024), Chunk(1, 1024, 1024)},
                   false},
        StreamCase{"refused_write_sent_data",
                   {{0, 10, 0, true}, {10, 10, 40}},
                   {Chunk(1, 0, 10), Chunk(1, 10, 10)},
                   false},
        StreamCase{"not_whole_chunks", {{0, 3000, 100}}, {Chunk(1, 0, 25)}, false},
        StreamCase{"corrupted_chunk",
                   {{0, 4, 16}},
                   {{0, 0, 0, 1, 1, 0, 0, 1, 9, 0, 0, 1, 3, 0, 0, 1}},
                   false}),
    [](const ::testing::TestParamInfo<StreamCase>& param) { return param.param.what; });

TEST(ReadCheckTest, EachReadIsOneAnswerOnce) {
    std::vector<sim::InAnswer> answered = {{0, 10}, {10, 5}, {15, 20}};
    EXPECT_TRUE(zmxtest::CheckReads({{0, 10}, {15, 20}}, answered).empty());
    EXPECT_FALSE(zmxtest::CheckReads({{0, 5}}, answered).empty()) << "part of an answer";
    EXPECT_FALSE(zmxtest::CheckReads({{3, 10}}, answered).empty()) << "no answer starts there";
    EXPECT_FALSE(zmxtest::CheckReads({{10, 5}, {10, 5}}, answered).empty()) << "read twice";
}

} // namespace
