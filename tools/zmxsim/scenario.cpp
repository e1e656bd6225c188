#include "tools/zmxsim/scenario.h"

#include "tools/zmxsim/verbs.h"

#include "platform/win_types.h"
#include "sim/observe/error_names.h"
#include "sim/observe/operations.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iomanip>
#include <map>
#include <set>
#include <sstream>
#include <sys/stat.h>

namespace zmxsim {

namespace {

constexpr int kMaxIncludeDepth = 8;
// repeat blocks and one-line repeats inside one another
constexpr int kMaxNesting = 64;
// lines the parser goes through, a repeat's body once per value
constexpr size_t kMaxExpandedLines = 10 * kMaxSteps;
// the text of those lines, after the values of the loop variables went in
constexpr size_t kMaxExpandedBytes = kMaxScenarioBytes;
constexpr uint64_t k32 = 0xFFFFFFFFu;

std::string trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos) {
        return "";
    }
    size_t e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

std::vector<std::string> splitWords(const std::string& s) {
    std::istringstream in(s);
    std::vector<std::string> out;
    std::string w;
    while (in >> w) {
        out.push_back(w);
    }
    return out;
}

// The first word of a line that is not empty.
std::string firstWord(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\r");
    size_t e = s.find_first_of(" \t\r", b);
    return s.substr(b, e == std::string::npos ? std::string::npos : e - b);
}

std::string lower(std::string s);

// The words of a line, except that the hex bytes following "data=" or "in="
// stay in that one word ("data=de ad be ef"), so that a line of millions of
// bytes is a few words, not millions of them.
std::vector<std::string> splitTokens(const std::string& s) {
    std::vector<std::string> out;
    size_t i = 0;
    bool gathering = false;
    while (true) {
        i = s.find_first_not_of(" \t\r", i);
        if (i == std::string::npos) {
            break;
        }
        size_t e = s.find_first_of(" \t\r", i);
        e = e == std::string::npos ? s.size() : e;
        bool hexByte = e > i; // hex digits and ':' only, so no '='
        for (size_t k = i; hexByte && k < e; ++k) {
            hexByte = std::isxdigit(static_cast<unsigned char>(s[k])) || s[k] == ':';
        }
        if (gathering && hexByte) {
            out.back() += ' ';
            out.back().append(s, i, e - i);
        } else {
            std::string word = s.substr(i, e - i);
            std::string key = lower(word.substr(0, word.find('=')));
            gathering = word.find('=') != std::string::npos && (key == "data" || key == "in");
            out.push_back(std::move(word));
        }
        i = e;
    }
    return out;
}

// The values of a repeat list: words separated by commas, spaces or both
// ("1,2,3", "1 2 3", "1, 2, 3"); false when a value is empty (",1", "1,,2").
bool listValues(const std::string& spec, std::vector<std::string>& values) {
    std::string value;
    bool comma = true; // a value is due: at the start and after a comma
    for (size_t i = 0; i <= spec.size(); ++i) {
        char c = i < spec.size() ? spec[i] : ',';
        if (c != ',' && c != ' ' && c != '\t') {
            value += c;
            continue;
        }
        if (!value.empty()) {
            values.push_back(value);
            value.clear();
            comma = false;
        }
        if (c == ',') {
            if (comma) {
                return false;
            }
            comma = true;
        }
    }
    return !values.empty();
}

std::string lower(std::string s) {
    for (auto& c : s) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return s;
}

std::string inQuotes(const std::string& s) {
    return "'" + shown(s) + "'";
}

bool isHexByteToken(const std::string& t) {
    if (t.empty() || t.find('=') != std::string::npos) {
        return false;
    }
    for (char c : t) {
        if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':') {
            return false;
        }
    }
    return true;
}

bool isName(const std::string& s) {
    if (s.empty() || s.size() > 32) {
        return false;
    }
    for (char c : s) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') {
            return false;
        }
    }
    return true;
}

bool isVariable(const std::string& s) {
    if (s.empty() || !(std::isalpha(static_cast<unsigned char>(s[0])) || s[0] == '_')) {
        return false;
    }
    for (char c : s) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') {
            return false;
        }
    }
    return true;
}

// The length of the UTF-8 sequence that starts at `at`, or 0 when the bytes
// there are not one.
size_t utf8Length(const std::string& s, size_t at) {
    auto b = static_cast<unsigned char>(s[at]);
    size_t n = b < 0x80             ? 1
               : (b & 0xE0) == 0xC0 ? 2
               : (b & 0xF0) == 0xE0 ? 3
               : (b & 0xF8) == 0xF0 ? 4
                                    : 0;
    if (n == 0 || at + n > s.size() || (n == 2 && b < 0xC2)) {
        return 0;
    }
    for (size_t i = 1; i < n; ++i) {
        if ((static_cast<unsigned char>(s[at + i]) & 0xC0) != 0x80) {
            return 0;
        }
    }
    return n;
}

// One line of a file, without its comment.
struct Line {
    std::string file;
    int line = 0;
    std::string text;
    std::string where() const { return file + ":" + std::to_string(line); }
};

// Splits a file into lines, refusing what is not text. A UTF-8 byte-order
// mark at the start is skipped.
bool splitLines(const std::string& fileName, const std::string& text, std::vector<Line>& out,
                std::string& error) {
    size_t start = text.rfind("\xEF\xBB\xBF", 0) == 0 ? 3 : 0;
    int lineNo = 1;
    size_t column = 1;
    std::string current;
    for (size_t i = start; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == '\n') {
            size_t hash = current.find('#');
            if (hash != std::string::npos) {
                current.resize(hash);
            }
            std::string t = trim(current);
            if (!t.empty()) {
                out.push_back({fileName, lineNo, t});
            }
            current.clear();
            ++lineNo;
            column = 1;
            continue;
        }
        // a run of printable ASCII at once
        size_t plain = i;
        while (plain < text.size() && text[plain] >= 0x20 && text[plain] < 0x7F) {
            ++plain;
        }
        if (plain > i) {
            current.append(text, i, plain - i);
            column += plain - i;
            i = plain - 1;
            continue;
        }
        auto c = static_cast<unsigned char>(text[i]);
        size_t n = utf8Length(text, i);
        if (n == 0 || (c < 0x20 && c != '\t' && c != '\r') || c == 0x7F) {
            std::ostringstream what;
            what << fileName << ":" << lineNo << ": not a text file: byte 0x" << std::hex << int(c)
                 << std::dec << " at column " << column << " (a scenario is UTF-8 text)";
            error = what.str();
            return false;
        }
        current.append(text, i, n);
        i += n - 1;
        ++column;
    }
    return true;
}

