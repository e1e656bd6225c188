// Structured exception handling, reduced to what the platform offers: one
// guarded call per frame, and access violations raised by probes that check
// memory before the platform reads it.
#include "sim/kernel/exception_dispatch.h"
#include "sim/kernel/kernel_objects.h"
#include "sim/observe/log_format.h"
#include "sim/machine.h"

#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

namespace sim {

namespace {

// The handler of the innermost guarded call on this thread.
struct GuardFrame {
    sigjmp_buf resume;
    GuardFrame* outer;
    volatile DWORD code;
};

thread_local GuardFrame* t_guard = nullptr;

// A pipe of this thread's own through which probes pass the bytes they
// check: the kernel reports EFAULT for an unreadable source instead of
// faulting, and the memory itself is never read by this process.
class ProbePipe {
  public:
    ProbePipe() {
        if (pipe2(fds_, O_CLOEXEC) != 0) {
            std::perror("sim: probe pipe");
            std::abort();
        }
    }
    ~ProbePipe() {
        close(fds_[0]);
        close(fds_[1]);
    }
    ProbePipe(const ProbePipe&) = delete;
    ProbePipe& operator=(const ProbePipe&) = delete;

    // True when all `n` bytes at `p` are readable.
    bool readable(const void* p, size_t n) {
        // Chunks no larger than the pipe's atomic write size, drained after
        // each write, so that a write never blocks.
        constexpr size_t kChunk = 4096;
        char sink[kChunk];
        const char* at = static_cast<const char*>(p);
        while (n > 0) {
            size_t chunk = n < kChunk ? n : kChunk;
            ssize_t written = write(fds_[1], at, chunk);
            if (written < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return false; // EFAULT: some byte of the chunk cannot be read
            }
            drain(sink, static_cast<size_t>(written));
            at += written;
            n -= static_cast<size_t>(written);
        }
        return true;
    }

  private:
    void drain(char* sink, size_t n) {
        while (n > 0) {
            ssize_t got = read(fds_[0], sink, n);
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got <= 0) {
                std::perror("sim: probe pipe read");
                std::abort();
            }
            n -= static_cast<size_t>(got);
        }
    }

    int fds_[2];
};

} // namespace

bool isReadableMemory(const void* p, size_t n) {
    thread_local ProbePipe pipe;
    return pipe.readable(p, n);
}

void raiseException(DWORD code) {
    GuardFrame* frame = t_guard;
    if (frame == nullptr) {
        if (inImageCall()) {
            // Raised in a platform call that image code made: the image's
            // own exception tables decide, from where it made the call.
            EXCEPTION_RECORD record = {};
            record.ExceptionCode = code;
            std::string why;
            dispatchFromPlatformCall(record, why);
            std::fprintf(stderr, "%s\n", why.c_str());
        } else {
            std::fprintf(stderr, "unhandled exception 0x%08X\n", static_cast<unsigned>(code));
        }
        std::fflush(stderr);
        std::abort();
    }
    frame->code = code;
    siglongjmp(frame->resume, 1);
}

void probeReadable(const void* p, size_t n) {
    if (n == 0) {
        return;
    }
    if (p == nullptr || !isReadableMemory(p, n)) {
        raiseException(EXCEPTION_ACCESS_VIOLATION);
    }
}

} // namespace sim

extern "C" BOOL CallGuarded(PGUARDED_ROUTINE routine, LPVOID lpParameter,
                            LPDWORD lpdwExceptionCode) {
    if (routine == nullptr) {
        sim::setThreadLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    sim::GuardFrame frame;
    frame.outer = sim::t_guard;
    frame.code = 0;
    BOOL result = TRUE;
    // Nothing with a destructor is alive between here and the jump back.
    if (sigsetjmp(frame.resume, 0) == 0) {
        sim::t_guard = &frame;
        routine(lpParameter);
    } else {
        result = FALSE;
        if (lpdwExceptionCode != nullptr) {
            *lpdwExceptionCode = frame.code;
        }
    }
    sim::t_guard = frame.outer;
    sim::Machine* machine = sim::Machine::currentOrNull();
    if (machine != nullptr) {
        machine->calls().add("CallGuarded", sim::pointerText(reinterpret_cast<void*>(routine)),
                             result ? std::string("TRUE")
                                    : "FALSE, exception " + sim::hexText(frame.code));
    }
    return result;
}
