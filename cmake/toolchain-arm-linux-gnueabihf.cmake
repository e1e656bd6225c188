# Cross build for 32-bit ARM (hard-float EABI) with Debian's cross compiler.
# Test programs run under qemu-arm in user mode; CTest and GoogleTest's test
# discovery start them through CMAKE_CROSSCOMPILING_EMULATOR.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(ZMX_ARM_TRIPLE arm-linux-gnueabihf)
set(ZMX_ARM_SYSROOT /usr/${ZMX_ARM_TRIPLE})

set(CMAKE_C_COMPILER ${ZMX_ARM_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${ZMX_ARM_TRIPLE}-g++)

# -mno-unaligned-access: the compiler itself never emits unaligned loads or
# stores (packed records, inlined copies), so every unaligned access left is
# one the code makes.
# -D_FILE_OFFSET_BITS=64: 64-bit file offsets and inode numbers. Under qemu the
# kernel hands out a 64-bit host's directory offsets, with which the 32-bit
# readdir() fails (EOVERFLOW) and a folder looks empty.
# -Wno-psabi: the compiler notes that parameter passing of some standard
# library types changed in GCC 7.1, which matters to no code here
set(ZMX_ARM_FLAGS "-mno-unaligned-access -D_FILE_OFFSET_BITS=64 -Wno-psabi")
set(CMAKE_C_FLAGS_INIT "${ZMX_ARM_FLAGS}")
set(CMAKE_CXX_FLAGS_INIT "${ZMX_ARM_FLAGS}")

# The target's libraries and headers come from the cross tree only; build
# tools come from the host.
set(CMAKE_FIND_ROOT_PATH ${ZMX_ARM_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# -L makes qemu's dynamic loader find the ARM C and C++ runtime libraries.
set(CMAKE_CROSSCOMPILING_EMULATOR "qemu-arm;-L;${ZMX_ARM_SYSROOT}")
