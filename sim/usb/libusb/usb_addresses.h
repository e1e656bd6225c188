// The device addresses of one bus, as a hub driver hands them out: address
// 1 is the root hub's, a new device takes the lowest free one of 2 to 127,
// and a device that leaves frees its own. With none free a plug is refused
// at once, and the reason says so.
#pragma once

#include <bitset>
#include <string>

namespace sim {

class UsbAddresses {
  public:
    static constexpr int kRootHub = 1;
    static constexpr int kLast = 127;

    explicit UsbAddresses(int bus) : bus_(bus) { taken_.set(kRootHub); }

    // The lowest free address, now taken; 0 with the reason in `reason`
    // when every one is taken.
    int take(std::string& reason);
    void release(int address);
    int devices() const { return static_cast<int>(taken_.count()) - 1; }

  private:
    int bus_;
    std::bitset<kLast + 1> taken_; // bit 0 is no address
};

} // namespace sim
