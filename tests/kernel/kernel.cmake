# The kernel leg: the installed Debian kernel booted under QEMU, the device
# models served over USB/IP into its vhci_hcd; inside run libusb's own
# checks, every scenario (zmxsim plugging and unplugging through the USB/IP
# test bed), the libusb backend's tests, the end-to-end suites and rounds of
# the removal-under-load stress (scripts/kernel-test.sh,
# tests/kernel/guest_init.sh). Registered only where the host build has the
# libusb backend and the kernel group of scripts/setup.sh is installed;
# labelled kernel. It runs alone: the guest's runs take real time.
# Builds that only count coverage leave it out (-DZMX_KERNEL_LEG=OFF).
option(ZMX_KERNEL_LEG "Register the kernel leg under QEMU where its packages are installed" ON)
if(NOT ZMX_KERNEL_LEG OR NOT ZMX_HAVE_LIBUSB OR CMAKE_CROSSCOMPILING OR ZMX_SANITIZE)
  return()
endif()
find_program(ZMX_QEMU_X86 qemu-system-x86_64)
find_program(ZMX_BUSYBOX busybox)
file(GLOB zmx_kernels /boot/vmlinuz-*)
if(NOT ZMX_QEMU_X86 OR NOT ZMX_BUSYBOX OR NOT zmx_kernels)
  message(STATUS "qemu-system-x86_64, busybox or a kernel in /boot missing: the kernel leg is left out"
                 " (scripts/setup.sh kernel)")
  return()
endif()
add_test(NAME kernel.usbip COMMAND ${CMAKE_SOURCE_DIR}/scripts/kernel-test.sh ${CMAKE_BINARY_DIR})
set_tests_properties(kernel.usbip PROPERTIES LABELS kernel TIMEOUT 420 RUN_SERIAL TRUE
                     ENVIRONMENT "ZMX_KERNEL_ROUNDS=6;ZMX_KERNEL_TIMEOUT=360")

# The gadget route: the loopback model served by zmxgadget through FunctionFS
# on dummy_hcd's device side, the same checks and the scenarios whose
# faults a gadget can make over its host side (tests/kernel/gadget_init.sh).
add_test(NAME kernel.gadget COMMAND ${CMAKE_SOURCE_DIR}/scripts/kernel-test.sh --route gadget
                                    ${CMAKE_BINARY_DIR})
set_tests_properties(kernel.gadget PROPERTIES LABELS kernel TIMEOUT 300 RUN_SERIAL TRUE
                     ENVIRONMENT "ZMX_KERNEL_ROUNDS=3;ZMX_KERNEL_TIMEOUT=240")

# libusb's own checks against the device in the guest (built here, run there).
add_executable(kernel_libusb_checks ${CMAKE_CURRENT_SOURCE_DIR}/kernel/libusb_checks.cpp)
target_link_libraries(kernel_libusb_checks PRIVATE PkgConfig::LIBUSB GTest::gtest GTest::gtest_main)
zmx_warnings(kernel_libusb_checks)
