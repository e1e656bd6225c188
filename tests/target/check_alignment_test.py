#!/usr/bin/env python3
"""Tests of target/check_alignment.py: it fails on code that reads a
halfword or word through a byte pointer, and passes code that keeps to
alignment.

    check_alignment_test.py --checker PY --clang CLANG --objdump OBJDUMP
                            --flags "FLAG ..." --source-root DIR [CASE ...]

Cases: rules (a table of small Thumb-2 routines, one rule each), and
planted_fault (the driver's vendor request source built without
-mno-unaligned-access, then with the target's flags).
"""

import argparse
import os
import shlex
import subprocess
import sys
import tempfile

# (name, Thumb-2 body of a routine f, whether the check must fail)
RULES = [
    ("halfword_at_an_odd_offset", "ldrh r0, [r1, #1]", True),
    ("halfword_at_an_even_offset", "ldrh r0, [r1, #2]", False),
    ("word_at_a_halfword_offset", "ldr r0, [r1, #2]", True),
    ("store_of_a_word_at_an_odd_offset", "str r0, [r1, #3]", True),
    ("halfword_after_a_byte_step", "adds r1, r0, #1\n ldrh r2, [r1]", True),
    ("word_after_steps_that_add_up", "adds r1, r0, #1\n adds r1, #3\n ldr r2, [r1]", False),
    ("copy_keeps_what_is_known", "adds r1, r0, #1\n mov r2, r1\n ldrh r3, [r2]", True),
    ("halfword_at_a_byte_index", "ldrh r2, [r0, r1]", True),
    ("word_at_a_scaled_index", "ldr.w r2, [r0, r1, lsl #2]", False),
    ("word_after_adding_a_byte_index", "add r0, r1\n ldr r2, [r0]", True),
    ("word_after_adding_a_shifted_index", "lsls r1, r1, #2\n add r0, r1\n ldr r2, [r0]", False),
    ("post_index_by_one", "ldrh r1, [r0], #1\n ldrh r2, [r0]", True),
    ("doubleword_on_the_stack", "sub sp, #8\n ldrd r0, r1, [sp]\n add sp, #8", False),
    ("doubleword_off_a_word", "adds r2, #2\n ldrd r0, r1, [r2]", True),
    ("multiple_off_a_word", "adds r0, #1\n ldm r0, {r1, r2}", True),
    ("stack_multiple", "push {r4, lr}\n pop {r4, pc}", False),
    ("loaded_pointer_is_its_type", "adds r0, #1\n ldr r0, [r1]\n ldrh r2, [r0]", False),
    ("call_result_is_its_type", "adds r0, #1\n bl g\n ldrh r2, [r0]", False),
    ("conditional_branch_falls_through", "adds r0, #1\n cmp r1, #0\n bne 1f\n ldrh r2, [r0]\n1:", True),
    ("return_ends_the_run", "adds r0, #1\n bx lr\n g2:\n ldrh r2, [r0]", False),
    ("vector_store", "vst1.16 {d0, d1}, [r0]", True),
    ("floating_point_load", "vldr d0, [r0]", True),
]


def run(command):
    return subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)


class Context:
    def __init__(self, args, folder):
        self.args = args
        self.folder = folder
        self.flags = shlex.split(args.flags)
        self.failures = []

    def check(self, *checker_args):
        return run([sys.executable, self.args.checker, "--objdump", self.args.objdump] + list(checker_args))

    def expect(self, condition, text):
        if not condition:
            self.failures.append(text)


def rules(ctx):
    for name, body, must_fail in RULES:
        source = os.path.join(ctx.folder, name + ".s")
        with open(source, "w") as f:
            f.write(".syntax unified\n.thumb\n.text\n.globl f\n.thumb_func\nf:\n %s\n bx lr\n"
                    ".thumb_func\ng:\n bx lr\n" % body)
        obj = source[:-2] + ".obj"
        built = run([ctx.args.clang, "--target=thumbv7-windows-msvc", "-mfpu=neon", "-c", source, "-o", obj])
        if built.returncode != 0:
            ctx.failures.append("%s: does not assemble: %s" % (name, built.stdout))
            continue
        result = ctx.check("--code", obj)
        ctx.expect(result.returncode == (1 if must_fail else 0),
                   "%s: exit %d, want %d:\n%s" % (name, result.returncode, 1 if must_fail else 0, result.stdout))


def planted_fault(ctx):
    source = os.path.join(ctx.args.source_root, "stream", "vendor_request.cpp")
    loose = [f for f in ctx.flags if f != "-mno-unaligned-access"]
    ctx.expect(len(loose) < len(ctx.flags), "the target's flags lack -mno-unaligned-access")
    for flags, planted in ((loose, True), (ctx.flags, False)):
        obj = os.path.join(ctx.folder, "vendor_request_%s.obj" % ("loose" if planted else "strict"))
        built = run([ctx.args.clang] + flags + ["-c", source, "-o", obj])
        if built.returncode != 0:
            ctx.failures.append("vendor_request.cpp does not build: " + built.stdout)
            return
        code = ctx.check("--code", obj)
        compiled = ctx.check("--clang", ctx.args.clang, "--flags", " ".join(shlex.quote(f) for f in flags),
                             "--source", source)
        if planted:
            # the header's two 16-bit fields at offsets 1 and 3, read as halfwords
            for offset in ("#1]", "#3]"):
                ctx.expect(code.returncode == 1 and any("<ZMX_IOControl>: ldrh" in line and offset in line
                                                        for line in code.stdout.splitlines()),
                           "the code check misses the halfword read at %s:\n%s" % (offset, code.stdout))
            ctx.expect(compiled.returncode == 1
                       and compiled.stdout.count("ZMX_IOControl: load of 2 bytes") >= 2,
                       "the compiler's view misses the halfword reads:\n" + compiled.stdout)
        else:
            ctx.expect(code.returncode == 0, "the target's flags still give:\n" + code.stdout)
            ctx.expect(compiled.returncode == 0, "the target's flags still give:\n" + compiled.stdout)


CASES = {"rules": rules, "planted_fault": planted_fault}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--checker", required=True)
    parser.add_argument("--clang", required=True)
    parser.add_argument("--objdump", required=True)
    parser.add_argument("--flags", required=True)
    parser.add_argument("--source-root", required=True)
    parser.add_argument("cases", nargs="*", default=sorted(CASES))
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as folder:
        ctx = Context(args, folder)
        for case in args.cases:
            CASES[case](ctx)
    if ctx.failures:
        for failure in ctx.failures:
            print("FAIL " + failure)
        return 1
    print("%s: pass" % ", ".join(args.cases))
    return 0


if __name__ == "__main__":
    sys.exit(main())
