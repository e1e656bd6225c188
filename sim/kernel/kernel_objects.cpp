#include "sim/kernel/kernel_objects.h"

#include "sim/machine.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace sim {

namespace {
// Handle values start well above zero and step by four, as on the device;
// they never come back, so a stale handle finds nothing.
constexpr uintptr_t kFirstHandle = 0x104;
constexpr uintptr_t kHandleStep = 4;
// What a block without LMEM_ZEROINIT holds, so that code relying on zeros
// it did not ask for shows up.
constexpr int kFillPattern = 0xCD;
} // namespace

KernelObject::~KernelObject() = default;

Kernel::Kernel(Machine& machine) : machine_(machine), nextHandle_(kFirstHandle) {}

Kernel::~Kernel() {
    shutdown();
}

HANDLE Kernel::insert(std::shared_ptr<KernelObject> object) {
    if (!object) {
        return nullptr;
    }
    std::lock_guard<std::shared_mutex> lock(mutex_);
    uintptr_t value = nextHandle_;
    nextHandle_ += kHandleStep;
    handles_.emplace(value, std::move(object));
    return reinterpret_cast<HANDLE>(value);
}

std::shared_ptr<KernelObject> Kernel::find(HANDLE handle) const {
    // every wait and event call looks its handle up: readers share the lock
    std::shared_lock<std::shared_mutex> lock(mutex_);
    auto it = handles_.find(reinterpret_cast<uintptr_t>(handle));
    return it == handles_.end() ? nullptr : it->second;
}

std::shared_ptr<KernelObject> Kernel::remove(HANDLE handle) {
    std::lock_guard<std::shared_mutex> lock(mutex_);
    auto it = handles_.find(reinterpret_cast<uintptr_t>(handle));
    if (it == handles_.end()) {
        return nullptr;
    }
    std::shared_ptr<KernelObject> object = std::move(it->second);
    handles_.erase(it);
    return object;
}

size_t Kernel::handleCount() const {
    std::lock_guard<std::shared_mutex> lock(mutex_);
    return handles_.size();
}

std::shared_ptr<KernelObject>
Kernel::findOrCreateNamed(const std::u16string& name,
                          const std::function<std::shared_ptr<KernelObject>()>& create,
                          bool* existed) {
    std::lock_guard<std::shared_mutex> lock(mutex_);
    auto it = named_.find(name);
    if (it != named_.end()) {
        if (auto object = it->second.lock()) {
            *existed = true;
            return object;
        }
    }
    *existed = false;
    std::shared_ptr<KernelObject> object = create();
    if (object) {
        named_[name] = object;
    }
    return object;
}

void* Kernel::allocate(size_t bytes, bool zeroFill) {
    // A zero-byte request still gets a block of its own, as on the device.
    size_t size = bytes == 0 ? 1 : bytes;
    void* block = zeroFill ? std::calloc(1, size) : std::malloc(size);
    if (block == nullptr) {
        return nullptr;
    }
    if (!zeroFill) {
        std::memset(block, kFillPattern, size);
    }
    {
        std::lock_guard<std::shared_mutex> lock(mutex_);
        blocks_.emplace(block, bytes);
    }
    machine_.live().add(Live::Allocation);
    return block;
}

bool Kernel::free(void* block) {
    void* released = nullptr;
    {
        std::lock_guard<std::shared_mutex> lock(mutex_);
        if (blocks_.erase(block) == 0) {
            return false;
        }
        quarantine_.push_back(block);
        if (quarantine_.size() > kQuarantinedBlocks) {
            released = quarantine_.front();
            quarantine_.pop_front();
        }
    }
    std::free(released);
    machine_.live().remove(Live::Allocation);
    return true;
}

size_t Kernel::allocationCount() const {
    std::lock_guard<std::shared_mutex> lock(mutex_);
    return blocks_.size();
}

void Kernel::adoptLock(std::unique_ptr<KernelObject> lock) {
    const KernelObject* key = lock.get();
    std::lock_guard<std::shared_mutex> guard(mutex_);
    locks_.emplace(key, std::move(lock));
}

bool Kernel::ownsLock(const KernelObject* lock) const {
    std::lock_guard<std::shared_mutex> guard(mutex_);
    return locks_.count(lock) != 0;
}

bool Kernel::destroyLock(const KernelObject* lock) {
    std::unique_ptr<KernelObject> doomed;
    {
        std::lock_guard<std::shared_mutex> guard(mutex_);
        auto it = locks_.find(lock);
        if (it == locks_.end()) {
            return false;
        }
        doomed = std::move(it->second);
        locks_.erase(it);
    }
    return true;
}

void Kernel::reportViolation(std::string what) {
    std::fprintf(stderr, "sim: kernel misuse: %s\n", what.c_str());
    std::lock_guard<std::shared_mutex> lock(mutex_);
    violations_.push_back(std::move(what));
}

std::vector<std::string> Kernel::violations() const {
    std::lock_guard<std::shared_mutex> lock(mutex_);
    return violations_;
}

void Kernel::clearViolations() {
    std::lock_guard<std::shared_mutex> lock(mutex_);
    violations_.clear();
}

void Kernel::shutdown() {
    std::map<uintptr_t, std::shared_ptr<KernelObject>> handles;
    std::unordered_map<void*, size_t> blocks;
    std::deque<void*> quarantine;
    std::unordered_map<const KernelObject*, std::unique_ptr<KernelObject>> locks;
    {
        std::lock_guard<std::shared_mutex> lock(mutex_);
        handles.swap(handles_);
        blocks.swap(blocks_);
        quarantine.swap(quarantine_);
        locks.swap(locks_);
        named_.clear();
    }
    // Destroyed outside the table's lock: an object's destructor may call
    // back into the kernel.
    handles.clear();
    locks.clear();
    for (auto& block : blocks) {
        std::free(block.first);
        machine_.live().remove(Live::Allocation);
    }
    for (void* block : quarantine) {
        std::free(block);
    }
}

} // namespace sim
