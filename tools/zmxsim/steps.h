// The handlers of the scenario verbs (verbs.cpp names them), by subject:
// the platform (steps_platform.cpp), devices on the bus (steps_device.cpp)
// and an application's file handle (steps_file.cpp).
#pragma once

#include "tools/zmxsim/session.h"

namespace zmxsim {

// the platform
Outcome install(Session& session, const Step& step);
Outcome uninstall(Session& session, const Step& step);
Outcome registry(Session& session, const Step& step);
Outcome failCall(Session& session, const Step& step);
Outcome wait(Session& session, const Step& step);

// devices on the bus
Outcome plug(Session& session, const Step& step);
Outcome unplug(Session& session, const Step& step);
Outcome awaitRemoval(Session& session, const Step& step);
Outcome fault(Session& session, const Step& step);
Outcome clearFaults(Session& session, const Step& step);

// the application's handle on the stream device
Outcome open(Session& session, const Step& step);
Outcome close(Session& session, const Step& step);
Outcome vendorIn(Session& session, const Step& step);
Outcome vendorOut(Session& session, const Step& step);
Outcome ioctl(Session& session, const Step& step);
Outcome write(Session& session, const Step& step);
Outcome read(Session& session, const Step& step);

} // namespace zmxsim
