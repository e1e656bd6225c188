/*
 * Wraps the kernel's asynchronous I/O calls in one object that owns one kernel context. A caller
 * fills a control block with prepare(), queues it with submit() and collects the result with
 * wait(), where the block's aio_data comes back to tell completions apart.
 */
#include "tools/zmxgadget/aio.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

namespace zmxgadget {

AioContext::AioContext(unsigned depth) {
    if (syscall(SYS_io_setup, depth, &ctx_) != 0) {
        ctx_ = 0;
    }
}

AioContext::~AioContext() {
    if (ctx_ != 0) {
        syscall(SYS_io_destroy, ctx_);
    }
}

int AioContext::submit(iocb& cb) {
    iocb* list[1] = {&cb};
    long n = syscall(SYS_io_submit, ctx_, 1L, list);
    if (n == 1) {
        return 0;
    }
    // A return of 0 means that nothing was queued; it becomes EAGAIN so that 0 from here still
    // means success. The errno is positive here, negative in the list form.
    return n < 0 ? errno : EAGAIN;
}

int AioContext::submit(iocb** list, int count) {
    long n = syscall(SYS_io_submit, ctx_, static_cast<long>(count), list);
    return n < 0 ? -errno : static_cast<int>(n);
}

int AioContext::wait(io_event* events, int max, int timeoutMs) {
    // 1500 ms becomes 1 s and 500000000 ns.
    timespec timeout{timeoutMs / 1000, static_cast<long>(timeoutMs % 1000) * 1000000L};
    // The minimum of 1 makes the call return at the first completion; 0 means the time ran out.
    long n = syscall(SYS_io_getevents, ctx_, 1L, static_cast<long>(max), events, &timeout);
    return n < 0 ? -errno : static_cast<int>(n);
}

void AioContext::cancel(iocb& cb) {
    io_event ignored{};
    syscall(SYS_io_cancel, ctx_, &cb, &ignored);
}

void AioContext::prepare(iocb& cb, int fd, bool read, void* buffer, size_t bytes) {
    std::memset(&cb, 0, sizeof cb);
    cb.aio_lio_opcode = read ? IOCB_CMD_PREAD : IOCB_CMD_PWRITE;
    cb.aio_fildes = static_cast<uint32_t>(fd);
    cb.aio_buf = reinterpret_cast<uintptr_t>(buffer);
    cb.aio_nbytes = bytes;
    // The default tag is the block's own address; a caller that wants another sets it after this
    // call.
    cb.aio_data = reinterpret_cast<uintptr_t>(&cb);
}

} // namespace zmxgadget
