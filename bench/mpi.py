#!/usr/bin/env python3
"""The partitioned run over MPI ranks against the same run in one process.

Builds korvane with -DKORVANE_MPI=ON (in build-bench-mpi/ unless --build says otherwise),
takes the 10,000-camera bench scene from bench/scenes/ (generated as bench/run.py
generates it when absent), runs `korvane -partition P -threads R*T` and
`mpirun -np R korvane -partition P -threads T` in both similarity modes, checks
that every output file and standard output are the same bytes, and writes the
section "MPI" at the end of bench/RESULTS.md (replacing an earlier one): wall time
and its stages from the time stamps of the progress lines, CPU time, peak memory,
and per rank the bytes it received and the time it spent moving them
(KORVANE_MPI_STATS=1). Other jobs on the machine slow every figure; the section
records the load.
"""

import argparse
import json
import os
import re
import resource
import shutil
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
BENCH = ROOT / "bench"
SCENES = BENCH / "scenes"
OUT = BENCH / "out"
GENERATOR = ROOT / "tools" / "make_scene.py"


def log(text):
    print(text, file=sys.stderr, flush=True)


def build(folder):
    subprocess.run(["cmake", "-S", str(ROOT), "-B", str(folder), "-DCMAKE_BUILD_TYPE=Release",
                    "-DKORVANE_MPI=ON", "-DKORVANE_TESTS=OFF"], check=True,
                   stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", str(folder), "-j", "8", "--target", "korvane"],
                   check=True, stdout=subprocess.DEVNULL)
    return folder / "korvane"