std::string mibText(size_t bytes) {
    return bytes % (1024 * 1024) == 0 ? std::to_string(bytes / (1024 * 1024)) + " MiB"
                                      : std::to_string(bytes) + " bytes";
}

// Reads `in` to its end in pieces, refusing more than `limit` bytes before
// it holds them all, so that an endless input stops at the limit.
bool readLimited(std::istream& in, const std::string& name, size_t limit, std::string& text,
                 std::string& error) {
    text.clear();
    char piece[64 * 1024];
    while (in) {
        in.read(piece, sizeof piece);
        auto got = static_cast<size_t>(in.gcount());
        if (got > limit - text.size()) {
            error = name + ": the scenario is larger than " + mibText(kMaxScenarioBytes) +
                    " (the limit of a scenario's text, the files it includes counted)";
            text.clear();
            return false;
        }
        text.append(piece, got);
    }
    if (in.bad()) {
        error = name + ": cannot read scenario: " + std::strerror(errno);
        return false;
    }
    return true;
}

bool readFile(const std::string& path, size_t limit, std::string& text, std::string& error) {
    struct stat info {};
    if (stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
        error = path + ": cannot open scenario: it is a directory";
        return false;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = path + ": cannot open scenario: " + std::strerror(errno);
        return false;
    }
    return readLimited(in, path, limit, text, error);
}

// What a step's expectation tests, as verbs.h's Meets.
unsigned testedBy(const Expectation& e) {
    return (e.result ? kResult : 0u) | (e.lastError ? kError : 0u) | (e.count ? kCount : 0u) |
           (e.data ? kData : 0u);
}

// The lines of one file, and for each line that opens a repeat block the
// index of its "end" (kNoEnd when it has none), found in one pass.
constexpr size_t kNoEnd = ~size_t(0);

bool opensBlock(const Line& line) {
    return lower(firstWord(line.text)) == "repeat" && line.text.back() == ':';
}

bool isEnd(const Line& line) {
    return lower(line.text) == "end";
}

std::vector<size_t> matchingEnds(const std::vector<Line>& lines) {
    std::vector<size_t> ends(lines.size(), kNoEnd);
    std::vector<size_t> open;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (opensBlock(lines[i])) {
            open.push_back(i);
        } else if (isEnd(lines[i]) && !open.empty()) {
            ends[open.back()] = i;
            open.pop_back();
        }
    }
    return ends;
}

struct Lines {
    const std::vector<Line>& lines;
    std::vector<size_t> ends;
};

class Parser {
  public:
    Parser(Scenario& out, std::string& error) : out_(out), error_(error) {}

    bool file(const std::string& fileName, const std::string& text, int depth) {
        std::vector<Line> lines;
        if (!splitLines(fileName, text, lines, error_)) {
            return false;
        }
        Lines all{lines, matchingEnds(lines)};
        return block(all, 0, lines.size(), depth, 0);
    }

    size_t bytesRead = 0; // of the scenario and the files it included

  private:
    bool fail(const Line& at, const std::string& what) {
        error_ = at.where() + ": " + what;
        return false;
    }

    // Replaces $VAR by the value of each loop variable in scope.
    bool substitute(const Line& at, std::string& text) {
        size_t dollar = text.find('$');
        while (dollar != std::string::npos) {
            size_t end = dollar + 1;
            while (end < text.size() &&
                   (std::isalnum(static_cast<unsigned char>(text[end])) || text[end] == '_')) {
                ++end;
            }
            std::string name = text.substr(dollar + 1, end - dollar - 1);
            auto it = vars_.find(name);
            if (it == vars_.end()) {
                return fail(at, "unknown variable " + inQuotes("$" + name) +
                                    (vars_.empty() ? " (variables are those of a repeat)" : ""));
            }
            text.replace(dollar, end - dollar, it->second);
            dollar = text.find('$', dollar + it->second.size());
        }
        return true;
    }

    // Counts a line the parser goes through against the limits of what a
    // scenario may expand to.
    bool expand(const Line& line) {
        ++expandedLines_;
        expandedBytes_ += line.text.size();
        if (expandedLines_ > kMaxExpandedLines) {
            return fail(line, "the scenario expands to more than " +
                                  std::to_string(kMaxExpandedLines) +
                                  " lines (a repeat's body counts once per value)");
        }
        if (expandedBytes_ > kMaxExpandedBytes) {
            return fail(line, "the scenario expands to more than " + mibText(kMaxExpandedBytes) +
                                  " of text (a repeat's body counts once per value)");
        }
        return true;
    }

    bool block(const Lines& lines, size_t begin, size_t end, int depth, int nesting) {
        attach_ = kNone;
        for (size_t i = begin; i < end; ++i) {
            Line line = lines.lines[i];
            // a repeat's own variable appears only in its body, which is
            // replaced once per value
            bool isRepeat = lower(firstWord(line.text)) == "repeat";
            size_t colon = isRepeat ? line.text.find(':') : std::string::npos;
            if (line.text.find('$') != std::string::npos) {
                std::string head = line.text.substr(0, colon);
                if (!(isRepeat && colon == std::string::npos) && !substitute(line, head)) {
                    return false;
                }
                line.text = colon == std::string::npos ? head : head + line.text.substr(colon);
            }
            if (!expand(line)) {
                return false;
            }
            std::vector<std::string> tokens = splitTokens(line.text);
            std::string first = lower(tokens[0]);
            if (first == "repeat") {
                size_t next = 0;
                if (!repeat(lines, i, end, line, depth, nesting, next)) {
                    return false;
                }
                i = next;
                attach_ = kNone;
            } else if (first == "end") {
                return fail(line, "'end' without a repeat block before it");
            } else if (first == "include") {
                if (!include(line, tokens, depth)) {
                    return false;
                }
                attach_ = kNone;
            } else if (first == "device") {
                if (!device(line)) {
                    return false;
                }
                attach_ = kNone;
            } else if (!stepLine(line, tokens)) {
                return false;
            }
        }
        return true;
    }

