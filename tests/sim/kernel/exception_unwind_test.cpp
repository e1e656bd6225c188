// The dispatcher's view of an image: function table lookup and the virtual
// unwind that reverse-executes a Thumb-2 prolog, over code bytes and a
// stack of the test's own (nothing runs; the unwinder only reads them).
#include "sim/kernel/exception_dispatch.h"

#include <gtest/gtest.h>

#include <sys/mman.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Memory at 32-bit addresses, as CONTEXT holds them (on a 64-bit host too).
struct LowMemory {
    static constexpr size_t kSize = 16384;
    uint8_t* bytes = nullptr;
    LowMemory() {
        int flags = MAP_PRIVATE | MAP_ANONYMOUS;
#ifdef MAP_32BIT
        if (sizeof(void*) > 4) {
            flags |= MAP_32BIT;
        }
#endif
        void* p = mmap(nullptr, kSize, PROT_READ | PROT_WRITE, flags, -1, 0);
        EXPECT_NE(p, MAP_FAILED);
        EXPECT_LE(reinterpret_cast<uintptr_t>(p) + kSize, uintptr_t{0xFFFFFFFFu});
        bytes = static_cast<uint8_t*>(p);
    }
    ~LowMemory() {
        munmap(bytes, kSize);
    }
};

// A pretend image: its code at the start of low memory, its stack above.
struct FakeImage {
    LowMemory memory;
    uint16_t* code = reinterpret_cast<uint16_t*>(memory.bytes);
    static constexpr size_t kCodeBytes = 128;
    IMAGE_CE_RUNTIME_FUNCTION_ENTRY entries[2] = {};
    uintptr_t base() const { return reinterpret_cast<uintptr_t>(code); }
    uint8_t* stack() const { return memory.bytes + 4096; }

    // One function at offset 0 (`halfwords` long, `prolog` of them its
    // prolog), and one more after a gap of 4 halfwords that no entry covers.
    FakeImage(const std::vector<uint16_t>& body, uint32_t prolog) {
        std::memcpy(code, body.data(), body.size() * 2);
        entries[0].FuncStart = 0 | 1;
        entries[0].PrologLen = prolog;
        entries[0].FuncLen = static_cast<uint32_t>(body.size());
        entries[1].FuncStart = static_cast<uint32_t>((body.size() + 4) * 2) | 1;
        entries[1].FuncLen = 2;
        sim::ExceptionTable table;
        table.base = base();
        table.size = kCodeBytes;
        table.entries = entries;
        table.count = 2;
        std::snprintf(table.name, sizeof table.name, "FAKE.DLL");
        EXPECT_TRUE(sim::registerExceptionTable(table));
    }
    ~FakeImage() { sim::unregisterExceptionTable(base()); }
};

constexpr uint16_t kLoad = 0x6808;   // ldr r0, [r1]
constexpr uint16_t kReturn = 0x4770; // bx lr

