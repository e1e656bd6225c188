/*
 * Builds a USB gadget by making folders, attribute files and a link in configfs, then mounts its
 * FunctionFS instance. create() must succeed first, the function's descriptors are then written
 * through the mount, and bind() comes last. Each step notes what it made in made_, mounted_,
 * mountPointMade_ or udc_, and remove() works from these notes alone. A failed create() therefore
 * leaves its partial work in place until remove() or the destructor clears it.
 */
#include "tools/zmxgadget/configfs_gadget.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace zmxgadget {

namespace {

std::string hex(unsigned value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%04x", value);
    return text;
}

bool writeFile(const std::string& path, const std::string& text, std::string& error) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        error = path + ": " + std::strerror(errno);
        return false;
    }
    ssize_t n = ::write(fd, text.data(), text.size());
    // close() may change errno, so the write's value is kept for the message.
    int saved = errno;
    ::close(fd);
    // An attribute is stored per write call, so a short write counts as a failure and is not
    // continued.
    if (n != static_cast<ssize_t>(text.size())) {
        error = path + " \"" + text + "\": " + std::strerror(saved);
        return false;
    }
    return true;
}

} // namespace

// Only works out the paths; nothing is made until create(). The name zmx without a mount point
// gives /dev/ffs-zmx.
ConfigfsGadget::ConfigfsGadget(GadgetPlace place)
    : name_(place.name), dir_(place.configfs + "/" + place.name),
      mount_(place.mountPoint.empty() ? "/dev/ffs-" + place.name : place.mountPoint) {}

ConfigfsGadget::~ConfigfsGadget() {
    remove();
}

std::vector<std::string> ConfigfsGadget::controllers() {
    std::vector<std::string> names;
    DIR* dir = ::opendir("/sys/class/udc");
    if (dir == nullptr) {
        return names;
    }
    while (dirent* e = ::readdir(dir)) {
        if (e->d_name[0] != '.') {
            names.emplace_back(e->d_name);
        }
    }
    ::closedir(dir);
    // readdir() promises no order; sorting keeps bind()'s default choice, the first name, the same
    // from run to run.
    std::sort(names.begin(), names.end());
    return names;
}

bool ConfigfsGadget::create(const sim::DeviceDescription& d, std::string& error) {
    // The parent of the gadget's folder: /sys/kernel/config/usb_gadget/zmx gives
    // /sys/kernel/config/usb_gadget. Testing it first lets the error name the missing module or
    // mount.
    std::string base = dir_.substr(0, dir_.rfind('/'));
    struct stat st {};
    if (::stat(base.c_str(), &st) != 0) {
        error = base + ": " + std::strerror(errno) +
                " (load libcomposite and mount configfs on /sys/kernel/config)";
        return false;
    }
    auto mkdirMade = [&](const std::string& path) {
        if (::mkdir(path.c_str(), 0755) != 0) {
            error = path + ": " + std::strerror(errno) +
                    (errno == EEXIST   ? " (another gadget of that name: --name)"
                     : errno == ENOENT ? " (is usb_f_fs loaded?)"
                                       : "");
            return false;
        }
        // Recorded only after mkdir succeeded, so a folder that was already there, such as another
        // gadget's, is never removed by this object.
        made_.push_back(path);
        return true;
    };
    if (!mkdirMade(dir_)) {
        return false;
    }
    const USB_DEVICE_DESCRIPTOR& dev = d.device;
    const USB_CONFIGURATION_DESCRIPTOR& c = d.configuration;
    const std::pair<const char*, std::string> fields[] = {
        {"idVendor", hex(dev.idVendor)},
        {"idProduct", hex(dev.idProduct)},
        {"bcdDevice", hex(dev.bcdDevice)},
        {"bcdUSB", hex(dev.bcdUSB)},
        {"bDeviceClass", hex(dev.bDeviceClass)},
        {"bDeviceSubClass", hex(dev.bDeviceSubClass)},
        {"bDeviceProtocol", hex(dev.bDeviceProtocol)},
    };
    for (const auto& [file, value] : fields) {
        if (!writeFile(dir_ + "/" + file, value, error)) {
            return false;
        }
    }
    std::string function = dir_ + "/functions/ffs." + name_;
    // Value 0 stands for the unconfigured state in USB, so a model that gives 0 gets configuration
    // 1.
    std::string config = dir_ + "/configs/c." +
                         std::to_string(c.bConfigurationValue == 0 ? 1 : c.bConfigurationValue);
    if (!mkdirMade(function) || !mkdirMade(config)) {
        return false;
    }
    // MaxPower in configfs is in mA, the descriptor's in units of 2 mA
    if (!writeFile(config + "/MaxPower", std::to_string(c.MaxPower * 2u), error) ||
        !writeFile(config + "/bmAttributes", hex(c.bmAttributes), error)) {
        return false;
    }
    std::string link = config + "/ffs." + name_;
    // The link is what puts the function into the configuration.
    if (::symlink(function.c_str(), link.c_str()) != 0) {
        error = link + ": " + std::strerror(errno);
        return false;
    }
    made_.push_back(link);
    // A folder that already exists is used as it is, and mountPointMade_ stays false so that
    // remove() leaves it there.
    if (::mkdir(mount_.c_str(), 0755) == 0) {
        mountPointMade_ = true;
    } else if (errno != EEXIST) {
        error = mount_ + ": " + std::strerror(errno);
        return false;
    }
    // The mount's source is the instance name, which must match the part after "ffs." in the
    // function's folder.
    if (::mount(name_.c_str(), mount_.c_str(), "functionfs", 0, nullptr) != 0) {
        error = "mount -t functionfs " + name_ + " " + mount_ + ": " + std::strerror(errno);
        return false;
    }
    mounted_ = true;
    return true;
}

bool ConfigfsGadget::bind(std::string udc, std::string& error) {
    if (udc.empty()) {
        std::vector<std::string> all = controllers();
        if (all.empty()) {
            error = "no USB device controller in /sys/class/udc (load dummy_hcd, or the board's "
                    "controller driver)";
            return false;
        }
        udc = all.front();
    }
    if (!writeFile(dir_ + "/UDC", udc, error)) {
        error += " (a controller already in use, or the function's descriptors not written)";
        return false;
    }
    // Set only after the kernel took the name, so unbind() writes nothing for a gadget that was
    // never bound.
    udc_ = udc;
    return true;
}

void ConfigfsGadget::unbind() {
    if (!udc_.empty()) {
        std::string ignored;
        // The kernel drops the newline and takes the empty name as the request to unbind; an empty
        // text would write no bytes at all.
        writeFile(dir_ + "/UDC", "\n", ignored);
        udc_.clear();
    }
}

// May be called again, or after a create() that stopped halfway: each note is cleared once its
// step is undone.
void ConfigfsGadget::remove() {
    unbind();
    // Detaching works even while files of the mount are still open, and has to come before the
    // removal of the mount point.
    if (mounted_) {
        ::umount2(mount_.c_str(), MNT_DETACH);
        mounted_ = false;
    }
    if (mountPointMade_) {
        ::rmdir(mount_.c_str());
        mountPointMade_ = false;
    }
    // Backwards this gives link, configuration, function, gadget; configfs refuses to remove a
    // folder that is still linked or has made folders inside.
    for (auto it = made_.rbegin(); it != made_.rend(); ++it) {
        // unlink() fails on a folder, so the link goes here and folders fall through to rmdir().
        if (::unlink(it->c_str()) != 0) {
            ::rmdir(it->c_str());
        }
    }
    made_.clear();
}

} // namespace zmxgadget
