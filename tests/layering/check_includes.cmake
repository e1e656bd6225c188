# Reads every #include of the driver and of the emulated platform and fails
# on one that runs against the layering:
#
#   the driver, top to bottom:  dll_main.cpp -> stream/ -> transfer/ -> binding/ -> install/ -> platform/
#   a folder includes only its own files and the folders below it; nothing
#   in the driver includes sim/ or anything else outside the driver;
#   sim/ includes only sim/ and platform/, and inside sim/ each part
#   includes only its own files and the parts of the layers below it (the
#   table sim_layers below);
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

# The emulated platform's layers, lowest first; a part is a folder of sim/ or
# a file at its top. A part includes only its own files and the parts of the
# layers before its own, never a part of its own layer.
#   base         what every part uses: text, thread names, the last error,
#                device ids and transfer kinds
#   clock        emulated time and the waits and threads that run on it
#   observe      the instruments of the C boundary (call log, fault
#                injector, live counts, wire log, the log's text style): the
#                boundary files of every layer above write through them
#   machine.h    the world every boundary file reaches through
#                Machine::current(); it names the parts above it only by
#                declaration, so a file that uses one includes that part
#   kernel       kernel objects, handles, events, locks, heap, threads
#   registry, loader, devices   each on the kernel, none on another
#   devmgr       Device Manager: loads drivers, keeps the active keys
#   usbip        the device models served over USB/IP, beside the emulation
#   usb          the host driver, its transfer core and backends
#   machine.cpp  builds the world out of every part
set(sim_layers base clock observe machine.h kernel "registry loader devices" "devmgr usbip" usb machine.cpp)

function(sim_layer_of part out)
  set(index 0)
  foreach(layer IN LISTS sim_layers)
    string(REPLACE " " ";" parts "${layer}")
    list(FIND parts "${part}" found)
    if(NOT found EQUAL -1)
      set(${out} ${index} PARENT_SCOPE)
      return()
    endif()
    math(EXPR index "${index} + 1")
  endforeach()
  set(${out} -1 PARENT_SCOPE)
endfunction()

# The part of sim/ a path under sim/ belongs to: its folder below sim/, or
# the file's name at the top of sim/.
function(sim_part_of path out)
  string(REGEX REPLACE "^sim/" "" rest "${path}")
  string(REGEX REPLACE "/.*" "" part "${rest}")
  set(${out} ${part} PARENT_SCOPE)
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
      elseif(part STREQUAL "sim")
        sim_part_of(${source} own_part)
        sim_part_of(${target} target_part)
        sim_layer_of(${own_part} own_layer)
        sim_layer_of(${target_part} target_layer)
        if(own_layer EQUAL -1)
          message("${source}: sim/${own_part} is in no layer of sim/ (add it to sim_layers)")
          math(EXPR violations "${violations} + 1")
        elseif(target_layer EQUAL -1)
          message("${source}: includes \"${included}\": sim/${target_part} is in no layer of sim/ (add it to sim_layers)")
          math(EXPR violations "${violations} + 1")
        elseif(NOT own_part STREQUAL target_part AND NOT target_layer LESS own_layer)
          message("${source}: includes \"${included}\": sim/${own_part} is not above sim/${target_part}")
          math(EXPR violations "${violations} + 1")
        endif()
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
