// Loader of the emulated platform.
#pragma once

namespace sim {

class Machine;

class Loader {
  public:
    explicit Loader(Machine& machine);
    ~Loader();
    void shutdown();

  private:
    Machine& machine_;
};

} // namespace sim
