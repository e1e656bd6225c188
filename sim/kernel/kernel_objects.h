// Kernel of the emulated platform: the handle table, the local heap, the
// locks behind critical sections, and the record of misuse that a driver
// never needs (tests assert that there is none). The C functions of
// platform/kernel.h act on the current machine's kernel.
#pragma once

#include "platform/kernel.h"

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <typeinfo>
#include <unordered_map>
#include <vector>

namespace sim {

class Machine;

// Anything a HANDLE can stand for: an event, a file of Device Manager, ...
class KernelObject {
  public:
    virtual ~KernelObject();
    // "Event", "File", ...: shown in logs and used to refuse a wrong kind.
    virtual const char* kind() const = 0;
    // CloseHandle's result, called after the handle left the table.
    virtual BOOL onClose() { return TRUE; }
};

class Kernel {
  public:
    explicit Kernel(Machine& machine);
    ~Kernel();
    Kernel(const Kernel&) = delete;
    Kernel& operator=(const Kernel&) = delete;

    Machine& machine() const { return machine_; }

    // Handle table. Handle values are unique for the machine's whole life,
    // so a stale handle never reaches a newer object.
    HANDLE insert(std::shared_ptr<KernelObject> object);
    std::shared_ptr<KernelObject> find(HANDLE handle) const;
    // The object behind `handle` when it is a T, else null. The object's
    // own type is its tag: one comparison with T's, no search of a class
    // hierarchy, so T is the most derived type of the objects it finds.
    template <class T> std::shared_ptr<T> findAs(HANDLE handle) const {
        std::shared_ptr<KernelObject> object = find(handle);
        if (object == nullptr) {
            return nullptr;
        }
        const KernelObject& found = *object;
        if (typeid(found) != typeid(T)) {
            return nullptr;
        }
        return std::static_pointer_cast<T>(std::move(object));
    }
    // Takes the handle out of the table; null when it is not there.
    std::shared_ptr<KernelObject> remove(HANDLE handle);
    size_t handleCount() const;

    // The object that carries `name` while it is alive, else the one
    // `create` makes, which then carries it. *existed tells which.
    std::shared_ptr<KernelObject>
    findOrCreateNamed(const std::u16string& name,
                      const std::function<std::shared_ptr<KernelObject>()>& create, bool* existed);

    // Local heap: blocks are tracked so that a double or foreign free is
    // reported. Without zeroFill a block holds a fill pattern, not zeros.
    void* allocate(size_t bytes, bool zeroFill);
    // False (and nothing freed) when `block` is not a live block. A freed
    // block's memory is given back only after kQuarantinedBlocks later
    // frees, so that a new block does not take the address of one freed
    // just before: a device plugged after another's removal gets a context
    // at an address of its own, whatever the C library's allocator would
    // have reused, and logs name it apart from the one before.
    bool free(void* block);
    size_t allocationCount() const;

    // The locks behind critical sections belong to the kernel, so that
    // shutdown releases what a driver left behind.
    void adoptLock(std::unique_ptr<KernelObject> lock);
    bool ownsLock(const KernelObject* lock) const;
    // Destroys a lock the kernel owns; false when it owns no such lock.
    bool destroyLock(const KernelObject* lock);

    // Misuse a driver never needs (recursive entry, a foreign free, ...):
    // recorded and printed; the call then does the sanest thing it can.
    void reportViolation(std::string what);
    std::vector<std::string> violations() const;
    void clearViolations();

    // Releases every object, block and lock still held (without calling
    // onClose) and updates the live counts. Safe to call more than once.
    void shutdown();

  private:
    Machine& machine_;
    mutable std::shared_mutex mutex_;
    uintptr_t nextHandle_;
    std::map<uintptr_t, std::shared_ptr<KernelObject>> handles_;
    std::map<std::u16string, std::weak_ptr<KernelObject>> named_;
    std::unordered_map<void*, size_t> blocks_;
    static constexpr size_t kQuarantinedBlocks = 64;
    std::deque<void*> quarantine_; // freed, not yet given back
    std::unordered_map<const KernelObject*, std::unique_ptr<KernelObject>> locks_;
    std::vector<std::string> violations_;
};

// Raises an access violation unless all `n` bytes at `p` can be read. The
// memory is not touched. Call it before any lock is taken and while no C++
// object with a destructor is alive in the calling frames: the exception
// jumps straight to the innermost CallGuarded of this thread.
void probeReadable(const void* p, size_t n);
// True when all `n` bytes at `p` can be read; the memory is not touched.
bool isReadableMemory(const void* p, size_t n);

// Raises a structured exception on the calling thread. Inside the
// platform's CallGuarded the guarded call ends and CallGuarded returns FALSE
// with `code`. Inside a platform call that PE image code made, the image's
// own exception tables decide, from the state at that call
// (exception_dispatch.h). Otherwise the process dies, as it would on the
// device.
[[noreturn]] void raiseException(DWORD code);

// The text NKDbgPrintfW prints: a wide printf format with %d %i %u %x %X %s
// %c %p %%, the flags - 0 + space #, width and precision (or *), and the
// length modifiers h, hh, l (32 bits, as on the device), ll and I64.
// %s takes a wide string; %hs and %S a narrow one.
std::u16string formatDebugText(const WCHAR* format, va_list args);

} // namespace sim
