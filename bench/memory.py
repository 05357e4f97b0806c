#!/usr/bin/python3
"""Memory benchmark: clusters sized by -memory against the real pmvs2's peak memory.

    PMVS2=/path/to/pmvs2 /usr/bin/python3 bench/memory.py --build DIR --work DIR
        [--render tools/render_pmvs.py] [--cameras 120] [--jobs 3]

Makes one generated scene of separate buildings (tools/make_scene.py), renders it
as a pmvs2 workspace at three image sizes (tools/render_pmvs.py), and for each size
and each budget of 0.5, 1 and 2 GB runs korvane -memory, then pmvs2 on every
cluster under /usr/bin/time (J at a time). For each run it prints, and appends to
WORK/memory.json: the clusters, their camera slots, each cluster's estimate (from
its option file) and measured peak resident memory, and the points pmvs2 wrote.
Beside it, the largest -maxsize (without -memory) whose clusters all stay within
the same budget by the same estimate (what a user would have had to find), with its
clusters, camera slots and the points pmvs2 makes of them. Prints a Markdown table
at the end.
"""

import argparse
import json
import math
import os
import re
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
SIZES = ("640x427", "1280x853", "2560x1707")
BUDGETS = (("0.5G", 512), ("1G", 1024), ("2G", 2048))


def run(cmd, **kw):
    return subprocess.run([str(c) for c in cmd], check=True, **kw)


def folder_for(ws, name):
    """A run folder sharing the workspace's images and camera matrices."""
    folder = ws / "runs" / name
    (folder / "models").mkdir(parents=True, exist_ok=True)
    for sub in ("txt", "visualize", "bundle.rd.out", "list.rd.txt"):
        link = folder / sub
        if not link.exists():
            link.symlink_to(Path("..") / ".." / sub)
    return folder


def korvane(build, folder, args):
    out = subprocess.run([str(build / "korvane"), "-i", str(folder / "bundle.rd.out"), "-l",
                          str(folder / "list.rd.txt"), "-dumps", "none"] + args,
                         capture_output=True, text=True)
    if out.returncode != 0:
        return None
    clusters = []
    k = len(open(folder / "clusters_matrix.txt").read().split("\n")) - 1
    for i in range(k):
        text = open(folder / ("option-cluster%d" % i)).read()
        m = re.search(r"estimated pmvs2 peak (\d+) MB", text.split("\n")[0])
        images = int(re.search(r"timages (\d+)", text).group(1))
        clusters.append({"images": images, "estimate_mb": int(m.group(1)) if m else None})
    return clusters


def pmvs2_run(pmvs2, folder, i):
    times = folder / ("time-cluster%d" % i)
    if not times.exists():
        with open(folder / "models" / ("option-cluster%d.log" % i), "w") as log:
            run(["/usr/bin/time", "-o", times, "-f", "%M %e", pmvs2, str(folder) + "/",
                 "option-cluster%d" % i], stdout=log, stderr=subprocess.STDOUT)
    kib, wall = open(times).read().split()[-2:]
    points = 0
    ply = folder / "models" / ("option-cluster%d.ply" % i)
    if ply.exists():
        with open(ply, "rb") as f:
            for line in f:
                if line.startswith(b"element vertex"):
                    points = int(line.split()[2])
                if line.startswith(b"end_header"):
                    break
    return int(kib) / 1024.0, float(wall), points


def estimate_mb(images, pixels, level=1, csize=2, wsize=7, cpu=4):
    """korvane's estimate of a pmvs2 run on `images` images of `pixels` pixels each, in
    whole MB as the option files give it (src/pmvs/pmvs_memory.cpp; the -memory runs
    below check that the two agree)."""
    def kib(mb):
        return math.ceil(mb * 1024.0)
    mp = pixels / 1e6
    working = mp / 4 ** level
    cells = working / (csize * csize)
    per_image = kib(5.36 * mp + (90.53 + 15.38 * level) * cells
                    + 2.07 * working * max(0, wsize - 7) / 4.0)
    total = kib(6.86) + images * per_image + kib(25.21 * cpu * working)
    return (total + 1023) // 1024


