# Turns the target's import definition files (target/*.def) into an include
# file of ZMX_PLATFORM_IMPORT("MODULE.DLL", Name) lines, from which the
# emulated loader builds the table it resolves a PE image's imports against.
# Arguments: DEFS (a ;-list of .def files), INC.
include(${CMAKE_CURRENT_LIST_DIR}/def_file.cmake)
set(inc "// Generated from the target's import definition files.\n")
foreach(def IN LISTS DEFS)
  zmx_read_def("${def}" module names)
  if(module STREQUAL "")
    message(FATAL_ERROR "${def}: no LIBRARY line names the module")
  endif()
  foreach(name IN LISTS names)
    string(APPEND inc "ZMX_PLATFORM_IMPORT(\"${module}\", ${name})\n")
  endforeach()
endforeach()
file(WRITE "${INC}.tmp" "${inc}")
execute_process(COMMAND ${CMAKE_COMMAND} -E copy_if_different "${INC}.tmp" "${INC}")
