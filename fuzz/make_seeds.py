#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into fuzz/corpus/<target>/.

Hand-made bundle files (valid, degenerate and broken ones), argument vectors,
and small scenes cut from the shipped example. Run it again after changing a
case; the files are committed.
Usage: fuzz/make_seeds.py [example-bundle example-list]
"""
import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)

IDENTITY = "1 0 0\n0 1 0\n0 0 1\n"


def camera(focal, rotation, t):
    return f"{focal} 0 0\n{rotation}{t[0]} {t[1]} {t[2]}\n"


def bundle(cameras, points, header=True):
    """cameras: texts of camera blocks; points: (xyz, rgb, [(cam, key, x, y)])."""
    out = "# Bundle file v0.3\n" if header else ""
    out += f"{len(cameras)} {len(points)}\n" + "".join(cameras)
    for xyz, rgb, views in points:
        out += " ".join(str(v) for v in xyz) + "\n" + " ".join(str(v) for v in rgb) + "\n"
        out += str(len(views)) + "".join(f" {c} {k} {x} {y}" for c, k, x, y in views) + "\n"
    return out


def ring(n, radius=5.0):
    """n cameras on a circle looking at the origin, each seeing the points near it."""
    import math
    cams = []
    for i in range(n):
        a = 2 * math.pi * i / n
        # Camera looks down -Z; its rows are x, y and -viewing direction.
        c = (radius * math.cos(a), radius * math.sin(a), 0.0)
        z = (math.cos(a), math.sin(a), 0.0)
        x = (-math.sin(a), math.cos(a), 0.0)
        y = (0.0, 0.0, 1.0)
        r = [x, y, z]
        t = [-sum(r[k][j] * c[j] for j in range(3)) for k in range(3)]
        rot = "".join(" ".join(f"{v:.6g}" for v in row) + "\n" for row in r)
        cams.append(camera(500 + i, rot, [f"{v:.6g}" for v in t]))
    pts = []
    for p in range(2 * n):
        a = 2 * math.pi * p / (2 * n)
        xyz = (f"{math.cos(a):.4f}", f"{math.sin(a):.4f}", f"{(p % 3) * 0.1:.1f}")
        near = sorted({(p // 2) % n, (p // 2 + 1) % n, (p // 2 + n - 1) % n})
        pts.append((xyz, (p * 7 % 256, 100, 200), [(c, p, 0.5 * c, -0.5 * p) for c in near]))
    return cams, pts


def tokens_of(text):
    lines = text.split("\n")
    while lines and lines[0].startswith("#"):
        lines.pop(0)
    return " ".join(lines).split()


def cut_example(path, ncams, npoints):
    """The first ncams cameras of a bundle file and up to npoints of the points
    that at least two of them observe, with only their views."""
    tok = tokens_of(open(path).read())
    n, m = int(tok[0]), int(tok[1])
    pos = 2
    cams = []
    for i in range(n):
        block = tok[pos:pos + 15]
        pos += 15
        if i < ncams:
            cams.append(" ".join(block[0:3]) + "\n" + " ".join(block[3:6]) + "\n" +
                        " ".join(block[6:9]) + "\n" + " ".join(block[9:12]) + "\n" +
                        " ".join(block[12:15]) + "\n")
    pts = []
    for _ in range(m):
        xyz, rgb, v = tok[pos:pos + 3], tok[pos + 3:pos + 6], int(tok[pos + 6])
        pos += 7
        views = []
        for _ in range(v):
            c, k, x, y = tok[pos:pos + 4]
            pos += 4
            if int(c) < ncams:
                views.append((c, k, x, y))
        if len(views) >= 2 and len(pts) < npoints:
            pts.append((xyz, rgb, views))
    return bundle(cams, pts)


# A small COLMAP model as (cameras, images, points): camera (id, model id, model
# name, width, height, params); image (id, qvec, tvec, camera, name, [(x, y,
# point id or -1)]); point (id, xyz, rgb, error, [(image, 2-D index)]).
COLMAP_MODEL = (
    [(7, 4, "OPENCV", 1600, 1200, [1000, 1001, 800, 600, 0.1, -0.002, 0, 0]),
     (1, 0, "SIMPLE_PINHOLE", 640, 480, [500, 320, 240])],
    [(9, (0, 0, 0, 1), (1, 2, 3), 7, "b.jpg", [(100, 200, 1), (300, 400, -1), (500, 600, 2)]),
     (4, (1, 0, 0, 0), (0, 0, 0), 1, "a.jpg", [(10, 20, 1), (30, 40, 2), (50, 60, 3)]),
     (8, (1, 0, 0, 0), (0, 0, 1), 1, "d.jpg", []),
     (6, (2, 0, 0, 0), (5, 0, 0), 1, "c.jpg", [(1, 1, 3), (2, 2, 2), (3, 3, 4), (4, 4, 4)])],
    [(3, (4, 5, 6), (7, 8, 9), 1.25, [(4, 2), (6, 0)]),
     (1, (0.5, 0.25, -1), (255, 0, 10), 0.5, [(9, 0), (4, 0)]),
     (2, (1, 2, 3), (1, 2, 3), 0, [(4, 1), (6, 1), (9, 2)]),
     (4, (-7, 8, 9), (0, 0, 0), 0, [(6, 2), (6, 3)])],
)


def colmap_text(model):
    cams, imgs, pts = model
    c = "# Camera list\n" + "".join(
        f"{i} {name} {w} {h} " + " ".join(repr(v) for v in params) + "\n"
        for i, _, name, w, h, params in cams)
    im = "".join(
        f"{i} {' '.join(map(repr, q))} {' '.join(map(repr, t))} {cam} {name}\n" +
        " ".join(f"{x} {y} {p}" for x, y, p in p2) + "\n"
        for i, q, t, cam, name, p2 in imgs)
    p = "".join(
        f"{i} {' '.join(map(repr, xyz))} {' '.join(map(str, rgb))} {err} " +
        " ".join(f"{a} {b}" for a, b in track) + "\n"
        for i, xyz, rgb, err, track in pts)
    return c, im, p


def colmap_binary(model):
    cams, imgs, pts = model
    c = struct.pack("<Q", len(cams)) + b"".join(
        struct.pack("<IiQQ", i, mid, w, h) + struct.pack(f"<{len(params)}d", *params)
        for i, mid, _, w, h, params in cams)
    im = struct.pack("<Q", len(imgs)) + b"".join(
        struct.pack("<I4d3dI", i, *q, *t, cam) + name.encode() + b"\0" +
        struct.pack("<Q", len(p2)) +
        b"".join(struct.pack("<ddQ", x, y, p if p >= 0 else 2**64 - 1) for x, y, p in p2)
        for i, q, t, cam, name, p2 in imgs)
    p = struct.pack("<Q", len(pts)) + b"".join(
        struct.pack("<Q3d3BdQ", i, *xyz, *rgb, err, len(track)) +
        b"".join(struct.pack("<II", a, b) for a, b in track)
        for i, xyz, rgb, err, track in pts)
    return c, im, p


def colmap_seed(kind, files):
    sep = b"\n@@\n"
    files = [f.encode() if isinstance(f, str) else f for f in files]
    return kind + sep.join(files)


def write(target, name, data):
    d = os.path.join(HERE, "corpus", target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data.encode("latin-1") if isinstance(data, str) else data)


def main():
    example = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "examples/small/bundle.rd.out")
    example_list = sys.argv[2] if len(sys.argv) > 2 else os.path.join(ROOT, "examples/small/list.txt")

    cam = camera(1, IDENTITY, (0, 0, 0))
    tiny = bundle([camera(500, IDENTITY, (1, 2, 3)), camera(600, "0 1 0\n-1 0 0\n0 0 1\n", (1, 2, 3))],
                  [(("0.5", "-1.5e-3", "2"), (255, 128, 0), [(0, 4, 1.5, -2), (1, 7, 3, 4)]),
                   ((1, 1, 1), (10, 20, 30), [(1, 8, 0, 0), (1, 9, 1, 1)]),
                   ((-1, -1, -1), (0, 0, 0), [])])
    cams, pts = ring(8)
    ringed = bundle(cams, pts)
    small = cut_example(example, 10, 30)
    names = "".join(f"img_{i:05d}.jpg\n" for i in range(10))

    reader = {
        "tiny": tiny,
        "tiny-crlf": tiny.replace("\n", "\r\n"),
        "one-line": tiny.replace("\n", " "),
        "ring": ringed,
        "example-cut": small,
        "list-three-columns": "./kermit000.jpg 0 660.803\n\n  ./kermit001.jpg 0 661.2\n",
        "empty": "",
        "header-only": "# Bundle file v0.3\n",
        "huge-count": "2000000000 2\n1 0 0 1 0 0 0 1",
        "negative-count": "-3 4\n",
        "word-for-int": "2 2\n" + cam + cam + "0 0 0 red 2 3 0\n",
        "float-for-int": "2 2\n" + cam + cam + "0 0 0 1.5 2 3 0\n",
        "nan": "2 2\nnan" + cam[1:],
        "out-of-range": "2 2\n1 0 0 1e39 " + cam[8:],
        "tiny-float": "2 2\n1 0 1e-46 " + cam[6:] + cam + "0 0 0 1 2 3 0\n0 0 0 1 2 3 0\n",
        "view-minus-one": "2 2\n" + cam + cam + "0 0 0 1 2 3 1 -1 0 0 0\n",
        "view-n": "2 2\n" + cam + cam + "0 0 0 1 2 3 1 2 0 0 0\n",
        "cut-in-view": "2 2\n" + cam + cam + "0 0 0 1 2 3 2 0 1 5 5 1",
        "garbage": bytes(range(256)),
    }
    for name, data in reader.items():
        write("reader", name, data)

    options = {
        "run": "-i\0scene/bundle.rd.out\0-l\0list.txt\0-maxsize\0" "12abc\0-minsize\0" "2",
        "repeated-i": "-i\0a/x.out\0-i\0b/y.out\0-noverlap\0" "0",
        "word-as-value": "-l\0-i\0scene.out",
        "missing-value": "-i\0b.out\0-maxsize",
        "out-of-range": "-i\0b.out\0-noverlap\0" "99999999999",
        "threads": "-i\0/b.out\0-threads\0" "4\0-similarity\0shared",
        "unknown": "-I\0x\0-L\0y\0-i\0" "b\0--version",
        "help": "--help",
        "control-character": "-i\0b.out\0-maxs\x11ze",
        "colmap": "-colmap\0sparse/0\0-o\0out\0-maxsize\0" "12",
        "output-with-i": "-o\0a/\0-i\0b/c.out\0-o\0d",
    }
    for name, data in options.items():
        write("options", name, data)

    def degenerate(n, centre_all, see):
        cs = [camera(500, IDENTITY, (0, 0, 0) if centre_all else (-q, 0, 0)) for q in range(n)]
        ps = []
        for p in range(6):
            xyz = (p % n, 0, 0) if see == "at-centres" else (p * 0.5, 1, -4)
            views = [] if see == "nothing" else [(c, p, 0, 0) for c in range(n) if (c + p) % 3 != 0]
            ps.append((xyz, (1, 2, 3), views))
        return bundle(cs, ps)

    run = {
        "example-cut": "!5 2 1\n" + small + "\n@list\n" + names,
        "ring": "!4 2 2\n" + ringed,
        "ring-shared": "!4 2 2 1\n" + ringed,
        "tiny": tiny,
        "one-centre": "!4 2 1\n" + degenerate(9, True, "points"),
        "points-at-centres": "!4 2 1\n" + degenerate(7, False, "at-centres"),
        "see-nothing": "!3 2 1\n" + degenerate(8, False, "nothing"),
        "two-cameras": "!1 1 1\n" + bundle([cam, camera(2, IDENTITY, (1, 0, 0))],
                                         [((0, 0, -3), (1, 1, 1), [(0, 1, 0, 0), (1, 2, 0, 0)]),
                                          ((1, 0, -3), (1, 1, 1), [(1, 3, 0, 0)])]),
        "more-overlap-than-members": "!3 3 4\n" + ringed,
        "cut-in-point": "!5 2 1\n" + small[:len(small) // 2],
        "bad-view": "2 2\n" + cam + cam + "0 0 0 1 2 3 1 2 0 0 0\n",
    }
    for name, data in run.items():
        write("run", name, data)

    text = colmap_text(COLMAP_MODEL)
    binary = colmap_binary(COLMAP_MODEL)
    cams, imgs, pts = COLMAP_MODEL
    colmap = {
        "text": colmap_seed(b"t", text),
        "text-crlf": colmap_seed(b"t", [f.replace("\n", "\r\n") for f in text]),
        "binary": colmap_seed(b"b", binary),
        "text-unknown-model": colmap_seed(b"t", [text[0].replace("OPENCV", "FISHEYE"), *text[1:]]),
        "text-missing-image": colmap_seed(b"t", [text[0], text[1], text[2] + "5 0 0 0 1 1 1 0 77 0\n"]),
        "text-one-image": colmap_seed(b"t", colmap_text((cams, imgs[:1], pts[:0]))),
        "binary-huge-count": colmap_seed(b"b", [b"\xff" * 8 + binary[0][8:], *binary[1:]]),
        "binary-cut": colmap_seed(b"b", [binary[0], binary[1][:len(binary[1]) // 2], binary[2]]),
        "binary-no-points": colmap_seed(b"b", colmap_binary((cams, imgs, []))),
    }
    for name, data in colmap.items():
        write("colmap", name, data)

    # Clouds as pmvs2 and other programs write them, each optionally followed by
    # its patch file (the fuzz target splits at "PATCHES").
    names3 = ["x", "y", "z", "nx", "ny", "nz"]
    props = "".join(f"property float {n}\n" for n in names3) + \
        "property uchar diffuse_red\nproperty uchar diffuse_green\nproperty uchar diffuse_blue\n"
    verts = [(1.5, -2, 3e7, 0, -1, 0.5, 1, 2, 3), (-0.1, 1e-20, 7, 1, 0, 0, 255, 0, 128)]
    ascii_ply = ("ply\nformat ascii 1.0\nelement vertex 2\n" + props + "property float quality\nend_header\n" +
                 "".join(" ".join(str(v) for v in vert) + " 0.9\n" for vert in verts))
    patches = "PATCHES\n2\n" + "".join(
        f"PATCHS\n{v[0]} {v[1]} {v[2]} 1\n{v[3]} {v[4]} {v[5]} 0\n0.9 0.1 0.5\n2\n0 5 \n1\n2 \n\n\n" for v in verts)

    def binary(order, word):
        head = f"ply\nformat {word} 1.0\nelement vertex 2\n" + props + "element face 0\nend_header\n"
        return head.encode() + b"".join(struct.pack(order + "6f3B", *v) for v in verts)

    cloud = {
        "pmvs-ascii": ascii_ply.encode(),
        "pmvs-with-patches": (ascii_ply + patches).encode(),
        "binary-little": binary("<", "binary_little_endian"),
        "binary-big": binary(">", "binary_big_endian"),
        "empty-cloud": ("ply\nformat ascii 1.0\nelement vertex 0\n" + props + "end_header\nPATCHES\n0\n").encode(),
        "cut-header": ascii_ply[:60].encode(),
    }
    for name, data in cloud.items():
        write("cloud", name, data)


if __name__ == "__main__":
    main()
