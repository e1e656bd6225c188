#include "tools/zmxsim/interrupt.h"

#include "sim/usb/backend.h"

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <thread>

namespace zmxsim {

void releaseDevicesOnInterrupt() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::thread([signals] {
        int sig = 0;
        if (sigwait(&signals, &sig) != 0) {
            return;
        }
        std::fflush(stdout);
        std::fprintf(stderr,
                     "zmxsim: %s: releasing the USB devices claimed and re-attaching their "
                     "kernel drivers\n",
                     sig == SIGINT ? "SIGINT" : "SIGTERM");
        sim::releaseUsbDevicesForExit();
        // the signal's own ending, now that nothing is held
        signal(sig, SIG_DFL);
        sigset_t one;
        sigemptyset(&one);
        sigaddset(&one, sig);
        pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
        raise(sig);
    }).detach();
}

} // namespace zmxsim
