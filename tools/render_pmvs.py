#!/usr/bin/python3
"""Turn a Bundler reconstruction into a pmvs2 workspace.

Two sources of images:
  rendered (default)  every observed point is drawn as a small textured disc at
                      its projection, on grey noise; the disc is sized by its
                      distance, so one point looks alike from every camera
  --photos DIR        the reconstruction's own photographs, undistorted with
                      each camera's k1, k2 (Bundler's radial model)

Writes into --out WS:
  bundle.rd.out  the registered cameras only (focal scaled to the new image
                 size, k1 = k2 = 0, observations undistorted and scaled)
  list.rd.txt    one line per registered camera: its image name in visualize/
  txt/%08d.txt   "CONTOUR" and P = -K [R | t], K = [[-f, 0, w/2 - 0.5],
                 [0, f, h/2 - 0.5], [0, 0, 1]], as pmvs2 reads it
  visualize/%08d.jpg, models/ (empty)

Needs Debian's python3-numpy and python3-pil (run it with /usr/bin/python3).
The same arguments give the same files byte for byte.
"""

import argparse
import os
import sys
import time

try:
    import numpy as np
    from PIL import Image
except ImportError as err:
    sys.exit("render_pmvs.py: needs python3-numpy and python3-pil (apt-get install python3-numpy "
             "python3-pil; run with /usr/bin/python3): %s" % err)


def parse_size(text):
    try:
        w, h = text.lower().split("x")
        w, h = int(w), int(h)
    except ValueError:
        raise argparse.ArgumentTypeError("expected WxH, got %r" % text)
    if w < 8 or h < 8:
        raise argparse.ArgumentTypeError("image size too small: %r" % text)
    return w, h


def read_bundle(path):
    """Cameras as (f, k1, k2, R 3x3, t 3) and points as (X 3, [(cam, key, x, y)])."""
    with open(path) as f:
        header = f.readline()
        if not header.startswith("# Bundle file v0.3"):
            sys.exit("render_pmvs.py: %s: not a Bundler v0.3 bundle file" % path)
        tokens = f.read().split()
    pos = 0

    def take(n):
        nonlocal pos
        if pos + n > len(tokens):
            sys.exit("render_pmvs.py: %s: file ends early" % path)
        out = tokens[pos:pos + n]
        pos += n
        return out

    ncams, npoints = (int(v) for v in take(2))
    cams = []
    for _ in range(ncams):
        v = np.array(take(15), dtype=np.float64)
        cams.append((v[0], v[1], v[2], v[3:12].reshape(3, 3), v[12:15]))
    points = []
    for _ in range(npoints):
        x = np.array(take(3), dtype=np.float64)
        take(3)  # colour
        nviews = int(take(1)[0])
        raw = take(4 * nviews)
        views = [(int(raw[4 * k]), int(raw[4 * k + 1]), float(raw[4 * k + 2]), float(raw[4 * k + 3]))
                 for k in range(nviews)]
        points.append((x, views))
    return cams, points


def read_list(path, count):
    with open(path) as f:
        names = [line.split()[0] for line in f if line.strip()]
    if len(names) != count:
        sys.exit("render_pmvs.py: %s: %d names for %d cameras" % (path, len(names), count))
    return names


def registered(cam):
    # Bundler writes a camera it could not place as all zeros.
    f, _, _, r, _ = cam
    return f != 0.0 and np.any(r != 0.0)


def undistort_normalized(xd, k1, k2):
    """Solve p (1 + k1 |p|^2 + k2 |p|^4) = xd for p by fixed-point iteration."""
    p = np.array(xd, dtype=np.float64)
    for _ in range(30):
        r2 = p @ p
        p = xd / (1.0 + k1 * r2 + k2 * r2 * r2)
    return p


def projection(f, r, t, w, h):
    k = np.array([[-f, 0.0, w / 2.0 - 0.5], [0.0, f, h / 2.0 - 0.5], [0.0, 0.0, 1.0]])
    return -k @ np.hstack([r, t.reshape(3, 1)])


def write_matrix(path, p):
    with open(path, "w") as out:
        out.write("CONTOUR\n")
        for row in p:
            out.write(" ".join("%.10e" % v for v in row) + "\n")


def point_colours(npoints, seed):
    rng = np.random.default_rng(seed + 7919)
    return rng.integers(30, 226, size=(npoints, 3)).astype(np.float64)


