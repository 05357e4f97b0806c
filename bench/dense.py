#!/usr/bin/python3
"""Dense benchmark: korvane's clusters judged by the cloud pmvs2 makes of them.

    PMVS2=/path/to/pmvs2 /usr/bin/python3 bench/dense.py [--build DIR] [--work DIR]
        [--scenes b300,m300,kermit] [--sets NAME,...] [--jobs J] [--fresh]

For each scene: a pmvs2 workspace (tools/render_pmvs.py: rendered discs for two
generated 300-camera scenes, b300 of 8 separate building sites and m300 of a town
whose camera groups share surfaces; the undistorted photographs for
Bundler's kermit example), three pmvs2 runs over all cameras (the first is the
reference; the second repeats it and shows the spread of its threads' timing; the
third lists the images in reverse order, another draw of pmvs2's image order and
the fair yardstick for the clusters, whose runs draw orders of their own), then for
every option set: korvane, its runner, korvane-merge, and the figures:

  completeness at r  share of the reference's points with a merged point within r
  accuracy at r      share of the merged points with a reference point within r
                     (r = 1, 2, 5 s; s = the reference's median point spacing)
  duplicates         pairs of merged points within 0.5 s that come from different clusters
  camera slots       the sum of the clusters' target images
  pmvs2 wall         the sum of the pmvs2 runs' elapsed times (each with the option
                     files' CPU 4), and the largest run's peak resident memory

For the runs of MERGE_SETS, the clusters' clouds are also merged at each radius
of MERGE_RADII and measured against the clouds taken together. The pmvs2 runs
are reused when their cloud and timing are there (--fresh redoes them); a merge is
redone when korvane-merge is newer than its cloud. Writes WORK/dense.json and the tables into bench/RESULTS.md between its
dense markers. Needs pmvs2 (PMVS2=path; never part of this project, see
bench/README.md), Debian's python3-numpy, python3-pil and python3-scipy, and
/usr/bin/time (package time).
"""

import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import time
from pathlib import Path

try:
    import numpy as np
    from scipy.spatial import cKDTree
except ImportError as err:
    sys.exit("dense.py: needs python3-numpy and python3-scipy (apt-get install python3-numpy python3-scipy "
             "python3-pil; run with /usr/bin/python3): %s" % err)

ROOT = Path(__file__).resolve().parent.parent
RENDER = ROOT / "tools" / "render_pmvs.py"
MAKE_SCENE = ROOT / "tools" / "make_scene.py"
RESULTS = ROOT / "bench" / "RESULTS.md"
NOTES = ROOT / "bench" / "NOTES-dense.md"
BEGIN = "<!-- dense benchmark: written by bench/dense.py -->"
END = "<!-- end of the dense benchmark -->"
BIGRUN_LOCK = "/work/ext/bigrun.lock"

# The option files' pmvs2 settings (korvane's defaults), used for the all-camera runs.
PMVS_SETTINGS = ("level 1\ncsize 2\nthreshold 0.7\nwsize 7\nminImageNum 3\nCPU 4\nsetEdge 0\n"
                 "useBound 0\nuseVisData 0\nsequence -1\nmaxAngle 10\nquad 2.0\n")

# name, korvane arguments, scenes it runs on
GENERATED = ("b300", "m300")
OPTION_SETS = [
    ("default", [], GENERATED + ("kermit",)),
    ("recipe", ["-maxsize", "50", "-noverlap", "2", "-cap", "54", "-coverage", "0.97"], GENERATED),
    ("shared", ["-similarity", "shared"], GENERATED),
    ("shared-ov10", ["-similarity", "shared", "-noverlap", "10"], GENERATED),
    ("dense60", ["-dense", "60"], GENERATED),
    ("dense100", ["-dense", "100"], GENERATED),
    # A part of one cluster shares no camera with its neighbours; the coverage pass
    # adds the cameras that see the points across the seams.
    ("dense60-cov", ["-dense", "60", "-coverage", "0.999"], GENERATED),
    ("dense100-cov", ["-dense", "100", "-coverage", "1"], GENERATED),
    # Smaller parts: the cameras added across the cuts make the seams' surfaces twice.
    ("dense30-cov", ["-dense", "30", "-coverage", "0.999"], GENERATED),
    # Sized by memory: clusters joined while their estimated pmvs2 peak fits.
    ("memory-0.5G", ["-memory", "0.5G"], GENERATED),
    ("memory-1G", ["-memory", "1G"], GENERATED),
    ("memory-2G", ["-memory", "2G"], GENERATED),
    # pmvs2 keeps a patch that 2 images see well, not 3: it grows further from each seed.
    ("dense60-min2", ["-dense", "60", "-minImageNum", "2"], GENERATED),
    ("dense100-cov-min2", ["-dense", "100", "-coverage", "1", "-minImageNum", "2"], GENERATED),
    ("small", ["-maxsize", "4", "-minsize", "2"], ("kermit",)),
    ("small-shared", ["-maxsize", "4", "-minsize", "2", "-similarity", "shared"], ("kermit",)),
    ("dense5", ["-dense", "5"], ("kermit",)),
    ("dense100-c999", ["-dense", "100", "-coverage", "0.999"], ("kermit",)),
    ("small-min2", ["-maxsize", "4", "-minsize", "2", "-minImageNum", "2"], ("kermit",)),
    ("dense100-c999-min2", ["-dense", "100", "-coverage", "0.999", "-minImageNum", "2"], ("kermit",)),
]

