#!/usr/bin/env python3
"""Benchmark of korvane: stage times, peak memory, thread scaling, the similarity's
library-call floor, -march=native equality and the two similarity modes.

    python3 bench/run.py [--sizes 500,1000,2000,4000] [--quick]

Builds korvane in Release (build-bench/, and build-bench-native/ for the
-march=native check), generates the scenes with tools/make_scene.py into
bench/scenes/ (reused when present), runs everything and writes bench/RESULTS.md
and bench/results.json. bench/NOTES.md, when present, is copied into the results
as the analysis.
"""

import argparse
import datetime
import hashlib
import json
import os
import platform
import re
import shutil
import subprocess
import sys
import threading
import time
from collections import Counter
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
BENCH = ROOT / "bench"
SCENES = BENCH / "scenes"
OUT = BENCH / "out"
ALL = os.cpu_count() or 1
GENERATOR = ROOT / "tools" / "make_scene.py"

COUNT_LINE = re.compile(rb"^\d+ cameras; \d+ 3D points;$")
FOUND_LINE = re.compile(rb"^-?\d+ clusters found$")
SIM_LINE = b"Computing similarities for Camera  "


def log(*args):
    print(*args, file=sys.stderr, flush=True)


def load():
    return Path("/proc/loadavg").read_text().split()[:3]


def build(native):
    folder = ROOT / ("build-bench-native" if native else "build-bench")
    subprocess.run(["cmake", "-S", str(ROOT), "-B", str(folder), "-DCMAKE_BUILD_TYPE=Release",
                    "-DKORVANE_TESTS=OFF", f"-DKORVANE_NATIVE={'ON' if native else 'OFF'}"],
                   check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", str(folder), "-j8", "--target", "korvane",
                    "union_entries", "similarity_floor", "coverage_pass"], check=True,
                   stdout=subprocess.DEVNULL)
    return folder


# ---- scenes -----------------------------------------------------------------

def write_report(path, text):
    """Writes the report, keeping the dense tables of bench/dense.py and the "## Merge"
    section that bench/merge_bench.py adds (both at the end, in that order)."""
    path = Path(path)
    old = path.read_text() if path.exists() else ""
    at = old.find("\n<!-- dense benchmark:")
    if at < 0:
        at = old.find("\n## Merge\n")
    path.write_text(text + (old[at:] if at >= 0 else ""))


def generator_hash():
    return hashlib.sha1(GENERATOR.read_bytes()).hexdigest()


def scene(name, cameras, groups, layout, seed=1):
    """Generates bench/scenes/<name> unless it is there from the same generator."""
    folder = SCENES / name
    stamp = folder / "generator.sha1"
    if not stamp.exists() or stamp.read_text().strip() != generator_hash():
        log(f"generating {name}")
        tmp = SCENES / (name + ".tmp")
        shutil.rmtree(tmp, ignore_errors=True)
        start = time.monotonic()
        subprocess.run([sys.executable, str(GENERATOR), "--cameras",
                        str(cameras), "--groups", str(groups), "--obs-per-camera", "600",
                        "--views-per-point", "8", "--layout", layout, "--seed", str(seed),
                        "--out", str(tmp)], check=True, stdout=subprocess.DEVNULL)
        (tmp / "generation_seconds.txt").write_text(f"{time.monotonic() - start:.1f}\n")
        (tmp / "generator.sha1").write_text(generator_hash() + "\n")
        shutil.rmtree(folder, ignore_errors=True)
        tmp.rename(folder)
    return folder


def scene_stats(build_dir, folder):
    """The work counts of union_entries, cached beside the scene."""
    cache = folder / "stats.txt"
    if not cache.exists():
        text = subprocess.run([str(build_dir / "bench" / "union_entries"),
                               str(folder / "bundle.rd.out"), str(folder / "cosines.bin")],
                              check=True, capture_output=True, text=True).stdout
        cache.write_text(text)
    stats = {k: int(v) for k, v in (line.split() for line in cache.read_text().splitlines())}
    stats["file_bytes"] = (folder / "bundle.rd.out").stat().st_size
    gen = folder / "generation_seconds.txt"
    stats["generation_seconds"] = float(gen.read_text()) if gen.exists() else None
    return stats


def read_bundle_views(path):
    """The distinct cameras of every point of a bundle file, and the camera count."""
    with open(path) as f:
        lines = f.read().split("\n")
    first = 0
    while first < len(lines) and lines[first].startswith("#"):
        first += 1
    tokens = " ".join(lines[first:]).split()
    n, m = int(tokens[0]), int(tokens[1])
    pos = 2 + 15 * n
    views = []
    for _ in range(m):
        pos += 6
        count = int(tokens[pos])
        pos += 1
        views.append(sorted({int(tokens[pos + 4 * v]) for v in range(count)}))
        pos += 4 * count
    return n, views


def read_clusters(out_dir):
    """The clusters of a run: clusters_matrix.txt, or the member lists that a large run
    writes in its place."""
    lists = Path(out_dir) / "clusters_members.txt"
    if lists.exists() and not (Path(out_dir) / "clusters_matrix.txt").exists():
        return [{int(q) for q in line.split()} for line in lists.read_text().splitlines()]
    clusters = []
    for line in (Path(out_dir) / "clusters_matrix.txt").read_text().splitlines():
        if line.startswith("["):
            continue
        row = line.split()
        clusters.append({q for q, v in enumerate(row) if v != "0"})
    return clusters


