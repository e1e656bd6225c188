#!/usr/bin/env bash
# Every test built with clang under a sanitizer; any report fails the test.
#
#   scripts/sanitize-test.sh address     AddressSanitizer, LeakSanitizer and UBSan, in build-asan/ (preset asan)
#   scripts/sanitize-test.sh thread      ThreadSanitizer, in build-tsan/ (preset tsan)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

kind="${1:-}"
case "$kind" in
address) preset=asan ;;
thread) preset=tsan ;;
*)
    echo "usage: $0 address|thread" >&2
    exit 2
    ;;
esac

"$root/scripts/setup.sh" test sanitize

export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:detect_stack_use_after_return=1:strict_init_order=1:check_initialization_order=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
export TSAN_OPTIONS="halt_on_error=1:exitcode=66:second_deadlock_stack=1"

runner=()
if [[ "$kind" == thread ]]; then
    # ThreadSanitizer's memory layout does not fit every address space
    # randomisation the kernel may use; it runs with randomisation off.
    if setarch "$(uname -m)" -R true 2>/dev/null; then
        runner=(setarch "$(uname -m)" -R)
    fi
fi

"${runner[@]}" "$root/scripts/build_and_test.sh" "$preset"
