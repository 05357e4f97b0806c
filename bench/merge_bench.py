#!/usr/bin/env python3
"""Benchmark of korvane-merge: wall time and peak memory of merging a large generated
workspace (binary clouds of 40 clusters on one surface, every seam held twice).

    python3 bench/merge_bench.py [--points 50000000] [--threads 1,all] [--repeat 3]

Builds korvane-merge and the generator bench/merge_scene in Release (build-bench/),
writes the workspace into bench/scenes/merge-<points>/ (git-ignored, reused while
the generator is unchanged), runs the merge and puts its figures in the "Merge"
section at the end of bench/RESULTS.md (replacing an earlier one).
"""

import argparse
import datetime
import hashlib
import os
import platform
import shutil
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
BENCH = ROOT / "bench"
SCENES = BENCH / "scenes"
GENERATOR = BENCH / "merge_scene.cpp"
POINT_BYTES = 27  # x y z nx ny nz as float, three colour bytes: one point of the input


def log(*args):
    print(*args, file=sys.stderr, flush=True)


def build():
    folder = ROOT / "build-bench"
    subprocess.run(["cmake", "-S", str(ROOT), "-B", str(folder), "-DCMAKE_BUILD_TYPE=Release",
                    "-DKORVANE_TESTS=OFF"], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", str(folder), "-j8", "--target", "korvane-merge",
                    "merge_scene"], check=True, stdout=subprocess.DEVNULL)
    return folder


def workspace(folder_build, points):
    folder = SCENES / f"merge-{points}"
    stamp = folder / "generator.sha1"
    digest = hashlib.sha1(GENERATOR.read_bytes()).hexdigest()
    if not stamp.exists() or stamp.read_text().strip() != digest:
        log(f"generating {folder.name}")
        tmp = SCENES / (folder.name + ".tmp")
        shutil.rmtree(tmp, ignore_errors=True)
        subprocess.run([str(folder_build / "bench" / "merge_scene"), str(tmp), str(points)],
                       check=True, stdout=subprocess.DEVNULL)
        (tmp / "generator.sha1").write_text(digest + "\n")
        shutil.rmtree(folder, ignore_errors=True)
        tmp.rename(folder)
    return folder


def run(binary, folder, threads):
    """One merge: wall seconds, peak resident bytes, the report."""
    cmd = [str(binary), "-i", str(folder / "bundle.rd.out"), "-threads", str(threads)]
    start = time.monotonic()
    proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    err = proc.stderr.read().decode()
    _, status, usage = os.wait4(proc.pid, 0)
    wall = time.monotonic() - start
    if status != 0:
        sys.exit(f"korvane-merge failed: {err}")
    return wall, usage.ru_maxrss * 1024, err


def figure(report, key):
    for line in report.splitlines():
        line = line.removeprefix("korvane-merge: ")
        if line.startswith(key):
            return line[len(key):].strip()
    return ""


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--points", type=int, default=50_000_000,
                        help="input points across all clusters (default %(default)s)")
    parser.add_argument("--threads", default="1,all",
                        help="comma-separated thread counts; 'all' is every hardware thread")
    parser.add_argument("--repeat", type=int, default=3,
                        help="runs per thread count, the fastest kept (default %(default)s)")
    parser.add_argument("--output", default=str(BENCH / "RESULTS.md"),
                        help="the results file whose Merge section is written")
    args = parser.parse_args()

    folder_build = build()
    folder = workspace(folder_build, args.points)
    clouds = sorted((folder / "models").glob("option-cluster*.ply"))
    input_bytes = sum(p.stat().st_size for p in clouds)
    header = (folder / "models" / "option-cluster0.ply").read_bytes().split(b"end_header\n")[0]
    all_threads = os.cpu_count()
    rows = []
    report = ""
    for word in args.threads.split(","):
        threads = all_threads if word == "all" else int(word)
        best = None
        for _ in range(args.repeat):
            load = open("/proc/loadavg").read().split()[0]
            wall, rss, report = run(folder_build / "korvane-merge", folder, threads)
            log(f"{threads} threads: {wall:.2f} s, {rss / 2**20:.0f} MiB (load {load})")
            if best is None or wall < best[0]:
                best = (wall, rss, load)
        rows.append((threads,) + best)
    points = int(figure(report, "points read"))
    removed = figure(report, "duplicates")
    written = figure(report, "points written").split(" to ")[0]
    point_bytes = points * POINT_BYTES

    lines = [
        "## Merge",
        "",
        f"`korvane-merge` on a generated workspace: {len(clouds)} clusters, binary "
        f"little-endian clouds, {points:,} points in all ({input_bytes / 2**30:.2f} GiB of "
        f"files); every cluster's tile reaches 6 % of its side into its neighbours, so each seam "
        f"is reconstructed twice; no .patch files. Radius from the data: "
        f"{figure(report, 'radius')}. Duplicates {removed}; points written {written}.",
        "",
        "| threads | wall time | peak resident memory | against the input points (27 B each) | load at start |",
        "|---:|---:|---:|---:|---:|",
    ]
    for threads, wall, rss, load in rows:
        lines.append(f"| {threads} | {wall:.2f} s | {rss / 2**20:,.0f} MiB | "
                     f"{rss / point_bytes:.2f} x | {load} |")
    lines += [
        "",
        f"Targets: 50 M points in at most 30 s on 15 cores, memory at most 2 x the input points' "
        f"size ({point_bytes / 2**20:,.0f} MiB here). The fastest of {args.repeat} runs per row; "
        f"peak memory is the resident set of the whole process (the points, the grid of the "
        f"duplicate search, the output buffers). {platform.processor() or platform.machine()}, "
        f"{all_threads} hardware threads, {datetime.date.today().isoformat()}.",
        "",
    ]
    if max(float(row[3]) for row in rows) > all_threads:
        lines += [
            f"The machine was shared while these ran (load above its {all_threads} hardware "
            f"threads), so the times are upper bounds, the many-thread ones most of all.",
            "",
        ]
    lines += [
        f"    python3 bench/merge_bench.py --points {args.points} --threads {args.threads} "
        f"--repeat {args.repeat}",
        "",
    ]
    section = "\n".join(lines)
    path = Path(args.output)
    old = path.read_text() if path.exists() else ""
    at = old.find("\n## Merge\n")
    old = old[:at + 1] if at >= 0 else (old if old.endswith("\n") or not old else old + "\n")
    path.write_text(old + ("\n" if old and not old.endswith("\n\n") else "") + section)
    log(f"wrote the Merge section of {path}")


if __name__ == "__main__":
    main()
