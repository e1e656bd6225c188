// The image most loader tests start from: Thumb-2 code that really runs on
// 32-bit ARM, with an import call, both kinds of relocation a Thumb image
// uses, and exports.
//
//   entry (DllMain): SetLastError(reason + 100) through its import slot
//                    (a MOVW/MOVT of the slot's address), returns TRUE
//   Answer:          returns 42
//   DataAddress:     returns the address of .data (MOVW/MOVT)
//   .data[0]:        a pointer to Answer (HIGHLOW)
#pragma once

#include "tests/sim/loader/pe_builder.h"

namespace pe_test {

constexpr uint32_t kEntryOffset = 0x00;
constexpr uint32_t kEntrySlotMov32 = 0x06; // the MOVW/MOVT of the import slot
constexpr uint32_t kAnswerOffset = 0x18;
constexpr uint32_t kDataAddressOffset = 0x1C;
constexpr uint32_t kEntryReasonBias = 100;
constexpr uint32_t kAnswer = 42;

inline void append(std::vector<uint8_t>& code, std::initializer_list<uint16_t> halves) {
    for (uint16_t h : halves) {
        code.push_back(static_cast<uint8_t>(h));
        code.push_back(static_cast<uint8_t>(h >> 8));
    }
}

inline PeBuilder RunnableImage(bool entryAccepts = true) {
    PeBuilder b;
    b.imports = {{"COREDLL.DLL", {"SetLastError", "GetLastError"}, {}}};
    uint32_t slot = b.imageBase + b.slotRva("COREDLL.DLL", "SetLastError");

    std::vector<uint8_t>& code = b.code;
    append(code,
           {0xB510, 0x4608, 0x3000 | kEntryReasonBias}); // push {r4,lr}; mov r0,r1; adds r0,#100
    std::vector<uint8_t> loadSlot = thumbMov32(3, slot); // r3 = &slot
    code.insert(code.end(), loadSlot.begin(), loadSlot.end());
    append(code, {0x681B, 0x4798}); // ldr r3,[r3]; blx r3
    append(code,
           {static_cast<uint16_t>(entryAccepts ? 0x2001 : 0x2000), 0xBD10}); // movs r0,#1|#0; pop
    append(code, {0xBF00});                                          // nop, to the next word
    append(code, {static_cast<uint16_t>(0x2000 | kAnswer), 0x4770}); // Answer: movs r0,#42; bx lr
    std::vector<uint8_t> loadData = thumbMov32(0, b.imageBase + kDataRva);
    code.insert(code.end(), loadData.begin(), loadData.end()); // DataAddress: r0 = &.data
    append(code, {0x4770});                                    // bx lr

    b.data.assign(8, 0);
    put32(b.data, 0, b.imageBase + kTextRva + kAnswerOffset + 1);
    b.entryRva = kTextRva + kEntryOffset + 1;
    b.exports = {{"Answer", kTextRva + kAnswerOffset + 1},
                 {"DataAddress", kTextRva + kDataAddressOffset + 1}};
    b.relocations = {{kTextRva + kEntrySlotMov32, sim::pe::kRelThumbMov32},
                     {kTextRva + kDataAddressOffset, sim::pe::kRelThumbMov32},
                     {kDataRva, sim::pe::kRelHighLow}};
    return b;
}

} // namespace pe_test