def cluster_quality(folder, out_dir):
    """Coverage, main-group share and clusters without a point seen twice."""
    n, views = read_bundle_views(folder / "bundle.rd.out")
    groups = [int(x) for x in (folder / "groups.txt").read_text().split()]
    clusters = read_clusters(out_dir)
    membership = [[] for _ in range(n)]
    for c, members in enumerate(clusters):
        for q in members:
            membership[q].append(c)
    eligible = covered = 0
    sees_twice = [False] * len(clusters)
    for cams in views:
        if len(cams) < 2:
            continue
        eligible += 1
        hits = Counter(c for q in cams for c in membership[q])
        twice = [c for c, h in hits.items() if h >= 2]
        if twice:
            covered += 1
            for c in twice:
                sees_twice[c] = True
    shares = [Counter(groups[q] for q in m).most_common(1)[0][1] / len(m)
              for m in clusters if m]
    sizes = sorted(len(m) for m in clusters)
    return {
        "clusters": len(clusters),
        "sizes": [sizes[0], sizes[len(sizes) // 2], sizes[-1]] if sizes else [],
        "coverage": covered / eligible if eligible else 1.0,
        "lost_points": eligible - covered,
        "main_group_share": sum(shares) / len(shares) if shares else 0.0,
        "blind_clusters": [i for i, s in enumerate(sees_twice) if not s],
    }


# ---- runs -------------------------------------------------------------------

def busy_seconds():
    """CPU time the whole machine has spent busy since boot."""
    fields = [int(x) for x in Path("/proc/stat").read_text().split("\n")[0].split()[1:]]
    return (sum(fields[:8]) - fields[3] - fields[4]) / os.sysconf("SC_CLK_TCK")


class RssPoller(threading.Thread):
    """Samples the resident memory of a process every few milliseconds."""

    def __init__(self, pid, start):
        super().__init__(daemon=True)
        self.path, self.start_time, self.samples = f"/proc/{pid}/statm", start, []
        self.page = os.sysconf("SC_PAGE_SIZE")
        self.done = threading.Event()

    def run(self):
        while not self.done.is_set():
            try:
                resident = int(Path(self.path).read_text().split()[1]) * self.page
            except (OSError, IndexError, ValueError):
                return
            self.samples.append((time.monotonic() - self.start_time, resident))
            time.sleep(0.003)


def run_korvane(build_dir, folder, name, threads, mode="union", keep=False, repeat=1, env=None):
    """The fastest of `repeat` runs of korvane on a scene."""
    runs = [run_once(build_dir, folder, name, threads, mode, keep and r == repeat - 1, env)
            for r in range(repeat)]
    best = min(runs, key=lambda r: r["wall"])
    best["walls"] = [r["wall"] for r in runs]
    if keep and best is not runs[-1]:
        best["out_dir"] = runs[-1]["out_dir"]
    return best


def run_once(build_dir, folder, name, threads, mode, keep, env=None):
    """One run of korvane on a scene with stage times from its stdout lines."""
    out_dir = OUT / name
    shutil.rmtree(out_dir, ignore_errors=True)
    out_dir.mkdir(parents=True)
    for f in ("bundle.rd.out", "list.txt"):
        (out_dir / f).symlink_to((folder / f).resolve())
    cmd = [str(build_dir / "korvane"), "-i", str(out_dir / "bundle.rd.out"), "-l",
           str(out_dir / "list.txt"), "-threads", str(threads), "-similarity", mode]
    stamps = []
    busy = busy_seconds()
    start = time.monotonic()
    with open(out_dir / "stderr.txt", "wb") as err:
        proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=err, bufsize=0,
                                env=dict(os.environ, **(env or {})))
        poller = RssPoller(proc.pid, start)
        poller.start()
        # Whole chunks as they arrive, each line stamped with its chunk's time:
        # reading line by line from an unbuffered pipe costs a call per byte.
        stdout, pending = b"", b""
        while chunk := os.read(proc.stdout.fileno(), 1 << 16):
            now = time.monotonic() - start
            stdout += chunk
            *lines, pending = (pending + chunk).split(b"\n")
            stamps.extend((now, line) for line in lines)
        if pending:
            stamps.append((time.monotonic() - start, pending))
        poller.done.set()
        _, status, usage = os.wait4(proc.pid, 0)
        end = time.monotonic() - start
        busy = busy_seconds() - busy
        poller.join()
        proc.returncode = os.waitstatus_to_exitcode(status)
        proc.stdout.close()
    if proc.returncode != 0:
        raise RuntimeError(f"{' '.join(cmd)} exited {proc.returncode}: "
                           f"{(out_dir / 'stderr.txt').read_text()[-500:]}")

    def first(test):
        return next(t for t, line in stamps if test(line))

    t_load = first(lambda l: l == b"Loading Bundler Output File...")
    t_count = first(COUNT_LINE.match)
    t_build = first(lambda l: l == b"Building similarity matrix...")
    t_sim = [t for t, l in stamps if l.startswith(SIM_LINE)][-1]
    t_cluster = first(lambda l: l == b"Clustering with dominant sets...")
    t_found = first(FOUND_LINE.match)
    bounds = {"read": (t_load, t_build), "similarity": (t_build, t_sim),
              "dumps": (t_sim, t_cluster), "clustering": (t_cluster, t_found),
              "writers": (t_found, end)}
    cpu = usage.ru_utime + usage.ru_stime
    result = {
        "threads": threads, "mode": mode, "wall": end,
        "stages": {"start": t_load, "read": t_count - t_load, "similarity": t_sim - t_build,
                   "dumps": t_cluster - t_sim, "clustering": t_found - t_cluster,
                   "writers": end - t_found},
        "peak_rss": usage.ru_maxrss * 1024,
        "stage_rss": {k: max((r for t, r in poller.samples if a <= t <= b), default=0)
                      for k, (a, b) in bounds.items()},
        "user": usage.ru_utime, "system": usage.ru_stime,
        "other_cores": max(0.0, (busy - cpu) / end) if end > 0 else 0.0,
        "clusters_line": next(l for _, l in stamps if FOUND_LINE.match(l)).decode(),
        "out_dir": str(out_dir),
    }
    if keep:
        (out_dir / "stdout.txt").write_bytes(stdout)
    else:
        shutil.rmtree(out_dir)
    return result


def floor(build_dir, folder, entries, threads, repeat=1):
    """The fastest of `repeat` runs of the floor loop."""
    best = None
    for _ in range(repeat):
        text = subprocess.run([str(build_dir / "bench" / "similarity_floor"), str(entries),
                               str(threads), str(folder / "cosines.bin")],
                              check=True, capture_output=True, text=True).stdout
        values = dict(line.split() for line in text.splitlines())
        if best is None or float(values["seconds"]) < best["seconds"]:
            best = {"threads": threads, "seconds": float(values["seconds"]),
                    "ns": float(values["ns_per_entry_thread"])}
    return best


def without_run_time(data):
    """The bytes with the time of korvane's closing "done in" line taken out."""
    return re.sub(rb"(?m)^(korvane: done in )[^:\n]*:", rb"\1<time>:", data)


def compare_dirs(a, b):
    """Names of the files that differ or exist on one side only (the run time
    in stderr.txt aside)."""
    def files(d):
        return {str(p.relative_to(d)) for p in Path(d).rglob("*")
                if p.is_file() and not p.is_symlink()}
    fa, fb = files(a), files(b)
    differ = sorted(fa ^ fb)
    same = 0
    for f in sorted(fa & fb):
        da, db = (Path(a) / f).read_bytes(), (Path(b) / f).read_bytes()
        if f == "stderr.txt":
            da, db = without_run_time(da), without_run_time(db)
        if da == db:
            same += 1
        else:
            differ.append(f)
    return same, differ


# ---- large collections ------------------------------------------------------

SPLIT_LINE = re.compile(rb"^Split \d+ cameras into (\d+) parts")


def scene_bytes_estimate(folder):
    """The scene in korvane's memory, from the counts in the bundle file: per observation a
    view (16 bytes) and two ints in its camera's lists; per point and camera their records."""
    with open(folder / "bundle.rd.out", "rb") as f:
        f.readline()
        n, m = (int(x) for x in f.readline().split())
        for _ in range(5 * n):
            f.readline()
        # The generator writes a point as three lines, the views on the third.
        obs = 0
        for k, line in enumerate(f):
            if k % 3 == 2:
                obs += int(line.split(None, 1)[0])
    return n * 176 + m * 56 + obs * 24, n, m, obs


def group_purity(folder, out_dir, clusters):
    """Mean over clusters of the share of its cameras from its most frequent group,
    from the option files (the cameras of each cluster, in memory proportional to them)."""
    groups = [int(x) for x in (folder / "groups.txt").read_text().split()]
    shares = []
    for i in range(clusters):
        words = (out_dir / f"option-cluster{i}").read_text().split("timages ")[1].split()
        members = [int(x) for x in words[1:1 + int(words[0])]]
        if members:
            shares.append(Counter(groups[q] for q in members).most_common(1)[0][1] / len(members))
    return sum(shares) / len(shares) if shares else 0.0


def summary_quality(out_dir):
    """Coverage, blind clusters and sizes as korvane's own summary gives them."""
    text = (out_dir / "clusters_summary.txt").read_text()
    q = {}
    m = re.search(r"clusters\s+(\d+)(?: \(sizes min (\d+), median ([\d.]+), max (\d+)\))?", text)
    q["clusters"] = int(m.group(1))
    q["sizes"] = [m.group(2), m.group(3), m.group(4)]
    m = re.search(r"coverage\s+([\d.]+) % of (\d+) points.*?, (\d+) lost", text)
    q["coverage"] = float(m.group(1)) / 100 if m else None
    q["lost_points"] = int(m.group(3)) if m else None
    m = re.search(r"blind clusters\s+(.*)", text)
    q["blind"] = 0 if m.group(1).startswith("none") else int(m.group(1).split()[0])
    m = re.search(r"parts\s+(\d+) \(largest (\d+) cameras, (\d+) overlap", text)
    q["parts"] = [int(m.group(1)), int(m.group(2)), int(m.group(3))] if m else None
    return q


def run_large(build_dir, folder, name, threads, mode, partition):
    """One run on a large scene, with or without -partition: stage times, peak memory and
    the summary's quality figures."""
    out_dir = OUT / name
    shutil.rmtree(out_dir, ignore_errors=True)
    out_dir.mkdir(parents=True)
    for f in ("bundle.rd.out", "list.txt"):
        (out_dir / f).symlink_to((folder / f).resolve())
    cmd = [str(build_dir / "korvane"), "-i", str(out_dir / "bundle.rd.out"), "-l",
           str(out_dir / "list.txt"), "-threads", str(threads), "-similarity", mode]
    if partition:
        cmd += ["-partition", str(partition)]
    stamps = []
    start = time.monotonic()
    with open(out_dir / "stderr.txt", "wb") as err:
        proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=err, bufsize=0)
        pending = b""
        while chunk := os.read(proc.stdout.fileno(), 1 << 16):
            now = time.monotonic() - start
            *lines, pending = (pending + chunk).split(b"\n")
            stamps.extend((now, line) for line in lines if not line.startswith(SIM_LINE))
        _, status, usage = os.wait4(proc.pid, 0)
        end = time.monotonic() - start
        proc.stdout.close()
    if os.waitstatus_to_exitcode(status) != 0:
        raise RuntimeError(f"{' '.join(cmd)} failed: {(out_dir / 'stderr.txt').read_text()[-500:]}")

    def first(test):
        return next(t for t, line in stamps if test(line))

    t_load = first(lambda l: l == b"Loading Bundler Output File...")
    t_count = first(COUNT_LINE.match)
    t_found = first(FOUND_LINE.match)
    if partition:
        t_split = first(SPLIT_LINE.match)
        t_parts = first(lambda l: l == b"Clustering each part with dominant sets...")
        stages = {"read": t_count - t_load, "split": t_split - t_count,
                  "dumps": t_parts - t_split, "parts": t_found - t_parts}
    else:
        t_build = first(lambda l: l == b"Building similarity matrix...")
        t_cluster = first(lambda l: l == b"Clustering with dominant sets...")
        stages = {"read": t_count - t_load, "similarity and dumps": t_cluster - t_build,
                  "clustering": t_found - t_cluster}
    stages["writers"] = end - t_found
    q = summary_quality(out_dir)
    q["purity"] = group_purity(folder, out_dir, q["clusters"])
    shutil.rmtree(out_dir)
    return {"mode": mode, "partition": partition, "threads": threads, "wall": end,
            "stages": stages, "peak_rss": usage.ru_maxrss * 1024,
            "user": usage.ru_utime, "system": usage.ru_stime, "quality": q}


