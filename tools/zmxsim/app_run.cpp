#include "tools/zmxsim/app_run.h"

#include "tools/zmxsim/device_script.h"

#include "sim/clock/clock.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <unistd.h>
#include <vector>

namespace zmxsim {

namespace {

int refuse(const std::string& message) {
    std::cerr << "zmxsim: " << message << "\n"
              << "Try 'zmxsim --help'.\n";
    return 2;
}

// The value of option `name` at argv[i], as --name=VALUE or --name VALUE;
// advances i past it. False when it is not that option.
bool optionValue(int argc, char** argv, int& i, const std::string& name, std::string& value,
                 bool& missing) {
    const std::string arg = argv[i];
    const std::string flag = "--" + name;
    if (arg.rfind(flag + "=", 0) == 0) {
        value = arg.substr(flag.size() + 1);
        return true;
    }
    if (arg != flag) {
        return false;
    }
    if (i + 1 >= argc) {
        missing = true;
        return true;
    }
    value = argv[++i];
    return true;
}

} // namespace

bool isAppRun(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--") {
            return false;
        }
        if (arg == "--app" || arg.rfind("--app=", 0) == 0) {
            return true;
        }
    }
    return false;
}

int runApp(int argc, char** argv) {
    std::string program;
    std::string scale;
    std::string script;
    std::vector<std::string> arguments;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        bool missing = false;
        std::string value;
        if (arg == "--") {
            arguments.assign(argv + i + 1, argv + argc);
            break;
        }
        if (optionValue(argc, argv, i, "app", value, missing)) {
            if (missing || value.empty()) {
                return refuse("option --app needs a program (--app=PROGRAM)");
            }
            program = value;
        } else if (optionValue(argc, argv, i, "scale", value, missing)) {
            char* end = nullptr;
            errno = 0;
            double x = missing ? 0 : std::strtod(value.c_str(), &end);
            if (missing || value.empty() || *end != '\0' || errno != 0 || !std::isfinite(x) ||
                !sim::Clock::representable(x)) {
                return refuse(std::string("--scale takes ") + sim::Clock::kScaleRange +
                              " (real ms per emulated ms), not '" + value + "'");
            }
            scale = value;
        } else if (arg.size() > 1 && arg[0] == '-') {
            return refuse("with --app, only --scale, a device script and -- ARGUMENTS are taken, "
                          "not " +
                          shown(arg));
        } else if (!script.empty()) {
            return refuse("one device script at a time");
        } else {
            script = arg;
        }
    }

    if (!script.empty()) {
        Scenario checked;
        std::string error;
        if (!readDeviceScript(script, checked, error)) {
            std::cerr << error << "\n";
            return 2;
        }
        char full[PATH_MAX];
        if (realpath(script.c_str(), full) == nullptr) {
            std::cerr << script << ": " << std::strerror(errno) << "\n";
            return 2;
        }
        setenv("ZMX_DEVICE_SCRIPT", full, 1);
    } else {
        unsetenv("ZMX_DEVICE_SCRIPT");
    }
    if (!scale.empty()) {
        setenv("ZMX_TIME_SCALE", scale.c_str(), 1);
    } else {
        unsetenv("ZMX_TIME_SCALE");
    }

    std::vector<char*> argvOut;
    argvOut.push_back(program.data());
    for (std::string& a : arguments) {
        argvOut.push_back(a.data());
    }
    argvOut.push_back(nullptr);
    std::cout.flush();
    execvp(program.c_str(), argvOut.data());
    std::cerr << "zmxsim: cannot run " << program << ": " << std::strerror(errno) << "\n";
    return 127;
}

} // namespace zmxsim