    // "repeat VAR in A..B: STEP", "repeat VAR in X,Y,Z: STEP" or the block
    // form "repeat VAR in ...:" up to its "end". Sets `last` to the index of
    // the last line it used.
    bool repeat(const Lines& lines, size_t at, size_t end, const Line& line, int depth, int nesting,
                size_t& last) {
        static const char* kUsage = " (usage: repeat VAR in A..B|X,Y,..: STEP, or the line "
                                    "'repeat VAR in A..B:' then steps, then 'end')";
        size_t colon = line.text.find(':');
        if (colon == std::string::npos) {
            return fail(line, "'repeat' needs ':' after its values" + std::string(kUsage));
        }
        std::vector<std::string> head = splitWords(line.text.substr(0, colon));
        std::string body = trim(line.text.substr(colon + 1));
        if (head.size() < 4 || lower(head[2]) != "in") {
            return fail(line, "expected 'repeat VAR in VALUES:'" + std::string(kUsage));
        }
        if (nesting >= kMaxNesting) {
            return fail(line, "repeats nest deeper than " + std::to_string(kMaxNesting));
        }
        const std::string& var = head[1];
        if (!isVariable(var)) {
            return fail(line, "a loop variable is a name such as n, not " + inQuotes(var));
        }
        if (vars_.count(var) != 0) {
            return fail(line, "variable " + inQuotes(var) +
                                  " is already the variable of a repeat "
                                  "around this one");
        }
        std::string spec;
        for (size_t k = 3; k < head.size(); ++k) {
            spec += (k == 3 ? "" : " ") + head[k];
        }
        std::vector<std::string> values;
        size_t dots = spec.find("..");
        if (dots != std::string::npos) {
            std::string from = trim(spec.substr(0, dots));
            std::string to = trim(spec.substr(dots + 2));
            for (const std::string& n : {from, to}) {
                if (std::string why = numberProblem(n); !why.empty()) {
                    return fail(line, "a range's ends are numbers: " + why);
                }
            }
            uint64_t a = *parseNumber(from);
            uint64_t b = *parseNumber(to);
            if (a > b) {
                return fail(line, "the range " + inQuotes(spec) +
                                      " is empty (A..B counts up "
                                      "from A to B, both included)");
            }
            if (b - a >= kMaxSteps) {
                return fail(line, "the range " + inQuotes(spec) + " has more than " +
                                      std::to_string(kMaxSteps) + " values");
            }
            for (uint64_t v = a;; ++v) {
                values.push_back(std::to_string(v));
                if (v == b) {
                    break;
                }
            }
        } else if (!listValues(spec, values)) {
            return fail(line, "an empty value in the list " + inQuotes(spec) +
                                  " (values are separated by commas or spaces)");
        }
        // the body: the rest of the line, or the lines up to the matching end
        std::vector<Line> single;
        size_t bodyBegin = 0;
        size_t bodyEnd = 0;
        std::optional<Lines> one;
        const Lines* source = &lines;
        if (!body.empty()) {
            single.push_back({line.file, line.line, body});
            one.emplace(Lines{single, matchingEnds(single)});
            source = &*one;
            bodyEnd = 1;
            last = at;
        } else {
            size_t j = lines.ends[at];
            if (j == kNoEnd || j >= end) {
                return fail(line, "the repeat block has no 'end'");
            }
            bodyBegin = at + 1;
            bodyEnd = j;
            last = j;
        }
        for (const std::string& value : values) {
            // each pass counts, so that a body without steps is not free
            if (!expand(Line{line.file, line.line, value})) {
                return false;
            }
            vars_[var] = value;
            if (!block(*source, bodyBegin, bodyEnd, depth, nesting + 1)) {
                return false;
            }
        }
        vars_.erase(var);
        return true;
    }

    bool include(const Line& line, const std::vector<std::string>& tokens, int depth) {
        if (tokens.size() != 2) {
            return fail(line, "expected 'include FILE'");
        }
        if (depth >= kMaxIncludeDepth) {
            return fail(line, "includes nest deeper than " + std::to_string(kMaxIncludeDepth));
        }
        std::string path = tokens[1];
        size_t slash = line.file.find_last_of('/');
        if (path[0] != '/' && slash != std::string::npos) {
            path = line.file.substr(0, slash + 1) + path;
        }
        std::string text;
        std::string why;
        if (!readFile(path, kMaxScenarioBytes - bytesRead, text, why)) {
            return fail(line, "include: " + why);
        }
        bytesRead += text.size();
        auto saved = vars_;
        vars_.clear(); // an included file sees no loop variables
        bool ok = file(path, text, depth + 1);
        vars_ = saved;
        return ok;
    }

