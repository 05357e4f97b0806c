#!/usr/bin/env python3
"""Check a scene written by make_scene.py (or any bundle file v0.3 with its list).

Usage: check_scene.py DIR [--image-size WxH] [--noise SIGMA] [--tolerance PX]

DIR holds bundle.rd.out, list.txt and optionally groups.txt. The check fails
(exit status 1) when a rotation is not orthonormal with determinant +1, a view
names a camera outside 0..N-1, a point is behind a camera that observes it,
an observation lies outside the image or more than the tolerance away from the
point's projection, a point lies where the camera's radial distortion has
turned back inwards, a camera observes one point twice or repeats a feature
key, a point has fewer than 2 views, or the list or groups file does not hold
one line per camera. It prints statistics of the scene on standard output.
"""

import argparse
import math
import os
import sys


def read_bundle(path):
    with open(path) as f:
        text = f.read()
    pos = 0
    while text.startswith("#", pos):
        end = text.find("\n", pos)
        pos = len(text) if end < 0 else end + 1
    tokens = text[pos:].split()
    n, m = int(tokens[0]), int(tokens[1])
    at = 2
    cams = []
    for _ in range(n):
        vals = [float(t) for t in tokens[at:at + 15]]
        at += 15
        cams.append((vals[0], vals[1], vals[2], vals[3:12], vals[12:15]))
    points = []
    for _ in range(m):
        xyz = [float(t) for t in tokens[at:at + 3]]
        rgb = [int(t) for t in tokens[at + 3:at + 6]]
        nv = int(tokens[at + 6])
        at += 7
        views = []
        for _ in range(nv):
            views.append((int(tokens[at]), int(tokens[at + 1]), float(tokens[at + 2]),
                          float(tokens[at + 3])))
            at += 4
        points.append((xyz, rgb, views))
    if at != len(tokens):
        raise ValueError("%d tokens after the last point" % (len(tokens) - at))
    return cams, points


def main(argv):
    ap = argparse.ArgumentParser(description="Check a generated scene.")
    ap.add_argument("dir")
    ap.add_argument("--image-size", default="3000x2000")
    ap.add_argument("--noise", type=float, default=0.5,
                    help="the generator's noise sigma; each coordinate may be off by 4 sigma")
    ap.add_argument("--tolerance", type=float, default=None,
                    help="largest allowed reprojection error in pixels (default from --noise)")
    args = ap.parse_args(argv)
    width, height = (int(v) for v in args.image_size.lower().split("x"))
    if args.tolerance is None:
        # Clipped noise on both coordinates, plus the 4 decimals of the file.
        args.tolerance = 4.0 * math.sqrt(2.0) * args.noise + 1e-3
    errors = []

    def fail(msg):
        if len(errors) < 20:
            print("FAIL: " + msg)
        errors.append(msg)

    cams, points = read_bundle(os.path.join(args.dir, "bundle.rd.out"))
    n = len(cams)
    for i, (f, k1, k2, r, t) in enumerate(cams):
        worst = 0.0
        for a in range(3):
            for b in range(3):
                d = sum(r[3 * a + k] * r[3 * b + k] for k in range(3))
                worst = max(worst, abs(d - (1.0 if a == b else 0.0)))
        det = (r[0] * (r[4] * r[8] - r[5] * r[7]) - r[1] * (r[3] * r[8] - r[5] * r[6]) +
               r[2] * (r[3] * r[7] - r[4] * r[6]))
        if worst > 1e-8 or abs(det - 1.0) > 1e-8:
            fail("camera %d: rotation not orthonormal with det +1 (%.3g off, det %.9f)" %
                 (i, worst, det))
        if not (100.0 <= f <= 10000.0):
            fail("camera %d: focal length %g" % (i, f))

    obs = [0] * n
    keys = [set() for _ in range(n)]
    max_err = 0.0
    nviews = 0
    for pi, (xyz, rgb, views) in enumerate(points):
        if len(views) < 2:
            fail("point %d: %d views" % (pi, len(views)))
        if any(c < 0 or c > 255 for c in rgb):
            fail("point %d: colour %s" % (pi, rgb))
        seen = set()
        for vi, (c, key, x, y) in enumerate(views):
            nviews += 1
            if not (0 <= c < n):
                fail("point %d view %d: camera %d outside 0..%d" % (pi, vi, c, n - 1))
                continue
            if c in seen:
                fail("point %d: camera %d twice" % (pi, c))
            seen.add(c)
            if key in keys[c]:
                fail("camera %d: key %d used twice" % (c, key))
            keys[c].add(key)
            obs[c] += 1
            f, k1, k2, r, t = cams[c]
            p = [sum(r[3 * a + k] * xyz[k] for k in range(3)) + t[a] for a in range(3)]
            if p[2] >= 0.0:
                fail("point %d view %d: behind camera %d (P.z = %g)" % (pi, vi, c, p[2]))
                continue
            ux, uy = -p[0] / p[2], -p[1] / p[2]
            rr = ux * ux + uy * uy
            if 1.0 + 3.0 * k1 * rr + 5.0 * k2 * rr * rr <= 0.0:
                fail("point %d view %d: beyond the fold of camera %d's distortion" % (pi, vi, c))
            s = f * (1.0 + k1 * rr + k2 * rr * rr)
            err = math.hypot(s * ux - x, s * uy - y)
            max_err = max(max_err, err)
            if err > args.tolerance:
                fail("point %d view %d: reprojection error %.3f px in camera %d" % (pi, vi, err, c))
            if abs(x) > 0.5 * width or abs(y) > 0.5 * height:
                fail("point %d view %d: (%.1f, %.1f) outside the image" % (pi, vi, x, y))

    with open(os.path.join(args.dir, "list.txt")) as f:
        names = [line.strip() for line in f if line.strip()]
    if len(names) != n:
        fail("list.txt: %d names for %d cameras" % (len(names), n))
    groups = None
    gpath = os.path.join(args.dir, "groups.txt")
    if os.path.exists(gpath):
        with open(gpath) as f:
            groups = [int(line) for line in f if line.strip()]
        if len(groups) != n:
            fail("groups.txt: %d lines for %d cameras" % (len(groups), n))
            groups = None

    print("%d cameras, %d points, %d observations" % (n, len(points), nviews))
    print("observations per camera: min %d, mean %.1f, max %d; cameras without any: %d" %
          (min(obs), nviews / n, max(obs), obs.count(0)))
    vp = sorted(len(v) for _, _, v in points)
    print("views per point: mean %.2f, median %d, max %d" %
          (nviews / max(1, len(points)), vp[len(vp) // 2] if vp else 0, vp[-1] if vp else 0))
    print("largest reprojection error: %.3f px" % max_err)
    if groups is not None:
        mixed = sum(1 for _, _, v in points if len({groups[c] for c, _, _, _ in v if 0 <= c < n}) > 1)
        print("%d groups; points seen from more than one group: %d (%.1f %%)" %
              (len(set(groups)), mixed, 100.0 * mixed / max(1, len(points))))
    print("%s: %s" % (args.dir, "FAILED (%d problems)" % len(errors) if errors else "ok"))
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
