// The files a run writes (--junit, --capture) and standard output: a path
// that would overwrite an input is refused before anything plays, and a
// write that fails makes the run fail with the file's name.
#pragma once

#include <ostream>
#include <string>

namespace zmxsim {

enum class OutputKind { JUnit, Capture };

// Why `path`, the value of `option`, may not be written, or "" when it may:
// an empty value, the scenario itself, a scenario file (.zmx), another
// output of the same run, or an existing file that is not of the output's
// kind (a JUnit report is XML, a capture pcap or pcapng). Devices and empty
// files may be written.
std::string outputRefusal(const std::string& option, const std::string& path, OutputKind kind,
                          const std::string& scenarioPath, const std::string& otherOutput);

// Whether `out` took every byte written to it; flushes it first.
bool flushed(std::ostream& out);

} // namespace zmxsim
