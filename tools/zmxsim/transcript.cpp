#include "tools/zmxsim/transcript.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <cstdio>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <regex>
#include <sstream>

namespace zmxsim {

namespace {

double seconds(std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

std::string ms(double value) {
    std::ostringstream s;
    s << std::fixed << std::setprecision(1) << value;
    return s.str();
}

std::string hexBytes(const std::vector<uint8_t>& bytes) {
    std::ostringstream s;
    for (uint8_t b : bytes) {
        s << std::hex << std::setw(2) << std::setfill('0') << int(b);
    }
    return s.str();
}

std::string xml(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '&':
                out += "&amp;";
                break;
            case '"':
                out += "&quot;";
                break;
            default:
                out += static_cast<unsigned char>(c) < 0x20 && c != '\n' ? ' ' : c;
        }
    }
    return out;
}

// The address ranges this process has mapped, from /proc/self/maps.
std::vector<std::pair<uint64_t, uint64_t>> mappedRanges() {
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        unsigned long long from = 0;
        unsigned long long to = 0;
        if (std::sscanf(line.c_str(), "%llx-%llx", &from, &to) == 2) {
            ranges.emplace_back(from, to);
        }
    }
    return ranges;
}

} // namespace

// Whether `value` is an address of this process. The platform's own values
// (handles, lengths, flags, error codes) are 32-bit numbers, so in a 64-bit
// process a number above 32 bits is a pointer. A number that fits in 32 bits
// is one only where it lies in memory this process maps or has mapped during
// the run (a 32-bit process, or a library unloaded before its calls print);
// it is never completed with the high bits of a mapping, which would take an
// emulated handle for a pointer whenever some mapping happened to lie there.
bool Transcript::isAddress(uint64_t value) {
    if (sizeof(void*) > 4 && value > 0xFFFFFFFFu) {
        return true;
    }
    auto inSeen = [&] {
        for (const auto& [from, to] : mapped_) {
            if (value >= from && value < to) {
                return true;
            }
        }
        return false;
    };
    if (inSeen()) {
        return true;
    }
    for (const auto& range : mappedRanges()) {
        if (std::find(mapped_.begin(), mapped_.end(), range) == mapped_.end()) {
            mapped_.push_back(range);
        }
    }
    return inSeen();
}

std::string hexdump(const std::vector<uint8_t>& bytes, const std::string& indent) {
    std::ostringstream s;
    for (size_t at = 0; at < bytes.size(); at += 16) {
        s << indent << std::hex << std::setw(4) << std::setfill('0') << at << "  ";
        std::string text;
        for (size_t i = at; i < at + 16; ++i) {
            if (i < bytes.size()) {
                s << std::setw(2) << int(bytes[i]) << (i == at + 7 ? "  " : " ");
                text += std::isprint(bytes[i]) ? static_cast<char>(bytes[i]) : '.';
            } else {
                s << (i == at + 7 ? "    " : "   ");
            }
        }
        s << " |" << text << "|\n";
    }
    return s.str();
}

std::string jsonString(const std::string& text) {
    std::ostringstream s;
    s << '"';
    for (char c : text) {
        auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            s << '\\' << c;
        } else if (c == '\n') {
            s << "\\n";
        } else if (u < 0x20) {
            s << "\\u" << std::hex << std::setw(4) << std::setfill('0') << int(u) << std::dec;
        } else {
            s << c;
        }
    }
    s << '"';
    return s.str();
}

Transcript::Transcript(const RunOptions& options, std::ostream& out, size_t steps)
    : options_(options), out_(out), total_(steps), mapped_(mappedRanges()),
      started_(std::chrono::steady_clock::now()), lastStepEnd_(started_) {}

