/*
 * Takes a device's interfaces from the kernel and gives them back, either through the claim's
 * owner or for a process about to end. openAndClaim fills a LibusbClaim and, on success, records
 * its address in a set that one mutex guards. releaseClaim removes it from that set, and
 * releaseClaimsForExit walks whatever the set still holds. Both undo the work through letGoLocked,
 * which empties the claim's lists, so whichever runs second finds nothing left to release.
 */
#include "sim/usb/libusb/libusb_claim.h"

#include "sim/usb/libusb/libusb_device_info.h"

#include <algorithm>
#include <mutex>
#include <set>

namespace sim {

namespace {

// The claims held, for releaseClaimsForExit; releasing one happens under
// the same lock, so that an exit never releases an interface twice.
std::mutex& claimsMutex() {
    static std::mutex mutex;
    return mutex;
}
std::set<LibusbClaim*>& heldClaims() {
    static std::set<LibusbClaim*> claims;
    return claims;
}

std::string accessFix(const DeviceDescription& device) {
    char vendor[8];
    std::snprintf(vendor, sizeof vendor, "%04x", device.device.idVendor);
    return std::string("give this user access to it: a udev rule such as SUBSYSTEM==\"usb\", "
                       "ATTR{idVendor}==\"") +
           vendor +
           "\", MODE=\"0660\", GROUP=\"plugdev\" and membership of the group plugdev "
           "(docs/libusb.md, \"Granting access\"), then replug the device";
}

// Names the device in messages by node and IDs, such as "/dev/bus/usb/001/007 (USB device
// 3c7d:9a42)".
std::string what(libusb_device* dev, const DeviceDescription& device) {
    return usbfsNodeOf(dev) + " (USB device " + idsText(device) + ")";
}

// The caller holds claimsMutex. Interfaces are released before any driver is re-attached, because
// the kernel binds no driver to an interface that is still claimed through usbfs. Results are
// ignored, so one failure, for instance on an unplugged device, doesn't stop the rest.
void letGoLocked(LibusbClaim& claim) {
    for (int itf : claim.claimed) {
        libusb_release_interface(claim.usb, itf);
    }
    for (int itf : claim.detached) {
        libusb_attach_kernel_driver(claim.usb, itf);
    }
    claim.claimed.clear();
    claim.detached.clear();
}

} // namespace

bool openAndClaim(libusb_device* dev, const DeviceDescription& device,
                  const std::vector<int>& interfaces, LibusbClaim& claim, std::string& error) {
    // The reset forgets an earlier handle without closing it, so the caller passes a claim that
    // holds nothing.
    claim = LibusbClaim{};
    int r = libusb_open(dev, &claim.usb);
    if (r != 0) {
        claim.usb = nullptr;
        if (r == LIBUSB_ERROR_ACCESS) {
            error =
                "cannot open " + what(dev, device) + ": permission denied; " + accessFix(device);
        } else if (r == LIBUSB_ERROR_NO_DEVICE) {
            error = what(dev, device) + " left the bus while it was being opened";
        } else {
            error = "cannot open " + what(dev, device) + ": " + libusb_error_name(r);
        }
        return false;
    }
    // Held from before the first detach until the claim is recorded or undone, so an exit on
    // another thread never misses a half-taken device.
    std::lock_guard<std::mutex> lock(claimsMutex());
    for (int itf : interfaces) {
        std::string interfaceText = "interface " + std::to_string(itf) + " of " + what(dev, device);
        // only a driver bound to an interface the client gets is detached
        r = libusb_kernel_driver_active(claim.usb, itf);
        // Other results, errors included, go on to the claim below, whose own result decides.
        if (r == 1) {
            r = libusb_detach_kernel_driver(claim.usb, itf);
            if (r == 0) {
                claim.detached.push_back(itf);
            } else if (r != LIBUSB_ERROR_NOT_FOUND) {
                // LIBUSB_ERROR_NOT_FOUND is let through: the driver is already gone, so there is
                // nothing to detach or to re-attach later.
                error = "cannot detach the kernel driver from " + interfaceText + ": " +
                        libusb_error_name(r) +
                        (r == LIBUSB_ERROR_ACCESS
                             ? "; run as root, or unbind the driver from it in sysfs first"
                             : "");
                break;
            }
        }
        r = libusb_claim_interface(claim.usb, itf);
        if (r != 0) {
            if (r == LIBUSB_ERROR_BUSY) {
                error = "cannot claim " + interfaceText +
                        ": it is busy, claimed by another program or a kernel driver; end the "
                        "program that has it open (fuser " +
                        usbfsNodeOf(dev) + " names it), then plug again";
            } else if (r == LIBUSB_ERROR_ACCESS) {
                error =
                    "cannot claim " + interfaceText + ": permission denied; " + accessFix(device);
            } else if (r == LIBUSB_ERROR_NO_DEVICE) {
                error = what(dev, device) + " left the bus while it was being claimed";
            } else {
                error = "cannot claim " + interfaceText + ": " + libusb_error_name(r);
            }
            break;
        }
        claim.claimed.push_back(itf);
    }
    // Both failure paths leave the loop early, so a short count means failure. With interfaces 0,
    // 1, 2 and 1 busy, claimed holds only 0: 1 is not 3, and 0 is released again. Interface 1 is
    // re-attached too if its driver had been detached.
    if (claim.claimed.size() != interfaces.size()) {
        letGoLocked(claim);
        libusb_close(claim.usb);
        claim.usb = nullptr;
        return false;
    }
    // The set keeps the address, so the claim must stay where it is until releaseClaim.
    heldClaims().insert(&claim);
    return true;
}

void releaseClaim(LibusbClaim& claim) {
    // A claim that was never opened, or was released before, is left alone.
    if (claim.usb == nullptr) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(claimsMutex());
        heldClaims().erase(&claim);
        letGoLocked(claim);
    }
    libusb_close(claim.usb);
    claim.usb = nullptr;
}

void releaseClaimsForExit() {
    std::lock_guard<std::mutex> lock(claimsMutex());
    // Claims stay in the set with their handles open; a later releaseClaim then only has the
    // handle to close.
    for (LibusbClaim* claim : heldClaims()) {
        letGoLocked(*claim);
    }
}

} // namespace sim