def draw_disc(img, u, v, radius, colour, phase):
    """Anti-aliased disc with rings, so the inside has texture to correlate."""
    h, w, _ = img.shape
    x0, x1 = int(np.floor(u - radius - 1)), int(np.ceil(u + radius + 1)) + 1
    y0, y1 = int(np.floor(v - radius - 1)), int(np.ceil(v + radius + 1)) + 1
    x0, y0, x1, y1 = max(x0, 0), max(y0, 0), min(x1, w), min(y1, h)
    if x0 >= x1 or y0 >= y1:
        return
    ys, xs = np.mgrid[y0:y1, x0:x1]
    d = np.hypot(xs - u, ys - v)
    alpha = np.clip(radius + 0.5 - d, 0.0, 1.0)[..., None]
    rings = 0.65 + 0.35 * np.cos(2.0 * np.pi * (1.5 * d / radius + phase))[..., None]
    patch = img[y0:y1, x0:x1]
    img[y0:y1, x0:x1] = patch * (1.0 - alpha) + alpha * np.clip(colour * rings, 0.0, 255.0)


def save_jpeg(img, path, quality):
    Image.fromarray(np.clip(np.rint(img), 0, 255).astype(np.uint8)).save(path, "JPEG", quality=quality,
                                                                         subsampling=0)


def bilinear(src, xs, ys):
    """Sample src (h, w, 3) at float pixel positions; outside the image is black."""
    h, w, _ = src.shape
    x0 = np.floor(xs).astype(np.int64)
    y0 = np.floor(ys).astype(np.int64)
    fx = (xs - x0)[..., None]
    fy = (ys - y0)[..., None]
    out = np.zeros(xs.shape + (3,), dtype=np.float64)
    for dy, wy in ((0, 1.0 - fy), (1, fy)):
        for dx, wx in ((0, 1.0 - fx), (1, fx)):
            xi, yi = x0 + dx, y0 + dy
            inside = ((xi >= 0) & (xi < w) & (yi >= 0) & (yi < h))[..., None]
            val = src[np.clip(yi, 0, h - 1), np.clip(xi, 0, w - 1)]
            out += np.where(inside, val * wx * wy, 0.0)
    return out


def undistort_photo(src, f, k1, k2):
    """Bundler's RadialUndistort: same size and focal, each pixel fetched through r(p)."""
    h, w, _ = src.shape
    ys, xs = np.mgrid[0:h, 0:w].astype(np.float64)
    px = (xs - (w / 2.0 - 0.5)) / f
    py = ((h / 2.0 - 0.5) - ys) / f
    r2 = px * px + py * py
    scale = 1.0 + k1 * r2 + k2 * r2 * r2
    return bilinear(src, w / 2.0 - 0.5 + f * scale * px, h / 2.0 - 0.5 - f * scale * py)