    // "device NAME: [PROFILE] [vid=N] [pid=N] [speed=full|high] [packet=N] [bulk=yes|no]"
    bool device(const Line& line) {
        const char* usage = findVerb("device")->usage;
        size_t colon = line.text.find(':');
        std::vector<std::string> head = splitWords(line.text.substr(0, colon));
        if (colon == std::string::npos || head.size() != 2) {
            return fail(line, "expected 'device NAME: ...' (usage: " + std::string(usage) + ")");
        }
        DeviceSpec spec;
        spec.name = head[1];
        if (!isName(spec.name)) {
            return fail(line,
                        "a device's name is letters, digits, - and _, not " + inQuotes(spec.name));
        }
        if (sim::findDeviceProfile(spec.name) != nullptr || described_.count(spec.name) != 0) {
            return fail(line, "device " + inQuotes(spec.name) + " is already a device's name");
        }
        spec.profile = sim::deviceProfiles().front().name;
        std::optional<WORD> packet;
        bool profileGiven = false;
        for (const std::string& t : splitWords(line.text.substr(colon + 1))) {
            size_t eq = t.find('=');
            if (eq == std::string::npos) {
                if (sim::findDeviceProfile(t) == nullptr || profileGiven) {
                    return fail(line, "unexpected " + inQuotes(t) + " (usage: " + usage + ")");
                }
                spec.profile = t;
                profileGiven = true;
                continue;
            }
            std::string key = lower(t.substr(0, eq));
            std::string value = t.substr(eq + 1);
            if (key == "vid" || key == "pid" || key == "packet") {
                if (std::string why = numberProblem(value); !why.empty()) {
                    return fail(line, key + "= takes a number: " + why);
                }
                uint64_t n = *parseNumber(value);
                if (n > 0xFFFF) {
                    return fail(line, key + "= is 16 bits on the wire: at most 65535, not " +
                                          inQuotes(value));
                }
                auto w = static_cast<WORD>(n);
                (key == "vid" ? spec.ids.vendorId : key == "pid" ? spec.ids.productId : packet) = w;
            } else if (key == "speed") {
                std::string v = lower(value);
                if (v != "full" && v != "high") {
                    return fail(line, "speed= takes full or high, not " + inQuotes(value));
                }
                spec.speed = v == "full" ? sim::BusSpeed::Full : sim::BusSpeed::High;
            } else if (key == "bulk") {
                if (value != "yes" && value != "no") {
                    return fail(line, "bulk= takes yes or no, not " + inQuotes(value));
                }
                spec.ids.bulkEndpoints = value == "yes";
            } else {
                return fail(line, "unknown option " + inQuotes(key + "=") +
                                      " for 'device' (usage: " + usage + ")");
            }
        }
        // bulk packets: 8, 16, 32 or 64 bytes at full speed, 512 at high speed
        bool high = spec.speed == sim::BusSpeed::High;
        bool full = spec.speed == sim::BusSpeed::Full;
        if (packet) {
            bool fullSize = *packet == 8 || *packet == 16 || *packet == 32 || *packet == 64;
            if ((high && *packet != 512) || (full && !fullSize) ||
                (!high && !full && !fullSize && *packet != 512)) {
                return fail(line, "packet= of a bulk endpoint is 8, 16, 32 or 64 at full speed "
                                  "and 512 at high speed, not " +
                                      std::to_string(*packet));
            }
            spec.ids.maxPacketSize = packet;
        } else if (full) {
            spec.ids.maxPacketSize = 64;
        }
        described_[spec.name] = spec;
        return true;
    }

    // Splits "key=value ..." tokens into options, gathering the hex bytes
    // that follow "data=" or "in=" until the next option.
    bool tokens(const Line& line, const std::vector<std::string>& tokens, size_t start,
                std::map<std::string, std::string>& options, std::vector<std::string>& words,
                std::vector<uint8_t>* data, bool* hasData) {
        for (size_t i = start; i < tokens.size(); ++i) {
            const std::string& t = tokens[i];
            size_t eq = t.find('=');
            if (eq == std::string::npos) {
                words.push_back(t);
                continue;
            }
            std::string key = lower(t.substr(0, eq));
            std::string value = t.substr(eq + 1);
            if (options.count(key) != 0) {
                return fail(line, "option " + inQuotes(key) + " given twice");
            }
            if (key == "data" || key == "in") {
                std::string hex = value;
                while (i + 1 < tokens.size() && isHexByteToken(tokens[i + 1])) {
                    hex += " " + tokens[++i];
                }
                auto bytes = parseHexBytes(hex);
                if (!bytes) {
                    return fail(line, key + "= takes hex bytes such as 'de ad be ef', not " +
                                          inQuotes(hex));
                }
                if (key == "data" && data != nullptr) {
                    *data = *bytes;
                    *hasData = true;
                }
                options[key] = hex;
                continue;
            }
            options[key] = value;
        }
        return true;
    }

    bool expectation(const Line& line, const std::vector<std::string>& toks, size_t start,
                     const Step& step, Expectation& expect) {
        std::map<std::string, std::string> options;
        std::vector<std::string> words;
        std::vector<uint8_t> data;
        bool hasData = false;
        if (!tokens(line, toks, start, options, words, &data, &hasData)) {
            return false;
        }
        Expectation e;
        for (const auto& w : words) {
            std::string lw = lower(w);
            if (e.result) {
                return fail(line, "the expectation says the result twice");
            }
            if (lw == "ok") {
                e.result = true;
                e.lastError = ERROR_SUCCESS;
            } else if (lw == "fail") {
                e.result = false;
            } else {
                return fail(line, "unknown expectation " + inQuotes(w) +
                                      " (expected ok, fail, result=, error=, count= or data=)");
            }
        }
        for (const auto& [key, value] : options) {
            if ((key == "result" && e.result) || (key == "error" && e.lastError)) {
                return fail(line, "the expectation says the " + key +
                                      " twice ('ok' means result=TRUE error=ERROR_SUCCESS)");
            }
            if (key == "result") {
                std::string v = lower(value);
                if (v != "true" && v != "false") {
                    return fail(line, "result= takes TRUE or FALSE, not " + inQuotes(value));
                }
                e.result = v == "true";
            } else if (key == "error") {
                auto code = parseErrorCode(value);
                if (!code) {
                    return fail(line, "error= takes an error name such as ERROR_TIMEOUT or a "
                                      "number of at most 32 bits, not " +
                                          inQuotes(value));
                }
                e.lastError = *code;
            } else if (key == "count") {
                if (std::string why = numberProblem(value); !why.empty()) {
                    return fail(line, "count= takes a number: " + why);
                }
                if (*parseNumber(value) > k32) {
                    return fail(line,
                                "count= is at most 4294967295 (32 bits), not " + inQuotes(value));
                }
                e.count = *parseNumber(value);
            } else if (key == "data") {
                e.data = data;
            } else {
                return fail(line, "unknown expectation " + inQuotes(key + "=") +
                                      " (expected result=, error=, count= or data=)");
            }
        }
        if (!e.any()) {
            return fail(line, "'expect' needs at least one of ok, fail, result=, error=, "
                              "count=, data=");
        }
        const Verb* verb = step.rule;
        unsigned tested = testedBy(e);
        if (verb->meets == kNothing) {
            return fail(line, "'" + step.verb + "' has no outcome an expectation can test" +
                                  (verb->word.kind == ValueKind::Thread
                                       ? std::string(" (put the expectation on the thread's step)")
                                       : std::string()));
        }
        if ((tested & ~verb->meets) != 0) {
            static const std::pair<unsigned, const char*> kNames[] = {
                {kResult, "result"}, {kError, "error="}, {kCount, "count="}, {kData, "data="}};
            std::string can;
            std::string cannot;
            for (const auto& [bit, name] : kNames) {
                if ((verb->meets & bit) != 0) {
                    can += (can.empty() ? "" : ", ") + std::string(name);
                } else if ((tested & bit) != 0) {
                    cannot += (cannot.empty() ? "" : ", ") + std::string(name);
                }
            }
            return fail(line,
                        "'" + step.verb + "' cannot meet " + cannot + " (it gives " + can + ")");
        }
        if ((testedBy(expect) & tested) != 0) {
            return fail(line, "the step's expectation already says that");
        }
        if (e.result) {
            expect.result = e.result;
        }
        if (e.lastError) {
            expect.lastError = e.lastError;
        }
        if (e.count) {
            expect.count = e.count;
        }
        if (e.data) {
            expect.data = e.data;
        }
        return true;
    }

