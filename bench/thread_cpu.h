// CPU time of this process's threads by name, from /proc: the benchmarks
// use it to show how busy the host driver's completion thread is.
#pragma once

#include <string>

namespace zmxbench {

// Seconds of CPU (user and system) the threads named `name` have used so
// far; -1 when /proc cannot tell.
double ThreadCpuSeconds(const std::string& name);

} // namespace zmxbench