# What the merge costs: these runs' clouds merged at each radius (times the merge's
# median point spacing), against the clouds taken together.
MERGE_RADII = (0.5, 1.0, 1.5)
MERGE_SETS = {"b300": ("default", "dense30-cov"), "m300": ("default", "dense30-cov"), "kermit": ("small",)}


def log(*args):
    print("dense.py:", *args, file=sys.stderr, flush=True)


def run(cmd, **kw):
    return subprocess.run([str(c) for c in cmd], check=True, **kw)


# ---- workspaces ----------------------------------------------------------------
def scene_generated(work, name):
    """b300: 300 cameras around 8 separate buildings; m300: 300 cameras in a town whose
    groups see shared surfaces."""
    scene = work / (name + "-scene")
    layout = "buildings" if name == "b300" else "mixed"
    if not (scene / "bundle.rd.out").exists():
        run([sys.executable, MAKE_SCENE, "--out", scene, "--cameras", "300", "--groups", "8",
             "--layout", layout, "--quiet"])
    ws = work / name
    if not (ws / "visualize").exists():
        run([sys.executable, RENDER, "--scene", scene, "--out", ws])
    return ws


def scene_kermit(work, photos):
    if not photos or not (Path(photos) / "kermit000.jpg").exists():
        log("kermit: no photographs in %s (give --kermit-photos DIR; see bench/README.md); skipped" % photos)
        return None
    data = Path(os.environ.get("KORVANE_DATA", ROOT.parent / "shared" / "data")) / "real-kermit"
    if not (data / "bundle.out").exists():
        log("kermit: %s/bundle.out is missing; skipped" % data)
        return None
    ws = work / "kermit"
    if not (ws / "visualize").exists():
        run([sys.executable, RENDER, "--scene", data, "--bundle", "bundle.out", "--list", "list.txt",
             "--photos", photos, "--out", ws])
    return ws


def run_folder(ws, name):
    """A folder of its own for one run, sharing the workspace's images and matrices."""
    folder = ws / "runs" / name
    if (folder / "models").exists():
        return folder
    folder.mkdir(parents=True, exist_ok=True)
    for sub in ("txt", "visualize", "bundle.rd.out", "list.rd.txt"):
        link = folder / sub
        if not link.exists():
            link.symlink_to(Path("..") / ".." / sub)
    (folder / "models").mkdir()
    return folder


def camera_count(ws):
    with open(ws / "bundle.rd.out") as f:
        f.readline()
        return int(f.readline().split()[0])


# ---- pmvs2 ---------------------------------------------------------------------
TIMER = """#!/bin/sh
# pmvs2 under /usr/bin/time: one line "peak-KiB elapsed-s" per run into $DENSE_TIMES.
exec /usr/bin/time -a -o "$DENSE_TIMES" -f "%M %e" "$DENSE_PMVS2" "$@"
"""


