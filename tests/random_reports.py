#!/usr/bin/env python3
"""Plays seeded random sequences of GLFW error reports into the real quarnel binary through the fake
GLFW, and compares standard output, standard error and the exit status with a model of the windowing
error contract written here from scratch.

Usage: random_reports.py QUARNEL FAKE_GLFW GLX_SHIM [--cases N] [--seed S] [--case I] [--jobs J]

Each case also picks the GLFW release the fake tells quarnel it is: from 3.4 on, quarnel's
initialisation also hands back PlatformUnavailable, whatever GLFW it was built against.

Each case is made from its own generator, seeded with the run's seed and the case's number, so that a
failure, which prints both, can be played again alone with --seed S --case I.
"""

import argparse
import concurrent.futures
import os
import random
import re
import subprocess
import sys
import tempfile
import time

NAMES = {
    0x00010001: "NotInitialized",
    0x00010002: "NoCurrentContext",
    0x00010003: "InvalidEnum",
    0x00010004: "InvalidValue",
    0x00010005: "OutOfMemory",
    0x00010006: "APIUnavailable",
    0x00010007: "VersionUnavailable",
    0x00010008: "PlatformError",
    0x00010009: "FormatUnavailable",
    0x0001000A: "NoWindowContext",
    0x0001000B: "CursorUnavailable",
    0x0001000C: "FeatureUnavailable",
    0x0001000D: "FeatureUnimplemented",
    0x0001000E: "PlatformUnavailable",
}
# What initialisation hands back, by whether the release is 3.4 or later.
INIT_ACCEPTED = {False: {0x00010006}, True: {0x00010006, 0x0001000E}}
RELEASES = ["3.3.0", "3.3.8", "3.3.10", "3.4.0", "3.5.1"]
PLATFORM = 0x00010008
ALWAYS_FATAL = {0x00010001, 0x00010002, 0x00010003, 0x00010004, 0x00010005, 0x0001000A}
OUTSIDE = [0, 1, -1, 0x00010000, 0x0001000B, 0x0001000E, 0x0001000F, 0x00020000, 2**31 - 1, -(2**31)]

UNCOLLECTED = b"Internal error: the windowing library reported an error that was never collected: "
REFUSED = b"Internal error: the windowing library reported an error of a class the caller does not accept: "
REQUEST = b"Please report this to the maintainers of quarnel's windowing layer.\n"
TEARDOWN = b"fake-glfw: glfwTerminate\n"
NO_WINDOW = b"glfwCreateWindow gave no window and handed back no error"
VERSION_LINE = b"OpenGL version: fake 4.6\n"
STAMP = object()  # where a log line's date and time stand

CALLS = [("init", 1)] + [("hint", i) for i in range(1, 6)] + [("create", 1), ("current", 1), ("terminate", 1)]


def description(rng):
    kind = rng.choice(["empty", "null", "plain", "lines", "long", "percent", "bytes", "mixed"])
    if kind == "empty":
        return b""
    if kind == "null":
        return None
    if kind == "plain":
        return b"X11: " + rng.choice([b"Failed to open display :0", b"BadWindow", b"GLX: Failed to make context current"])
    if kind == "lines":
        return rng.choice([b"one\ntwo", b"one\n", b"\n", b"a\n\nb\nc", b"\nstarts with a break"])
    if kind == "long":
        return bytes(rng.choice(b"abcdefghij %:/") for _ in range(4096))
    if kind == "percent":
        return rng.choice([b"%s", b"%n%n%n", b"100% %d %x %%", b"%s: %s"])
    if kind == "bytes":
        return bytes(rng.choice([0xFF, 0xFE, 0x80, 0xC3, 0xE2, 0x9C, 0x01, 0x7F, 0x09, 0x0D]) for _ in range(8))
    return b"caf\xc3\xa9 \xff\n%s\t\\x41 end"


def code(rng):
    roll = rng.random()
    if roll < 0.45:
        return PLATFORM
    if roll < 0.85:
        return rng.choice(list(NAMES))
    return rng.choice(OUTSIDE)


def make_case(rng):
    """A script: for each call, its reports in order; and whether init and create fail."""
    reports = {}
    for call in CALLS:
        count = rng.choices([0, 1, 2, 3], weights=[55, 30, 10, 5])[0]
        reports[call] = [(code(rng), description(rng)) for _ in range(count)]
    return {"reports": reports, "init_fails": rng.random() < 0.2, "create_fails": rng.random() < 0.25,
            "release": rng.choice(RELEASES)}


def since_3_4(release):
    return tuple(int(n) for n in release.split(".")[:2]) >= (3, 4)


def escape(data):
    out = []
    for b in data:
        if b == 0x5C:
            out.append("\\\\")
        elif 0x20 <= b < 0x7F:
            out.append(chr(b))
        else:
            out.append("\\x%02x" % b)
    return "".join(out)


def script_text(case):
    lines = []
    if case["init_fails"]:
        lines.append("init fail")
    if case["create_fails"]:
        lines.append("create fail")
    for (call, n), reports in case["reports"].items():
        for c, d in reports:
            lines.append(f"{call}#{n} {c} " + ("(null)" if d is None else escape(d)))
    return "\n".join(lines)


