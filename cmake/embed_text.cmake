# Writes the text file IN as a C++ string constant kDefaultScenario into OUT.
file(READ "${IN}" text)
set(delim "zmx_scenario")
file(WRITE "${OUT}.tmp" "// Generated from ${IN}.\nstatic const char kDefaultScenario[] = R\"${delim}(${text})${delim}\";\n")
execute_process(COMMAND ${CMAKE_COMMAND} -E copy_if_different "${OUT}.tmp" "${OUT}")
