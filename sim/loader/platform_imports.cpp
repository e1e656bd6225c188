#include "sim/loader/platform_imports.h"

#include "platform/platform.h"
#include "sim/kernel/exception_dispatch.h"
#include "sim/base/text.h"

#include <cstdint>
#include <iterator>

#if defined(__arm__)
// The gate between image code and the platform. Each import's gate puts the
// platform's function in ip and enters zmx_gate_common (ARM code) with the
// image's arguments, stack and return address untouched. The common part
// records the image's callee-saved registers, stack pointer and return
// address (the state an exception raised inside the call is dispatched
// from), calls the function with the image's stack as it was, and on its
// return drops the record and returns to the image.
extern "C" __attribute__((visibility("hidden"))) void* zmx_gate_enter(const uint32_t* saved,
                                                                      void* function) {
    // saved: r4-r11, then r0-r4 and lr as the gate pushed them, above them
    // the image's stack
    sim::ImageCall call;
    for (int i = 0; i < 8; ++i) {
        call.r4to11[i] = saved[i];
    }
    call.sp = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(saved + 14));
    call.lr = saved[13];
    sim::pushImageCall(call);
    return function;
}

extern "C" __attribute__((visibility("hidden"))) uint32_t zmx_gate_leave() {
    return sim::popImageCall();
}

asm(R"(
    .text
    .arm
    .p2align 2
    .type zmx_gate_common, %function
zmx_gate_common:
    push {r0-r4, lr}
    push {r4-r11}
    mov r0, sp
    mov r1, ip
    bl zmx_gate_enter
    mov ip, r0
    add sp, sp, #32
    pop {r0-r4, lr}
    blx ip
    push {r0, r1}
    bl zmx_gate_leave
    mov lr, r0
    pop {r0, r1}
    bx lr
    .size zmx_gate_common, . - zmx_gate_common
)");

#define ZMX_PLATFORM_IMPORT(module, name)                                                          \
    extern "C" void zmx_gate_##name();                                                             \
    asm(".section .data.rel.ro\n.p2align 2\nzmx_target_" #name ":\n.word " #name "\n"              \
        ".text\n.arm\n.p2align 2\n.globl zmx_gate_" #name "\n.hidden zmx_gate_" #name "\n"         \
        ".type zmx_gate_" #name ", %function\nzmx_gate_" #name ":\n"                               \
        "ldr ip, 1f\n2: ldr ip, [pc, ip]\nb zmx_gate_common\n"                                     \
        "1: .word zmx_target_" #name " - (2b + 8)\n"                                               \
        ".size zmx_gate_" #name ", . - zmx_gate_" #name "\n");
#include "sim/loader/platform_imports.inc"
#undef ZMX_PLATFORM_IMPORT
#define ZMX_GATE_OF(name) reinterpret_cast<void*>(&zmx_gate_##name)
#else
#define ZMX_GATE_OF(name) reinterpret_cast<void*>(&name)
#endif

namespace sim::pe {

namespace {

const PlatformImport kImports[] = {
#define ZMX_PLATFORM_IMPORT(module, name)                                                          \
    {module, #name, reinterpret_cast<void*>(&name), ZMX_GATE_OF(name)},
#include "sim/loader/platform_imports.inc"
#undef ZMX_PLATFORM_IMPORT
};

bool sameModule(const std::string& a, const char* b) {
    return equalsIgnoreCase(toUtf16(a), toUtf16(b));
}

} // namespace

const PlatformImport* findPlatformImport(const std::string& module, const std::string& name) {
    for (const PlatformImport& entry : kImports) {
        if (name == entry.name && sameModule(module, entry.module)) {
            return &entry;
        }
    }
    return nullptr;
}

void* importSlotValue(void* address) {
    for (const PlatformImport& entry : kImports) {
        if (entry.address == address) {
            return entry.gate;
        }
    }
    return address;
}

bool isPlatformModule(const std::string& module) {
    for (const PlatformImport& entry : kImports) {
        if (sameModule(module, entry.module)) {
            return true;
        }
    }
    return false;
}

} // namespace sim::pe