def all_camera_run(ws, name, pmvs2, fresh, reverse=False):
    """pmvs2 on every camera; `reverse` lists the same images last to first. pmvs2 seeds
    its patches image by image in an order drawn from the images' positions in the
    option file, so the reversed list is another draw of the same run, while a second
    run of the same file repeats the draw and differs only by its threads' timing."""
    folder = run_folder(ws, name)
    ply = folder / "models" / "option-all.ply"
    times = folder / "models" / "times.txt"
    if fresh or not ply.exists() or not times.exists():
        n = camera_count(ws)
        images = ("timages %d %s\n" % (n, " ".join(str(i) for i in range(n - 1, -1, -1))) if reverse else
                  "timages -1 0 %d\n" % n)
        (folder / "option-all").write_text(PMVS_SETTINGS + images + "oimages 0\n")
        for f in (ply, times):
            if f.exists():
                f.unlink()
        log("%s: pmvs2 on all %d cameras (%s)" % (ws.name, n, name))
        cmd = ["/usr/bin/time", "-o", times, "-f", "%M %e", pmvs2, str(folder) + "/", "option-all"]
        # The all-camera runs of the big scene hold gigabytes: one at a time on the machine.
        if n > 50 and os.path.exists(os.path.dirname(BIGRUN_LOCK)):
            cmd = ["flock", BIGRUN_LOCK] + cmd
        with open(folder / "models" / "option-all.log", "w") as out:
            run(cmd, stdout=out, stderr=subprocess.STDOUT)
        if not ply.exists():
            sys.exit("dense.py: pmvs2 wrote no %s; see %s" % (ply, folder / "models" / "option-all.log"))
    peak, wall = times.read_text().split()[-2:]
    return {"ply": ply, "slots": camera_count(ws), "clusters": 1, "peak_mib": int(peak) / 1024.0,
            "wall_s": float(wall), "sum_wall_s": float(wall)}


def merge(folder, build, out, radius=None):
    """korvane-merge on a run folder; `radius` in the scene's units, None for its default.
    Clouds of a run by an earlier build carry no stamps: those are merged with -allow-stale."""
    extra = ["-radius", "%.9g" % radius] if radius else []
    if not list((folder / "models").glob("*.stamp")):
        extra.append("-allow-stale")
    with open(out.with_suffix(".log"), "w") as log_file:
        run([build / "korvane-merge", "-i", folder / "bundle.rd.out", "-o", out, "-threads", "4"] + extra,
            stdout=log_file, stderr=subprocess.STDOUT)
    return out


def merge_spacing(merged):
    """The median point spacing korvane-merge measured, from the report beside its cloud."""
    m = re.search(r"median point spacing ([0-9.eE+-]+)", merged.with_suffix(".txt").read_text())
    return float(m.group(1)) if m else None


def cluster_run(ws, name, args, build, pmvs2, jobs, fresh):
    folder = run_folder(ws, name)
    merged = folder / "models" / "merged.ply"
    times = folder / "models" / "times.txt"
    korvane = build / "korvane"
    if fresh or not merged.exists() or not times.exists():
        for old in folder.glob("option-cluster*"):
            old.unlink()
        for old in (folder / "models").glob("*"):
            old.unlink()
        log("%s: korvane %s" % (ws.name, " ".join(args) or "(default)"))
        with open(folder / "korvane.log", "w") as out:
            run([korvane, "-i", folder / "bundle.rd.out", "-l", folder / "list.rd.txt", "-o", folder,
                 "-dumps", "none", "-threads", "4"] + args, stdout=out, stderr=subprocess.STDOUT)
        timer = folder / "pmvs2-timed"
        timer.write_text(TIMER)
        timer.chmod(0o755)
        env = dict(os.environ, PMVS2=str(timer), DENSE_PMVS2=pmvs2, DENSE_TIMES=str(times))
        started = time.time()
        with open(folder / "runner.log", "w") as out:
            run([folder / "run-pmvs-clusters.sh", "-j", str(jobs)], env=env, stdout=out,
                stderr=subprocess.STDOUT)
        (folder / "models" / "runner-wall.txt").write_text("%.1f\n" % (time.time() - started))
    if not merged.exists() or merged.stat().st_mtime < (build / "korvane-merge").stat().st_mtime:
        merge(folder, build, merged)
    runs = [line.split() for line in times.read_text().splitlines() if line.strip()]
    options = sorted(folder.glob("option-cluster*"), key=lambda p: int(re.sub(r"\D", "", p.name)))
    slots = 0
    for opt in options:
        for line in opt.read_text().splitlines():
            if line.startswith("timages"):
                slots += int(line.split()[1])
    return {"ply": merged, "clusters": len(options), "slots": slots,
            "cluster_plys": [folder / "models" / (p.name + ".ply") for p in options],
            "peak_mib": max(int(r[0]) for r in runs) / 1024.0,
            "sum_wall_s": sum(float(r[1]) for r in runs),
            "wall_s": float((folder / "models" / "runner-wall.txt").read_text()), "jobs": jobs}


