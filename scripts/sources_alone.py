#!/usr/bin/env python3
"""Compiles, syntax only, each source of a batched build on its own.

Reads the build's compile_commands.json; for each batch file (unity_*.cxx),
takes the batch's command, drops its output and precompiled header, and runs
it once per member source with -fsyntax-only: a batch hides a missing include
behind a neighbour's. The test programs' own sources are left out: the check
is for the sources the programs are made of."""
import json
import os
import re
import shlex
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

build = sys.argv[1]
root = os.getcwd()
with open(os.path.join(build, "compile_commands.json")) as f:
    entries = json.load(f)

jobs = []
for e in entries:
    batch = e["file"]
    if not re.search(r"unity_\d+_cxx\.cxx$", batch):
        continue
    with open(batch) as f:
        members = re.findall(r'#include "([^"]+)"', f.read())
    args = shlex.split(e["command"])
    if "-include" not in args:
        # Nothing precedes a batch's first source: the build itself has
        # compiled it on its own.
        members = members[1:]
    members = [m for m in members
               if not os.path.relpath(m, root).startswith(("..", "tests" + os.sep))]
    if not members:
        continue
    kept = []
    skip = False
    for a in args:
        if skip:
            skip = False
            continue
        if a in ("-o", "-include", "-MF", "-MT", "-MQ"):
            skip = True
            continue
        if a in ("-c", "-MD", "-MMD", "-Winvalid-pch") or a == batch or a.startswith("-fsanitize"):
            continue
        kept.append(a)
    for m in members:
        jobs.append((m, kept + ["-fsyntax-only", m], e["directory"]))


def run(job):
    source, cmd, cwd = job
    done = subprocess.run(cmd, cwd=cwd, capture_output=True, text=True)
    return source, done.returncode, done.stderr


failed = 0
# The cores this process may run on (a CI runner pinned to a few of many).
with ThreadPoolExecutor(max_workers=len(os.sched_getaffinity(0))) as pool:
    for source, code, err in pool.map(run, jobs):
        if code != 0:
            failed += 1
            print(f"{os.path.relpath(source, root)} does not compile on its own:\n{err}", file=sys.stderr)
print(f"sources-alone: {len(jobs) - failed} of {len(jobs)} sources compile on their own")
sys.exit(1 if failed else 0)
