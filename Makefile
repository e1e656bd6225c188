# Everyday commands. Each one installs what it needs first (scripts/setup.sh).
# The build folders and their settings are the presets of CMakePresets.json
# (debug, asan, tsan, arm, bench, fuzz), which the scripts configure.
#
#   make run           build the driver and zmxsim, play the default scenario (ARGS="..." for zmxsim)
#   make test          configure build/ (CMake + Ninja), build, run every test
#   make install       build, then install the kit into PREFIX (default /usr/local)
#   make package       build, then the Debian package build/zelmorix_*.deb
#   make arm-test      the same tests built for 32-bit ARM, run under qemu-arm (build-arm/)
#   make dll           the target's own library build/bin/ZELMORIX.DLL (PE32, 32-bit ARM), checked
#   make run-target    zmxsim built for ARM plays a scenario under qemu-arm against ZELMORIX.DLL
#   make asan-test     the tests under AddressSanitizer + UBSan, built with clang (build-asan/)
#   make tsan-test     the tests under ThreadSanitizer, built with clang (build-tsan/)
#   make bench         the benchmarks, Release build in build-bench/: table, summary,
#                      build-bench/bench.json and build-bench/throughput.png
#   make coverage      line and branch coverage of the driver (build-coverage/), written
#                      into docs/reliability.md
#   make mutate        single-point faults planted in the driver, one at a time, each
#                      against the whole suite (long; build-mutate/report.md)
#   make format        clang-format the project's code in place
#   make format-check  fail on any file that is not formatted
#   make ci            everything CI runs (.ci/run)

.PHONY: run run-target dll test install package arm-test asan-test tsan-test bench coverage mutate format format-check ci

run:
	scripts/run.sh $(ARGS)

test:
	scripts/test.sh

PREFIX ?= /usr/local
install:
	scripts/install.sh "$(PREFIX)"

package:
	scripts/install.sh --package

arm-test:
	scripts/arm-test.sh

dll:
	scripts/dll.sh

run-target:
	scripts/run-target.sh $(ARGS)

asan-test:
	scripts/sanitize-test.sh address

tsan-test:
	scripts/sanitize-test.sh thread

bench:
	scripts/bench.sh

coverage:
	scripts/coverage.sh

mutate:
	scripts/mutate.py $(ARGS)

format:
	scripts/format.sh

format-check:
	scripts/format.sh --check

ci:
	bash .ci/run