# ---- clouds --------------------------------------------------------------------
PLY_TYPES = {"float": "f4", "float32": "f4", "double": "f8", "float64": "f8", "uchar": "u1", "uint8": "u1",
             "char": "i1", "int8": "i1", "ushort": "u2", "uint16": "u2", "short": "i2", "int16": "i2",
             "uint": "u4", "uint32": "u4", "int": "i4", "int32": "i4"}


def read_ply(path):
    """The vertex positions of a PLY file (ASCII or binary little-endian) as an n x 3 array."""
    with open(path, "rb") as f:
        if f.readline().strip() != b"ply":
            sys.exit("dense.py: %s: not a PLY file" % path)
        fmt, count, props, in_vertex = None, 0, [], False
        while True:
            line = f.readline()
            if not line:
                sys.exit("dense.py: %s: no end_header" % path)
            words = line.decode("ascii", "replace").split()
            if not words:
                continue
            if words[0] == "format":
                fmt = words[1]
            elif words[0] == "element":
                in_vertex = words[1] == "vertex"
                if in_vertex:
                    count = int(words[2])
            elif words[0] == "property" and in_vertex:
                props.append((words[-1], PLY_TYPES[words[1]]))
            elif words[0] == "end_header":
                break
        if fmt == "ascii":
            data = np.loadtxt(f, dtype=np.float64, max_rows=count, ndmin=2) if count else np.zeros((0, len(props)))
            names = [p[0] for p in props]
            return data[:, [names.index("x"), names.index("y"), names.index("z")]]
        if fmt != "binary_little_endian":
            sys.exit("dense.py: %s: PLY format %s not read" % (path, fmt))
        rec = np.frombuffer(f.read(count * np.dtype([(n, "<" + t) for n, t in props]).itemsize),
                            dtype=[(n, "<" + t) for n, t in props], count=count)
        return np.stack([rec["x"], rec["y"], rec["z"]], axis=1).astype(np.float64)


def spacing(points):
    if len(points) < 2:
        return 0.0
    d, _ = cKDTree(points).query(points, k=2)
    return float(np.median(d[:, 1]))


def share_within(points, tree, radius):
    if len(points) == 0:
        return 0.0
    d, _ = tree.query(points, k=1, distance_upper_bound=radius)
    return float(np.mean(np.isfinite(d)))


def merge_rows(result, build):
    """The clusters' clouds together, then merged at each of MERGE_RADII."""
    plys = [p for p in result["cluster_plys"] if p.exists()]
    folder = result["ply"].parent.parent
    union = folder / "models" / "together.ply"
    if not union.exists() or any(union.stat().st_mtime < p.stat().st_mtime for p in plys):
        write_ply(union, np.vstack([read_ply(p) for p in plys]))
    s = merge_spacing(result["ply"])
    rows = [dict(result, ply=union, radius="none (the clouds together)")]
    for f in MERGE_RADII:
        out = folder / "models" / ("merged-r%g.ply" % f)
        if not out.exists() or out.stat().st_mtime < result["ply"].stat().st_mtime:
            merge(folder, build, out, f * s)
        rows.append(dict(result, ply=out, radius="%g s" % f))
    return rows


def write_ply(path, points):
    with open(path, "wb") as f:
        f.write(b"ply\nformat binary_little_endian 1.0\nelement vertex %d\n"
                b"property float x\nproperty float y\nproperty float z\nend_header\n" % len(points))
        f.write(points.astype("<f4").tobytes())


def cluster_labels(merged, cluster_plys):
    """The cluster each merged point came from: the cluster cloud holding it."""
    clouds = [read_ply(p) if p.exists() else np.zeros((0, 3)) for p in cluster_plys]
    union = np.vstack(clouds) if clouds else np.zeros((0, 3))
    labels = np.concatenate([np.full(len(c), k) for k, c in enumerate(clouds)]) if clouds else np.zeros(0)
    if len(union) == 0 or len(merged) == 0:
        return np.zeros(len(merged), dtype=np.int64)
    _, idx = cKDTree(union).query(merged, k=1)
    return labels[idx].astype(np.int64)