# ---- the report -------------------------------------------------------------

def mb(x):
    return f"{x / 1e6:.1f}"


def cpu_model():
    for line in Path("/proc/cpuinfo").read_text().splitlines():
        if line.startswith("model name"):
            return line.split(":", 1)[1].strip()
    return platform.processor() or "unknown"


def physical_cores():
    cores = set()
    phys = core = None
    for line in Path("/proc/cpuinfo").read_text().splitlines() + [""]:
        if line.startswith("physical id"):
            phys = line.split(":")[1].strip()
        elif line.startswith("core id"):
            core = line.split(":")[1].strip()
        elif not line.strip():
            if core is not None:
                cores.add((phys, core))
            phys = core = None
    return len(cores) or ALL


def report(data):
    r = []
    w = r.append
    m = data["machine"]
    w("# korvane benchmark results\n")
    w(f"Generated by `python3 bench/run.py {data['argv']}` on {m['date']}" +
      (f" (the parts left out are from the run of {data['kept_from']})" if "kept_from" in data
       else "") + ".\n")
    w(f"- Machine: {m['model']}, {m['cores']} logical cores ({m['physical']} physical), "
      f"{m['memory_gb']:.0f} GB memory, Linux {m['kernel']}.")
    w(f"- Load average (1, 5, 15 min) at start {' '.join(m['load_start'])}, at end "
      f"{' '.join(m['load_end'])}" +
      (f" (in the run of {data['kept_from']}: {' '.join(data['kept_load'][0])} and "
       f"{' '.join(data['kept_load'][1])})" if "kept_from" in data else "") +
      ": other jobs shared the machine, so times on many threads are upper bounds.")
    w(f"- Every multi-threaded figure is the fastest of {data['repeat']} runs (so are the floors "
      "on all threads); \"other jobs, cores\" is the machine's busy CPU time during the run "
      "less korvane's own, divided by the run's wall time (from /proc/stat).")
    w("- Build: Release, `-O3 -Wall -Wextra -ffp-contract=off -fno-fast-math`; every run uses "
      "`-similarity union` (the default) unless stated; \"all\" threads = "
      f"{ALL}.")
    w("- Stage times come from the time stamps of korvane's progress lines as they arrive on "
      "the pipe: read = \"Loading Bundler Output File...\" to the count line; similarity = "
      "\"Building similarity matrix...\" to the last \"Computing similarities\" line; dumps = "
      "that to \"Clustering with dominant sets...\"; clustering = that to \"K clusters found\"; "
      "writers = that to the exit. Peak RSS is the child's `ru_maxrss` (wait4).")
    w("- Union entries: the sum over all camera pairs of the length of the union of their point "
      "lists (what the default similarity evaluates); counted by `bench/union_entries`. "
      "ns/entry/thread = similarity stage time x threads / union entries.")
    w("- Floor: `bench/similarity_floor` runs `acosf`, the degree conversion in double and "
      "`expf` (plus the NaN test and the running single-precision sum) over as many entries as "
      "the scene has union entries, on cosines sampled from the scene's own union entries, on 1 "
      "thread and split over all threads.\n")

    w("## Scenes\n")
    w("| scene | cameras | groups | points | observations | union entries | file MB | "
      "scene in memory MB | generated in s |")
    w("|---|---:|---:|---:|---:|---:|---:|---:|---:|")
    for s in data["sizes"]:
        st = s["stats"]
        gen = f"{st['generation_seconds']:.0f}" if st["generation_seconds"] else "-"
        w(f"| {s['scene']} | {st['cameras']} | {s['groups']} | {st['points']} | "
          f"{st['observations']} | {st['union_entries']:.3e} | {mb(st['file_bytes'])} | "
          f"{mb(st['scene_bytes'])} | {gen} |")
    w("")

    w(f"## Stages on all {ALL} threads\n")
    w("| cameras | read s | similarity s | dumps s | clustering s | writers s | whole run s | "
      "ns/entry/thread | floor ns/entry (1 thread) | floor ns/entry/thread (all) | "
      "similarity / floor (all) | peak RSS MB | 8n^2 MB | RSS / 8n^2 | goal MB | memory | "
      "other jobs, cores |")
    w("|---:|" + "---:|" * 17)
    for s in data["sizes"]:
        run, st = s["run"], s["stats"]
        n = st["cameras"]
        ns = run["stages"]["similarity"] * ALL * 1e9 / st["union_entries"]
        dense = 8 * n * n
        goal = 2.2 * dense + st["scene_bytes"]
        f1, fa = s["floor_1"], s["floor_all"]
        w(f"| {n} | {run['stages']['read']:.2f} | {run['stages']['similarity']:.2f} | "
          f"{run['stages']['dumps']:.2f} | {run['stages']['clustering']:.2f} | "
          f"{run['stages']['writers']:.2f} | {run['wall']:.2f} | {ns:.1f} | "
          f"{f1['ns']:.1f} | {fa['ns']:.1f} | {ns / fa['ns']:.2f} | "
          f"{mb(run['peak_rss'])} | {mb(dense)} | {run['peak_rss'] / dense:.2f} | {mb(goal)} | "
          f"{'met' if run['peak_rss'] <= goal else 'missed'} | {run['other_cores']:.1f} |")
    w("")
    w("Peak resident memory within each stage (MB, sampled every few ms from /proc), against "
      "the matrix (8n^2) and the loaded scene:\n")
    w("| cameras | read | similarity | dumps | clustering | writers | 8n^2 | scene in memory | "
      "bundle file |")
    w("|---:|" + "---:|" * 8)
    for s in data["sizes"]:
        run, st = s["run"], s["stats"]
        n = st["cameras"]
        w(f"| {n} | " + " | ".join(mb(run["stage_rss"][k]) for k in
                                   ("read", "similarity", "dumps", "clustering", "writers")) +
          f" | {mb(8 * n * n)} | {mb(st['scene_bytes'])} | {mb(st['file_bytes'])} |")
    w("")

    sc = data["scaling"]
    w(f"## Thread scaling, whole run, {sc['cameras']} cameras\n")
    w("Cores left: the threads, or the cores that the other jobs left free if fewer.\n")
    w("| threads | whole run s | speed-up | speed-up / threads | similarity s | "
      "ns/entry/thread | read s | dumps s | clustering s | writers s | CPU s (user+sys) | "
      "other jobs, cores | speed-up / cores left |")
    w("|---:|" + "---:|" * 12)
    base = sc["runs"][0]["wall"]
    for run in sc["runs"]:
        t = run["threads"]
        ns = run["stages"]["similarity"] * t * 1e9 / sc["union_entries"]
        st = run["stages"]
        w(f"| {t} | {run['wall']:.2f} | {base / run['wall']:.2f} | "
          f"{base / run['wall'] / t:.2f} | {st['similarity']:.2f} | {ns:.1f} | "
          f"{st['read']:.2f} | {st['dumps']:.2f} | {st['clustering']:.2f} | "
          f"{st['writers']:.2f} | {run['user'] + run['system']:.1f} | "
          f"{run['other_cores']:.1f} | "
          f"{base / run['wall'] / min(t, max(1.0, ALL - run['other_cores'])):.2f} |")
    w("")

    t = data.get("targets")
    if t:
        w(f"## Targets on {t['cameras']} cameras\n")
        w("| target | measured | goal | result |")
        w("|---|---:|---:|---|")
        for row in t["rows"]:
            w(f"| {row[0]} | {row[1]} | {row[2]} | {row[3]} |")
        w("")

    nat = data.get("native")
    if nat:
        w("## -march=native\n")
        w("Both builds (`-DKORVANE_NATIVE=OFF` and `ON`, each with `-ffp-contract=off`) run on "
          "the same scenes; every output file and standard output compared byte for byte.\n")
        w("| scene | mode | threads | files identical | files differing | stdout | "
          "whole run s (plain / native) |")
        w("|---|---|---:|---:|---|---|---|")
        for c in nat:
            w(f"| {c['scene']} | {c['mode']} | {c['threads']} | {c['same']} | "
              f"{', '.join(c['differ']) or 'none'} | "
              f"{'identical' if c['stdout_same'] else 'differs'} | "
              f"{c['wall_plain']:.2f} / {c['wall_native']:.2f} |")
        w("")

    modes = data.get("modes")
    if modes:
        w("## Similarity modes on scenes of separate buildings\n")
        w("`tools/make_scene.py --layout buildings` (buildings 300-450 m apart, every camera "
          "sees only its own building; groups.txt gives each camera's building), korvane with "
          "its default options besides `-similarity`. Coverage: the share of the points seen by "
          "two or more cameras that two or more members of at least one cluster see. Main-group "
          "share: the mean over clusters of the share of a cluster's cameras from its most "
          "frequent building. Blind clusters: clusters in which no point is seen by two members. "
          "Similarity times: the similarity stage alone, on 1 thread and on all threads.\n")
        w("| scene | mode | clusters | sizes min/median/max | coverage | points lost | "
          "main-group share | blind clusters | similarity s (1 thread) | "
          f"similarity s ({ALL} threads) | union / shared (1 thread) | "
          f"union / shared ({ALL} threads) |")
        w("|---|---|---:|---|---:|---:|---:|---:|---:|---:|---:|---:|")
        for s in modes:
            for mode in ("union", "shared"):
                q = s[mode]
                ratio = " | "
                if mode == "shared":
                    ratio = (f"{s['union']['sim_1'] / max(q['sim_1'], 1e-9):.1f}x | "
                             f"{s['union']['sim_all'] / max(q['sim_all'], 1e-9):.1f}x")
                w(f"| {s['scene']} | {mode} | {q['clusters']} | "
                  f"{'/'.join(map(str, q['sizes']))} | {100 * q['coverage']:.2f} % | "
                  f"{q['lost_points']} | {100 * q['main_group_share']:.1f} % | "
                  f"{len(q['blind_clusters'])} | {q['sim_1']:.3f} | {q['sim_all']:.3f} | "
                  f"{ratio} |")
        w("")

    if data.get("large"):
        w("## Large collections: -partition\n")
        w("Generated `mixed` scenes (`tools/make_scene.py --obs-per-camera 600 --views-per-point "
          "8`, 25 groups per 2,000 cameras), korvane on all threads with `-partition P` or "
          "without it. Stages from the progress lines: read = loading to the count line; split = "
          "co-visibility graph and METIS to the \"Split\" line; dumps = parts.txt, points.txt "
          "and cameras.txt; parts = the similarities and clusterings of all parts and the "
          "overlap placement, to \"K clusters found\"; writers = to the exit. Peak RSS is "
          "`ru_maxrss`; the scene in memory is estimated from the counts (24 bytes per "
          "observation, 56 per point, 176 per camera). Group purity: the mean over clusters of "
          "the share of its cameras from its most frequent generator group.\n")
        w("| scene | observations | scene in memory MB | mode | -partition | parts (largest) | "
          "wall s | read s | split s | parts s (or similarity + clustering) | writers s | "
          "peak RSS MB | RSS / scene | clusters | sizes min/median/max | coverage | blind | "
          "group purity | us per camera | CPU s (user+sys) |")
        w("|---|---:|---:|---|---:|---|---:|---:|---:|---|---:|---:|---:|---:|---|---:|---:|---:|"
          "---:|---:|")
        for e in data["large"]:
            for run in e["runs"]:
                st, q = run["stages"], run["quality"]
                parts = f"{q['parts'][0]} ({q['parts'][1]})" if q.get("parts") else "1"
                middle = (f"{st['parts']:.1f}" if "parts" in st else
                          f"{st['similarity and dumps']:.1f} + {st['clustering']:.1f}")
                split = f"{st['split']:.1f}" if "split" in st else ""
                cpu = f"{run['user'] + run['system']:.1f}" if "user" in run else ""
                w(f"| {e['scene']} | {e['observations']} | {mb(e['scene_bytes'])} | "
                  f"{run['mode']} | {run['partition'] or 'none'} | {parts} | {run['wall']:.1f} | "
                  f"{st['read']:.1f} | {split} | {middle} | {st['writers']:.1f} | "
                  f"{mb(run['peak_rss'])} | {run['peak_rss'] / e['scene_bytes']:.2f} | "
                  f"{q['clusters']} | {'/'.join(str(x) for x in q['sizes'])} | "
                  f"{100 * q['coverage']:.2f} % | {q['blind']} | {q['purity']:.3f} | "
                  f"{1e6 * run['wall'] / e['cameras']:.0f} | {cpu} |")
        w("")

    if "coverage" in data:
        w(coverage_section(data["coverage"]))

    notes = BENCH / "NOTES.md"
    if notes.exists():
        w(notes.read_text().rstrip() + "\n")
    return "\n".join(r)


