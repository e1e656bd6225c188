// Kernel of the emulated platform.
#pragma once

namespace sim {

class Machine;

class Kernel {
  public:
    explicit Kernel(Machine& machine);
    ~Kernel();
    void shutdown();

  private:
    Machine& machine_;
};

} // namespace sim