    bool number(const Line& line, const std::string& key, const std::string& value, uint64_t max) {
        if (std::string why = numberProblem(value); !why.empty()) {
            return fail(line, key + "= takes a number: " + why);
        }
        if (*parseNumber(value) > max) {
            std::ostringstream what;
            what << key << "= is at most " << max << " (0x" << std::hex << std::uppercase << max
                 << ")";
            what << std::dec
                 << (max == 0xFF     ? ", 8 bits on the wire"
                     : max == 0xFFFF ? ", 16 bits on the wire"
                     : max == k32    ? ", 32 bits"
                                     : ", the runner's buffer limit");
            return fail(line, what.str() + "; not " + inQuotes(value));
        }
        return true;
    }

    // Checks one value by the kind of its rule and types it.
    bool value(const Line& line, Step& step, const OptionRule& rule, const std::string& text,
               Value& out) {
        const std::string key = rule.key;
        out.text = text;
        switch (rule.kind) {
            case ValueKind::Number:
                if (!number(line, key, text, rule.max)) {
                    return false;
                }
                out.number = *parseNumber(text);
                return true;
            case ValueKind::Milliseconds:
                if (std::string why = numberProblem(text); !why.empty()) {
                    return fail(line, step.verb + " takes emulated milliseconds: " + why);
                }
                if (*parseNumber(text) > k32) {
                    return fail(line, step.verb +
                                          " is at most 4294967295 emulated milliseconds (32 bits), "
                                          "not " +
                                          inQuotes(text));
                }
                out.number = *parseNumber(text);
                return true;
            case ValueKind::Text:
                return true;
            case ValueKind::Keyword:
                return text == rule.keyword ||
                       fail(line, key + "= takes '" + std::string(rule.keyword) + "'");
            case ValueKind::Hex:
                // the tokenizer has checked the bytes
                out.bytes = *parseHexBytes(text);
                if (rule.max != 0 && out.bytes.size() > rule.max) {
                    return fail(line, key + "= " + rule.bound);
                }
                return true;
            case ValueKind::Endpoint:
                if (text == "default" || text == "device") {
                    return true;
                }
                if (!numberProblem(text).empty() || *parseNumber(text) > 0xFF) {
                    return fail(line, key +
                                          "= takes default, device or an endpoint address such "
                                          "as 0x81, not " +
                                          inQuotes(text));
                }
                out.number = *parseNumber(text);
                return true;
            case ValueKind::UsbError:
                return usbError(line, key, text, out);
            case ValueKind::Name:
            case ValueKind::Handle:
            case ValueKind::Device:
            case ValueKind::Thread:
            case ValueKind::Operation:
                return name(line, step, rule, text);
            case ValueKind::Profile:
                return profile(line, step, text);
        }
        return true;
    }

    // A name: one the step gives, or one of what earlier lines made.
    bool name(const Line& line, const Step& step, const OptionRule& rule, const std::string& text) {
        const std::string key = rule.key;
        switch (rule.kind) {
            case ValueKind::Name:
            case ValueKind::Handle:
            case ValueKind::Device:
                if (!isName(text)) {
                    return fail(line, key + "= takes a name of letters, digits, - and _, not " +
                                          inQuotes(text));
                }
                if (rule.kind == ValueKind::Handle && handles_.count(text) == 0) {
                    return fail(line, "no handle named " + inQuotes(text) +
                                          " was opened before (open ... as=NAME names one)");
                }
                if (rule.kind == ValueKind::Device && plugged_.count(text) == 0) {
                    return fail(line, "no device named " + inQuotes(text) +
                                          " was plugged before (plug ... as=NAME names one)");
                }
                return true;
            case ValueKind::Thread:
                if (!step.thread.empty()) {
                    return fail(line, "'" + step.verb + "' runs on the main thread");
                }
                return threads_.count(text) != 0 ||
                       fail(line, "no thread named " + inQuotes(text) +
                                      " ran a step before (thread NAME: STEP runs one)");
            case ValueKind::Operation:
                if (!sim::isFailableOperation(text)) {
                    std::string names;
                    for (std::string_view op : sim::failableOperations()) {
                        names += (names.empty() ? "" : ", ") + std::string(op);
                    }
                    return fail(line, "no platform operation " + inQuotes(text) +
                                          " can be made to fail (these can: " + names + ")");
                }
                return true;
            default:
                return true;
        }
    }

