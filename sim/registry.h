// Registry of the emulated platform.
#pragma once

namespace sim {

class Machine;

class Registry {
  public:
    explicit Registry(Machine& machine);
    ~Registry();
    void shutdown();

  private:
    Machine& machine_;
};

} // namespace sim
