#!/usr/bin/env python3
"""How long the desktop program takes to end when a close signal comes in the
middle of the checks of picked files, and whether a stopped pick is stored.

Each pick (an SVG of a million attributes, a PNG of a gigabyte of blank rows,
a lossless WebP of 64 million pixels in 32 MB, and one of 121 million pixels
in 34 bytes, which its decoder reads in one step) is first checked to its end
on a fresh copy of an empty project (its full time T); then, on a fresh copy
each time, `--picks` of it are sent at once from as many clients and SIGTERM
follows at fixed fractions of T. The figure is the time from the signal to
the end of the process; the file must then hold no pick and pass its
integrity check. Target: within 1 s.

Usage: picked_file_stop.py <quarrow binary> [--at 0.25,0.5,0.75] [--picks 4] [--only NAME,...]
Run it on a release build."""
import argparse
import os
import shutil
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "shell"))
import long_commands_stop as stop  # noqa: E402
import picked_files  # noqa: E402


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("quarrow")
    parser.add_argument("--at", default="0.25,0.5,0.75", help="fractions of the full time at which to stop")
    parser.add_argument("--picks", type=int, default=4, help="picks of the file sent at once")
    parser.add_argument("--only", default="", help="comma-separated prefixes of the pick names")
    opts = parser.parse_args()
    fractions = [float(f) for f in opts.at.split(",")]
    only = [o for o in opts.only.split(",") if o]
    quarrow = os.path.abspath(opts.quarrow)
    work = tempfile.mkdtemp(prefix="qw_pick_stop_")
    try:
        base = os.path.join(work, "base.qw")
        project = os.path.join(work, "job.qw")
        first = stop.Program(quarrow, work)
        stop.resolved(first.client().call("project_create", {"filePath": base, "name": "Job"},
                                          timeout=stop.PATIENCE))
        first.end()
        picks = [("svg 1M attributes", os.path.join(work, "a.svg"),
                  lambda p: picked_files.svg_of_attributes(p, 1000000)),
                 ("png 32768 x 32768 blank", os.path.join(work, "b.png"),
                  lambda p: picked_files.png_of_blank_rows(p, 32768, 32768)),
                 ("webp 8000 x 8000 lossless", os.path.join(work, "c.webp"),
                  lambda p: picked_files.lossless_webp(p, 8000, 8000)),
                 ("webp 11000 x 11000 in 34 bytes", os.path.join(work, "d.webp"),
                  lambda p: picked_files.lossless_webp(p, 11000, 11000, flat=True))]
        worst = 0.0
        for name, path, make in picks:
            if only and not any(name.startswith(o) for o in only):
                continue
            make(path)

            def start():
                shutil.copyfile(base, project)
                p = stop.Program(quarrow, work, [project])
                p.wait_open()
                return p

            p = start()
            worker = p.client()
            began = time.monotonic()
            worker.send({"id": 1, "cmd": "image_import", "args": {"path": path}})
            stop.resolved(stop.wait_answer(worker, 1))
            full = time.monotonic() - began
            p.end()
            print("%-32s %9d bytes, checked in %.3f s" % (name, os.path.getsize(path), full), flush=True)
            for fraction in fractions:
                p = start()
                workers = [p.client() for _ in range(opts.picks)]
                for w in workers:
                    w.send({"id": 1, "cmd": "image_import", "args": {"path": path}})
                time.sleep(full * fraction)
                took, code = p.end()
                stored = stop.query(project, "SELECT COUNT(*) FROM media_blobs")[0][0]
                whole = stop.query(project, "PRAGMA integrity_check")[0][0] == "ok"
                worst = max(worst, took)
                print("%-32s SIGTERM at %4.0f%% (%6.3f s): ended in %.3f s, exit %d, %d stored, file %s" %
                      (name, fraction * 100, full * fraction, took, code, stored, "ok" if whole else "DAMAGED"),
                      flush=True)
        print("longest time to end: %.3f s" % worst)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
