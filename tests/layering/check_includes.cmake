# Reads every #include of the driver and of the emulated platform and fails
# on one that runs against the layering:
#
#   the driver, top to bottom:  dll_main.cpp -> stream/ -> transfer/ -> binding/ -> install/ -> platform/
#   a folder includes only its own files and the folders below it; nothing
#   in the driver includes sim/ or anything else outside the driver;
#   sim/ includes only sim/ and platform/;
#   the example programs (examples/) include of the project only the header
#   applications include, stream/vendor_ioctl.h.
#
#   cmake -DROOT=<repository> -P check_includes.cmake
if(NOT ROOT)
  message(FATAL_ERROR "usage: cmake -DROOT=<repository> -P check_includes.cmake")
endif()

# The driver's folders, lowest first: each may include the ones before it.
set(driver_layers platform install binding transfer stream dll_main.cpp)

function(layer_of part out)
  list(FIND driver_layers "${part}" index)
  set(${out} ${index} PARENT_SCOPE)
endfunction()

file(GLOB_RECURSE sources RELATIVE ${ROOT}
  ${ROOT}/platform/*.h ${ROOT}/platform/*.c ${ROOT}/platform/*.cpp
  ${ROOT}/install/*.h ${ROOT}/install/*.c ${ROOT}/install/*.cpp
  ${ROOT}/binding/*.h ${ROOT}/binding/*.c ${ROOT}/binding/*.cpp
  ${ROOT}/transfer/*.h ${ROOT}/transfer/*.c ${ROOT}/transfer/*.cpp
  ${ROOT}/stream/*.h ${ROOT}/stream/*.c ${ROOT}/stream/*.cpp
  ${ROOT}/sim/*.h ${ROOT}/sim/*.cpp)
list(APPEND sources dll_main.cpp)

set(violations 0)
set(includes_read 0)
foreach(source IN LISTS sources)
  get_filename_component(folder ${source} DIRECTORY)
  string(REGEX REPLACE "/.*" "" own ${source})
  file(STRINGS ${ROOT}/${source} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*" "\\1" included "${line}")
    math(EXPR includes_read "${includes_read} + 1")
    # A name beside the including file is that file; any other is from the root.
    if(folder AND EXISTS ${ROOT}/${folder}/${included})
      set(target ${folder}/${included})
    else()
      set(target ${included})
    endif()
    string(REGEX REPLACE "/.*" "" part ${target})
    if(own STREQUAL "sim")
      if(NOT part STREQUAL "sim" AND NOT part STREQUAL "platform")
        message("${source}: includes \"${included}\": sim/ includes only sim/ and platform/")
        math(EXPR violations "${violations} + 1")
      endif()
    else()
      layer_of(${own} own_layer)
      layer_of(${part} target_layer)
      if(target_layer EQUAL -1)
        message("${source}: includes \"${included}\": the driver includes nothing outside the driver")
        math(EXPR violations "${violations} + 1")
      elseif(target_layer GREATER own_layer)
        message("${source}: includes \"${included}\": ${own} is below ${part}")
        math(EXPR violations "${violations} + 1")
      endif()
    endif()
  endforeach()
endforeach()

# The example programs are applications: nothing of the emulated platform.
file(GLOB example_sources RELATIVE ${ROOT} ${ROOT}/examples/*.c ${ROOT}/examples/*.h)
foreach(source IN LISTS example_sources)
  file(STRINGS ${ROOT}/${source} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*" "\\1" included "${line}")
    math(EXPR includes_read "${includes_read} + 1")
    if(NOT included STREQUAL "stream/vendor_ioctl.h")
      message("${source}: includes \"${included}\": an example includes only stream/vendor_ioctl.h")
      math(EXPR violations "${violations} + 1")
    endif()
  endforeach()
endforeach()

if(violations GREATER 0)
  message(FATAL_ERROR "${violations} include(s) against the layering")
endif()
if(includes_read EQUAL 0)
  message(FATAL_ERROR "no include read under ${ROOT}")
endif()
message("layering holds: ${includes_read} includes read")
