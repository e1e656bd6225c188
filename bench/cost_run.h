// The cost mode of zmx_bench: one kind of transfer, on the whole path or on
// the floor, repeated a given number of times with nothing else running, so
// that tools outside the program can count what it costs:
//
//   zmx_bench --cost KIND PATH TRANSFERS
//     KIND: vendor_in | vendor_out | write_4KiB | read_1MiB
//     PATH: whole | floor
//
// Under valgrind --tool=callgrind --instr-atstart=no the measured loop alone
// is instrumented (every thread's instructions while it runs are counted);
// a few transfers before it settle the world first. Prints the heap
// allocations per transfer of the loop, counted by bench/heap_count.h.
#pragma once

namespace zmxbench {

// True when the command line asks for the cost mode.
bool IsCostRun(int argc, char** argv);
// Runs it; the exit status of the program.
int RunCost(int argc, char** argv);

} // namespace zmxbench
