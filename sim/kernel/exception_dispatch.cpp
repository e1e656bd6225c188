// The exception dispatcher for code of mapped PE images (see the header).
#include "sim/kernel/exception_dispatch.h"

#include "sim/kernel/kernel_objects.h"

#include <array>
#include <atomic>
#include <csetjmp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unistd.h>
#if defined(__arm__)
#include <ucontext.h>
#endif

namespace sim {

namespace {

constexpr size_t kMaxImages = 16;
constexpr int kMaxFrames = 64;

// Read by the fault handler without a lock: a slot's table is written
// before `used` is set and only after it was cleared.
struct TableSlot {
    std::atomic<bool> used{false};
    ExceptionTable table;
};
std::array<TableSlot, kMaxImages> g_tables;
std::mutex g_tablesMutex;

bool findTable(uintptr_t pc, ExceptionTable* out) {
    for (TableSlot& slot : g_tables) {
        if (slot.used.load(std::memory_order_acquire) && pc >= slot.table.base &&
            pc - slot.table.base < slot.table.size) {
            *out = slot.table;
            return true;
        }
    }
    return false;
}

// The calls that image code made into the platform and that have not
// returned, innermost last: the image's state at each call.
constexpr size_t kMaxImageCalls = 64;
struct ImageCallStack {
    ImageCall calls[kMaxImageCalls];
    size_t depth = 0;
};
thread_local ImageCallStack t_imageCalls;

// The dispatch in progress on this thread: where an accepting handler's
// unwind comes back to, and the frame whose handler runs.
struct Dispatch {
    sigjmp_buf jump;
    CONTEXT frame;
    CONTEXT resume;
    Dispatch* outer;
};
thread_local Dispatch* t_dispatch = nullptr;

enum class Outcome { Unhandled, ContinueExecution, Resume };

uint32_t thumbExpandImm(uint32_t imm12) {
    uint32_t imm8 = imm12 & 0xFF;
    if ((imm12 >> 10) == 0) {
        switch ((imm12 >> 8) & 3) {
            case 0:
                return imm8;
            case 1:
                return (imm8 << 16) | imm8;
            case 2:
                return (imm8 << 24) | (imm8 << 8);
            default:
                return imm8 * 0x01010101u;
        }
    }
    uint32_t value = 0x80 | (imm12 & 0x7F);
    uint32_t rotation = imm12 >> 7;
    return (value >> rotation) | (value << (32 - rotation));
}

// One prolog instruction, as the unwinder undoes it.
struct PrologStep {
    enum Kind { Push, SubSp, FrameSetup } kind = FrameSetup;
    uint32_t registers = 0; // Push: r0-r12 and lr (bit 14), lowest at the lowest address
    uint32_t bytes = 0;     // SubSp
};

// Decodes the Thumb-2 instruction at `at`; false for one a prolog does not
// hold. `length` receives its size in bytes.
bool decodePrologStep(const uint8_t* at, PrologStep& step, uint32_t& length) {
    uint16_t h1 = 0;
    std::memcpy(&h1, at, 2);
    bool wide = (h1 >> 11) == 0x1D || (h1 >> 11) == 0x1E || (h1 >> 11) == 0x1F;
    if (!wide) {
        length = 2;
        if ((h1 & 0xFE00) == 0xB400) { // push {reglist[, lr]}
            step = {PrologStep::Push, (h1 & 0xFFu) | ((h1 & 0x100u) != 0 ? 1u << 14 : 0u), 0};
            return true;
        }
        if ((h1 & 0xFF80) == 0xB080) { // sub sp, #imm7*4
            step = {PrologStep::SubSp, 0, (h1 & 0x7Fu) * 4};
            return true;
        }
        if (h1 == 0x46EB) { // mov r11, sp
            step = {PrologStep::FrameSetup, 0, 0};
            return true;
        }
        return false;
    }
    length = 4;
    uint16_t h2 = 0;
    std::memcpy(&h2, at + 2, 2);
    uint32_t imm12 = ((h1 & 0x400u) << 1) | ((h2 & 0x7000u) >> 4) | (h2 & 0xFFu);
    if (h1 == 0xE92D && (h2 & 0xA000) == 0) { // push.w {reglist}
        step = {PrologStep::Push, h2 & 0x5FFFu, 0};
        return true;
    }
    if (h1 == 0xF84D && (h2 & 0x0FFF) == 0x0D04) { // str.w rt, [sp, #-4]!
        step = {PrologStep::Push, 1u << (h2 >> 12), 0};
        return true;
    }
    if ((h1 & 0xFBEF) == 0xF1AD && (h2 & 0x8F00) == 0x0D00) { // sub.w sp, sp, #const
        step = {PrologStep::SubSp, 0, thumbExpandImm(imm12)};
        return true;
    }
    if ((h1 & 0xFBFF) == 0xF2AD && (h2 & 0x8F00) == 0x0D00) { // subw sp, sp, #imm12
        step = {PrologStep::SubSp, 0, imm12};
        return true;
    }
    if ((h1 & 0xFBEF) == 0xF10D && (h2 & 0x8F00) == 0x0B00) { // add.w r11, sp, #const
        step = {PrologStep::FrameSetup, 0, 0};
        return true;
    }
    if (h1 == 0xEA4F && h2 == 0x0B0D) { // mov.w r11, sp
        step = {PrologStep::FrameSetup, 0, 0};
        return true;
    }
    if ((h1 & 0xFFBF) == 0xED2D && (h2 & 0x0F00) == 0x0B00) { // vpush {d..}
        step = {PrologStep::SubSp, 0, (h2 & 0xFFu) * 4};
        return true;
    }
    return false;
}

DWORD* contextRegister(CONTEXT& context, int index) {
    switch (index) {
        case 4:
            return &context.R4;
        case 5:
            return &context.R5;
        case 6:
            return &context.R6;
        case 7:
            return &context.R7;
        case 8:
            return &context.R8;
        case 9:
            return &context.R9;
        case 10:
            return &context.R10;
        case 11:
            return &context.R11;
        case 14:
            return &context.Lr;
        default:
            return nullptr; // volatile registers: the caller does not keep them
    }
}

std::string hex32(uintptr_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(value));
    return text;
}

std::string whereText(uintptr_t pc) {
    ExceptionTable table;
    std::string text = hex32(pc);
    if (findTable(pc, &table)) {
        char offset[48];
        std::snprintf(offset, sizeof offset, " (%s+0x%X)", table.name,
                      static_cast<unsigned>(pc - table.base));
        text += offset;
    } else {
        text += " (outside every image)";
    }
    return text;
}

// Moves `context` from the frame it is in to its caller. `returnAddress`:
// the frame was reached through a return address, which may lie just past
// the end of a function whose last instruction was the call.
bool unwindFrame(CONTEXT& context, bool returnAddress, std::string& why) {
    uintptr_t pc = context.Pc & ~1u;
    ExceptionTable table;
    const IMAGE_CE_RUNTIME_FUNCTION_ENTRY* entry =
        findFunctionEntry(returnAddress ? pc - 2 : pc, &table);
    if (entry == nullptr) {
        if (returnAddress) {
            // only the faulting function itself can be a leaf
            why = "no function table entry covers the return address " + whereText(pc);
            return false;
        }
        context.Pc = context.Lr;
        return true;
    }
    if (entry->ThirtyTwoBit != 0) {
        why = "the function at " + whereText(table.base + (entry->FuncStart & ~1u)) +
              " is ARM code, which the unwinder does not decode";
        return false;
    }
    const uint8_t* start = reinterpret_cast<const uint8_t*>(table.base + (entry->FuncStart & ~1u));
    uint32_t prologBytes = entry->PrologLen * 2u;
    uint32_t executed = static_cast<uint32_t>(pc - reinterpret_cast<uintptr_t>(start));
    if (executed > prologBytes) {
        executed = prologBytes;
    }
    PrologStep steps[16];
    size_t count = 0;
    for (uint32_t at = 0; at < executed;) {
        uint32_t length = 0;
        if (count == 16 || !decodePrologStep(start + at, steps[count], length)) {
            why = "the prolog of the function at " + whereText(reinterpret_cast<uintptr_t>(start)) +
                  " holds an instruction the unwinder does not know, at offset " +
                  std::to_string(at);
            return false;
        }
        ++count;
        at += length;
    }
    uint32_t sp = context.Sp;
    for (size_t i = count; i-- > 0;) {
        const PrologStep& step = steps[i];
        if (step.kind == PrologStep::SubSp) {
            sp += step.bytes;
        } else if (step.kind == PrologStep::Push) {
            int pushed = __builtin_popcount(step.registers);
            if (!isReadableMemory(reinterpret_cast<const void*>(uintptr_t{sp}), pushed * 4u)) {
                why = "the saved registers at " + hex32(sp) + " cannot be read";
                return false;
            }
            for (int reg = 0; reg <= 14; ++reg) {
                if ((step.registers & (1u << reg)) == 0) {
                    continue;
                }
                DWORD value = 0;
                std::memcpy(&value, reinterpret_cast<const void*>(uintptr_t{sp}), 4);
                sp += 4;
                if (DWORD* target = contextRegister(context, reg)) {
                    *target = value;
                }
            }
        }
    }
    context.Sp = sp;
    context.Pc = context.Lr;
    return true;
}

std::string exceptionText(const EXCEPTION_RECORD& record) {
    std::string text = "unhandled exception " + hex32(record.ExceptionCode) + " at " +
                       whereText(reinterpret_cast<uintptr_t>(record.ExceptionAddress));
    if (record.ExceptionCode == EXCEPTION_ACCESS_VIOLATION && record.NumberParameters >= 2) {
        text += record.ExceptionInformation[0] != 0 ? ", writing " : ", reading ";
        text += hex32(record.ExceptionInformation[1]);
    }
    return text;
}

// Walks the frames from `fault` outwards, calling each language handler.
Outcome dispatch(EXCEPTION_RECORD& record, const CONTEXT& fault, bool faultAtReturnAddress,
                 CONTEXT& resume, std::string& why) {
    Dispatch d;
    d.outer = t_dispatch;
    std::string cause; // before the jump point: a resume jumps back over nothing alive
    if (sigsetjmp(d.jump, 0) != 0) {
        // a handler accepted and unwound to its target
        t_dispatch = d.outer;
        resume = d.resume;
        return Outcome::Resume;
    }
    t_dispatch = &d;
    CONTEXT context = fault;
    bool returnAddress = faultAtReturnAddress;
    for (int frame = 0; frame < kMaxFrames; ++frame) {
        uintptr_t pc = context.Pc & ~1u;
        ExceptionTable table;
        if (!findTable(pc, &table)) {
            break; // the frames of the image end here: no handler took it
        }
        const IMAGE_CE_RUNTIME_FUNCTION_ENTRY* entry =
            findFunctionEntry(returnAddress ? pc - 2 : pc, &table);
        if (entry != nullptr && entry->ExceptionFlag != 0) {
            uintptr_t start = table.base + (entry->FuncStart & ~1u);
            PDATA_EH eh;
            std::memcpy(&eh, reinterpret_cast<const void*>(start - sizeof eh), sizeof eh);
            DISPATCHER_CONTEXT dc = {};
            dc.ControlPc = context.Pc;
            dc.ImageBase = table.base;
            dc.FunctionEntry = const_cast<PIMAGE_CE_RUNTIME_FUNCTION_ENTRY>(entry);
            dc.EstablisherFrame = context.Sp; // past the prolog: as the prolog left it
            d.frame = context;
            CONTEXT handlerContext = context;
            dc.ContextRecord = &handlerContext;
            dc.LanguageHandler = reinterpret_cast<LPVOID>(uintptr_t{eh.pHandler});
            dc.HandlerData = reinterpret_cast<LPVOID>(uintptr_t{eh.pHandlerData});
            auto handler = reinterpret_cast<EXCEPTION_DISPOSITION (*)(
                PEXCEPTION_RECORD, LPVOID, PCONTEXT, PDISPATCHER_CONTEXT)>(uintptr_t{eh.pHandler});
            EXCEPTION_DISPOSITION disposition = handler(
                &record, reinterpret_cast<LPVOID>(dc.EstablisherFrame), &handlerContext, &dc);
            if (disposition == ExceptionContinueExecution) {
                t_dispatch = d.outer;
                if ((record.ExceptionFlags & EXCEPTION_NONCONTINUABLE) != 0) {
                    why =
                        exceptionText(record) + "; a handler asked to continue it, which it cannot";
                    return Outcome::Unhandled;
                }
                resume = fault;
                return Outcome::ContinueExecution;
            }
        }
        if (!unwindFrame(context, returnAddress, cause)) {
            break;
        }
        returnAddress = true;
    }
    t_dispatch = d.outer;
    why = exceptionText(record);
    if (!cause.empty()) {
        why += "; unwinding stopped: " + cause;
    }
    return Outcome::Unhandled;
}

[[noreturn]] void endProcess(const std::string& why) {
    std::string line = why + "\n";
    ssize_t ignored = write(STDERR_FILENO, line.data(), line.size());
    (void)ignored;
    std::abort();
}

#if defined(__arm__)
struct sigaction g_previous[2];
std::once_flag g_handlerOnce;

// The registers of a signal's context as the platform's CONTEXT, and back.
void contextFromSignal(const mcontext_t& m, CONTEXT& context) {
    context = {};
    context.ContextFlags = CONTEXT_CONTROL | CONTEXT_INTEGER;
    const unsigned long* r = &m.arm_r0;
    DWORD* out = &context.R0;
    for (int i = 0; i <= 10; ++i) {
        out[i] = static_cast<DWORD>(r[i]);
    }
    context.R11 = m.arm_fp;
    context.R12 = m.arm_ip;
    context.Sp = m.arm_sp;
    context.Lr = m.arm_lr;
    constexpr unsigned long kThumb = 0x20;
    context.Pc = m.arm_pc | ((m.arm_cpsr & kThumb) != 0 ? 1u : 0u);
    context.Psr = m.arm_cpsr;
}

void contextToSignal(const CONTEXT& context, mcontext_t& m) {
    unsigned long* r = &m.arm_r0;
    const DWORD* in = &context.R0;
    for (int i = 0; i <= 10; ++i) {
        r[i] = in[i];
    }
    m.arm_fp = context.R11;
    m.arm_ip = context.R12;
    m.arm_sp = context.Sp;
    m.arm_lr = context.Lr;
    m.arm_pc = context.Pc & ~1u;
    constexpr unsigned long kThumb = 0x20;
    constexpr unsigned long kItState = 0x0600FC00; // if-then state: none at the target
    unsigned long cpsr = m.arm_cpsr & ~(kThumb | kItState);
    m.arm_cpsr = cpsr | ((context.Pc & 1u) != 0 ? kThumb : 0);
}

int signalIndex(int sig) {
    return sig == SIGSEGV ? 0 : 1;
}

void onFault(int sig, siginfo_t* info, void* ucontext) {
    auto* uc = static_cast<ucontext_t*>(ucontext);
    ExceptionTable table;
    if (!findTable(uc->uc_mcontext.arm_pc, &table)) {
        // not image code: whatever handled the signal before handles the
        // fault when the instruction runs again
        sigaction(sig, &g_previous[signalIndex(sig)], nullptr);
        return;
    }
    CONTEXT fault;
    contextFromSignal(uc->uc_mcontext, fault);
    EXCEPTION_RECORD record = {};
    record.ExceptionCode = EXCEPTION_ACCESS_VIOLATION;
    if (sig == SIGBUS && info->si_code == BUS_ADRALN) {
        record.ExceptionCode = EXCEPTION_DATATYPE_MISALIGNMENT;
    }
    record.ExceptionAddress = reinterpret_cast<LPVOID>(uintptr_t{fault.Pc & ~1u});
    record.NumberParameters = 2;
    record.ExceptionInformation[0] = 0; // the signal does not tell reads from writes
    record.ExceptionInformation[1] = reinterpret_cast<ULONG_PTR>(info->si_addr);
    CONTEXT resume;
    std::string why;
    Outcome outcome = dispatch(record, fault, false, resume, why);
    if (outcome == Outcome::Unhandled) {
        endProcess(why);
    }
    if (outcome == Outcome::Resume) {
        dropImageCallsBelow(resume.Sp);
        contextToSignal(resume, uc->uc_mcontext);
    }
}

void installFaultHandler() {
    struct sigaction action = {};
    action.sa_sigaction = onFault;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    sigaction(SIGSEGV, &action, &g_previous[0]);
    sigaction(SIGBUS, &action, &g_previous[1]);
}

extern "C" [[noreturn]] void zmx_resume_context(const CONTEXT* context);

// Loads the callee-saved registers, the stack pointer and lr of a CONTEXT
// and jumps to its Pc (Thumb when bit 0 is set) with its R0. The scratch
// registers r1-r3 and r12 are not restored: no code keeps a value in them
// across the call that the exception ended.
asm(R"(
    .text
    .arm
    .p2align 2
    .globl zmx_resume_context
    .hidden zmx_resume_context
    .type zmx_resume_context, %function
zmx_resume_context:
    add r1, r0, #20
    ldm r1, {r4-r11}
    ldr sp, [r0, #56]
    ldr lr, [r0, #60]
    ldr ip, [r0, #64]
    ldr r0, [r0, #4]
    bx ip
    .size zmx_resume_context, . - zmx_resume_context
)");
static_assert(offsetof(CONTEXT, R0) == 4 && offsetof(CONTEXT, R4) == 20 &&
                  offsetof(CONTEXT, Sp) == 56 && offsetof(CONTEXT, Lr) == 60 &&
                  offsetof(CONTEXT, Pc) == 64,
              "zmx_resume_context reads CONTEXT at these offsets");
#endif

} // namespace

bool registerExceptionTable(const ExceptionTable& table) {
    std::lock_guard<std::mutex> lock(g_tablesMutex);
    for (TableSlot& slot : g_tables) {
        if (!slot.used.load(std::memory_order_relaxed)) {
            slot.table = table;
            slot.used.store(true, std::memory_order_release);
#if defined(__arm__)
            std::call_once(g_handlerOnce, installFaultHandler);
#endif
            return true;
        }
    }
    return false;
}

void unregisterExceptionTable(uintptr_t base) {
    std::lock_guard<std::mutex> lock(g_tablesMutex);
    for (TableSlot& slot : g_tables) {
        if (slot.used.load(std::memory_order_relaxed) && slot.table.base == base) {
            slot.used.store(false, std::memory_order_release);
        }
    }
}

const IMAGE_CE_RUNTIME_FUNCTION_ENTRY* findFunctionEntry(uintptr_t pc, ExceptionTable* table) {
    ExceptionTable found;
    if (!findTable(pc, &found)) {
        return nullptr;
    }
    if (table != nullptr) {
        *table = found;
    }
    uintptr_t rva = pc - found.base;
    // entries sorted by start: the last that starts at or before pc
    size_t low = 0;
    size_t high = found.count;
    while (low < high) {
        size_t middle = low + (high - low) / 2;
        if ((found.entries[middle].FuncStart & ~1u) <= rva) {
            low = middle + 1;
        } else {
            high = middle;
        }
    }
    if (low == 0) {
        return nullptr;
    }
    const IMAGE_CE_RUNTIME_FUNCTION_ENTRY* entry = &found.entries[low - 1];
    uint32_t unit = entry->ThirtyTwoBit != 0 ? 4u : 2u;
    if (rva - (entry->FuncStart & ~1u) >= entry->FuncLen * unit) {
        return nullptr;
    }
    return entry;
}

bool virtualUnwind(CONTEXT& context, std::string& why) {
    return unwindFrame(context, false, why);
}

void pushImageCall(const ImageCall& call) {
    ImageCallStack& stack = t_imageCalls;
    if (stack.depth == kMaxImageCalls) {
        endProcess("sim: platform calls from image code nest deeper than " +
                   std::to_string(kMaxImageCalls));
    }
    stack.calls[stack.depth++] = call;
}

uint32_t popImageCall() {
    ImageCallStack& stack = t_imageCalls;
    if (stack.depth == 0) {
        endProcess("sim: a platform call from image code returned that never began");
    }
    return stack.calls[--stack.depth].lr;
}

void dropImageCallsBelow(uint32_t sp) {
    ImageCallStack& stack = t_imageCalls;
    while (stack.depth > 0 && stack.calls[stack.depth - 1].sp < sp) {
        --stack.depth;
    }
}

bool inImageCall() {
    return t_imageCalls.depth > 0;
}

void dispatchFromPlatformCall(EXCEPTION_RECORD& record, std::string& why) {
    ImageCallStack& stack = t_imageCalls;
    if (stack.depth == 0) {
        why = "unhandled exception " + hex32(record.ExceptionCode);
        return;
    }
    const ImageCall& call = stack.calls[stack.depth - 1];
    // The exception is seen where the image called the platform: its
    // registers as they were at the call, its pc the return address.
    CONTEXT context = {};
    context.ContextFlags = CONTEXT_CONTROL | CONTEXT_INTEGER;
    DWORD* saved = &context.R4;
    for (int i = 0; i < 8; ++i) {
        saved[i] = call.r4to11[i];
    }
    context.Sp = call.sp;
    context.Lr = call.lr;
    context.Pc = call.lr;
    record.ExceptionAddress = reinterpret_cast<LPVOID>(uintptr_t{call.lr & ~1u});
    CONTEXT resume;
    Outcome outcome = dispatch(record, context, true, resume, why);
    if (outcome == Outcome::ContinueExecution) {
        why = exceptionText(record) +
              "; a handler asked to continue an exception raised by a platform call";
        return;
    }
#if defined(__arm__)
    if (outcome == Outcome::Resume) {
        dropImageCallsBelow(resume.Sp);
        zmx_resume_context(&resume);
    }
#endif
}

void unwindToTarget(ULONG_PTR establisherFrame, ULONG_PTR target, DWORD returnValue) {
    Dispatch* d = t_dispatch;
    if (d == nullptr) {
        endProcess("sim: an unwind to " + hex32(target) + " outside any exception dispatch");
    }
    d->resume = d->frame;
    d->resume.Sp = static_cast<DWORD>(establisherFrame);
    d->resume.Pc = static_cast<DWORD>(target);
    d->resume.R0 = returnValue;
    siglongjmp(d->jump, 1);
}

} // namespace sim