// Replaces every hex number that is an address of this process by
// "<address N>", N counting the addresses in the order they first appear in
// the driver's debug lines (the device contexts, which the platform does not
// reuse soon); in the calls and transfers under a step (`detail`), an
// address no debug line named is "<address L.N>", N counting from 1 under
// the step of line L. Buffers come and go on the heap, and whether the next
// one reuses an address freed by another thread is the scheduler's doing:
// counted per step, their names are the same in every run. Numbers replaced:
// a number of at least six digits that lies in memory this process has
// mapped (a pointer, not an emulated handle or a value), and a number the
// text names as a pointer ("pDevice 0x2cd8": a name with the p prefix),
// which a 32-bit print of a pointer may have cut short, and the base the
// loader names for a PE image ("PE image NAME at 0x3E2F9000"), which is
// unmapped again when its library is freed, often before its call prints.
std::string Transcript::stable(const std::string& text, bool detail) {
    static const std::regex hexNumber(
        "(\\bp[A-Z][A-Za-z0-9_]*[ =:]+|\\bimage [^ ]+ at )?0x([0-9a-fA-F]{1,16})\\b");
    std::string out;
    auto begin = std::sregex_iterator(text.begin(), text.end(), hexNumber);
    size_t last = 0;
    for (auto it = begin; it != std::sregex_iterator(); ++it) {
        const std::string digits = (*it)[2].str();
        uint64_t value = std::stoull(digits, nullptr, 16);
        bool named = (*it)[1].matched;
        auto known = addresses_.find(value);
        if (!named && (digits.size() < 6 || (known == addresses_.end() && !isAddress(value)))) {
            continue;
        }
        std::string name;
        if (known != addresses_.end()) {
            name = std::to_string(known->second);
        } else if (detail) {
            auto here =
                stepAddresses_.emplace(value, static_cast<int>(stepAddresses_.size()) + 1).first;
            name = std::to_string(stepLine_) + "." + std::to_string(here->second);
        } else {
            known = addresses_.emplace(value, static_cast<int>(addresses_.size()) + 1).first;
            name = std::to_string(known->second);
        }
        out += text.substr(last, static_cast<size_t>(it->position()) - last);
        out += (*it)[1].str() + "<address " + name + ">";
        last = static_cast<size_t>(it->position() + it->length());
    }
    return out + text.substr(last);
}

void Transcript::header(const std::string& scenario, const std::string& driver, double timeScale) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (options_.json) {
        out_ << "{\"type\":\"run\",\"scenario\":" << jsonString(scenario) << ",\"steps\":" << total_
             << ",\"driver\":" << jsonString(driver);
        if (timeScale == 0) {
            out_ << ",\"clock\":\"virtual\"}\n";
        } else {
            out_ << ",\"clock\":\"real\",\"time_scale\":" << timeScale << "}\n";
        }
        return;
    }
    if (!options_.quiet) {
        out_ << "zmxsim: " << scenario << ", " << total_ << " steps, ";
        if (timeScale == 0) {
            out_ << "virtual time\n";
        } else {
            out_ << "real time at scale " << timeScale << "\n";
        }
        out_ << "driver: " << driver << "\n";
    }
}

void Transcript::progress(const StepRecord& record) {
    if (!options_.progress) {
        return;
    }
    std::string text = record.text.substr(0, 40);
    std::cerr << "\r\033[K[" << done_ << "/" << total_ << "] line " << record.line << ": " << text
              << std::flush;
    if (done_ == total_) {
        std::cerr << "\r\033[K" << std::flush;
    }
}