# ---- coverage and cap ---------------------------------------------------------

SUMMARY_CLUSTERS = re.compile(r"^clusters +(\d+) \(sizes min (\d+), median ([\d.]+), max (\d+)\)")
SUMMARY_COVERAGE = re.compile(r"^coverage +([\d.]+) % of (\d+) points? .*, (\d+) lost")
SUMMARY_CAP = re.compile(r"^cap +\d+ .*overlap cameras (\d+) moved .*, (\d+) not placed")
SUMMARY_PASS = re.compile(r"^coverage pass +(\d+) cameras? added(?: \((\d+) new clusters?\))?")


COVERAGE_CURVE = (0.95, 0.97, 0.98, 0.99, 0.995)


def coverage_run(build_dir, folder, name, args, threads):
    """One korvane run with extra options: wall time and the summary's figures."""
    out_dir = OUT / name
    shutil.rmtree(out_dir, ignore_errors=True)
    out_dir.mkdir(parents=True)
    for f in ("bundle.rd.out", "list.txt"):
        (out_dir / f).symlink_to((folder / f).resolve())
    cmd = [str(build_dir / "korvane"), "-i", str(out_dir / "bundle.rd.out"), "-l",
           str(out_dir / "list.txt"), "-threads", str(threads)] + args
    start = time.monotonic()
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    result = {"args": " ".join(args), "wall": time.monotonic() - start}
    for line in (out_dir / "clusters_summary.txt").read_text().splitlines():
        if m := SUMMARY_CLUSTERS.match(line):
            result["clusters"], result["largest"] = int(m[1]), int(m[4])
        elif m := SUMMARY_PASS.match(line):
            result["added"], result["opened"] = int(m[1]), int(m[2] or 0)
        elif m := SUMMARY_COVERAGE.match(line):
            result["stereo"], result["lost"] = int(m[2]), int(m[3])
            result["coverage"] = (result["stereo"] - result["lost"]) / result["stereo"]
        elif m := SUMMARY_CAP.match(line):
            result["moved"], result["unplaced"] = int(m[1]), int(m[2])
    result["slots"] = sum(len(c) for c in read_clusters(out_dir))
    return result, out_dir