TEST(ExceptionUnwindTest, ReverseExecutesThePrologToTheCaller) {
    struct Case {
        const char* name;
        std::vector<uint16_t> body; // the prolog, then the body
        uint32_t prolog;            // halfwords
        uint32_t pcOffset;          // where the frame is, in bytes from the start
        uint32_t locals;            // bytes below the saved registers
        std::vector<int> saved;     // registers pushed, lowest address first (14: lr)
    };
    const Case cases[] = {
        {"push_then_sub", {0xB5F0, 0xB082, kLoad, kReturn}, 2, 4, 8, {4, 5, 6, 7, 14}},
        {"wide_push_frame_pointer_vpush_sub_w",
         {0xE92D, 0x4FF0, 0xF10D, 0x0B1C, 0xED2D, 0x8B04, 0xF5AD, 0x7D80, kLoad, kReturn},
         8,
         16,
         256 + 16,
         {4, 5, 6, 7, 8, 9, 10, 11, 14}},
        {"single_store_of_lr_then_subw",
         {0xF84D, 0xED04, 0xF2AD, 0x3DE9, kLoad, kReturn},
         4,
         8,
         1001,
         {14}},
        {"mov_frame_pointer", {0xB5F0, 0x46EB, kLoad, kReturn}, 2, 4, 0, {4, 5, 6, 7, 14}},
        // a fault between the push and the stack allocation: only the push ran
        {"inside_the_prolog", {0xB5F0, 0xB082, kLoad, kReturn}, 2, 2, 0, {4, 5, 6, 7, 14}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeImage image(c.body, c.prolog);
        uint32_t sp = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(image.stack()));
        uint32_t at = sp + c.locals;
        CONTEXT want = {};
        for (int reg : c.saved) {
            uint32_t value = 0xA0000000u + static_cast<uint32_t>(reg);
            if (reg == 14) {
                value = 0x12345679u; // a Thumb return address
            }
            std::memcpy(reinterpret_cast<void*>(uintptr_t{at}), &value, 4);
            at += 4;
            if (reg == 14) {
                want.Lr = value;
            } else {
                (&want.R4)[reg - 4] = value;
            }
        }
        CONTEXT context = {};
        context.Sp = sp;
        context.Pc = static_cast<DWORD>(image.base() + c.pcOffset) | 1u;
        context.Lr = 0xDEAD0001u; // what a leaf would return to; not this frame
        std::string why;
        ASSERT_TRUE(sim::virtualUnwind(context, why)) << why;
        EXPECT_EQ(context.Sp, at);
        EXPECT_EQ(context.Pc, want.Lr);
        EXPECT_EQ(context.Lr, want.Lr);
        for (int reg = 4; reg <= 11; ++reg) {
            EXPECT_EQ((&context.R4)[reg - 4], (&want.R4)[reg - 4]) << "r" << reg;
        }
    }
}

TEST(ExceptionUnwindTest, CodeWithoutAnEntryIsALeafThatReturnsThroughLr) {
    FakeImage image({0xB5F0, kLoad, kReturn}, 1);
    CONTEXT context = {};
    context.Sp = 0x1000;
    context.Lr = 0x20000001u;
    context.Pc = static_cast<DWORD>(image.base() + 3 * 2 + 2) | 1u; // in the gap
    std::string why;
    ASSERT_TRUE(sim::virtualUnwind(context, why)) << why;
    EXPECT_EQ(context.Pc, 0x20000001u);
    EXPECT_EQ(context.Sp, 0x1000u);
}

TEST(ExceptionUnwindTest, AnInstructionThePrologCannotHoldStopsTheUnwind) {
    FakeImage image({0xB5F0, kLoad, kReturn}, 2); // the load counted into the prolog
    CONTEXT context = {};
    context.Sp = static_cast<DWORD>(reinterpret_cast<uintptr_t>(image.stack()));
    context.Pc = static_cast<DWORD>(image.base() + 4) | 1u;
    std::string why;
    EXPECT_FALSE(sim::virtualUnwind(context, why));
    EXPECT_NE(why.find("an instruction the unwinder does not know, at offset 2"), std::string::npos)
        << why;
    EXPECT_NE(why.find("FAKE.DLL+0x0"), std::string::npos) << why;
}

TEST(ExceptionUnwindTest, FindsTheEntryThatCoversAnAddress) {
    FakeImage image({0xB5F0, kLoad, kReturn}, 1);
    sim::ExceptionTable table;
    struct Case {
        uint32_t offset;
        int entry; // -1: none
    };
    const Case cases[] = {{0, 0}, {5, 0}, {6, -1}, {12, -1}, {14, 1}, {17, 1}, {18, -1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.offset);
        const IMAGE_CE_RUNTIME_FUNCTION_ENTRY* found =
            sim::findFunctionEntry(image.base() + c.offset, &table);
        if (c.entry < 0) {
            EXPECT_EQ(found, nullptr);
        } else {
            EXPECT_EQ(found, &image.entries[c.entry]);
            EXPECT_EQ(table.base, image.base());
        }
    }
    EXPECT_EQ(sim::findFunctionEntry(image.base() + FakeImage::kCodeBytes, &table), nullptr);
}

} // namespace