void Transcript::step(const StepRecord& given) {
    std::lock_guard<std::mutex> lock(mutex_);
    StepRecord record = given;
    // the lines of the note that the driver printed
    std::istringstream lines(given.note);
    std::string noteLine;
    record.note.clear();
    for (bool first = true; std::getline(lines, noteLine); first = false) {
        record.note +=
            (first ? "" : "\n") +
            (noteLine.rfind("debug line: ", 0) == 0 ? stable(noteLine, false) : noteLine);
    }
    ++done_;
    stepLine_ = record.line;
    stepAddresses_.clear();
    if (!options_.junitPath.empty()) {
        auto now = std::chrono::steady_clock::now();
        record.realSeconds = seconds(now - lastStepEnd_);
        lastStepEnd_ = now;
        records_.push_back(record);
    }
    progress(record);
    if (options_.json) {
        if (!options_.quiet || !record.held) {
            jsonStep(record);
        }
        return;
    }
    if (options_.quiet && record.held) {
        return;
    }
    std::ostringstream line;
    line << "[" << std::setw(9) << ms(record.startMs) << " ms] " << std::setw(4) << record.line
         << "  ";
    if (!record.thread.empty()) {
        line << "(" << record.thread << ") ";
    }
    line << record.text << "  ->  " << record.outcome;
    // a note of several lines continues indented under the step
    const std::string& note = record.note;
    size_t newline = note.find('\n');
    if (!note.empty()) {
        line << "; " << note.substr(0, newline);
    }
    out_ << line.str() << "\n";
    while (newline != std::string::npos) {
        size_t next = note.find('\n', newline + 1);
        std::string more =
            note.substr(newline + 1, next == std::string::npos ? next : next - newline - 1);
        if (!more.empty()) {
            out_ << "                    " << more << "\n";
        }
        newline = next;
    }
    // --verbose dumps what the line cut short; --hexdump every byte received
    bool dump = options_.hexdump || (options_.verbose && !record.dataCompared);
    if (dump && record.hasData && record.data.size() > 16) {
        out_ << hexdump(record.data, "                    ");
    }
    if (!record.held) {
        out_ << record.where << ": expectation not met: " << record.why << "\n";
    }
}

// Every step record has every field; those a step has no value for are null
// (a join has no outcome, an ERROR step no result).
void Transcript::jsonStep(const StepRecord& record) {
    auto number = [](bool has, uint64_t value) { return has ? std::to_string(value) : "null"; };
    out_ << "{\"type\":\"step\",\"file_line\":" << jsonString(record.where)
         << ",\"line\":" << record.line << ",\"thread\":" << jsonString(record.thread)
         << ",\"step\":" << jsonString(record.text) << ",\"start_ms\":" << ms(record.startMs)
         << ",\"end_ms\":" << ms(record.endMs)
         << ",\"result\":" << (record.hasResult ? (record.result ? "true" : "false") : "null")
         << ",\"last_error\":" << number(record.hasResult, record.lastError)
         << ",\"last_error_name\":"
         << (record.hasResult ? jsonString(record.lastErrorName) : std::string("null"))
         << ",\"count\":" << number(record.hasCount, record.count) << ",\"data\":"
         << (record.hasData ? jsonString(hexBytes(record.data)) : std::string("null"))
         << ",\"error\":"
         << (record.outcome.rfind("ERROR ", 0) == 0 ? jsonString(record.outcome.substr(6))
                                                    : std::string("null"))
         << ",\"outcome\":" << jsonString(record.outcome) << ",\"note\":" << jsonString(record.note)
         << ",\"held\":" << (record.held ? "true" : "false")
         << ",\"why\":" << (record.held ? std::string("null") : jsonString(record.why));
    if (options_.hexdump && record.hasData) {
        out_ << ",\"hexdump\":" << jsonString(hexdump(record.data, ""));
    }
    out_ << "}\n";
}

void Transcript::mark(const StepRecord& record) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++done_;
    stepLine_ = record.line;
    stepAddresses_.clear();
    if (!options_.junitPath.empty()) {
        StepRecord timed = record;
        auto now = std::chrono::steady_clock::now();
        timed.realSeconds = seconds(now - lastStepEnd_);
        lastStepEnd_ = now;
        records_.push_back(timed);
    }
    if (options_.json) {
        if (!options_.quiet) {
            jsonStep(record);
        }
        return;
    }
    if (options_.quiet) {
        return;
    }
    // at the time the join ended
    out_ << "[" << std::setw(9) << ms(record.endMs) << " ms] " << std::setw(4) << record.line
         << "  " << record.text << "\n";
}

