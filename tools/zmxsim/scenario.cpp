#include "tools/zmxsim/scenario.h"

#include "tools/zmxsim/verbs.h"

#include "platform/win_types.h"
#include "sim/observe/error_names.h"

#include <cctype>
#include <set>
#include <sstream>

namespace zmxsim {

namespace {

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

std::string lower(std::string s) {
    for (auto& c : s) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return s;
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

// Splits "key=value ..." tokens into options, gathering the hex bytes that
// follow "data=" or "in=" until the next option.
bool parseTokens(const std::vector<std::string>& tokens, size_t start, Step& step,
                 std::map<std::string, std::string>& options, std::vector<std::string>& words,
                 std::vector<uint8_t>* data, bool* hasData, std::string& error) {
    for (size_t i = start; i < tokens.size(); ++i) {
        const std::string& t = tokens[i];
        size_t eq = t.find('=');
        if (eq == std::string::npos) {
            words.push_back(t);
            continue;
        }
        std::string key = lower(t.substr(0, eq));
        std::string value = t.substr(eq + 1);
        if (key == "data" || key == "in") {
            std::string hex = value;
            while (i + 1 < tokens.size() && isHexByteToken(tokens[i + 1])) {
                hex += " " + tokens[++i];
            }
            auto bytes = parseHexBytes(hex);
            if (!bytes) {
                error = step.where() + ": " + key +
                        "= takes hex bytes such as 'de ad be ef', not '" + hex + "'";
                return false;
            }
            if (key == "data" && data != nullptr) {
                *data = *bytes;
                *hasData = true;
            }
            options[key] = hex;
            continue;
        }
        if (options.count(key) != 0) {
            error = step.where() + ": option '" + key + "' given twice";
            return false;
        }
        options[key] = value;
    }
    return true;
}

bool parseExpectation(const std::vector<std::string>& tokens, size_t start, Step& step,
                      Expectation& expect, std::string& error) {
    std::map<std::string, std::string> options;
    std::vector<std::string> words;
    std::vector<uint8_t> data;
    bool hasData = false;
    if (!parseTokens(tokens, start, step, options, words, &data, &hasData, error)) {
        return false;
    }
    for (const auto& w : words) {
        std::string lw = lower(w);
        if (lw == "ok") {
            expect.result = true;
            expect.lastError = ERROR_SUCCESS;
        } else if (lw == "fail") {
            expect.result = false;
        } else {
            error = step.where() + ": unknown expectation '" + w +
                    "' (expected ok, fail, result=, error=, count= or data=)";
            return false;
        }
    }
    for (const auto& [key, value] : options) {
        if (key == "result") {
            std::string v = lower(value);
            if (v == "true" || v == "1") {
                expect.result = true;
            } else if (v == "false" || v == "0") {
                expect.result = false;
            } else {
                error = step.where() + ": result= takes TRUE or FALSE, not '" + value + "'";
                return false;
            }
        } else if (key == "error") {
            auto code = parseErrorCode(value);
            if (!code) {
                error = step.where() +
                        ": error= takes an error name such as ERROR_TIMEOUT or a "
                        "number, not '" +
                        value + "'";
                return false;
            }
            expect.lastError = *code;
        } else if (key == "count") {
            auto n = parseNumber(value);
            if (!n) {
                error = step.where() + ": count= takes a number, not '" + value + "'";
                return false;
            }
            expect.count = *n;
        } else if (key == "data") {
            expect.data = data;
        } else {
            error = step.where() + ": unknown expectation '" + key +
                    "=' (expected result=, error=, count= or data=)";
            return false;
        }
    }
    if (!expect.any()) {
        error = step.where() + ": 'expect' needs at least one of ok, fail, result=, error=, "
                               "count=, data=";
        return false;
    }
    return true;
}

bool checkAgainstRule(Step& step, std::string& error) {
    const Verb* rule = findVerb(step.verb);
    if (rule == nullptr) {
        std::string names;
        for (const Verb& v : verbs()) {
            names += names.empty() ? "" : ", ";
            names += v.name;
        }
        error =
            step.where() + ": unknown step '" + step.verb + "' (expected one of: " + names + ")";
        return false;
    }
    bool anyWord = rule->words.count("*") != 0;
    if (anyWord) {
        if (step.words.size() != 1) {
            error =
                step.where() + ": '" + step.verb + "' takes one word (usage: " + rule->usage + ")";
            return false;
        }
    } else {
        for (const auto& w : step.words) {
            if (rule->words.count(w) == 0) {
                error = step.where() + ": unexpected '" + w + "' (usage: " + rule->usage + ")";
                return false;
            }
        }
    }
    for (const auto& [key, value] : step.options) {
        if (rule->options.count(key) == 0) {
            error = step.where() + ": unknown option '" + key + "=' for '" + step.verb +
                    "' (usage: " + rule->usage + ")";
            return false;
        }
    }
    for (const auto& key : rule->required) {
        if (step.options.count(key) == 0) {
            error = step.where() + ": '" + step.verb + "' needs " + key +
                    "= (usage: " + rule->usage + ")";
            return false;
        }
    }
    // numeric options must be numbers
    static const std::set<std::string> numeric = {
        "request", "value", "index", "length", "generate", "seed",   "count", "short", "late",
        "nth",     "vid",   "pid",   "code",   "inlen",    "outlen", "dword", "after"};
    for (const auto& [key, value] : step.options) {
        if (numeric.count(key) != 0 && !parseNumber(value)) {
            error = step.where() + ": " + key + "= takes a number, not '" + value + "'";
            return false;
        }
    }
    if (step.verb == "wait" && !parseNumber(step.words[0])) {
        error = step.where() + ": wait takes emulated milliseconds, not '" + step.words[0] + "'";
        return false;
    }
    if (step.verb == "fault" && step.options.count("error") != 0 &&
        !parseNumber(step.options["error"])) {
        error = step.where() + ": error= of a fault takes a USB error code number";
        return false;
    }
    if (step.verb == "write" && step.hasData == step.has("generate")) {
        error = step.where() +
                ": 'write' needs exactly one of data= or generate= (usage: " + rule->usage + ")";
        return false;
    }
    if (step.verb == "read" && step.has("compare") && step.options["compare"] != "written") {
        error = step.where() + ": compare= takes 'written'";
        return false;
    }
    if (step.verb == "fault") {
        int kinds = 0;
        for (const char* k : {"stall", "not-responding", "never"}) {
            kinds += step.hasWord(k) ? 1 : 0;
        }
        for (const char* k : {"short", "late", "error"}) {
            kinds += step.has(k) ? 1 : 0;
        }
        if (kinds != 1) {
            error = step.where() +
                    ": 'fault' needs exactly one kind: stall, not-responding, never, short=N, "
                    "late=MS or error=CODE";
            return false;
        }
        if (step.has("endpoint")) {
            const std::string& ep = step.options["endpoint"];
            if (ep != "default" && ep != "device" && !parseNumber(ep)) {
                error = step.where() + ": endpoint= takes default, device or an address such "
                                       "as 0x81";
                return false;
            }
        }
    }
    return true;
}

} // namespace

bool Step::hasWord(const std::string& word) const {
    for (const auto& w : words) {
        if (w == word) {
            return true;
        }
    }
    return false;
}

std::optional<uint64_t> parseNumber(const std::string& text) {
    if (text.empty()) {
        return std::nullopt;
    }
    try {
        size_t used = 0;
        unsigned long long v = std::stoull(text, &used, 0);
        if (used != text.size() || text[0] == '-') {
            return std::nullopt;
        }
        return v;
    } catch (...) {
        return std::nullopt;
    }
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
    std::string digits;
    for (char c : text) {
        if (c == ' ' || c == ':' || c == '\t') {
            continue;
        }
        if (!std::isxdigit(static_cast<unsigned char>(c))) {
            return std::nullopt;
        }
        digits += c;
    }
    if (digits.size() % 2 != 0) {
        return std::nullopt;
    }
    std::vector<uint8_t> out;
    for (size_t i = 0; i < digits.size(); i += 2) {
        out.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    }
    return out;
}

bool parseScenario(const std::string& fileName, const std::string& text, Scenario& out,
                   std::string& error) {
    out.name = fileName;
    std::istringstream in(text);
    std::string raw;
    int lineNo = 0;
    while (std::getline(in, raw)) {
        ++lineNo;
        std::string line = raw;
        size_t hash = line.find('#');
        if (hash != std::string::npos) {
            line = line.substr(0, hash);
        }
        line = trim(line);
        if (line.empty()) {
            continue;
        }
        Step step;
        step.file = fileName;
        step.line = lineNo;
        step.text = line;
        std::vector<std::string> tokens = splitWords(line);
        size_t pos = 0;
        if (tokens[0] == "thread") {
            if (tokens.size() < 3 || tokens[1].size() < 2 || tokens[1].back() != ':') {
                error = step.where() + ": expected 'thread NAME: STEP'";
                return false;
            }
            step.thread = tokens[1].substr(0, tokens[1].size() - 1);
            pos = 2;
        }
        step.verb = lower(tokens[pos]);
        ++pos;
        size_t expectAt = tokens.size();
        for (size_t i = pos; i < tokens.size(); ++i) {
            if (lower(tokens[i]) == "expect") {
                expectAt = i;
                break;
            }
        }
        std::vector<std::string> own(tokens.begin(), tokens.begin() + expectAt);
        if (!parseTokens(own, pos, step, step.options, step.words, &step.data, &step.hasData,
                         error)) {
            return false;
        }
        if (step.verb == "expect") {
            if (out.steps.empty() || !step.thread.empty()) {
                error = step.where() + ": 'expect' on its own line needs a step before it on the "
                                       "main thread";
                return false;
            }
            if (!parseExpectation(tokens, pos, step, out.steps.back().expect, error)) {
                return false;
            }
            continue;
        }
        if (!checkAgainstRule(step, error)) {
            return false;
        }
        if (expectAt < tokens.size() &&
            !parseExpectation(tokens, expectAt + 1, step, step.expect, error)) {
            return false;
        }
        out.steps.push_back(std::move(step));
    }
    return true;
}

} // namespace zmxsim
