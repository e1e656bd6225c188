# The libusb backend on the usbfs test bed (umockdev): its own tests, and the
# scenarios, the end-to-end suites and a shorter stress leg played over it.
# Built only where libusb-1.0 and umockdev were found; labelled libusb.
if(NOT ZMX_HAVE_LIBUSB OR NOT ZMX_HAVE_UMOCKDEV)
  return()
endif()
find_program(ZMX_UMOCKDEV_WRAPPER umockdev-wrapper)
if(NOT ZMX_UMOCKDEV_WRAPPER)
  message(STATUS "umockdev-wrapper not found: the libusb tests are left out")
  return()
endif()
set(zmx_testbed ${CMAKE_CURRENT_SOURCE_DIR}/usbfs/run_in_testbed.sh)

add_executable(libusb_backend_tests ${CMAKE_CURRENT_SOURCE_DIR}/usbfs/libusb_backend_test.cpp
                                   ${CMAKE_CURRENT_SOURCE_DIR}/usbfs/address_reuse_test.cpp
                                   ${CMAKE_CURRENT_SOURCE_DIR}/usbfs/libusb_real_bus_test.cpp)
target_link_libraries(libusb_backend_tests PRIVATE emulated_platform PkgConfig::LIBUSB GTest::gtest
                                                   GTest::gtest_main)
zmx_warnings(libusb_backend_tests)
set_target_properties(libusb_backend_tests PROPERTIES CROSSCOMPILING_EMULATOR ${zmx_testbed})
gtest_discover_tests(libusb_backend_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
                     NO_PRETTY_VALUES PROPERTIES TIMEOUT 120 LABELS libusb)

foreach(scenario IN LISTS ZMX_SCENARIOS)
  get_filename_component(name ${scenario} NAME_WE)
  add_test(NAME libusb.scenario.${name}
           COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/usbfs/same_transcript.sh $<TARGET_FILE:zmxsim>
                   ${scenario} --scale 0.02)
endforeach()
# The --verbose transcripts of the scenarios, the kernel leg's and the examples (none has a step
# only one backend can play) and of the test bed's own fault scenario, over
# both backends, compared after the masks of transcript_masks.tsv.
# shared_bus.zmx is left out: it shows the bus timing model, which the test
# bed has not, with two writers whose calls race in real time over libusb and
# so name their buffers in another order.
file(GLOB zmx_example_scenarios CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/examples/*.zmx)
file(GLOB zmx_kernel_scenarios CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/kernel/*.zmx)
set(zmx_compared_scenarios ${ZMX_SCENARIOS} ${zmx_kernel_scenarios})
list(FILTER zmx_compared_scenarios EXCLUDE REGEX "/shared_bus\\.zmx$")
add_test(NAME libusb.transcripts
         COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/usbfs/compare_transcripts.sh $<TARGET_FILE:zmxsim>
                 ${zmx_compared_scenarios} ${zmx_example_scenarios}
                 ${CMAKE_CURRENT_SOURCE_DIR}/usbfs/fidelity.zmx -- --scale 0.1)
add_test(NAME libusb.interrupt COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/usbfs/interrupt_test.sh
                                       $<TARGET_FILE:zmxsim>)
add_test(NAME libusb.plug_without_driver
         COMMAND $<TARGET_FILE:zmxsim> --usb libusb ${CMAKE_CURRENT_SOURCE_DIR}/usbfs/plug_without_driver.zmx)
set_tests_properties(
  libusb.plug_without_driver
  PROPERTIES ENVIRONMENT ZMX_USB_DEVICE= PASS_REGULAR_EXPRESSION
             "plug loopback  ->  ERROR the device could not be put on the bus: no client driver is installed")
add_test(NAME libusb.e2e COMMAND ${zmx_testbed} $<TARGET_FILE:e2e_tests>)
add_test(NAME libusb.stress COMMAND ${zmx_testbed} $<TARGET_FILE:stress_tests>
                                    --gtest_filter=RemovalUnderLoadRealTimeTest.*)
set_tests_properties(libusb.stress PROPERTIES ENVIRONMENT ZMX_STRESS_ROUNDS=12)
get_property(zmx_usbfs_tests DIRECTORY PROPERTY TESTS)
foreach(test IN LISTS zmx_usbfs_tests)
  if(test MATCHES "^libusb\\.")
    set_tests_properties(${test} PROPERTIES LABELS libusb TIMEOUT 300)
  endif()
endforeach()

# The CPU an idle libusb backend uses, measured briefly (judging nothing).
add_executable(libusb_idle_cpu ${CMAKE_CURRENT_SOURCE_DIR}/usbfs/idle_cpu.cpp)
target_link_libraries(libusb_idle_cpu PRIVATE emulated_platform)
zmx_warnings(libusb_idle_cpu)
add_test(NAME bench.libusb_idle_cpu COMMAND ${zmx_testbed} $<TARGET_FILE:libusb_idle_cpu> 1)
set_tests_properties(bench.libusb_idle_cpu PROPERTIES TIMEOUT 60 LABELS bench)
