// The host of the example programs: runs an example's main on the emulated
// machine of the test, on which the driver is installed and the default
// loopback device is bound, and hands back its exit code and what it
// printed.
#pragma once

#include <string>
#include <vector>

namespace zmxtest {

struct ExampleRun {
    int exitCode = -1;
    std::string output; // everything the program wrote to its standard output
};

// An example's main, renamed by the build.
using ExampleMain = int (*)(int argc, char** argv);

// Runs `main` with argv[0] = name and the arguments after it on the calling
// thread, with the standard output going to a file that is read back.
// Nothing else may write to the standard output meanwhile.
ExampleRun RunExample(ExampleMain main, const std::string& name,
                      const std::vector<std::string>& arguments = {});

} // namespace zmxtest