def main():
    ap = argparse.ArgumentParser(
        description="Write a pmvs2 workspace (txt/, visualize/, models/, an undistorted bundle) from a "
        "Bundler reconstruction: rendered textured discs, or the undistorted photographs.")
    ap.add_argument("--scene", required=True, help="folder with the bundle file and the image list")
    ap.add_argument("--bundle", default="bundle.rd.out", help="bundle file in --scene (default bundle.rd.out)")
    ap.add_argument("--list", default="list.txt", help="image list in --scene (default list.txt)")
    ap.add_argument("--out", required=True, help="workspace folder to write (created if missing)")
    ap.add_argument("--scene-size", type=parse_size, default=(3000, 2000),
                    help="image size the reconstruction was made at (default 3000x2000; ignored with --photos)")
    ap.add_argument("--size", type=parse_size, default=(1000, 667),
                    help="rendered image size (default 1000x667); focal and observations are scaled to it")
    ap.add_argument("--disc", type=float, default=2.5,
                    help="disc radius in pixels at 1280 px width for a point at the median distance (default 2.5); "
                    "the radius follows the distance, between 0.5 and 3 times this")
    ap.add_argument("--noise", type=float, default=8.0, help="sigma of the grey background noise (default 8)")
    ap.add_argument("--quality", type=int, default=95, help="JPEG quality (default 95, 4:4:4)")
    ap.add_argument("--seed", type=int, default=1, help="seed of the noise and the disc colours (default 1)")
    ap.add_argument("--photos", help="folder with the photographs named in --list: undistort them instead of "
                    "rendering (their own size is kept)")
    ap.add_argument("--quiet", action="store_true", help="no summary on standard error")
    args = ap.parse_args()

    started = time.time()
    cams, points = read_bundle(os.path.join(args.scene, args.bundle))
    names = read_list(os.path.join(args.scene, args.list), len(cams))
    keep = [i for i, c in enumerate(cams) if registered(c)]
    new_index = {old: new for new, old in enumerate(keep)}
    for sub in ("txt", "visualize", "models"):
        os.makedirs(os.path.join(args.out, sub), exist_ok=True)

    # Image size and focal scale per camera.
    sizes, scales, photos = {}, {}, {}
    for i in keep:
        if args.photos:
            path = os.path.join(args.photos, os.path.basename(names[i]))
            photos[i] = np.asarray(Image.open(path).convert("RGB"), dtype=np.float64)
            sizes[i] = (photos[i].shape[1], photos[i].shape[0])
            scales[i] = 1.0
        else:
            sizes[i] = args.size
            scales[i] = args.size[0] / args.scene_size[0]

    # Observations: undistorted, scaled, in the new numbering.
    obs = {i: [] for i in keep}
    for pid, (x, views) in enumerate(points):
        for cam, key, ox, oy in views:
            if cam not in new_index:
                continue
            f, k1, k2, _, _ = cams[cam]
            p = undistort_normalized(np.array([ox, oy]) / f, k1, k2)
            s = scales[cam]
            obs[cam].append((pid, key, s * f * p[0], s * f * p[1]))

    with open(os.path.join(args.out, "bundle.rd.out"), "w") as out:
        out.write("# Bundle file v0.3\n%d %d\n" % (len(keep), len(points)))
        for i in keep:
            f, _, _, r, t = cams[i]
            out.write("%.10e 0 0\n" % (scales[i] * f))
            for row in r:
                out.write("%.10e %.10e %.10e\n" % tuple(row))
            out.write("%.10e %.10e %.10e\n" % tuple(t))
        per_point = [[] for _ in points]
        for i in keep:
            for pid, key, ux, uy in obs[i]:
                per_point[pid].append((new_index[i], key, ux, uy))
        for pid, (x, _) in enumerate(points):
            views = per_point[pid]
            out.write("%.10e %.10e %.10e\n128 128 128\n%d%s\n" % (
                x[0], x[1], x[2], len(views), "".join(" %d %d %.4f %.4f" % v for v in views)))
    with open(os.path.join(args.out, "list.rd.txt"), "w") as out:
        for n in range(len(keep)):
            out.write("visualize/%08d.jpg\n" % n)

    colours = point_colours(len(points), args.seed)
    phases = np.random.default_rng(args.seed + 104729).random(len(points))
    # World radius of a disc: the median observation gets --disc px (at 1280 px width).
    depths = []
    for i in keep:
        _, _, _, r, t = cams[i]
        for pid, _, _, _ in obs[i]:
            depths.append((-(r @ points[pid][0] + t)[2], cams[i][0] * scales[i]))
    depths = np.array(depths) if depths else np.zeros((0, 2))
    ratio = np.median(depths[:, 0] / depths[:, 1]) if len(depths) else 0.0
    discs = 0
    for n, i in enumerate(keep):
        f, k1, k2, r, t = cams[i]
        w, h = sizes[i]
        s = scales[i]
        write_matrix(os.path.join(args.out, "txt", "%08d.txt" % n), projection(s * f, r, t, w, h))
        path = os.path.join(args.out, "visualize", "%08d.jpg" % n)
        if args.photos:
            save_jpeg(undistort_photo(photos[i], f, k1, k2), path, args.quality)
            continue
        rng = np.random.default_rng([args.seed, n])
        img = 128.0 + args.noise * rng.standard_normal((h, w, 3))
        base = args.disc * w / 1280.0
        drawn = []
        for pid, _, _, _ in obs[i]:
            pc = r @ points[pid][0] + t
            if pc[2] >= 0.0:
                continue
            u = w / 2.0 - 0.5 - s * f * pc[0] / pc[2]
            v = h / 2.0 - 0.5 + s * f * pc[1] / pc[2]
            radius = float(np.clip(base * ratio * s * f / -pc[2], 0.5 * base, 3.0 * base))
            drawn.append((-pc[2], u, v, radius, pid))
        # Far discs first, so near ones cover them as a surface would.
        for _, u, v, radius, pid in sorted(drawn, reverse=True):
            draw_disc(img, u, v, radius, colours[pid], phases[pid])
        discs += len(drawn)
        save_jpeg(img, path, args.quality)
    if not args.quiet:
        what = "undistorted photographs" if args.photos else "%d discs" % discs
        print("render_pmvs.py: %s: %d cameras (%d unregistered left out), %s, %.1f s" % (
            args.out, len(keep), len(cams) - len(keep), what, time.time() - started), file=sys.stderr)


if __name__ == "__main__":
    main()