def coverage_pass(build_dir, folder, out_dir, target, cap, minsize, repeat):
    """The coverage pass alone on the clusters of a run without it: its figures."""
    text = subprocess.run([str(build_dir / "bench" / "coverage_pass"), str(folder / "bundle.rd.out"),
                           str(out_dir / "clusters_matrix.txt"), str(target), str(cap),
                           str(minsize), str(repeat)],
                          check=True, capture_output=True, text=True).stdout
    return {k: float(v) for k, v in (line.split() for line in text.splitlines())}


def coverage_bench(build_dir, scenes, repeat, done, rows=None, modes=("union", "shared")):
    """For each scene and similarity mode: the default run, then -cap at maxsize + 2 x noverlap
    and at maxsize, each without and with -coverage 0.995. Calls done(results) after each
    scene."""
    maxsize, noverlap, minsize, target = 50, 2, 3, 0.995
    rows = rows if rows is not None else []
    result = {"target": target, "maxsize": maxsize, "noverlap": noverlap, "rows": rows}
    for name, folder in scenes:
        for mode in modes:
            log(f"coverage: {name} {mode} (load {' '.join(load())})")
            base, out = coverage_run(build_dir, folder, f"{name}-cov", ["-similarity", mode], ALL)
            shutil.rmtree(out)
            entry = {"scene": name, "mode": mode, "plain": base, "caps": []}
            for cap in (maxsize + 2 * noverlap, maxsize):
                common = ["-similarity", mode, "-cap", str(cap)]
                capped, out = coverage_run(build_dir, folder, f"{name}-cov", common, ALL)
                seconds = coverage_pass(build_dir, folder, out, target, cap, minsize,
                                        repeat)["seconds"]
                # What lower targets would cost, as slots over the capped run.
                curve = {str(t): coverage_pass(build_dir, folder, out, t, cap, minsize, 1)["added"]
                         / capped["slots"] for t in COVERAGE_CURVE}
                shutil.rmtree(out)
                covered, out = coverage_run(build_dir, folder, f"{name}-cov",
                                            common + ["-coverage", str(target)], ALL)
                shutil.rmtree(out)
                entry["caps"].append({"cap": cap, "before": capped, "after": covered,
                                      "pass_seconds": seconds, "curve": curve})
            rows[:] = [r for r in rows if (r["scene"], r["mode"]) != (name, mode)] + [entry]
            done(result)
    return result