def largest_fitting_maxsize(build, folder, budget_mb, cameras, pixels):
    """The largest -maxsize whose clusters (overlap cameras included) all stay within the
    budget by korvane's estimate, run without -memory (which would join clusters)."""
    best, best_clusters = None, None
    lo, hi = 3, cameras
    while lo <= hi:
        mid = (lo + hi) // 2
        clusters = korvane(build, folder, ["-maxsize", str(mid)])
        for c in clusters or []:
            c["estimate_mb"] = estimate_mb(c["images"], pixels)
        if clusters and max(c["estimate_mb"] for c in clusters) <= budget_mb:
            best, best_clusters, lo = mid, clusters, mid + 1
        else:
            hi = mid - 1
    return best, best_clusters


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--build", required=True, type=Path)
    ap.add_argument("--work", required=True, type=Path)
    ap.add_argument("--render", default=str(ROOT / "tools" / "render_pmvs.py"))
    ap.add_argument("--cameras", type=int, default=120)
    ap.add_argument("--jobs", type=int, default=3)
    args = ap.parse_args()
    pmvs2 = os.environ.get("PMVS2", "pmvs2")
    work = args.work
    scene = work / "scene"
    if not (scene / "bundle.rd.out").exists():
        run([sys.executable, ROOT / "tools" / "make_scene.py", "--out", scene, "--cameras",
             args.cameras, "--groups", max(2, args.cameras // 40), "--layout", "buildings",
             "--quiet"])
    results = []
    for size in SIZES:
        ws = work / ("ws-" + size)
        if not (ws / "visualize").exists():
            run([sys.executable, args.render, "--scene", scene, "--out", ws, "--size", size,
                 "--quiet"])
        for label, budget_mb in BUDGETS:
            folder = folder_for(ws, "memory-" + label)
            clusters = korvane(args.build, folder, ["-memory", label])
            if clusters is None:
                results.append({"size": size, "budget": label, "refused": True})
                print(size, label, "refused", flush=True)
                continue
            with ThreadPoolExecutor(args.jobs) as pool:
                measured = list(pool.map(lambda i: pmvs2_run(pmvs2, folder, i),
                                         range(len(clusters))))
            width, height = (int(v) for v in size.split("x"))
            for c, (peak, wall, points) in zip(clusters, measured):
                c.update(peak_mb=peak, wall_s=wall, points=points)
                if c["estimate_mb"] != estimate_mb(c["images"], width * height):
                    sys.exit("memory.py: estimate_mb() no longer matches korvane's estimate "
                             "(%d MB for %d images)" % (c["estimate_mb"], c["images"]))
            # The search rewrites its folder's outputs run by run: a folder of its own.
            other = folder_for(ws, "maxsize-" + label)
            maxsize, by_count = largest_fitting_maxsize(args.build, other, budget_mb,
                                                        args.cameras, width * height)
            maxsize_points = None
            if maxsize:
                by_count = korvane(args.build, other, ["-maxsize", str(maxsize)])
                with ThreadPoolExecutor(args.jobs) as pool:
                    maxsize_points = sum(m[2] for m in pool.map(
                        lambda i: pmvs2_run(pmvs2, other, i), range(len(by_count))))
            row = {"size": size, "budget": label, "budget_mb": budget_mb, "clusters": clusters,
                   "maxsize": maxsize,
                   "maxsize_clusters": len(by_count) if by_count else None,
                   "maxsize_slots": sum(c["images"] for c in by_count) if by_count else None,
                   "maxsize_points": maxsize_points}
            results.append(row)
            print(json.dumps(row), flush=True)
            with open(work / "memory.json", "w") as f:
                json.dump(results, f, indent=1)
    print_table(results)


def print_table(results):
    print("| images | budget | clusters / camera slots | estimate min-max | measured peak min-max "
          "| worst measured / budget | estimate error (median, worst) | budget used (mean) "
          "| dense points | largest fitting -maxsize: clusters / slots, points |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    for r in results:
        if r.get("refused"):
            print("| %s | %s | refused: the budget cannot hold -minsize images | | | | | | | |"
                  % (r["size"], r["budget"]))
            continue
        cs = r["clusters"]
        errors = sorted(c["estimate_mb"] / c["peak_mb"] - 1 for c in cs)
        median = errors[len(errors) // 2] if len(errors) % 2 else (
            errors[len(errors) // 2 - 1] + errors[len(errors) // 2]) / 2
        worst = max(errors, key=abs)
        used = sum(c["estimate_mb"] for c in cs) / len(cs) / r["budget_mb"]
        ms = ("-maxsize %d: %d / %d, %d points" % (r["maxsize"], r["maxsize_clusters"],
                                                    r["maxsize_slots"], r["maxsize_points"])
              if r["maxsize"] else "none fits")
        print("| %s | %s | %d / %d | %d-%d MB | %.0f-%.0f MB | %.0f %% | %+.0f %%, %+.0f %% | %.0f %% | %d | %s |" % (
            r["size"], r["budget"], len(cs), sum(c["images"] for c in cs),
            min(c["estimate_mb"] for c in cs), max(c["estimate_mb"] for c in cs),
            min(c["peak_mb"] for c in cs), max(c["peak_mb"] for c in cs),
            100 * max(c["peak_mb"] for c in cs) / r["budget_mb"], 100 * median, 100 * worst,
            100 * used, sum(c["points"] for c in cs), ms))


if __name__ == "__main__":
    main()