def scene(cameras):
    folder = SCENES / f"mixed-{cameras}"
    if not (folder / "bundle.rd.out").exists():
        log(f"generating {folder.name}")
        subprocess.run([sys.executable, str(GENERATOR), "--cameras", str(cameras),
                        "--groups", str(cameras // 80), "--obs-per-camera", "600",
                        "--views-per-point", "8", "--layout", "mixed", "--seed", "1",
                        "--out", str(folder)], check=True, stdout=subprocess.DEVNULL)
    return folder


def fresh(folder, source):
    shutil.rmtree(folder, ignore_errors=True)
    folder.mkdir(parents=True)
    for name in ("bundle.rd.out", "list.txt"):
        try:
            os.link(source / name, folder / name)
        except OSError:
            shutil.copyfile(source / name, folder / name)


def run(command, cwd, env=None):
    """Wall time stamps of the progress lines, CPU seconds of the process tree, peak memory."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.monotonic()
    p = subprocess.Popen(command, cwd=cwd, env=env, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, text=True)
    stamps = []
    for line in p.stdout:
        stamps.append((time.monotonic() - start, line.rstrip("\n")))
    err = p.stderr.read()
    p.wait()
    wall = time.monotonic() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    if p.returncode != 0:
        raise SystemExit(f"{' '.join(command)} failed ({p.returncode}):\n{err}")
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)

    def at(prefix):
        return next((t for t, line in stamps if line.startswith(prefix)), None)

    split, clustering, found = at("Split "), at("Clustering each part"), None
    found = next((t for t, line in stamps if line.endswith(" clusters found")), None)
    ranks = [line for line in err.splitlines() if re.match(r"korvane: rank \d+: ", line)]
    return {
        "wall": wall, "cpu": cpu, "load": os.getloadavg()[0],
        "read_split": split, "parts": found - clustering if found and clustering else None,
        "after_parts": wall - found if found else None,
        "stdout": "\n".join(line for _, line in stamps),
        "stderr": "\n".join(line for line in err.splitlines() if line not in ranks),
        "ranks": [parse_rank(line) for line in ranks],
    }


def parse_rank(line):
    m = re.match(r"korvane: rank (\d+): (\d+) jobs, ([\d.]+) s working; received (\d+) bytes, "
                 r"sent (\d+) bytes, ([\d.]+) s in transfers, ([\d.]+) s encoding, "
                 r"([\d.]+) s waiting for work; peak (\d+) MB", line)
    keys = ["rank", "parts", "working", "received", "sent", "transfers", "encoding", "waiting",
            "peak_mb"]
    return {k: (float(v) if "." in v else int(v)) for k, v in zip(keys, m.groups())}


def same_outputs(a, b):
    names = sorted(p.name for p in a.iterdir())
    if names != sorted(p.name for p in b.iterdir()):
        return False
    return all((a / n).read_bytes() == (b / n).read_bytes() for n in names)


def section(rows, args, scene_dir):
    out = []
    w = out.append
    w("## MPI\n")
    w(f"`python3 bench/mpi.py`: the {args.cameras:,}-camera scene ({scene_dir.name}), "
      f"`-partition {args.partition}`, one process with `-threads {args.ranks * args.threads}` "
      f"against `mpirun --bind-to none -np {args.ranks}` with `-threads {args.threads}` on each "
      f"rank, on this machine ({os.cpu_count()} hardware threads). Every output file and "
      "standard output were the same bytes in every pair of runs. Wall times in seconds: "
      "reading and splitting, the parts, what follows them (overlap placement and the "
      "writers), the whole run; CPU is the time of every process of the run.\n")
    w("| similarity | run | read + split | parts | after the parts | wall | ratio | CPU s "
      "| peak MB (rank 0) | load |")
    w("|---|---|---:|---:|---:|---:|---:|---:|---:|---:|")
    for r in rows:
        for label, key in (("one process", "one"), (f"{args.ranks} ranks", "mpi")):
            x = r[key]
            ratio = f"{r['mpi']['wall'] / r['one']['wall']:.2f}" if key == "mpi" else ""
            peak = x["ranks"][0]["peak_mb"] if x["ranks"] else x.get("peak_self")
            w(f"| {r['mode']} | {label} | {x['read_split']:.1f} | {x['parts']:.1f} | "
              f"{x['after_parts']:.1f} | {x['wall']:.1f} | {ratio} | {x['cpu']:.0f} | "
              f"{peak if peak is not None else ''} | {x['load']:.0f} |")
    w("")
    w("Per rank (the runs above): parts clustered, seconds working (summed over the parts "
      "it ran side by side), bytes received and sent, seconds spent moving them, encoding "
      "and decoding them, and waiting for work (the other ranks, while rank 0 reads and "
      "splits), peak memory.\n")
    w("| similarity | rank | parts | working s | received | sent | transfers s | encoding s "
      "| waiting s | peak MB |")
    w("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    for r in rows:
        for k in sorted(r["mpi"]["ranks"], key=lambda k: k["rank"]):
            w(f"| {r['mode']} | {k['rank']} | {k['parts']} | {k['working']:.1f} | "
              f"{k['received'] / 1e6:.1f} MB | {k['sent'] / 1e6:.1f} MB | {k['transfers']:.3f} | "
              f"{k['encoding']:.2f} | {k['waiting']:.1f} | {k['peak_mb']} |")
    w("")
    return "\n".join(out) + "\n"


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--cameras", type=int, default=10000)
    ap.add_argument("--partition", type=int, default=2000)
    ap.add_argument("--ranks", type=int, default=3)
    ap.add_argument("--threads", type=int, default=5, help="threads per rank")
    ap.add_argument("--modes", default="union,shared")
    ap.add_argument("--build", type=Path, default=ROOT / "build-bench-mpi")
    ap.add_argument("--binary", type=Path, help="a korvane built with MPI (skips the build)")
    ap.add_argument("--output", type=Path, default=BENCH / "RESULTS.md")
    args = ap.parse_args()

    binary = args.binary or build(args.build)
    source = scene(args.cameras)
    mpirun = ["mpirun", "--bind-to", "none", "--oversubscribe"]
    if os.geteuid() == 0:
        mpirun.append("--allow-run-as-root")
    rows = []
    for mode in args.modes.split(","):
        common = ["-i", "bundle.rd.out", "-l", "list.txt", "-partition", str(args.partition),
                  "-similarity", mode]
        one_dir, mpi_dir = OUT / "mpi-one", OUT / "mpi-ranks"
        fresh(one_dir, source)
        log(f"{mode}: one process")
        peak_file = OUT / "mpi-one-peak.txt"
        one = run(["/usr/bin/time", "-o", str(peak_file), "-f", "%M", str(binary)] + common +
                  ["-threads", str(args.ranks * args.threads)], one_dir)
        one["peak_self"] = int(peak_file.read_text().split()[-1]) // 1024
        peak_file.unlink()
        fresh(mpi_dir, source)
        log(f"{mode}: {args.ranks} ranks")
        env = dict(os.environ, KORVANE_MPI_STATS="1")
        mpi = run(mpirun + ["-np", str(args.ranks), str(binary)] + common +
                  ["-threads", str(args.threads)], mpi_dir, env)
        if not same_outputs(one_dir, mpi_dir) or one["stdout"] != mpi["stdout"] \
                or one["stderr"] != mpi["stderr"]:
            raise SystemExit(f"{mode}: the outputs of the two runs differ")
        rows.append({"mode": mode, "one": one, "mpi": mpi})
        log(f"{mode}: {one['wall']:.1f} s against {mpi['wall']:.1f} s")

    text = args.output.read_text() if args.output.exists() else ""
    cut = text.find("\n## MPI\n")
    if text.startswith("## MPI\n"):
        cut = 0
    if cut >= 0:
        text = text[:cut].rstrip("\n") + "\n"
    args.output.write_text(text + "\n" + section(rows, args, source))
    (OUT / "mpi.json").write_text(json.dumps(
        [{"mode": r["mode"],
          **{key: {k: v for k, v in r[key].items() if k not in ("stdout", "stderr")}
             for key in ("one", "mpi")}} for r in rows], indent=1))


if __name__ == "__main__":
    main()