def figures(result, ref_points, ref_tree, s):
    pts = read_ply(result["ply"])
    tree = cKDTree(pts) if len(pts) else None
    out = {"points": len(pts)}
    for r in (1, 2, 5):
        out["completeness_%d" % r] = share_within(ref_points, tree, r * s) if tree is not None else 0.0
        out["accuracy_%d" % r] = share_within(pts, ref_tree, r * s)
    if "cluster_plys" in result and tree is not None:
        labels = cluster_labels(pts, result["cluster_plys"])
        pairs = tree.query_pairs(0.5 * s, output_type="ndarray")
        out["duplicates"] = int(np.sum(labels[pairs[:, 0]] != labels[pairs[:, 1]])) if len(pairs) else 0
    return out


# ---- tables --------------------------------------------------------------------
def pct(v):
    return "%.1f" % (100.0 * v)


def table(scene, rows, s, n):
    lines = ["### %s (%d cameras; s = %.4g, the reference's median point spacing)" % (scene, n, s), "",
             "| run | korvane options | clusters / camera slots | points | completeness 1 / 2 / 5 s | "
             "accuracy 1 / 2 / 5 s | duplicates < 0.5 s | pmvs2 wall (sum) | largest pmvs2 run |",
             "|---|---|---|---|---|---|---|---|---|"]
    for r in rows:
        dup = r.get("duplicates")
        dup = "–" if dup is None else "%d (%.2f %%)" % (dup, 100.0 * dup / max(r["points"], 1))
        lines.append("| %s | %s | %d / %d | %d | %s / %s / %s %% | %s / %s / %s %% | %s | %.0f s | %.0f MiB |" % (
            r["name"], "`%s`" % " ".join(r["args"]) if r["args"] else "", r["clusters"], r["slots"], r["points"],
            pct(r["completeness_1"]), pct(r["completeness_2"]), pct(r["completeness_5"]),
            pct(r["accuracy_1"]), pct(r["accuracy_2"]), pct(r["accuracy_5"]), dup, r["sum_wall_s"],
            r["peak_mib"]))
    return "\n".join(lines) + "\n"


def merge_table(scene, rows):
    lines = ["What the merge costs on %s: the clusters' clouds merged at each radius (times the merge's own "
             "median point spacing; its default is 0.5), against the clouds taken together." % scene, "",
             "| run | merge radius | points | completeness 1 / 2 / 5 s | duplicates < 0.5 s |", "|---|---|---|---|---|"]
    for r in rows:
        lines.append("| %s | %s | %d | %s / %s / %s %% | %d (%.2f %%) |" % (
            r["name"], r["radius"], r["points"], pct(r["completeness_1"]), pct(r["completeness_2"]),
            pct(r["completeness_5"]), r["duplicates"], 100.0 * r["duplicates"] / max(r["points"], 1)))
    return "\n".join(lines) + "\n"