def coverage_section(cov):
    r = []
    w = r.append
    w("## Coverage and cap\n")
    w(f"Each scene in both similarity modes: the default run, then `-cap` at -maxsize + 2 x "
      f"-noverlap ({cov['maxsize'] + 2 * cov['noverlap']}) and at -maxsize ({cov['maxsize']}), "
      f"each without and with `-coverage {cov['target']}`, on all {ALL} threads. Coverage as the "
      "summary gives it; slots: the cameras of all clusters added up (a camera in two clusters "
      "counts twice), against the default run and against the run with the same cap and no "
      "pass. Pass: the coverage pass alone (`bench/coverage_pass` on the clusters of the run "
      "without it, the least of several runs), and its share of that run's wall time. Whole "
      "runs: wall time without and with the pass (one run each, on a shared machine: load "
      f"average {' '.join(cov['load'][0])} at the start, {' '.join(cov['load'][1])} at the end, "
      f"{cov['date']}).\n")
    w("| scene | mode | cap | coverage default / capped / with pass | largest default / capped "
      "/ with pass | overlap moved / not placed | cameras added (new clusters) | slots default "
      "/ capped / with pass | slots vs capped | pass s | pass / run | whole run s without / "
      "with pass |")
    w("|---|---|---:|---|---|---|---:|---|---:|---:|---:|---|")
    # A row without the default run or the whole run with the pass (too long for the
    # machine it ran on) takes the pass's figures from bench/coverage_pass; "-" where
    # there is no figure.
    def fig(run, key, form):
        return form.format(run[key]) if run and run.get(key) is not None else "-"

    for row in cov["rows"]:
        p = row.get("plain")
        for c in row["caps"]:
            b, a = c["before"], c["after"]
            extra = a["slots"] / b["slots"] - 1
            pc = f"{100 * p['coverage']:.2f}" if p else "-"
            w(f"| {row['scene']} | {row['mode']} | {c['cap']} | {pc} / "
              f"{100 * b['coverage']:.2f} / {100 * a['coverage']:.2f} % | "
              f"{fig(p, 'largest', '{}')} / {b['largest']} / {a['largest']} | "
              f"{b.get('moved', 0)} / {b.get('unplaced', 0)} | "
              f"{a.get('added', 0)} ({a.get('opened', 0)}) | {fig(p, 'slots', '{}')} / "
              f"{b['slots']} / {a['slots']} | +{100 * extra:.1f} % | {c['pass_seconds']:.3f} | "
              f"{100 * c['pass_seconds'] / b['wall']:.1f} % | {b['wall']:.1f} / "
              f"{fig(a, 'wall', '{:.1f}')} |")
    w("")
    w("Camera slots the pass adds (over the run with the same cap and no pass) for lower "
      "targets, from `bench/coverage_pass` on the same clusters:\n")
    w("| scene | mode | cap | " + " | ".join(f"{100 * t:g} %" for t in COVERAGE_CURVE) + " |")
    w("|---|---|---:|" + "---:|" * len(COVERAGE_CURVE))
    for row in cov["rows"]:
        for c in row["caps"]:
            curve = c.get("curve", {})
            w(f"| {row['scene']} | {row['mode']} | {c['cap']} | " +
              " | ".join(f"+{100 * curve[k]:.1f} %" if k in curve else "" for k in
                         (str(t) for t in COVERAGE_CURVE)) + " |")
    w("")
    notes = BENCH / "NOTES-coverage.md"
    if notes.exists():
        w(notes.read_text().rstrip() + "\n")
    return "\n".join(r)


# ---- main -------------------------------------------------------------------

def groups_for(n):
    return max(2, round(25 * n / 2000))