void Transcript::detail(double atMs, const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (options_.quiet) {
        return;
    }
    if (options_.json) {
        out_ << "{\"type\":\"detail\",\"time_ms\":" << ms(atMs)
             << ",\"text\":" << jsonString(stable(text, true)) << "}\n";
        return;
    }
    out_ << "      " << std::setw(9) << ms(atMs) << " ms  " << stable(text, true) << "\n";
}

void Transcript::fact(const std::string& key, const std::string& text, bool failed) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (failed) {
        facts_.push_back(key + ": " + text);
    }
    if (options_.json) {
        if (options_.quiet && !failed) {
            return;
        }
        out_ << "{\"type\":\"fact\",\"name\":" << jsonString(key)
             << ",\"text\":" << jsonString(text) << ",\"failed\":" << (failed ? "true" : "false")
             << "}\n";
        return;
    }
    if (!options_.quiet || failed) {
        out_ << key << ": " << text << "\n";
    }
}

void Transcript::summary(const RunSummary& summary, const std::string& scenario, double endMs) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (options_.json) {
        out_ << "{\"type\":\"summary\",\"steps\":" << summary.steps
             << ",\"expectations_met\":" << summary.expectationsMet
             << ",\"failures\":" << summary.failures
             << ",\"ok\":" << (summary.ok() ? "true" : "false") << ",\"end_ms\":" << ms(endMs)
             << "}\n";
    } else {
        out_ << summary.steps << " steps, " << summary.expectationsMet << " expectations met, "
             << summary.failures << " failed\n";
    }
}

std::string Transcript::writeJUnit(const std::string& scenario, double endMs) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (options_.junitPath.empty()) {
        return "";
    }
    std::ofstream junit(options_.junitPath, std::ios::binary | std::ios::trunc);
    int failures = 0;
    for (const StepRecord& r : records_) {
        failures += r.held ? 0 : 1;
    }
    failures += static_cast<int>(facts_.size());
    junit << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
          << "<testsuites>\n"
          << "  <testsuite name=\"" << xml(scenario) << "\" tests=\"" << records_.size() + 1
          << "\" failures=\"" << failures << "\" errors=\"0\" time=\"" << std::fixed
          << std::setprecision(3) << seconds(std::chrono::steady_clock::now() - started_) << "\">\n"
          << "    <properties>\n      <property name=\"emulated_time_s\" value=\"" << endMs / 1000
          << "\"/>\n    </properties>\n";
    for (const StepRecord& r : records_) {
        junit << "    <testcase classname=\"" << xml(scenario) << "\" name=\"" << xml(r.where)
              << " " << xml(r.text) << "\" time=\"" << r.realSeconds << "\">\n"
              << "      <properties>\n        <property name=\"emulated_time_s\" value=\""
              << (r.endMs - r.startMs) / 1000 << "\"/>\n      </properties>\n";
        if (!r.held) {
            junit << "      <failure message=\"" << xml(r.why) << "\">" << xml(r.outcome)
                  << "</failure>\n";
        }
        junit << "    </testcase>\n";
    }
    junit << "    <testcase classname=\"" << xml(scenario) << "\" name=\"end of the run\"";
    if (facts_.empty()) {
        junit << "/>\n";
    } else {
        std::string all;
        for (const auto& f : facts_) {
            all += f + "\n";
        }
        junit << ">\n      <failure message=\"" << xml(facts_.front()) << "\">" << xml(all)
              << "</failure>\n    </testcase>\n";
    }
    junit << "  </testsuite>\n</testsuites>\n";
    junit.close();
    if (junit.fail()) {
        return "cannot write " + options_.junitPath + ": " + std::strerror(errno);
    }
    return "";
}

} // namespace zmxsim