    // A USB error a transfer can end with, by name or code.
    bool usbError(const Line& line, const std::string& key, const std::string& text, Value& out) {
        std::optional<DWORD> code = sim::usbErrorCodeNamed(text);
        if (!code && numberProblem(text).empty()) {
            for (const sim::ErrorName& e : sim::usbErrorNames()) {
                if (e.code == *parseNumber(text)) {
                    code = e.code;
                }
            }
        }
        if (!code) {
            std::string names;
            for (const sim::ErrorName& e : sim::usbErrorNames()) {
                names += (names.empty() ? "" : ", ") + std::string(e.name);
            }
            return fail(line, key + "= of a fault takes a USB error a transfer can end with (" +
                                  names + ") or its code, not " + inQuotes(text));
        }
        out.number = *code;
        return true;
    }

    // The device a plug step puts on the bus: a description or a profile.
    bool profile(const Line& line, Step& step, const std::string& what) {
        if (auto it = described_.find(what); it != described_.end()) {
            step.device = it->second;
        } else if (sim::findDeviceProfile(what) != nullptr) {
            step.device.name = what;
            step.device.profile = what;
        } else {
            std::string names;
            for (const sim::DeviceProfile& p : sim::deviceProfiles()) {
                names += (names.empty() ? "" : ", ") + std::string(p.name);
            }
            for (const auto& [name, spec] : described_) {
                names += ", " + name;
            }
            return fail(line, "no device profile or description named " + inQuotes(what) +
                                  " (expected one of: " + names + ")");
        }
        return true;
    }

    // The word of a verb that takes one: "plug loopback", "wait 100".
    bool word(const Line& line, Step& step, const std::vector<std::string>& words,
              const std::string& usage) {
        const Verb& rule = *step.rule;
        if (rule.word.key == nullptr) {
            for (const auto& w : words) {
                if (rule.flags.count(w) == 0) {
                    return fail(line, "unexpected " + inQuotes(w) + usage);
                }
            }
            step.words = words;
            return true;
        }
        if (rule.wordOptional ? words.size() > 1 : words.size() != 1) {
            const char* noun = rule.word.kind == ValueKind::Profile ? "device" : "word";
            return fail(line, "'" + step.verb + "' takes one " + noun + usage);
        }
        std::string given = words.empty() ? std::string() : words[0];
        if (given.empty()) {
            given = rule.word.kind == ValueKind::Profile ? sim::deviceProfiles().front().name
                                                         : rule.word.fallbackText;
        }
        return value(line, step, rule.word, given, step.values[rule.word.key]);
    }

    bool checkRule(const Line& line, Step& step, std::map<std::string, std::string> options,
                   std::vector<std::string> words) {
        // of the verbs without a handler, only "join" is a step (the session
        // waits for its thread); the others are the parser's own
        const Verb* rule = findVerb(step.verb);
        if (rule == nullptr || (rule->run == nullptr && rule->word.kind != ValueKind::Thread)) {
            std::string names;
            for (const Verb& v : verbs()) {
                names += names.empty() ? "" : ", ";
                names += v.name;
            }
            return fail(line, "unknown step " + inQuotes(step.verb) +
                                  " (expected one of: " + names + ")");
        }
        step.rule = rule;
        // a fault's "count=always" is its word "always"
        auto count = options.find("count");
        if (plansFault(*rule) && count != options.end() && lower(count->second) == "always") {
            if (std::find(words.begin(), words.end(), "always") != words.end()) {
                return fail(line, "'" + step.verb + "' takes count=N or always, not both");
            }
            options.erase(count);
            words.push_back("always");
        }
        std::string usage = std::string(" (usage: ") + rule->usage + ")";
        if (!step.thread.empty()) {
            threads_.insert(step.thread);
        }
        if (!word(line, step, words, usage)) {
            return false;
        }
        for (const auto& [key, text] : options) {
            const OptionRule* option = findOption(*rule, key);
            if (option == nullptr) {
                return fail(line, "unknown option " + inQuotes(key + "=") + " for '" + step.verb +
                                      "'" + usage);
            }
            if (!value(line, step, *option, text, step.values[key])) {
                return false;
            }
        }
        for (const auto& key : rule->required) {
            if (!step.has(key)) {
                return fail(line, "'" + step.verb + "' needs " + key + "=" + usage);
            }
        }
        for (const OneOf& pair : rule->oneOf) {
            bool first = step.has(pair.first);
            bool second = step.has(pair.second);
            if (pair.needed && first == second) {
                return fail(line, "'" + step.verb + "' needs exactly one of " + pair.first +
                                      "= or " + pair.second + "=" + usage);
            }
            if (!pair.needed && first && second) {
                return fail(line, "'" + step.verb + "' takes " + pair.first + "= or " +
                                      pair.second + "=, not both" + usage);
            }
        }
        return named(line, step) && (!plansFault(*rule) || faultPlan(line, step));
    }

    // What a run refuses because of the steps before: checked here, in the
    // order of the file, so that --check finds it before anything plays.
    // A device's name is taken while it is on the bus and free again after
    // its unplug; a handle is open from its open (unless that open is
    // expected to fail) to its close.
    bool stateRules(const Line& line, Step& step) {
        const std::string& verb = step.verb;
        if (step.rule->word.kind == ValueKind::Profile) {
            std::string name = step.textOf("as");
            if (onBus_.count(name) != 0) {
                return fail(line, "device " + inQuotes(name) +
                                      " is still plugged: unplug it first, or name this one "
                                      "with as=");
            }
            onBus_.insert(name);
        } else if (verb == "unplug" || verb == "await-removal") {
            std::string name = step.has("device") ? step.textOf("device") : currentDevice_;
            if (verb == "unplug") {
                if (!name.empty() && onBus_.erase(name) == 0) {
                    return fail(line, "device " + inQuotes(name) +
                                          " was unplugged before: nothing is left to unplug");
                }
                if (step.hasWord("async")) {
                    removing_.insert(name);
                }
            } else if (removing_.erase(name) == 0) {
                return fail(line, "no removal of " + inQuotes(name) +
                                      " was started before with 'unplug async'");
            }
        } else if (verb == "open") {
            std::string name = step.textOf("as");
            auto open = openedBy_.find(name);
            if (open != openedBy_.end() && out_.steps[open->second].expect.result != false) {
                return fail(line, "handle " + inQuotes(name) +
                                      " is still open: close it, or name another with as=");
            }
            openedBy_[name] = out_.steps.size();
            currentHandle_ = name;
        } else if (verb == "close") {
            std::string name = step.has("handle") ? step.textOf("handle") : currentHandle_;
            auto open = openedBy_.find(name);
            if (open == openedBy_.end() || out_.steps[open->second].expect.result == false) {
                return fail(line, "handle " + inQuotes(name) +
                                      " is not open (open ... as=NAME opens one)");
            }
            openedBy_.erase(open);
        } else if (verb == "registry" && step.hasWord("set") &&
                   (!step.has("name") || step.has("dword") == step.has("sz"))) {
            return fail(line, "registry set needs name= and one of dword= or sz=");
        }
        return true;
    }