def main():
    global GENERATOR
    parser = argparse.ArgumentParser(description=" ".join(__doc__.split("\n\n")[0].split()))
    parser.add_argument("--sizes", default="500,1000,2000,4000",
                        help="camera counts of the scaling scenes (default %(default)s)")
    parser.add_argument("--quick", action="store_true",
                        help="sizes 500,1000; scaling at 1, 4 and all threads on 1000 cameras; "
                             "one scene for the similarity modes")
    parser.add_argument("--scaling-size", type=int, default=2000,
                        help="cameras of the thread-scaling scene (default %(default)s)")
    parser.add_argument("--skip", default="",
                        help="comma-separated parts to leave out: sizes, scaling, native, modes, "
                             "large")
    parser.add_argument("--repeat", type=int, default=None,
                        help="runs per multi-threaded measurement, the fastest kept "
                             "(default 3, with --quick 1)")
    parser.add_argument("--generator", default=str(GENERATOR),
                        help="the scene generator (default tools/make_scene.py)")
    parser.add_argument("--output", default=str(BENCH / "RESULTS.md"),
                        help="the report (default bench/RESULTS.md)")
    parser.add_argument("--large", default="10000,100000",
                        help="camera counts of the large scenes run with -partition "
                             "(default %(default)s)")
    parser.add_argument("--large-plain", default="10000",
                        help="large scenes also run without -partition (default %(default)s)")
    parser.add_argument("--partition", default="2000",
                        help="the -partition values of the large runs, comma-separated, "
                             "for a sweep (default %(default)s)")
    parser.add_argument("--report-only", action="store_true",
                        help="write the report again from bench/results.json (after editing "
                             "bench/NOTES.md), without running anything")
    parser.add_argument("--coverage", action="store_true",
                        help="only the coverage-and-cap section: 2,000 and 10,000 cameras and the "
                             "building scenes (the rest of the results is kept)")
    parser.add_argument("--coverage-scenes", default="",
                        help="with --coverage: only these scenes (comma-separated names such as "
                             "mixed-10000), keeping the figures of the others")
    parser.add_argument("--coverage-modes", default="union,shared",
                        help="with --coverage: the similarity modes (default %(default)s)")
    args = parser.parse_args()
    if args.coverage:
        data = json.loads((BENCH / "results.json").read_text())
        plain = build(native=False)
        OUT.mkdir(parents=True, exist_ok=True)
        scenes = [("mixed-2000", scene("mixed-2000", 2000, groups_for(2000), "mixed"))]
        scenes += [(f"buildings-{n}-g{g}", scene(f"buildings-{n}-g{g}", n, g, "buildings"))
                   for n, g in ((300, 8), (600, 8), (450, 12))]
        scenes.append(("mixed-10000", scene("mixed-10000", 10000, groups_for(10000), "mixed")))
        wanted = set(filter(None, args.coverage_scenes.split(",")))
        kept = []
        if wanted:
            scenes = [(name, folder) for name, folder in scenes if name in wanted]
            kept = data.get("coverage", {}).get("rows", [])
        load_start = data.get("coverage", {}).get("load", [load()])[0] if wanted else load()

        def done(results):
            # Written after every scene, so that a long run leaves its figures so far.
            data["coverage"] = dict(results, load=[load_start, load()],
                                    date=datetime.datetime.now().strftime("%Y-%m-%d %H:%M"))
            (BENCH / "results.json").write_text(json.dumps(data, indent=1) + "\n")
            Path(args.output).write_text(report(data))
            log(f"wrote {args.output}")

        coverage_bench(plain, scenes, args.repeat or 3, done, kept,
                       tuple(filter(None, args.coverage_modes.split(","))))
        return
    if args.report_only:
        data = json.loads((BENCH / "results.json").read_text())
        write_report(args.output, report(data))
        return
    GENERATOR = Path(args.generator).resolve()

    sizes = [int(x) for x in args.sizes.split(",") if x]
    threads = [1, 2, 4, 8, ALL]
    scaling_size = args.scaling_size
    mode_scenes = [(300, 8), (600, 8), (450, 12)]
    if args.repeat is None:
        args.repeat = 1 if args.quick else 3
    if args.quick:
        sizes = [500, 1000] if args.sizes == parser.get_default("sizes") else sizes
        threads = [1, 4, ALL]
        scaling_size = 1000 if args.scaling_size == 2000 else args.scaling_size
        mode_scenes = mode_scenes[:1]
    threads = sorted(set(t for t in threads if t <= ALL))
    skip = set(filter(None, args.skip.split(",")))

    data = {"argv": " ".join(sys.argv[1:]), "repeat": args.repeat, "machine": {
        "model": cpu_model(), "cores": ALL, "physical": physical_cores(),
        "memory_gb": os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES") / 2**30,
        "kernel": platform.release(), "date": datetime.datetime.now().strftime("%Y-%m-%d %H:%M"),
        "load_start": load()}}
    plain = build(native=False)
    OUT.mkdir(parents=True, exist_ok=True)

    data["sizes"] = []
    by_size = {}
    if "sizes" not in skip:
        for n in sizes:
            g = groups_for(n)
            folder = scene(f"mixed-{n}", n, g, "mixed")
            stats = scene_stats(plain, folder)
            log(f"{n} cameras: run on {ALL} threads (load {' '.join(load())})")
            run = run_korvane(plain, folder, f"mixed-{n}-t{ALL}", ALL, repeat=args.repeat)
            log(f"  {run['wall']:.1f} s; floor")
            entry = {"scene": f"mixed-{n}", "groups": g, "stats": stats, "run": run,
                     "floor_1": floor(plain, folder, stats["union_entries"], 1),
                     "floor_all": floor(plain, folder, stats["union_entries"], ALL,
                                        repeat=args.repeat)}
            data["sizes"].append(entry)
            by_size[n] = entry

    if "scaling" not in skip:
        n = scaling_size
        folder = scene(f"mixed-{n}", n, groups_for(n), "mixed")
        stats = scene_stats(plain, folder)
        runs = []
        for t in threads:
            if t == ALL and n in by_size:
                runs.append(by_size[n]["run"])
                continue
            log(f"scaling {n} cameras: {t} threads (load {' '.join(load())})")
            # One thread is hardly touched by other jobs and is the longest run.
            runs.append(run_korvane(plain, folder, f"mixed-{n}-t{t}", t,
                                    repeat=1 if t == 1 else args.repeat))
        data["scaling"] = {"cameras": n, "union_entries": stats["union_entries"], "runs": runs}
        if n not in by_size and "sizes" in skip and (BENCH / "results.json").exists():
            # The floors of the size left out, from the last results.
            for entry in json.loads((BENCH / "results.json").read_text()).get("sizes", []):
                if entry["stats"]["cameras"] == n:
                    by_size[n] = entry
        if n in by_size:
            data["targets"] = targets(by_size[n], runs, physical_cores())

    if "native" not in skip:
        native = build(native=True)
        checks = []
        cases = [(min(sizes + [1000], key=lambda x: abs(x - 1000)), "mixed", "union", ALL)]
        cases.append((300, "buildings", "shared", ALL))
        for n, layout, mode, t in cases:
            name = f"{layout}-{n}" if layout == "mixed" else f"{layout}-{n}-g8"
            folder = scene(name, n, groups_for(n) if layout == "mixed" else 8, layout)
            log(f"native check on {name} ({mode})")
            # Both in the same folder, since its path is part of the outputs.
            a = run_korvane(plain, folder, f"{name}-cmp", t, mode, keep=True)
            saved = OUT / f"{name}-plain"
            shutil.rmtree(saved, ignore_errors=True)
            Path(a["out_dir"]).rename(saved)
            b = run_korvane(native, folder, f"{name}-cmp", t, mode, keep=True)
            same, differ = compare_dirs(saved, b["out_dir"])
            differ = [f for f in differ if f != "stderr.txt"] + (
                ["stderr.txt"] if "stderr.txt" in differ else [])
            checks.append({"scene": name, "mode": mode, "threads": t, "same": same,
                           "differ": differ,
                           "stdout_same": "stdout.txt" not in differ,
                           "wall_plain": a["wall"], "wall_native": b["wall"]})
            shutil.rmtree(saved)
            shutil.rmtree(b["out_dir"])
        data["native"] = checks

    if "modes" not in skip:
        data["modes"] = []
        for n, g in mode_scenes:
            name = f"buildings-{n}-g{g}"
            folder = scene(name, n, g, "buildings")
            entry = {"scene": name}
            for mode in ("union", "shared"):
                log(f"modes: {name} {mode}")
                run = run_korvane(plain, folder, f"{name}-{mode}", ALL, mode, keep=True)
                q = cluster_quality(folder, Path(run["out_dir"]))
                shutil.rmtree(run["out_dir"])
                # The shared stage lasts some milliseconds: the least of several
                # runs of the stage itself, in either mode alike.
                for key, t in (("sim_all", ALL), ("sim_1", 1)):
                    q[key] = min(run_once(plain, folder, f"{name}-{mode}-t{t}", t, mode,
                                          False)["stages"]["similarity"]
                                 for _ in range(args.repeat))
                entry[mode] = q
            data["modes"].append(entry)

    if "large" not in skip:
        data["large"] = []
        plain_sizes = {int(x) for x in args.large_plain.split(",") if x}
        for n in [int(x) for x in args.large.split(",") if x]:
            folder = scene(f"mixed-{n}", n, groups_for(n), "mixed")
            scene_bytes, cameras, points, obs = scene_bytes_estimate(folder)
            entry = {"scene": f"mixed-{n}", "cameras": cameras, "points": points,
                     "observations": obs, "scene_bytes": scene_bytes, "runs": []}
            sweep = [int(x) for x in args.partition.split(",") if x]
            for partition in (sweep + ([0] if n in plain_sizes else [])):
                for mode in ("union", "shared"):
                    log(f"large {n} cameras, {mode}, -partition {partition or 'none'} "
                        f"(load {' '.join(load())})")
                    run = run_large(plain, folder, f"large-{n}-{mode}-{partition}", ALL, mode,
                                    partition)
                    log(f"  {run['wall']:.1f} s")
                    entry["runs"].append(run)
            data["large"].append(entry)

    data["machine"]["load_end"] = load()
    # A part left out keeps its figures from the last results, if any.
    previous = BENCH / "results.json"
    if skip and previous.exists():
        old = json.loads(previous.read_text())
        parts = {"sizes": ("sizes",), "scaling": ("scaling", "targets"),
                 "native": ("native",), "modes": ("modes",), "large": ("large",)}
        for part in skip:
            for key in parts.get(part, ()):
                if key in old:
                    data[key] = old[key]
        data["kept_from"] = old.get("kept_from", old["machine"]["date"])
        data["kept_load"] = old.get("kept_load",
                                    [old["machine"]["load_start"], old["machine"]["load_end"]])
    if previous.exists() and "coverage" in (old := json.loads(previous.read_text())):
        data["coverage"] = old["coverage"]
    previous.write_text(json.dumps(data, indent=1) + "\n")
    write_report(args.output, report(data))
    log(f"wrote {args.output}")


