// A fault plan written as zmxsim's "fault" step writes it, for the command
// line: "endpoint=0x81 stall count=1", "endpoint=device not-responding",
// "endpoint=0x81 late=200 after=1", "endpoint=default never always"; and
// "type=0xC0 request=0x01" to restrict a plan to one control request.
#pragma once

#include "sim/devices/fault_plan.h"

#include <optional>
#include <string>

namespace zmxusbip {

// The plan, or nothing with the reason in `error`.
std::optional<sim::FaultPlan> parseFaultOption(const std::string& text, std::string& error);

} // namespace zmxusbip