    // What the step names for the lines after it (as=): the device a step
    // with a profile puts on the bus, else the handle it opens; without
    // as=, the name its rule falls back to.
    bool named(const Line& line, Step& step) {
        for (const OptionRule& option : step.rule->options) {
            if (option.kind != ValueKind::Name) {
                continue;
            }
            std::string name = step.textOf(option.key);
            if (step.rule->word.kind != ValueKind::Profile) {
                handles_.insert(name);
                continue;
            }
            if (step.has("vid")) {
                step.device.ids.vendorId = static_cast<WORD>(step.number("vid"));
            }
            if (step.has("pid")) {
                step.device.ids.productId = static_cast<WORD>(step.number("pid"));
            }
            // the endpoints that fault= lines may name
            std::set<int> endpoints;
            const sim::DeviceProfile* profile = sim::findDeviceProfile(step.device.profile);
            auto model = profile->make(step.device.ids);
            if (!model) {
                return fail(line, std::string("the ") + profile->name +
                                      " device has fixed IDs: vid= and pid= do not apply");
            }
            for (const auto& itf : model->description().interfaces) {
                for (const auto& ep : itf.endpoints) {
                    endpoints.insert(ep.bEndpointAddress);
                }
            }
            plugged_[name] = endpoints;
            currentDevice_ = name;
        }
        return true;
    }

    // A verb that names an endpoint plans a fault.
    static bool plansFault(const Verb& rule) {
        for (const OptionRule& option : rule.options) {
            if (option.kind == ValueKind::Endpoint) {
                return true;
            }
        }
        return false;
    }

    bool faultPlan(const Line& line, Step& step) {
        const FaultKind* kind = nullptr;
        int kinds = 0;
        for (const FaultKind& k : faultKinds()) {
            if (k.valueText == nullptr ? step.hasWord(k.name) : step.has(k.name)) {
                kind = &k;
                ++kinds;
            }
        }
        if (kinds != 1) {
            return fail(line, "'" + step.verb +
                                  "' needs exactly one kind: " + faultKindsText(", ", " or "));
        }
        if (step.hasWord("always") && step.has("count")) {
            return fail(line, "'" + step.verb + "' takes count=N or always, not both");
        }
        const bool always = step.hasWord("always");
        std::string deviceName = step.has("device") ? step.textOf("device") : currentDevice_;
        auto device = plugged_.find(deviceName);
        if (device == plugged_.end()) {
            return fail(line, "'" + step.verb + "' needs a device plugged before it");
        }
        std::string ep = step.textOf("endpoint");
        int endpoint = ep == "device" ? sim::FaultPlan::kWholeDevice
                                      : static_cast<int>(step.number("endpoint"));
        if (endpoint > 0 && endpoint != 0x80 && device->second.count(endpoint) == 0) {
            std::ostringstream have;
            for (int a : device->second) {
                have << " 0x" << std::hex << std::setfill('0') << std::setw(2) << a;
            }
            return fail(line, "device " + inQuotes(deviceName) + " has no endpoint " +
                                  inQuotes(ep) + " (it has default" +
                                  (have.str().empty() ? std::string(" only") : have.str()) + ")");
        }
        sim::FaultPlan plan = kind->plan(step.number(kind->name), endpoint);
        if (always) {
            plan.forever();
        } else {
            plan.times(static_cast<unsigned>(step.number("count")));
        }
        plan.after(static_cast<unsigned>(step.number("after")));
        step.fault = plan;
        return true;
    }
    bool stepLine(const Line& line, const std::vector<std::string>& toks) {
        Step step;
        step.file = line.file;
        step.line = line.line;
        step.text = line.text;
        size_t pos = 0;
        if (toks[0] == "thread") {
            if (toks.size() < 3 || toks[1].size() < 2 || toks[1].back() != ':' ||
                !isName(toks[1].substr(0, toks[1].size() - 1))) {
                return fail(line, "expected 'thread NAME: STEP'");
            }
            step.thread = toks[1].substr(0, toks[1].size() - 1);
            pos = 2;
        }
        step.verb = lower(toks[pos]);
        ++pos;
        size_t expectAt = toks.size();
        for (size_t i = pos; i < toks.size(); ++i) {
            if (lower(toks[i]) == "expect") {
                expectAt = i;
                break;
            }
        }
        std::vector<std::string> own(toks.begin(), toks.begin() + static_cast<long>(expectAt));
        std::map<std::string, std::string> options;
        std::vector<std::string> words;
        if (!tokens(line, own, pos, options, words, nullptr, nullptr)) {
            return false;
        }
        if (step.verb == "expect") {
            if (attach_ == kNone || !step.thread.empty()) {
                return fail(line, "'expect' on its own line needs a step on the line before it");
            }
            Step& before = out_.steps[attach_];
            return expectation(line, toks, pos, before, before.expect);
        }
        if (!checkRule(line, step, options, words)) {
            return false;
        }
        if (expectAt < toks.size() && !expectation(line, toks, expectAt + 1, step, step.expect)) {
            return false;
        }
        if (!stateRules(line, step)) {
            return false;
        }
        if (out_.steps.size() >= kMaxSteps) {
            return fail(line, "the scenario expands to more than " + std::to_string(kMaxSteps) +
                                  " steps");
        }
        out_.steps.push_back(std::move(step));
        attach_ = out_.steps.size() - 1;
        return true;
    }