def targets(size, runs, cores):
    st, run = size["stats"], runs[-1]
    n = st["cameras"]
    ns = run["stages"]["similarity"] * ALL * 1e9 / st["union_entries"]
    fa, f1 = size["floor_all"], size["floor_1"]
    rows = []
    ratio = ns / fa["ns"]
    rows.append(["similarity per thread vs floor per thread (all threads)",
                 f"{ns:.1f} vs {fa['ns']:.1f} ns = {ratio:.2f}x", "<= 1.3x",
                 "met" if ratio <= 1.3 else "missed"])
    ratio1 = ns / f1["ns"]
    rows.append(["similarity per thread (all threads) vs floor on 1 thread",
                 f"{ns:.1f} vs {f1['ns']:.1f} ns = {ratio1:.2f}x", "(reference)", ""])
    base = runs[0]["wall"]
    worst = None
    for r in runs:
        t = r["threads"]
        if t <= cores:
            eff = base / r["wall"] / t
            worst = eff if worst is None else min(worst, eff)
    rows.append([f"speed-up / threads, 1 to {cores} threads (worst)", f"{worst:.2f}", ">= 0.75",
                 "met" if worst >= 0.75 else "missed"])
    bound = 1.5 * f1["seconds"] / cores
    rows.append([f"whole run on {ALL} threads vs 1.5 x floor(1 thread) / {cores}",
                 f"{run['wall']:.2f} s", f"<= {bound:.2f} s",
                 "met" if run["wall"] <= bound else "missed"])
    goal = 2.2 * 8 * n * n + st["scene_bytes"]
    rows.append(["peak RSS", f"{mb(run['peak_rss'])} MB", f"<= {mb(goal)} MB",
                 "met" if run["peak_rss"] <= goal else "missed"])
    return {"cameras": n, "rows": rows}


if __name__ == "__main__":
    main()
