#!/usr/bin/env python3
"""Writes a Bundler reconstruction (bundle file v0.3 + image list) as a COLMAP text
model: cameras.txt, images.txt and points3D.txt.

Usage: tools/bundler_to_colmap.py BUNDLE LIST OUTDIR [--width W] [--height H]
(OUTDIR is created when missing.)

Each Bundler camera becomes a COLMAP camera of model RADIAL (f, cx, cy, k1, k2), the
distortion model Bundler uses, with the principal point at the image centre. Bundler
cameras look down -z with y up and image coordinates from the image centre with y
up; COLMAP cameras look down +z with y down and pixel coordinates from the top-left
corner, so the camera frame is turned by half a turn about its x axis and y is
flipped. Cameras with all-zero parameters (not registered by Bundler) and points
they alone observe are left out. A point's 2D observations are numbered per image in
the order the bundle file lists them.
"""

import argparse
import math
import os
import sys


def read_bundle(path):
    with open(path) as f:
        lines = f.read().split("\n")
    body = []
    for i, line in enumerate(lines):
        if not line.startswith("#"):
            body = lines[i:]
            break
    words = " ".join(body).split()
    pos = 0

    def take(count):
        nonlocal pos
        out = words[pos:pos + count]
        if len(out) < count:
            sys.exit(f"{path}: ends early")
        pos += count
        return out

    ncams, npoints = map(int, take(2))
    cameras = []
    for _ in range(ncams):
        f, k1, k2 = map(float, take(3))
        R = list(map(float, take(9)))
        t = list(map(float, take(3)))
        cameras.append({"f": f, "k1": k1, "k2": k2, "R": R, "t": t})
    points = []
    for _ in range(npoints):
        xyz = list(map(float, take(3)))
        rgb = list(map(int, take(3)))
        nviews = int(take(1)[0])
        views = []
        for _ in range(nviews):
            cam, key = map(int, take(2))
            x, y = map(float, take(2))
            views.append((cam, key, x, y))
        points.append({"xyz": xyz, "rgb": rgb, "views": views})
    return cameras, points


def read_list(path, count):
    names = []
    with open(path) as f:
        for line in f:
            words = line.split()
            if words:
                names.append(words[0])
    if len(names) < count:
        sys.exit(f"{path}: {len(names)} names for {count} cameras")
    return names[:count]


def quaternion(R):
    """Unit quaternion (w, x, y, z) of the row-major rotation R, w >= 0."""
    m = [R[0:3], R[3:6], R[6:9]]
    trace = m[0][0] + m[1][1] + m[2][2]
    if trace > 0:
        s = 2 * math.sqrt(trace + 1)
        q = (s / 4, (m[2][1] - m[1][2]) / s, (m[0][2] - m[2][0]) / s, (m[1][0] - m[0][1]) / s)
    elif m[0][0] > m[1][1] and m[0][0] > m[2][2]:
        s = 2 * math.sqrt(1 + m[0][0] - m[1][1] - m[2][2])
        q = ((m[2][1] - m[1][2]) / s, s / 4, (m[0][1] + m[1][0]) / s, (m[0][2] + m[2][0]) / s)
    elif m[1][1] > m[2][2]:
        s = 2 * math.sqrt(1 + m[1][1] - m[0][0] - m[2][2])
        q = ((m[0][2] - m[2][0]) / s, (m[0][1] + m[1][0]) / s, s / 4, (m[1][2] + m[2][1]) / s)
    else:
        s = 2 * math.sqrt(1 + m[2][2] - m[0][0] - m[1][1])
        q = ((m[1][0] - m[0][1]) / s, (m[0][2] + m[2][0]) / s, (m[1][2] + m[2][1]) / s, s / 4)
    norm = math.sqrt(sum(c * c for c in q))
    q = tuple(c / norm for c in q)
    return q if q[0] >= 0 else tuple(-c for c in q)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("bundle")
    parser.add_argument("list")
    parser.add_argument("outdir")
    parser.add_argument("--width", type=int, default=1600)
    parser.add_argument("--height", type=int, default=1200)
    args = parser.parse_args()

    try:
        os.makedirs(args.outdir, exist_ok=True)
    except OSError as e:
        sys.exit(f"{args.outdir}: cannot create the folder: {e.strerror}")

    cameras, points = read_bundle(args.bundle)
    names = read_list(args.list, len(cameras))
    cx, cy = args.width / 2, args.height / 2

    registered = [c["f"] != 0 or any(c["R"]) or any(c["t"]) for c in cameras]
    image_id = {}
    for i, ok in enumerate(registered):
        if ok:
            image_id[i] = len(image_id) + 1
    observations = {i: [] for i in image_id}  # per image: (x, y, point id)
    tracks = []
    for p in points:
        track = []
        for cam, _key, x, y in p["views"]:
            if cam not in image_id:
                continue
            track.append((cam, len(observations[cam])))
            observations[cam].append((x + cx, cy - y, len(tracks) + 1))
        if track:
            tracks.append((p, track))

    with open(f"{args.outdir}/cameras.txt", "w") as f:
        f.write("# Camera list with one line of data per camera:\n")
        f.write("#   CAMERA_ID, MODEL, WIDTH, HEIGHT, PARAMS[]\n")
        f.write(f"# Number of cameras: {len(image_id)}\n")
        for i, cid in image_id.items():
            c = cameras[i]
            f.write(f"{cid} RADIAL {args.width} {args.height} {c['f']!r} {cx!r} {cy!r} "
                    f"{c['k1']!r} {c['k2']!r}\n")
    with open(f"{args.outdir}/images.txt", "w") as f:
        f.write("# Image list with two lines of data per image:\n")
        f.write("#   IMAGE_ID, QW, QX, QY, QZ, TX, TY, TZ, CAMERA_ID, NAME\n")
        f.write("#   POINTS2D[] as (X, Y, POINT3D_ID)\n")
        f.write(f"# Number of images: {len(image_id)}\n")
        for i, iid in image_id.items():
            c = cameras[i]
            R = c["R"]
            # diag(1, -1, -1) applied from the left: rows 2 and 3 change sign.
            Rc = R[0:3] + [-v for v in R[3:9]]
            tc = [c["t"][0], -c["t"][1], -c["t"][2]]
            q = quaternion(Rc)
            f.write(f"{iid} " + " ".join(repr(v) for v in q) + " " +
                    " ".join(repr(v) for v in tc) + f" {iid} {names[i]}\n")
            f.write(" ".join(f"{x!r} {y!r} {pid}" for x, y, pid in observations[i]) + "\n")
    with open(f"{args.outdir}/points3D.txt", "w") as f:
        f.write("# 3D point list with one line of data per point:\n")
        f.write("#   POINT3D_ID, X, Y, Z, R, G, B, ERROR, TRACK[] as (IMAGE_ID, POINT2D_IDX)\n")
        f.write(f"# Number of points: {len(tracks)}\n")
        for pid, (p, track) in enumerate(tracks, start=1):
            x, y, z = p["xyz"]
            r, g, b = p["rgb"]
            f.write(f"{pid} {x!r} {y!r} {z!r} {r} {g} {b} 0 " +
                    " ".join(f"{image_id[cam]} {idx}" for cam, idx in track) + "\n")


if __name__ == "__main__":
    main()
