// A USB gadget made in configfs (libcomposite) with one FunctionFS function,
// ffs.NAME: the device descriptor's fields from the model, one
// configuration, the function's instance mounted as functionfs; bound to a
// device controller (a UDC of /sys/class/udc) once the function's
// descriptors are written. Undone in the reverse order, also after a step
// that failed.
#pragma once

#include "sim/devices/sim_device.h"

#include <string>
#include <vector>

namespace zmxgadget {

struct GadgetPlace {
    std::string configfs = "/sys/kernel/config/usb_gadget"; // libcomposite's folder
    std::string name = "zmx";                               // gadget and function instance
    std::string mountPoint;                                 // default /dev/ffs-NAME
};

class ConfigfsGadget {
  public:
    explicit ConfigfsGadget(GadgetPlace place);
    ~ConfigfsGadget(); // unbinds and removes what create() made
    ConfigfsGadget(const ConfigfsGadget&) = delete;
    ConfigfsGadget& operator=(const ConfigfsGadget&) = delete;

    // The gadget with the model's device descriptor and its function
    // mounted at mountPoint(); false with the reason in `error`.
    bool create(const sim::DeviceDescription& description, std::string& error);
    // Binds to `udc`, or to the first controller when empty.
    bool bind(std::string udc, std::string& error);
    void unbind();
    void remove();

    const std::string& mountPoint() const { return mount_; }
    const std::string& udc() const { return udc_; }

    // The controllers of /sys/class/udc.
    static std::vector<std::string> controllers();

  private:
    std::string name_;  // of the gadget and of the function's instance
    std::string dir_;   // the gadget's folder in configfs
    std::string mount_; // where the function is mounted
    std::string udc_;
    std::vector<std::string> made_; // folders and links to remove, in order made
    bool mounted_ = false;
    bool mountPointMade_ = false;
};

} // namespace zmxgadget
