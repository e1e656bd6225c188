// zmxgadget: a simulated device model served as a USB gadget through
// FunctionFS, wherever Linux has a USB device controller: dummy_hcd's
// dummy_udc in a test machine, or a board's own controller cabled to a
// target host. The host enumerates the model's descriptors and talks to the
// model as to any USB device.
//
//   zmxgadget [--profile NAME] [--fault PLAN]... [--udc NAME] [--name NAME]
//             [--configfs DIR] [--mount DIR] [--verbose]
//
// Needs root (configfs, mount) and the modules libcomposite and usb_f_fs.
// The run ends on SIGTERM or SIGINT, which unbind the gadget (the host sees
// the device removed) and remove what it made in configfs.
#include "sim/devices/profiles.h"
#include "tools/zmxgadget/configfs_gadget.h"
#include "tools/zmxgadget/ffs_descriptors.h"
#include "tools/zmxgadget/function_server.h"
#include "tools/zmxgadget/gadget_faults.h"
#include "tools/zmxusbip/fault_option.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

int usage(const std::string& why) {
    if (!why.empty()) {
        std::fprintf(stderr, "zmxgadget: %s\n", why.c_str());
    }
    std::fprintf(stderr,
                 "usage: zmxgadget [--profile NAME] [--fault PLAN]... [--udc NAME] [--name NAME]\n"
                 "                 [--configfs DIR] [--mount DIR] [--verbose]\n"
                 "  PLAN as zmxsim's fault step: \"endpoint=0x81 stall count=1\"; a gadget makes\n"
                 "  stall, never, late=MS and short=N on the default pipe and on IN endpoints\n"
                 "profiles:\n");
    for (const auto& p : sim::deviceProfiles()) {
        std::fprintf(stderr, "  %-14s %s\n", p.name, p.what);
    }
    return 2;
}

bool writeAll(int fd, const std::vector<uint8_t>& bytes, const char* what, std::string& error) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n != static_cast<ssize_t>(bytes.size())) {
        error = std::string(what) + " to ep0: " + std::strerror(errno);
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
    std::string profile = "loopback";
    std::vector<std::string> faultTexts;
    std::string udc;
    zmxgadget::GadgetPlace place;
    bool verbose = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            usage("");
            return 0;
        }
        if (arg == "--verbose") {
            verbose = true;
            continue;
        }
        if (i + 1 >= argc) {
            return usage("option " + arg + " needs a value");
        }
        std::string v = argv[++i];
        if (arg == "--profile") {
            profile = v;
        } else if (arg == "--fault") {
            faultTexts.push_back(v);
        } else if (arg == "--udc") {
            udc = v;
        } else if (arg == "--name") {
            if (v.empty() || v.find_first_of("/. ") != std::string::npos) {
                return usage("--name is a plain word");
            }
            place.name = v;
        } else if (arg == "--configfs") {
            place.configfs = v;
        } else if (arg == "--mount") {
            place.mountPoint = v;
        } else {
            return usage("unknown option " + arg);
        }
    }
    const sim::DeviceProfile* p = sim::findDeviceProfile(profile);
    if (p == nullptr) {
        return usage("no device profile \"" + profile + "\"");
    }
    std::shared_ptr<sim::SimDevice> device = p->make({});
    for (const std::string& text : faultTexts) {
        std::string error;
        auto plan = zmxusbip::parseFaultOption(text, error);
        if (!plan) {
            return usage("--fault \"" + text + "\": " + error);
        }
        if (!zmxgadget::gadgetCanMake(*plan, *device, error)) {
            return usage("--fault \"" + text + "\": " + error);
        }
        device->addFault(*plan);
    }

    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    zmxgadget::ConfigfsGadget gadget(place);
    std::string error;
    if (!gadget.create(device->description(), error)) {
        std::fprintf(stderr, "zmxgadget: %s\n", error.c_str());
        return 1;
    }
    std::string ep0Path = gadget.mountPoint() + "/ep0";
    int ep0 = ::open(ep0Path.c_str(), O_RDWR | O_CLOEXEC);
    if (ep0 < 0) {
        std::fprintf(stderr, "zmxgadget: %s: %s\n", ep0Path.c_str(), std::strerror(errno));
        return 1;
    }
    int events = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    std::vector<zmxgadget::EndpointFile> files;
    bool ready = events >= 0 &&
                 writeAll(ep0, zmxgadget::functionfsDescriptors(device->description(), events),
                          "the descriptors", error) &&
                 writeAll(ep0, zmxgadget::functionfsStrings(), "the strings", error);
    if (events < 0) {
        error = std::string("eventfd: ") + std::strerror(errno);
    }
    std::vector<uint8_t> order = zmxgadget::endpointFileOrder(device->description());
    for (size_t i = 0; ready && i < order.size(); ++i) {
        std::string path = gadget.mountPoint() + "/ep" + std::to_string(i + 1);
        int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            error = path + ": " + std::strerror(errno);
            ready = false;
            break;
        }
        files.push_back({order[i], fd});
    }
    ready = ready && gadget.bind(udc, error);
    int status = 0;
    if (!ready) {
        std::fprintf(stderr, "zmxgadget: %s\n", error.c_str());
        status = 1;
    } else {
        const auto& d = device->description().device;
        std::fprintf(stderr, "zmxgadget: serving %s (%04x:%04x) on %s\n", p->name, d.idVendor,
                     d.idProduct, gadget.udc().c_str());
        zmxgadget::FunctionServer server(device, ep0, events, files, verbose);
        std::thread signalThread([&] {
            int sig = 0;
            sigwait(&signals, &sig);
            // the host sees the device leave first; the function's pending
            // transfers end with it, so the endpoint threads are free to go
            gadget.unbind();
            server.stop();
        });
        std::string reason = server.run();
        pthread_kill(signalThread.native_handle(), SIGTERM);
        signalThread.join();
        gadget.unbind();
        std::fprintf(stderr, "zmxgadget: %s after %llu control requests, %llu faults applied\n",
                     reason.empty() ? "gadget removed" : ("ended: " + reason).c_str(),
                     static_cast<unsigned long long>(server.setups()),
                     static_cast<unsigned long long>(device->faultsApplied()));
        status = reason.empty() ? 0 : 1;
    }
    gadget.unbind();
    for (const auto& f : files) {
        ::close(f.fd);
    }
    ::close(ep0);
    if (events >= 0) {
        ::close(events);
    }
    gadget.remove();
    return status;
}
