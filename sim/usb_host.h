// UsbHost of the emulated platform.
#pragma once

namespace sim {

class Machine;

class UsbHost {
  public:
    explicit UsbHost(Machine& machine);
    ~UsbHost();
    void shutdown();

  private:
    Machine& machine_;
};

} // namespace sim