    Scenario& out_;
    std::string& error_;
    std::map<std::string, std::string> vars_;
    std::map<std::string, DeviceSpec> described_;
    std::map<std::string, std::set<int>> plugged_; // device name: its endpoint addresses
    std::string currentDevice_;
    std::set<std::string> handles_;
    std::set<std::string> threads_;
    std::set<std::string> onBus_;            // devices plugged and not yet unplugged
    std::set<std::string> removing_;         // devices unplugged with async, not awaited
    std::map<std::string, size_t> openedBy_; // open handles: the step that opened each
    std::string currentHandle_ = kDefaultHandle;
    static constexpr size_t kNone = ~size_t(0);
    size_t attach_ = kNone; // the step an "expect" line belongs to
    size_t expandedLines_ = 0;
    size_t expandedBytes_ = 0;
};

} // namespace

bool Step::hasWord(const std::string& word) const {
    for (const auto& w : words) {
        if (w == word) {
            return true;
        }
    }
    return false;
}

namespace {

const OptionRule* ruleOf(const Step& step, const std::string& key) {
    if (step.rule == nullptr) {
        return nullptr;
    }
    if (step.rule->word.key != nullptr && key == step.rule->word.key) {
        return &step.rule->word;
    }
    return findOption(*step.rule, key);
}

} // namespace

uint64_t Step::number(const std::string& key) const {
    if (auto it = values.find(key); it != values.end()) {
        return it->second.number;
    }
    const OptionRule* option = ruleOf(*this, key);
    return option == nullptr ? 0 : option->fallback;
}

std::string Step::textOf(const std::string& key) const {
    if (auto it = values.find(key); it != values.end()) {
        return it->second.text;
    }
    const OptionRule* option = ruleOf(*this, key);
    return option == nullptr || option->fallbackText == nullptr ? std::string()
                                                                : std::string(option->fallbackText);
}

const std::vector<uint8_t>& Step::bytes(const std::string& key) const {
    static const std::vector<uint8_t> kNone;
    auto it = values.find(key);
    return it == values.end() ? kNone : it->second.bytes;
}

std::string shown(const std::string& text, size_t limit) {
    std::string out;
    size_t i = 0;
    size_t chars = 0;
    for (; i < text.size() && chars < limit; ++chars) {
        auto c = static_cast<unsigned char>(text[i]);
        size_t n = utf8Length(text, i);
        if (n == 0 || c < 0x20 || c == 0x7F) {
            static const char* digits = "0123456789abcdef";
            out += "\\x";
            out += digits[c >> 4];
            out += digits[c & 15];
            ++i;
        } else {
            out.append(text, i, n);
            i += n;
        }
    }
    if (i < text.size()) {
        out += "... (" + std::to_string(text.size()) + " bytes)";
    }
    return out;
}

std::string numberProblem(const std::string& text) {
    if (text.empty()) {
        return "nothing given";
    }
    bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    size_t from = hex ? 2 : 0;
    for (size_t i = from; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (hex ? !std::isxdigit(c) : !std::isdigit(c)) {
            return inQuotes(text) + " is not a number (decimal, or hex with 0x)";
        }
    }
    if (!hex && text.size() > 1 && text[0] == '0') {
        return inQuotes(text) + " has a leading zero; write it in decimal without one, or in hex "
                                "with 0x (numbers are never octal)";
    }
    size_t digits = text.size() - from;
    size_t significant = text.find_first_not_of('0', from);
    significant = significant == std::string::npos ? 0 : text.size() - significant;
    if ((hex && significant > 16) ||
        (!hex && (digits > 20 || (digits == 20 && text > "18446744073709551615")))) {
        return inQuotes(text) + " is too large";
    }
    return "";
}

std::optional<uint64_t> parseNumber(const std::string& text) {
    if (!numberProblem(text).empty()) {
        return std::nullopt;
    }
    bool hex = text.size() > 2 && (text[1] == 'x' || text[1] == 'X');
    return std::stoull(hex ? text.substr(2) : text, nullptr, hex ? 16 : 10);
}

std::optional<uint32_t> parseErrorCode(const std::string& text) {
    if (auto code = sim::errorCodeNamed(text)) {
        return *code;
    }
    auto n = parseNumber(text);
    if (n && *n <= 0xFFFFFFFFull) {
        return static_cast<uint32_t>(*n);
    }
    return std::nullopt;
}

std::optional<std::vector<uint8_t>> parseHexBytes(const std::string& text) {
    std::vector<uint8_t> out;
    out.reserve(text.size() / 2);
    int high = -1;
    for (char c : text) {
        if (c == ' ' || c == ':' || c == '\t') {
            continue;
        }
        auto u = static_cast<unsigned char>(c);
        if (!std::isxdigit(u)) {
            return std::nullopt;
        }
        int nibble = std::isdigit(u) ? u - '0' : std::tolower(u) - 'a' + 10;
        if (high < 0) {
            high = nibble;
        } else {
            out.push_back(static_cast<uint8_t>(high << 4 | nibble));
            high = -1;
        }
    }
    if (high >= 0) {
        return std::nullopt;
    }
    return out;
}

bool parseScenario(const std::string& fileName, const std::string& text, Scenario& out,
                   std::string& error) {
    out.name = fileName;
    out.steps.clear();
    out.steps.reserve(64);
    Parser parser(out, error);
    if (text.size() > kMaxScenarioBytes) {
        error = fileName + ": the scenario is larger than " + mibText(kMaxScenarioBytes) +
                " (the limit of a scenario's text, the files it includes counted)";
        return false;
    }
    parser.bytesRead = text.size();
    if (!parser.file(fileName, text, 0)) {
        return false;
    }
    if (out.steps.empty()) {
        error = fileName + ": no steps (the scenario is empty or holds only comments and "
                           "descriptions)";
        return false;
    }
    return true;
}

bool readScenarioFile(const std::string& path, std::string& text, std::string& error) {
    return readFile(path, kMaxScenarioBytes, text, error);
}

bool readScenarioStream(std::istream& in, const std::string& name, std::string& text,
                        std::string& error) {
    return readLimited(in, name, kMaxScenarioBytes, text, error);
}

} // namespace zmxsim
