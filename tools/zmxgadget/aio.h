// The kernel's own asynchronous I/O (io_setup, io_submit, io_getevents) on
// FunctionFS endpoint files, which queue one request per iocb: an OUT
// endpoint keeps several reads of one packet each queued, so that a host
// transfer that ends on a packet boundary is taken in full without a
// zero-length packet, at the controller's speed.
#pragma once

#include <linux/aio_abi.h>

#include <cstddef>
#include <cstdint>

namespace zmxgadget {

class AioContext {
  public:
    explicit AioContext(unsigned depth);
    ~AioContext(); // cancels what is still queued and waits for it
    AioContext(const AioContext&) = delete;
    AioContext& operator=(const AioContext&) = delete;

    bool ok() const { return ctx_ != 0; }
    // 0, or the errno of the submission.
    int submit(iocb& cb);
    // Several at once: how many were queued (from the first), or -errno.
    int submit(iocb** list, int count);
    // Up to `max` completions within `timeoutMs`: their count, or -errno.
    int wait(io_event* events, int max, int timeoutMs);
    void cancel(iocb& cb);

    static void prepare(iocb& cb, int fd, bool read, void* buffer, size_t bytes);

  private:
    aio_context_t ctx_ = 0;
};

} // namespace zmxgadget
