// zmxsim --app: runs a program built against the emulator library, with a
// device script beside it.
//
//   zmxsim --app PROGRAM [--scale=X] [DEVICE-SCRIPT] [-- ARGUMENTS...]
//
// The script is read and checked first (its errors stop the run with
// status 2, as a scenario's do); then zmxsim becomes the program, with
// ZMX_DEVICE_SCRIPT naming the script and ZMX_TIME_SCALE the scale, so that
// the program's exit status is the run's.
#pragma once

namespace zmxsim {

// The arguments ask for a program run.
bool isAppRun(int argc, char** argv);
// Returns only when the program could not be started.
int runApp(int argc, char** argv);

} // namespace zmxsim
