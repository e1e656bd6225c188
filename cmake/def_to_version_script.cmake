# Turns the driver's .def export list into a GNU linker version script that
# exports exactly those names (plus DllMain, the entry point the host-side
# loader looks up) and hides everything else; also writes an include file
# listing the names, for tests that register the driver's in-process copy.
# Arguments: DEF, MAP, INC.
include(${CMAKE_CURRENT_LIST_DIR}/def_file.cmake)
zmx_read_def("${DEF}" module names)
set(map "{\n  global:\n    DllMain;\n")
set(inc "// Generated from ZELMORIX.def.\n")
foreach(name IN LISTS names)
  string(APPEND map "    ${name};\n")
  string(APPEND inc "ZMX_DEF_EXPORT(${name})\n")
endforeach()
string(APPEND map "  local:\n    *;\n};\n")
file(WRITE "${MAP}.tmp" "${map}")
file(WRITE "${INC}.tmp" "${inc}")
execute_process(COMMAND ${CMAKE_COMMAND} -E copy_if_different "${MAP}.tmp" "${MAP}")
execute_process(COMMAND ${CMAKE_COMMAND} -E copy_if_different "${INC}.tmp" "${INC}")
