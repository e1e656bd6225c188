#include "tests/stress/stream_check.h"

#include "stream/bulk_io.h"

#include <algorithm>
#include <map>

namespace zmxtest {

namespace {

constexpr uint32_t kChunkWords = BULK_WRITE_CHUNK / 4;

std::string Hex(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", value);
    return text;
}

// The writer's word numbers in the order the device received them, from
// chunks that each hold consecutive words of one writer.
bool SplitByWriter(const std::vector<std::vector<uint8_t>>& received, size_t writers,
                   std::vector<std::vector<uint32_t>>* streams, std::vector<std::string>* faults) {
    streams->assign(writers, {});
    for (size_t c = 0; c < received.size(); ++c) {
        const std::vector<uint8_t>& chunk = received[c];
        std::string where =
            "OUT chunk " + std::to_string(c) + " (" + std::to_string(chunk.size()) + " bytes)";
        if (chunk.empty() || chunk.size() % 4 != 0 || chunk.size() > BULK_WRITE_CHUNK) {
            faults->push_back(where + ": not a whole number of words up to a chunk");
            return false;
        }
        uint32_t first = sim::WordAt(chunk.data());
        size_t writer = first >> 24;
        if (writer == 0 || writer >= writers) {
            faults->push_back(where + ": starts with " + Hex(first) + ", no writer's word");
            return false;
        }
        for (size_t i = 0; i < chunk.size() / 4; ++i) {
            uint32_t word = sim::WordAt(&chunk[i * 4]);
            uint32_t want = WriterWord(static_cast<unsigned>(writer),
                                       (first + static_cast<uint32_t>(i)) & sim::kWordIndexMask);
            if (word != want) {
                faults->push_back(where + ": word " + std::to_string(i) + " is " + Hex(word) +
                                  ", want " + Hex(want));
                return false;
            }
            (*streams)[writer].push_back(word & sim::kWordIndexMask);
        }
    }
    return true;
}

void CheckWriter(size_t writer, const std::vector<WriteCall>& writes,
                 const std::vector<uint32_t>& got, std::vector<std::string>* faults) {
    std::string who = "writer " + std::to_string(writer) + ": ";
    size_t pos = 0;
    for (size_t i = 0; i < writes.size(); ++i) {
        const WriteCall& w = writes[i];
        std::string call = "write " + std::to_string(i) + " (" + std::to_string(w.words * 4) +
                           " bytes, reported " + std::to_string(w.reported) + ")";
        DWORD bytes = w.words * 4;
        if (w.reported > bytes || (w.reported != bytes && w.reported % BULK_WRITE_CHUNK != 0)) {
            faults->push_back(who + call + ": not a count of whole chunks");
            return;
        }
        uint32_t reportedWords = w.reported / 4;
        for (uint32_t j = 0; j < reportedWords; ++j, ++pos) {
            uint32_t want = (w.firstWord + j) & sim::kWordIndexMask;
            if (pos >= got.size()) {
                faults->push_back(who + call + ": word " + std::to_string(j) +
                                  " was reported written and never reached the device");
                return;
            }
            if (got[pos] != want) {
                faults->push_back(who + call + ": word " + std::to_string(j) + " should be " +
                                  std::to_string(want) + ", the device got word " +
                                  std::to_string(got[pos]) + " (lost or reordered)");
                return;
            }
        }
        // the failed chunk may have reached the device in part or whole
        uint32_t extra = w.refused ? 0 : std::min(kChunkWords, w.words - reportedWords);
        for (uint32_t k = 0; k < extra && pos < got.size(); ++k, ++pos) {
            if (got[pos] != ((w.firstWord + reportedWords + k) & sim::kWordIndexMask)) {
                break;
            }
        }
    }
    if (pos != got.size()) {
        faults->push_back(who + "the device received " + std::to_string(got.size() - pos) +
                          " words beyond what the writes reported, from word " +
                          std::to_string(got[pos]));
    }
}

} // namespace

uint32_t WriterWord(unsigned writer, uint32_t index) {
    return static_cast<uint32_t>(writer) << 24 | (index & sim::kWordIndexMask);
}

std::vector<std::string> CheckWrites(const std::vector<std::vector<WriteCall>>& writes,
                                     const std::vector<std::vector<uint8_t>>& received) {
    std::vector<std::string> faults;
    std::vector<std::vector<uint32_t>> streams;
    if (!SplitByWriter(received, writes.size(), &streams, &faults)) {
        return faults;
    }
    for (size_t w = 1; w < writes.size(); ++w) {
        CheckWriter(w, writes[w], streams[w], &faults);
    }
    return faults;
}

std::vector<std::string> CheckReads(const std::vector<ReadCall>& reads,
                                    const std::vector<sim::InAnswer>& answered) {
    std::vector<std::string> faults;
    std::map<uint32_t, uint32_t> answers; // first word -> words
    for (const sim::InAnswer& a : answered) {
        answers[a.firstWord & sim::kWordIndexMask] = a.words;
    }
    std::map<uint32_t, size_t> seen;
    for (size_t i = 0; i < reads.size(); ++i) {
        const ReadCall& r = reads[i];
        std::string read = "read of IN words " + std::to_string(r.firstWord) + "+" +
                           std::to_string(r.words) + ": ";
        auto it = answers.find(r.firstWord);
        if (it == answers.end() || it->second != r.words) {
            faults.push_back(read + "not one of the device's answers");
        } else if (seen.count(r.firstWord) != 0) {
            faults.push_back(read + "the same answer was read twice");
        }
        seen[r.firstWord] = i;
    }
    return faults;
}

} // namespace zmxtest