def write_results(text, command):
    old = RESULTS.read_text() if RESULTS.exists() else ""
    notes = NOTES.read_text() if NOTES.exists() else ""
    block = (BEGIN + "\n## Dense\n\n" + notes + ("\n" if notes else "") + "Made by\n\n    " + command +
             "\n\n" + text + END + "\n")
    if BEGIN in old and END in old:
        new = old[:old.index(BEGIN)] + block + old[old.index(END) + len(END) + 1:]
    elif "\n## Merge\n" in old:
        # Before the Merge section, which bench/merge_bench.py rewrites to the end of the file.
        at = old.index("\n## Merge\n") + 1
        new = old[:at] + block + "\n" + old[at:]
    else:
        new = old + ("\n" if old and not old.endswith("\n\n") else "") + block
    RESULTS.write_text(new)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--build", default=str(ROOT / "build-bench"),
                    help="a build folder with korvane and korvane-merge (default: build-bench/, built in Release "
                    "when missing)")
    ap.add_argument("--work", default=str(ROOT / "bench" / "scenes" / "dense"),
                    help="folder for the workspaces and runs (default bench/scenes/dense)")
    ap.add_argument("--scenes", default="b300,m300,kermit", help="comma-separated: b300, m300, kermit (default all three)")
    ap.add_argument("--sets", default="", help="comma-separated option-set names (default all)")
    ap.add_argument("--kermit-photos", default=os.environ.get("KERMIT_PHOTOS", "/work/ext/kermit-src/examples/kermit"),
                    help="folder with Bundler's kermit000.jpg ... kermit010.jpg")
    ap.add_argument("--jobs", type=int, default=2, help="pmvs2 runs at a time in the runner (default 2)")
    ap.add_argument("--fresh", action="store_true", help="redo the pmvs2 runs even when their results exist")
    ap.add_argument("--no-results", action="store_true", help="do not rewrite bench/RESULTS.md")
    ap.add_argument("--extra", action="append", default=[], metavar="NAME=ARGS",
                    help="one more option set for every scene of this run, e.g. 'm60=-maxsize 60' "
                    "(may be repeated)")
    args = ap.parse_args()
    for extra in args.extra:
        name, _, words = extra.partition("=")
        if not name or not words:
            sys.exit("dense.py: --extra %r is not NAME=ARGS" % extra)
        OPTION_SETS.append((name, words.split(), GENERATED + ("kermit",)))
        if args.sets:
            args.sets += "," + name

    pmvs2 = os.environ.get("PMVS2")
    if not pmvs2:
        sys.exit("dense.py: PMVS2 is not set: build pmvs2 by hand as bench/README.md says, then run "
                 "PMVS2=/path/to/pmvs2 %s" % " ".join(sys.argv))
    pmvs2 = shutil.which(pmvs2) or pmvs2
    if not os.access(pmvs2, os.X_OK):
        sys.exit("dense.py: PMVS2=%s is not an executable program" % pmvs2)
    if not os.access("/usr/bin/time", os.X_OK):
        sys.exit("dense.py: /usr/bin/time is missing (apt-get install time)")
    build = Path(args.build).resolve()
    if not (build / "korvane").exists():
        run(["cmake", "-S", ROOT, "-B", build, "-DCMAKE_BUILD_TYPE=Release", "-DKORVANE_TESTS=OFF"],
            stdout=subprocess.DEVNULL)
        run(["cmake", "--build", build, "-j4", "--target", "korvane", "korvane-merge"], stdout=subprocess.DEVNULL)
    work = Path(args.work).resolve()
    work.mkdir(parents=True, exist_ok=True)
    wanted = set(filter(None, args.sets.split(",")))

    report, text = {}, ""
    for scene in filter(None, args.scenes.split(",")):
        if scene in GENERATED:
            ws = scene_generated(work, scene)
        elif scene == "kermit":
            ws = scene_kermit(work, args.kermit_photos)
        else:
            sys.exit("dense.py: unknown scene %r (b300, m300, kermit)" % scene)
        if ws is None:
            continue
        # The cluster runs first: the all-camera runs may wait for the machine's big-run lock.
        done = []
        for name, kargs, scenes in OPTION_SETS:
            if scene not in scenes or (wanted and name not in wanted):
                continue
            done.append((name, kargs, cluster_run(ws, name, kargs, build, pmvs2, args.jobs, args.fresh)))
        ref = all_camera_run(ws, "all-1", pmvs2, args.fresh)
        rep = all_camera_run(ws, "all-2", pmvs2, args.fresh)
        rev = all_camera_run(ws, "all-rev", pmvs2, args.fresh, reverse=True)
        ref_points = read_ply(ref["ply"])
        ref_tree = cKDTree(ref_points)
        s = spacing(ref_points)
        rows = []
        firsts = [("all cameras (reference)", [], ref), ("all cameras again (spread)", [], rep),
                  ("all cameras, images in reverse order", [], rev)]
        for name, kargs, res in firsts + done:
            row = dict(res, name=name, args=kargs)
            row.update(figures(res, ref_points, ref_tree, s))
            rows.append(row)
            log("%s %s: completeness %s / %s / %s %%, %d slots" % (
                scene, name, pct(row["completeness_1"]), pct(row["completeness_2"]), pct(row["completeness_5"]),
                row["slots"]))
        report[scene] = {"spacing": s, "rows": [{k: (str(v) if isinstance(v, Path) else v) for k, v in r.items()
                                                 if k not in ("cluster_plys",)} for r in rows]}
        text += table(scene, rows, s, camera_count(ws)) + "\n"
        costs = []
        for name, kargs, res in done:
            if name in MERGE_SETS.get(scene, ()):
                for row in merge_rows(res, build):
                    row.update(figures(row, ref_points, ref_tree, s), name=name)
                    costs.append(row)
        if costs:
            text += merge_table(scene, costs) + "\n"
    (work / "dense.json").write_text(json.dumps(report, indent=1) + "\n")
    print(text, end="")
    if not args.no_results and text:
        write_results(text, "PMVS2=/path/to/pmvs2 /usr/bin/python3 bench/dense.py " + " ".join(sys.argv[1:]))


if __name__ == "__main__":
    main()
