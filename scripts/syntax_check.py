#!/usr/bin/env python3
"""Compiles every translation unit of a CMake build's compile_commands.json
in syntax-only mode, in parallel, with the build's own compiler (or
COMPILER), and prints the errors. Used by `scripts/fuzz.sh --check` on the
fuzz build: front-end errors of a compiler the normal build does not use
show in a few minutes, without code generation or linking.
Usage: syntax_check.py BUILD_DIR [JOBS] [COMPILER]
Exit status 1 when any unit fails."""

import json
import os
import shlex
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor


def command_of(entry, compiler):
    args = entry.get("arguments") or shlex.split(entry["command"])
    out = [compiler or args[0]]
    skip = False
    for a in args[1:]:
        if skip:
            skip = False
            continue
        if a in ("-o", "-MF", "-MT", "-MQ"):
            skip = True
            continue
        if a in ("-c", "-MD", "-MMD"):
            continue
        out.append(a)
    return out + ["-fsyntax-only"]


def main():
    build = sys.argv[1]
    jobs = int(sys.argv[2]) if len(sys.argv) > 2 else os.cpu_count() or 1
    compiler = sys.argv[3] if len(sys.argv) > 3 else None
    with open(os.path.join(build, "compile_commands.json")) as f:
        entries = [e for e in json.load(f) if e["file"].endswith((".cpp", ".cc", ".c"))]

    def check(entry):
        r = subprocess.run(command_of(entry, compiler), cwd=entry["directory"], capture_output=True, text=True)
        return entry["file"], r.returncode, r.stderr

    failed = 0
    with ThreadPoolExecutor(max_workers=jobs) as pool:
        for name, rc, err in pool.map(check, entries):
            if rc != 0:
                failed += 1
                print("FAILED: " + name)
                print("\n".join(l for l in err.splitlines() if "error" in l))
    print("%d of %d translation units compile" % (len(entries) - failed, len(entries)))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
