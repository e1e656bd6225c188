// How much CPU the libusb backend uses while nothing moves: the process's
// user and system time over a few idle seconds, with a device plugged and its
// pipes open, and again with one bulk IN waiting for data (the device NAKs).
// It judges nothing; it prints the figures.
//
//   run_in_testbed.sh libusb_idle_cpu [SECONDS]
#include "platform/usbd.h"
#include "sim/devices/loopback_device.h"
#include "sim/machine.h"
#include "sim/usb/host.h"

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

double cpuMs() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto ms = [](const timeval& tv) { return tv.tv_sec * 1000.0 + tv.tv_usec / 1000.0; };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
}

double measure(const char* what, double seconds) {
    double before = cpuMs();
    auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    double used = cpuMs() - before;
    std::printf("%-40s %8.1f ms CPU in %.1f s (%.2f%% of one core)\n", what, used, wall,
                100.0 * used / (wall * 1000.0));
    return used;
}

} // namespace

int main(int argc, char** argv) {
    double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
    sim::MachineOptions options;
    options.usbBackend = "libusb";
    sim::Machine machine(options);
    auto device = std::make_shared<sim::LoopbackDevice>();
    sim::RawConnection raw = machine.usb().connectRaw(device);
    if (raw.device == nullptr) {
        std::fprintf(stderr, "libusb_idle_cpu: no device\n");
        return 1;
    }
    LPCUSB_FUNCS funcs = raw.funcs;
    LPCUSB_DEVICE info = funcs->lpGetDeviceInfo(raw.device);
    const USB_INTERFACE& itf = info->lpActiveConfig->lpInterfaces[0];
    USB_ENDPOINT_DESCRIPTOR in{};
    for (DWORD i = 0; i < itf.Descriptor.bNumEndpoints; ++i) {
        if (itf.lpEndpoints[i].Descriptor.bEndpointAddress & 0x80) {
            in = itf.lpEndpoints[i].Descriptor;
        }
    }
    USB_PIPE pipe = funcs->lpOpenPipe(raw.device, &in);

    measure("idle, device plugged, pipes open:", seconds);

    std::vector<uint8_t> buffer(512);
    USB_TRANSFER t = funcs->lpIssueBulkTransfer(
        pipe, [](LPVOID) -> DWORD { return 0; }, nullptr, USB_IN_TRANSFER,
        static_cast<DWORD>(buffer.size()), buffer.data(), 0);
    measure("one bulk IN waiting for data:", seconds);
    funcs->lpCloseTransfer(t);
    funcs->lpClosePipe(pipe);
    machine.usb().unplug(raw.id);
    return 0;
}
