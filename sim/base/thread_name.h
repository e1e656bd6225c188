// The name of the calling thread in the emulated platform's logs ("app",
// "usbd-notify", ...): the call log writes it into every record, and every
// thread the platform, its tools and tests start names itself here.
#pragma once

#include <string>

namespace sim {

void setThreadName(std::string name);
// The name given, or "thread-<id>" for a thread that gave none.
const std::string& threadName();

} // namespace sim
