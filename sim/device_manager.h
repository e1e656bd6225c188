// DeviceManager of the emulated platform.
#pragma once

namespace sim {

class Machine;

class DeviceManager {
  public:
    explicit DeviceManager(Machine& machine);
    ~DeviceManager();
    void shutdown();

  private:
    Machine& machine_;
};

} // namespace sim
