// zmxsim over libusb: SIGINT and SIGTERM end the process only after the
// backend has let go of the real devices it claimed (interfaces released,
// kernel drivers re-attached); the signal then ends the process as it
// would have, so its exit status still says which signal it was.
#pragma once

namespace zmxsim {

// Call before any other thread starts: the signals are blocked in every
// thread, and one thread of its own waits for them.
void releaseDevicesOnInterrupt();

} // namespace zmxsim
