#include "tools/zmxusbip/fault_option.h"

#include <cerrno>
#include <cstdlib>
#include <map>
#include <set>
#include <sstream>

namespace zmxusbip {

namespace {

std::optional<unsigned long> number(const std::string& text) {
    if (text.empty() || text[0] == '-' || text[0] == '+') {
        return std::nullopt;
    }
    errno = 0;
    char* end = nullptr;
    unsigned long value = std::strtoul(text.c_str(), &end, 0);
    if (errno != 0 || *end != '\0' || value > 0xFFFFFFFFul) {
        return std::nullopt;
    }
    return value;
}

} // namespace

std::optional<sim::FaultPlan> parseFaultOption(const std::string& text, std::string& error) {
    static const std::set<std::string> kWords = {"stall", "not-responding", "never", "always"};
    static const std::set<std::string> kKeys = {"endpoint", "short", "late", "error",
                                                "count",    "after", "type", "request"};
    std::map<std::string, std::string> options;
    std::set<std::string> words;
    std::istringstream in(text);
    std::string token;
    while (in >> token) {
        size_t eq = token.find('=');
        if (eq == std::string::npos) {
            if (kWords.count(token) == 0) {
                error = "unknown word \"" + token + "\"";
                return std::nullopt;
            }
            words.insert(token);
            continue;
        }
        std::string key = token.substr(0, eq);
        if (kKeys.count(key) == 0) {
            error = "unknown option \"" + key + "\"";
            return std::nullopt;
        }
        options[key] = token.substr(eq + 1);
    }
    std::map<std::string, unsigned long> numbers;
    for (const auto& [key, value] : options) {
        if (key == "endpoint" && (value == "device" || value == "default")) {
            continue;
        }
        auto n = number(value);
        bool byte = key == "endpoint" || key == "type" || key == "request";
        if (!n || (byte && *n > 0xFF)) {
            error = key + "=" + value + " is not a number" + (byte ? " below 256" : "") +
                    (key == "endpoint" ? ", \"device\" or \"default\"" : "");
            return std::nullopt;
        }
        numbers[key] = *n;
    }
    int endpoint = sim::FaultPlan::kWholeDevice;
    if (options.count("endpoint") != 0) {
        const std::string& ep = options["endpoint"];
        endpoint = ep == "device"    ? sim::FaultPlan::kWholeDevice
                   : ep == "default" ? 0
                                     : static_cast<int>(numbers["endpoint"]);
    }
    int actions = static_cast<int>(words.count("stall") + words.count("not-responding") +
                                   words.count("never") + options.count("short") +
                                   options.count("late") + options.count("error"));
    if (actions != 1) {
        error = "a fault needs exactly one of stall, not-responding, never, short=N, late=MS, "
                "error=CODE";
        return std::nullopt;
    }
    sim::FaultPlan plan;
    if (words.count("stall") != 0) {
        plan = sim::FaultPlan::stall(endpoint);
    } else if (words.count("not-responding") != 0) {
        plan = sim::FaultPlan::notResponding(endpoint);
    } else if (words.count("never") != 0) {
        plan = sim::FaultPlan::neverAnswer(endpoint);
    } else if (options.count("short") != 0) {
        plan = sim::FaultPlan::shortAnswer(static_cast<uint32_t>(numbers["short"]), endpoint);
    } else if (options.count("late") != 0) {
        plan = sim::FaultPlan::lateAnswer(static_cast<double>(numbers["late"]), endpoint);
    } else {
        plan = sim::FaultPlan::completeWithError(static_cast<uint32_t>(numbers["error"]), endpoint);
    }
    if (words.count("always") != 0) {
        plan.forever();
    } else {
        plan.times(options.count("count") != 0 ? static_cast<unsigned>(numbers["count"]) : 1);
    }
    plan.after(static_cast<unsigned>(numbers.count("after") != 0 ? numbers["after"] : 0));
    // a control request of that type and number only
    if (numbers.count("type") != 0) {
        plan.requestType = static_cast<uint8_t>(numbers["type"]);
    }
    if (numbers.count("request") != 0) {
        plan.request = static_cast<uint8_t>(numbers["request"]);
    }
    return plan;
}

} // namespace zmxusbip