class Fatal(Exception):
    def __init__(self, text):
        super().__init__()
        self.text = text


def name(c):
    return NAMES.get(c, f"ErrorCode({c})").encode()


def model(case):
    """What quarnel must print and return for this script: (stdout, stderr pieces, status, fatal)."""
    err = []
    slot = []

    def text(e):
        return name(e[0]) + b": " + e[1]

    def flush():
        if slot:
            err.append(UNCOLLECTED + text(slot.pop()) + b"\n" + REQUEST)

    def play(call):
        for c, d in case["reports"][call]:
            flush()
            slot.append((c, b"" if d is None else d))

    def collect(accepted):
        if not slot:
            return None
        e = slot.pop()
        if e[0] in accepted:
            return e
        if e[0] == PLATFORM:
            err.extend([STAMP, text(e) + b"\n"])
            return None
        if e[0] not in ALWAYS_FATAL:
            err.append(REFUSED + text(e) + b"\n" + REQUEST)
        raise Fatal(text(e))

    def teardown():
        flush()
        err.append(TEARDOWN)
        play(("terminate", 1))

    armed = False
    try:
        play(("init", 1))
        e = collect(INIT_ACCEPTED[since_3_4(case["release"])])
        if e:
            raise Fatal(text(e))
        armed = True
        for i in range(1, 6):
            play(("hint", i))
            collect(set())
        play(("create", 1))
        if case["create_fails"]:
            e = collect({0x00010006, 0x00010007})
            raise Fatal(text(e) if e else NO_WINDOW)
        play(("current", 1))
        collect(set())
        teardown()
        return VERSION_LINE, err, 0, False
    except Fatal as fatal:
        if armed:
            teardown()
        err.append(b"panic: " + fatal.text.replace(b"\n", b"\n\t") + b"\n\n")
        return b"", err, 2, True


def stderr_pattern(pieces, fatal):
    parts = [rb"\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} " if p is STAMP else re.escape(p) for p in pieces]
    if fatal:
        # The frames' addresses, an empty line, and the frames with names.
        parts.append(rb"(?: ?\d+# [^\n]*\n)+\n(?: ?\d+# [^\n]*\n)+")
    return re.compile(b"".join(parts), re.DOTALL)


def run_case(args, seed, index):
    case = make_case(random.Random(f"{seed}:{index}"))
    env = dict(os.environ)
    env.pop("DISPLAY", None)
    env.update({
        "LD_PRELOAD": f"{args.fake_glfw}:{args.glx_shim}",
        "QUARNEL_FAKE_GLFW": script_text(case),
        "QUARNEL_GLX_VERSION": "fake 4.6",
        "QUARNEL_FAKE_GLFW_VERSION": case["release"],
        "ASAN_OPTIONS": "verify_asan_link_order=0",
        # a home of the test's own: nothing goes into the caller's
        "HOME": args.home,
        "XDG_CACHE_HOME": os.path.join(args.home, ".cache"),
    })
    out, pieces, status, fatal = model(case)
    try:
        result = subprocess.run([args.quarnel], env=env, stdin=subprocess.DEVNULL, capture_output=True, timeout=20)
    except subprocess.TimeoutExpired:
        return index, case, "timed out"
    problems = []
    if result.stdout != out:
        problems.append(f"stdout {result.stdout!r}, expected {out!r}")
    if not stderr_pattern(pieces, fatal).fullmatch(result.stderr):
        expected = b"".join(b"<date> <time> " if p is STAMP else p for p in pieces) + (b"<trace>" if fatal else b"")
        problems.append(f"stderr\n  {result.stderr!r}\nexpected\n  {expected!r}")
    if result.returncode != status:
        problems.append(f"status {result.returncode}, expected {status}")
    return index, case, "; ".join(problems)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("quarnel")
    parser.add_argument("fake_glfw")
    parser.add_argument("glx_shim")
    parser.add_argument("--cases", type=int, default=2000)
    parser.add_argument("--seed", type=int, default=None)
    parser.add_argument("--case", type=int, default=None)
    parser.add_argument("--jobs", type=int, default=8)
    args = parser.parse_args()
    seed = args.seed if args.seed is not None else int(time.time() * 1000) % 10**9
    indices = [args.case] if args.case is not None else range(args.cases)
    print(f"seed {seed}, {len(indices)} cases, GLFW releases {', '.join(RELEASES)}", flush=True)

    failures = 0
    outcomes = {"0": 0, "2": 0}
    with tempfile.TemporaryDirectory(prefix="quarnel-home.") as args.home, \
            concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
        for index, case, problem in pool.map(lambda i: run_case(args, seed, i), indices):
            outcomes[str(model(case)[2])] += 1
            if problem:
                failures += 1
                if failures <= 5:
                    print(f"FAILED case {index} (replay: --seed {seed} --case {index})", file=sys.stderr)
                    print(f"  as GLFW {case['release']}, script:\n    " + script_text(case).replace("\n", "\n    "), file=sys.stderr)
                    print(f"  {problem}", file=sys.stderr)
    held = len(indices) - failures
    print(f"{held} passed, {failures} failed")
    print(f"(cases ending with status 0: {outcomes['0']}, with status 2: {outcomes['2']})")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
