# Shows that check_includes.cmake catches what it is there to catch: each
# case plants one include in a copy of the driver's and the emulated
# platform's sources and expects the check to fail, naming the planted file.
#
#   cmake -DROOT=<repository> -DWORK=<scratch folder> -P planted_includes.cmake
if(NOT ROOT OR NOT WORK)
  message(FATAL_ERROR "usage: cmake -DROOT=<repository> -DWORK=<scratch folder> -P planted_includes.cmake")
endif()

# file | include planted at its top | what the check must say
set(cases
  "sim/kernel/events.cpp|sim/usb/host.h|sim/kernel is not above sim/usb"
  "sim/base/text.cpp|sim/observe/call_log.h|sim/base is not above sim/observe"
  "sim/observe/wire_log.h|sim/devices/sim_device.h|sim/observe is not above sim/devices"
  "sim/machine.h|sim/kernel/kernel_objects.h|sim/machine.h is not above sim/kernel"
  "sim/registry/registry.cpp|sim/loader/loader.h|sim/registry is not above sim/loader"
  "sim/devices/sim_device.h|sim/usb/device_table.h|sim/devices is not above sim/usb"
  "sim/usb/host.cpp|sim/unlayered/part.h|sim/unlayered is in no layer of sim/"
  "sim/devmgr/file_api.cpp|tools/zmxsim/stage.h|sim/ includes only sim/ and platform/"
  "transfer/sync_transfer.cpp|stream/bulk_io.h|transfer is below stream")

set(check ${CMAKE_CURRENT_LIST_DIR}/check_includes.cmake)
set(tree ${WORK}/planted)

function(copy_sources)
  file(REMOVE_RECURSE ${tree})
  foreach(folder platform install binding transfer stream sim)
    file(COPY ${ROOT}/${folder} DESTINATION ${tree})
  endforeach()
  file(COPY ${ROOT}/dll_main.cpp DESTINATION ${tree})
endfunction()

copy_sources()
execute_process(COMMAND ${CMAKE_COMMAND} -DROOT=${tree} -P ${check}
                RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "the copy without a planted include fails already:\n${out}")
endif()

set(missed 0)
foreach(case IN LISTS cases)
  string(REPLACE "|" ";" fields "${case}")
  list(GET fields 0 file)
  list(GET fields 1 included)
  list(GET fields 2 expected)
  if(NOT EXISTS ${tree}/${file})
    message(FATAL_ERROR "${file}: no such file to plant an include in")
  endif()
  file(READ ${tree}/${file} original)
  file(WRITE ${tree}/${file} "#include \"${included}\"\n${original}")
  execute_process(COMMAND ${CMAKE_COMMAND} -DROOT=${tree} -P ${check}
                  RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE out)
  file(WRITE ${tree}/${file} "${original}")
  string(FIND "${out}" "${file}: " named)
  string(FIND "${out}" "${expected}" said)
  if(result EQUAL 0 OR named EQUAL -1 OR said EQUAL -1)
    message("${file} including \"${included}\": expected a failure saying \"${expected}\", got:\n${out}")
    math(EXPR missed "${missed} + 1")
  endif()
endforeach()
file(REMOVE_RECURSE ${tree})

if(missed GREATER 0)
  message(FATAL_ERROR "${missed} planted include(s) not caught")
endif()
message("every planted include caught")
