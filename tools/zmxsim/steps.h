// The handlers of the scenario verbs (verbs.cpp names them), by subject:
// the platform (steps_platform.cpp), devices on the bus (steps_device.cpp)
// and an application's file handle (steps_file.cpp).
#pragma once

#include "tools/zmxsim/stage.h"

namespace zmxsim {

// the platform
Outcome install(Stage& stage, const Step& step);
Outcome uninstall(Stage& stage, const Step& step);
Outcome registry(Stage& stage, const Step& step);
Outcome failCall(Stage& stage, const Step& step);
Outcome wait(Stage& stage, const Step& step);

// devices on the bus
Outcome plug(Stage& stage, const Step& step);
Outcome unplug(Stage& stage, const Step& step);
Outcome awaitRemoval(Stage& stage, const Step& step);
Outcome fault(Stage& stage, const Step& step);
Outcome clearFaults(Stage& stage, const Step& step);

// the application's handle on the stream device
Outcome open(Stage& stage, const Step& step);
Outcome close(Stage& stage, const Step& step);
Outcome vendorIn(Stage& stage, const Step& step);
Outcome vendorOut(Stage& stage, const Step& step);
Outcome ioctl(Stage& stage, const Step& step);
Outcome write(Stage& stage, const Step& step);
Outcome read(Stage& stage, const Step& step);

} // namespace zmxsim
