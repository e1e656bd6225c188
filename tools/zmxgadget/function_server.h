// A device model served as a FunctionFS function whose descriptors are
// already written: ep0's events in the calling thread (ENABLE and DISABLE
// as the host configures or resets the device, SETUP answered by the model
// through dispatchSetup), and one thread per endpoint file: an IN endpoint
// writes the model's answers as it has them, taking the next fault plan of
// the endpoint for each answer (stall: the endpoint is halted by a read of
// its file, as FunctionFS does it; never: no answer until the host
// configures the device anew; late: the answer the plan's delay after the
// model has it; short: the answer capped), an OUT endpoint keeps reads of one
// packet each queued and hands every packet to the model.
#pragma once

#include "sim/devices/sim_device.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zmxgadget {

struct EndpointFile {
    uint8_t address = 0; // the model's endpoint address
    int fd = -1;         // opened O_RDWR | O_NONBLOCK
};

class FunctionServer {
  public:
    // Does not take over the files. `eventFd` is the eventfd named in the
    // descriptors, signalled on every ep0 event.
    FunctionServer(std::shared_ptr<sim::SimDevice> device, int ep0, int eventFd,
                   std::vector<EndpointFile> endpoints, bool verbose);
    ~FunctionServer();
    FunctionServer(const FunctionServer&) = delete;
    FunctionServer& operator=(const FunctionServer&) = delete;

    // Serves until stop() or until ep0 fails; the reason ("" after stop()).
    std::string run();
    // From any thread.
    void stop();

    uint64_t setups() const { return setups_.load(); }

  private:
    bool waitEnabled(uint64_t& generation);
    bool waitWake(uint64_t wakesSeen, uint64_t generation);
    bool sleepFor(double ms, uint64_t generation);
    void waitNewGeneration(uint64_t generation);
    void setEnabled(bool enabled);
    // The model's wake(): a transfer it NAKed may be answered now.
    void onWake();
    void inLoop(EndpointFile endpoint);
    void outLoop(EndpointFile endpoint);
    void halt(const EndpointFile& endpoint);
    bool deliver(const EndpointFile& endpoint, std::vector<uint8_t> packet, uint64_t generation);
    void note(const std::string& what);

    std::shared_ptr<sim::SimDevice> device_;
    int ep0_;
    int eventFd_;
    int stopFd_;
    std::vector<EndpointFile> endpoints_;
    bool verbose_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool enabled_ = false;
    uint64_t generation_ = 0; // counts ENABLE and DISABLE
    uint64_t wakes_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<uint64_t> setups_{0};
    std::vector<std::thread> threads_;
};

} // namespace zmxgadget
