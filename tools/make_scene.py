#!/usr/bin/env python3
"""Generate a synthetic Bundler reconstruction with known camera groups.

Writes into --out DIR:
  bundle.rd.out  bundle file v0.3 (cameras, points, views)
  list.txt       one image name per camera
  groups.txt     the ground-truth group of each camera, one integer per line

Cameras follow Bundler's convention: a world point X has camera coordinates
P = R X + t with t = -R C, the camera looks down -Z, and a point projects to
x = -f r(p) P.x / P.z, y = -f r(p) P.y / P.z relative to the image centre
(y up), with r(p) = 1 + k1 |p|^2 + k2 |p|^4 and p = -P.xy / P.z.

A point is observed only by cameras that really see it: it lies in front of
the camera, inside the image, within the camera's range, on a surface that
faces the camera, and no building stands between them. Only the cameras of
the same and of nearby groups are ever tested against a point, so the run
time grows with the number of observations, not with cameras times points.

Python 3 standard library only; the same arguments and --seed give the same
files byte for byte.
"""

import argparse
import math
import os
import random
import sys
import time

UP = (0.0, 0.0, 1.0)
# Surfaces seen at more than about 80 degrees from their normal give no matches.
MIN_FACING_COS = 0.17
# Observations closer than this to the image border are dropped, as a detector would.
IMAGE_MARGIN = 4.0
# Cameras never see farther than this; the buildings layout keeps its buildings
# far enough apart that no camera can reach another group's building.
RANGE_CAP = 150.0


def sub(a, b):
    return (a[0] - b[0], a[1] - b[1], a[2] - b[2])


def dot(a, b):
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]


def cross(a, b):
    return (a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0])


def norm(a):
    return math.sqrt(dot(a, a))


def unit(a):
    n = norm(a)
    return (a[0] / n, a[1] / n, a[2] / n)


def make_box(box_id, cx, cy, hx, hy, h, yaw):
    """An upright box standing on the ground, rotated by yaw about the vertical."""
    c, s = math.cos(yaw), math.sin(yaw)
    ex, ey = abs(c * hx) + abs(s * hy), abs(s * hx) + abs(c * hy)
    return {
        "id": box_id, "cx": cx, "cy": cy, "hx": hx, "hy": hy, "h": h, "c": c, "s": s,
        "aabb": (cx - ex, cx + ex, cy - ey, cy + ey),
        "radius": math.sqrt(hx * hx + hy * hy + 0.25 * h * h),
    }


def box_contains(box, x, y, z, margin):
    dx, dy = x - box["cx"], y - box["cy"]
    lx = box["c"] * dx + box["s"] * dy
    ly = -box["s"] * dx + box["c"] * dy
    return (abs(lx) < box["hx"] + margin and abs(ly) < box["hy"] + margin
            and z < box["h"] + margin)


def make_surface(origin, u, lu, v, lv, normal, box_id, colour):
    """A rectangle origin + a u + b v (0 <= a <= lu, 0 <= b <= lv) seen from the normal's side."""
    centre = tuple(origin[k] + 0.5 * (lu * u[k] + lv * v[k]) for k in range(3))
    return {
        "o": origin, "u": u, "lu": lu, "v": v, "lv": lv, "n": normal, "box": box_id,
        "colour": colour, "centre": centre, "radius": 0.5 * math.hypot(lu, lv),
    }


def box_surfaces(box, rng):
    cx, cy, hx, hy, h = box["cx"], box["cy"], box["hx"], box["hy"], box["h"]
    ex = (box["c"], box["s"], 0.0)
    ey = (-box["s"], box["c"], 0.0)

    def at(a, b, z):
        return (cx + a * ex[0] + b * ey[0], cy + a * ex[1] + b * ey[1], z)

    def neg(a):
        return (-a[0], -a[1], -a[2])

    base = (rng.randint(90, 200), rng.randint(80, 180), rng.randint(70, 160))
    walls = [
        (at(hx, -hy, 0.0), ey, 2 * hy, ex),
        (at(-hx, hy, 0.0), neg(ey), 2 * hy, neg(ex)),
        (at(hx, hy, 0.0), neg(ex), 2 * hx, ey),
        (at(-hx, -hy, 0.0), ex, 2 * hx, neg(ey)),
    ]
    out = [make_surface(o, u, lu, UP, h, n, box["id"], base) for o, u, lu, n in walls]
    roof = (rng.randint(60, 120), rng.randint(50, 100), rng.randint(50, 90))
    out.append(make_surface(at(-hx, -hy, h), ex, 2 * hx, ey, 2 * hy, UP, box["id"], roof))
    return out


def ground_surface(x0, y0, x1, y1):
    return make_surface((x0, y0, 0.0), (1.0, 0.0, 0.0), x1 - x0, (0.0, 1.0, 0.0), y1 - y0, UP,
                        -1, (110, 120, 90))


def look_at(centre, target, roll):
    """Rotation rows (x, y, z axes of the camera) for a camera at centre looking at target."""
    z = unit(sub(centre, target))
    forward = (-z[0], -z[1], -z[2])
    side = cross(forward, UP)
    if norm(side) < 1e-6:
        side = cross(forward, (0.0, 1.0, 0.0))
    x = unit(side)
    y = cross(z, x)
    c, s = math.cos(roll), math.sin(roll)
    xr = tuple(c * x[k] + s * y[k] for k in range(3))
    yr = tuple(-s * x[k] + c * y[k] for k in range(3))
    return (xr, yr, z)


def split_groups(rng, n, groups):
    """Group sizes that add up to n, uneven like real capture sessions, each at least 2."""
    weights = [rng.uniform(0.7, 1.3) for _ in range(groups)]
    total = sum(weights)
    sizes = [max(2, int(n * w / total)) for w in weights]
    k = 0
    while sum(sizes) < n:
        sizes[k % groups] += 1
        k += 1
    while sum(sizes) > n:
        j = max(range(groups), key=lambda i: sizes[i])
        sizes[j] -= 1
    return sizes


def new_camera(rng, centre, target, focal, k1, k2, group):
    roll = rng.gauss(0.0, 0.03)
    if rng.random() < 0.08:
        roll += math.pi / 2 * rng.choice((-1, 1))  # a few portrait shots
    rot = look_at(centre, target, roll)
    dist = norm(sub(centre, target))
    return {
        "C": centre, "R": rot, "f": focal * rng.uniform(0.97, 1.03),
        "k1": k1 + rng.gauss(0.0, 0.003), "k2": k2 + rng.gauss(0.0, 0.0005),
        "group": group, "target": target, "range": min(RANGE_CAP, 3.0 * dist + 20.0),
    }


def lens(rng):
    return rng.uniform(1100.0, 3200.0), rng.uniform(-0.06, 0.03), rng.uniform(-0.006, 0.006)


def layout_buildings(rng, n, groups):
    """One building per group, 300-450 m from its neighbours, its cameras all around it."""
    cols = int(math.ceil(math.sqrt(groups)))
    spacing = 375.0
    boxes, surfaces, cameras = [], [], []
    for g, size in enumerate(split_groups(rng, n, groups)):
        cx = (g % cols) * spacing + rng.uniform(-30.0, 30.0)
        cy = (g // cols) * spacing + rng.uniform(-30.0, 30.0)
        hx, hy = rng.uniform(8.0, 20.0), rng.uniform(8.0, 20.0)
        h = rng.uniform(10.0, 45.0)
        box = make_box(g, cx, cy, hx, hy, h, rng.uniform(0.0, math.pi))
        boxes.append(box)
        surfaces.extend(box_surfaces(box, rng))
        # Small enough that no camera of a neighbouring building comes within range of it.
        surfaces.append(ground_surface(cx - 70.0, cy - 70.0, cx + 70.0, cy + 70.0))
        half_diag = math.hypot(hx, hy)
        focal, k1, k2 = lens(rng)
        start = rng.uniform(0.0, 2 * math.pi)
        turns = rng.uniform(1.0, 1.4)
        for i in range(size):
            az = start + 2 * math.pi * turns * (i + rng.uniform(-0.3, 0.3)) / size
            r = half_diag + rng.uniform(15.0, 60.0)
            z = rng.uniform(1.4, 1.9) if rng.random() < 0.7 else rng.uniform(10.0, 1.5 * h + 20.0)
            centre = (cx + r * math.cos(az), cy + r * math.sin(az), z)
            target = (cx + rng.uniform(-0.5, 0.5) * hx, cy + rng.uniform(-0.5, 0.5) * hy,
                      rng.uniform(0.25, 0.75) * h)
            cameras.append(new_camera(rng, centre, target, focal, k1, k2, g))
    return boxes, surfaces, cameras


def layout_mixed(rng, n, groups):
    """A town of buildings along streets; several groups photograph the same buildings from
    different sides, and some aerial groups look down on several of them, so neighbouring
    groups partly see shared surfaces."""
    nb = max(2, int(round(0.6 * groups)))
    cols = int(math.ceil(math.sqrt(nb)))
    spacing = rng.uniform(60.0, 70.0)
    boxes, surfaces, cameras = [], [], []
    for b in range(nb):
        cx = (b % cols) * spacing + rng.uniform(-3.0, 3.0)
        cy = (b // cols) * spacing + rng.uniform(-3.0, 3.0)
        box = make_box(b, cx, cy, rng.uniform(7.0, 15.0), rng.uniform(7.0, 15.0),
                       rng.uniform(8.0, 45.0), rng.uniform(-0.15, 0.15))
        boxes.append(box)
        surfaces.extend(box_surfaces(box, rng))
    rows = (nb + cols - 1) // cols
    surfaces.append(ground_surface(-0.5 * spacing - 40.0, -0.5 * spacing - 40.0,
                                   (cols - 0.5) * spacing + 40.0, (rows - 0.5) * spacing + 40.0))
    order = list(range(nb))
    rng.shuffle(order)

    def free(p):
        return not any(box_contains(box, p[0], p[1], p[2], 2.0) for box in boxes)

    for g, size in enumerate(split_groups(rng, n, groups)):
        focal, k1, k2 = lens(rng)
        if g % 5 == 4:
            # Aerial group: oblique shots on a circle above the rooftops.
            gx = rng.uniform(0.0, (cols - 1) * spacing)
            gy = rng.uniform(0.0, (rows - 1) * spacing)
            height = rng.uniform(45.0, 80.0)
            radius = rng.uniform(30.0, 70.0)
            start = rng.uniform(0.0, 2 * math.pi)
            for i in range(size):
                az = start + 2 * math.pi * (i + rng.uniform(-0.3, 0.3)) / size
                centre = (gx + radius * math.cos(az), gy + radius * math.sin(az),
                          height + rng.uniform(-5.0, 5.0))
                target = (gx + rng.uniform(-25.0, 25.0), gy + rng.uniform(-25.0, 25.0),
                          rng.uniform(0.0, 10.0))
                cameras.append(new_camera(rng, centre, target, focal, k1, k2, g))
            continue
        # Ground group: a walk along an arc around one building.
        box = boxes[order[g % nb]]
        half_diag = math.hypot(box["hx"], box["hy"])
        mid = rng.uniform(0.0, 2 * math.pi)
        # Small groups keep their cameras close enough together to share what they see.
        span = rng.uniform(math.radians(70.0), math.radians(160.0)) * min(1.0, size / 20.0)
        for i in range(size):
            for _ in range(50):
                az = mid + span * ((i + rng.uniform(-0.4, 0.4)) / max(1, size - 1) - 0.5)
                r = half_diag + rng.uniform(5.0, 22.0)
                z = rng.uniform(1.4, 1.9) if rng.random() < 0.85 else rng.uniform(3.0, 12.0)
                centre = (box["cx"] + r * math.cos(az), box["cy"] + r * math.sin(az), z)
                if free(centre):
                    break
            else:
                # This close the street is always clear of the neighbouring buildings.
                r = half_diag + 5.0
                centre = (box["cx"] + r * math.cos(az), box["cy"] + r * math.sin(az), 1.6)
            target = (box["cx"] + rng.uniform(-0.5, 0.5) * box["hx"],
                      box["cy"] + rng.uniform(-0.5, 0.5) * box["hy"],
                      rng.uniform(0.2, 0.7) * box["h"])
            cameras.append(new_camera(rng, centre, target, focal, k1, k2, g))
    return boxes, surfaces, cameras


def lens_field(cam, width, height):
    """Squared radius (in undistorted image units) beyond which the camera sees nothing.

    It reaches past the image corners, and k1 and k2 are shrunk until the distortion
    still grows outwards up to there: otherwise points far outside the field of view
    would fold back into the image."""
    reach = 1.25 * math.hypot(0.5 * width, 0.5 * height) / cam["f"]
    rr = reach * reach
    while 1.0 + 3.0 * cam["k1"] * rr + 5.0 * cam["k2"] * rr * rr < 0.3:
        cam["k1"] *= 0.7
        cam["k2"] *= 0.7
    return rr


def camera_record(cam, width, height, boxes, surfaces):
    """Flat tuple used by the visibility test, plus the surfaces the camera's rays may hit."""
    (r0, r1, r2) = cam["R"]
    c = cam["C"]
    rng2 = cam["range"] ** 2
    hw, hh = 0.5 * width - IMAGE_MARGIN, 0.5 * height - IMAGE_MARGIN
    rr_max = lens_field(cam, width, height)
    # Half-angle of a cone that holds the whole image, with room for the distortion.
    half_angle = math.atan(1.25 * math.hypot(0.5 * width, 0.5 * height) / cam["f"])
    axis = (-r2[0], -r2[1], -r2[2])

    def in_cone(point, radius, reach):
        d = sub(point, c)
        dist = norm(d)
        if dist - radius > reach:
            return False
        if dist <= radius:
            return True
        ang = math.acos(max(-1.0, min(1.0, dot(d, axis) / dist)))
        return ang - math.asin(min(1.0, radius / dist)) < half_angle

    occluders = []
    for box in boxes:
        centre = (box["cx"], box["cy"], 0.5 * box["h"])
        if in_cone(centre, box["radius"], cam["range"]):
            near = max(0.0, norm(sub(centre, c)) - box["radius"])
            occluders.append((near, box["id"]) + box["aabb"] +
                             (box["h"], box["cx"], box["cy"], box["c"], box["s"],
                              box["hx"] - 0.01, box["hy"] - 0.01))
    occluders.sort()
    visible_surfaces = [s for s in surfaces
                        if dot(sub(c, s["o"]), s["n"]) > 0.0
                        and in_cone(s["centre"], s["radius"], cam["range"])]
    rec = (c[0], c[1], c[2], r0[0], r0[1], r0[2], r1[0], r1[1], r1[2], r2[0], r2[1], r2[2],
           cam["f"], cam["k1"], cam["k2"], hw, hh, rng2, tuple(occluders), rr_max)
    return rec, visible_surfaces


def blocked(cx, cy, cz, px, py, pz, dist, own, occluders):
    """True when a building other than the point's own lies between camera and point."""
    for (near, bid, x0, x1, y0, y1, h, bx, by, c, s, hx, hy) in occluders:
        if near > dist:
            break
        if bid == own:
            continue
        if (cx < x0 and px < x0) or (cx > x1 and px > x1) or (cy < y0 and py < y0) or \
                (cy > y1 and py > y1) or (cz > h and pz > h):
            continue
        ax, ay = cx - bx, cy - by
        dx, dy, dz = px - cx, py - cy, pz - cz
        t0, t1 = 1e-6, 1.0 - 1e-6
        for start, delta, lo, hi in ((c * ax + s * ay, c * dx + s * dy, -hx, hx),
                                     (-s * ax + c * ay, -s * dx + c * dy, -hy, hy),
                                     (cz, dz, 0.0, h)):
            if abs(delta) < 1e-12:
                if start < lo or start > hi:
                    t0 = 2.0
                    break
                continue
            ta, tb = (lo - start) / delta, (hi - start) / delta
            if ta > tb:
                ta, tb = tb, ta
            if ta > t0:
                t0 = ta
            if tb < t1:
                t1 = tb
            if t0 >= t1:
                break
        if t0 < t1:
            return True
    return False


def project(rec, x, y, z, nx, ny, nz, own):
    """Image position of the point in the camera, or None when the camera cannot see it."""
    (cx, cy, cz, r00, r01, r02, r10, r11, r12, r20, r21, r22, f, k1, k2, hw, hh, rng2,
     occluders, rr_max) = rec
    dx, dy, dz = x - cx, y - cy, z - cz
    d2 = dx * dx + dy * dy + dz * dz
    if d2 > rng2:
        return None
    facing = -(nx * dx + ny * dy + nz * dz)
    if facing <= 0.0 or facing * facing < MIN_FACING_COS * MIN_FACING_COS * d2:
        return None
    pz = r20 * dx + r21 * dy + r22 * dz
    if pz > -0.5:
        return None
    ux = -(r00 * dx + r01 * dy + r02 * dz) / pz
    uy = -(r10 * dx + r11 * dy + r12 * dz) / pz
    rr = ux * ux + uy * uy
    if rr > rr_max:
        return None
    sc = f * (1.0 + rr * (k1 + k2 * rr))
    ix, iy = sc * ux, sc * uy
    if ix < -hw or ix > hw or iy < -hh or iy > hh:
        return None
    if occluders and blocked(cx, cy, cz, x, y, z, math.sqrt(d2), own, occluders):
        return None
    return ix, iy


def cast_ray(rec, surfaces, ux, uy):
    """First surface hit by the ray through undistorted image point (ux, uy): (t, point, surface)."""
    cx, cy, cz = rec[0], rec[1], rec[2]
    # World direction R^T (ux, uy, -1).
    d = (rec[3] * ux + rec[6] * uy - rec[9],
         rec[4] * ux + rec[7] * uy - rec[10],
         rec[5] * ux + rec[8] * uy - rec[11])
    best = None
    best_t = float("inf")
    for s in surfaces:
        n = s["n"]
        dn = d[0] * n[0] + d[1] * n[1] + d[2] * n[2]
        if dn >= 0.0:
            continue
        o = s["o"]
        t = ((o[0] - cx) * n[0] + (o[1] - cy) * n[1] + (o[2] - cz) * n[2]) / dn
        if t <= 0.0 or t >= best_t:
            continue
        p = (cx + t * d[0], cy + t * d[1], cz + t * d[2])
        q = (p[0] - o[0], p[1] - o[1], p[2] - o[2])
        a = dot(q, s["u"])
        b = dot(q, s["v"])
        if 0.0 <= a <= s["lu"] and 0.0 <= b <= s["lv"]:
            best, best_t = (p, s), t
    return best


def neighbour_lists(cameras, recs, k_own, k_other, width, height):
    """For each camera the cameras worth testing against its points: the nearest of its own
    group and of nearby groups among those whose image holds what it looks at."""
    groups = {}
    for i, cam in enumerate(cameras):
        groups.setdefault(cam["group"], []).append(i)
    gid = sorted(groups)
    centre = {}
    for g in gid:
        members = groups[g]
        centre[g] = tuple(sum(cameras[i]["target"][k] for i in members) / len(members)
                          for k in range(3))
    near_groups = {}
    for g in gid:
        others = sorted((norm(sub(centre[g], centre[h])), h) for h in gid if h != g)
        near_groups[g] = [h for dist, h in others[:6] if dist < 2.0 * RANGE_CAP]
    hw, hh = 0.65 * width, 0.65 * height
    lists = []
    for i, cam in enumerate(cameras):
        tx, ty, tz = cam["target"]
        ci = cam["C"]
        chosen = []
        for pool, limit in ((groups[cam["group"]], k_own),
                            ([j for h in near_groups[cam["group"]] for j in groups[h]], k_other)):
            scored = []
            for j in pool:
                if j == i:
                    continue
                (cx, cy, cz, r00, r01, r02, r10, r11, r12, r20, r21, r22, f, _, _, _, _, rng2,
                 _, _) = recs[j]
                dx, dy, dz = tx - cx, ty - cy, tz - cz
                d2 = dx * dx + dy * dy + dz * dz
                if d2 > rng2:
                    continue
                pz = r20 * dx + r21 * dy + r22 * dz
                if pz > -0.5:
                    continue
                if abs(f * (r00 * dx + r01 * dy + r02 * dz) / pz) > hw or \
                        abs(f * (r10 * dx + r11 * dy + r12 * dz) / pz) > hh:
                    continue
                scored.append((norm(sub(ci, cameras[j]["C"])), j))
            scored.sort()
            chosen.extend(j for _, j in scored[:limit])
        lists.append(chosen)
    return lists


def generate_points(rng, cameras, recs, surfaces_of, neighbours, obs_per_camera, views_per_point,
                    noise):
    """Seed points through random pixels of cameras short of their target, then let the
    seed's neighbours that see the point observe it, until every camera has its share."""
    n = len(cameras)
    # The stop rule below leaves cameras a little short of their share on average.
    quota = [max(2, int(round(1.025 * obs_per_camera * rng.uniform(0.8, 1.2)))) for _ in range(n)]
    counts = [0] * n
    failures = [0] * n
    points = []
    clip = 4.0 * noise
    gauss = rng.gauss
    random_ = rng.random
    views_sum = 0
    target_extra = max(0.0, views_per_point - 2.0)
    extra_mean = target_extra
    active = list(range(n))
    while active:
        rng.shuffle(active)
        still = []
        for s in active:
            if counts[s] >= quota[s]:
                continue
            rec = recs[s]
            spread_x = 1.1 * (rec[15] + IMAGE_MARGIN) / rec[12]
            spread_y = 1.1 * (rec[16] + IMAGE_MARGIN) / rec[12]
            hit = None
            for _ in range(8):
                ray = cast_ray(rec, surfaces_of[s], spread_x * (2 * random_() - 1),
                               spread_y * (2 * random_() - 1))
                if ray is None:
                    continue
                p, surf = ray
                n_ = surf["n"]
                seen = project(rec, p[0], p[1], p[2], n_[0], n_[1], n_[2], surf["box"])
                if seen is not None:
                    hit = (p, surf, seen)
                    break
            if hit is None:
                failures[s] += 1
                if failures[s] < (30 if counts[s] else 300):
                    still.append(s)
                continue
            p, surf, seen = hit
            x, y, z = p
            nx, ny, nz = surf["n"]
            own = surf["box"]
            # Track lengths: at least 2, a long tail, the mean nudged towards the target
            # because cameras that are out of view or full cut many tracks short.
            if len(points) % 256 == 255:
                made = views_sum / len(points) - 2.0
                if made > 0.0:
                    extra_mean *= max(0.8, min(1.25, math.sqrt(target_extra / made)))
                    extra_mean = max(target_extra, min(6.0 * target_extra, extra_mean))
            if extra_mean > 0.0:
                u = random_()
                want = 2 + int(math.log(1.0 - u) / math.log(extra_mean / (extra_mean + 1.0)))
            else:
                want = 2
            nbs = neighbours[s]
            views = [(s, seen)]
            # A camera that hardly shares anything may use full neighbours, or it stays empty.
            starved = counts[s] < quota[s] // 10
            if nbs:
                # Among twice as many viewers as needed, the least filled observe the point,
                # so that cameras fill evenly and late tracks are not cut short.
                off = int(random_() * len(nbs))
                found = []
                for j in nbs[off:] + nbs[:off]:
                    if counts[j] >= quota[j] and not starved:
                        continue
                    obs = project(recs[j], x, y, z, nx, ny, nz, own)
                    if obs is not None:
                        found.append((counts[j] / quota[j], j, obs))
                        if len(found) >= 2 * want:
                            break
                if len(found) >= want:
                    found.sort()
                views.extend((j, obs) for _, j, obs in found[:want - 1])
            if len(views) < 2:
                failures[s] += 1
                if failures[s] < (30 if counts[s] else 300):
                    still.append(s)
                continue
            out = []
            for j, (ix, iy) in views:
                ex = gauss(0.0, noise)
                ey = gauss(0.0, noise)
                ex = clip if ex > clip else (-clip if ex < -clip else ex)
                ey = clip if ey > clip else (-clip if ey < -clip else ey)
                out.append((j, counts[j], ix + ex, iy + ey))
                counts[j] += 1
            views_sum += len(out)
            base = surf["colour"]
            shade = rng.randint(-30, 30)
            colour = tuple(max(0, min(255, c + shade + rng.randint(-12, 12))) for c in base)
            # Kept as the view line's text: a third of the memory of the tuples.
            points.append((x, y, z, colour,
                           "%d " % len(out) + " ".join("%d %d %.4f %.4f" % v for v in out)))
            failures[s] = 0
            # Near its share, a camera whose neighbours are full only adds pairs: stop there.
            if counts[s] < quota[s] and (len(out) > 2 or counts[s] < 0.85 * quota[s]):
                still.append(s)
        active = still
    return points, counts


def write_bundle(path, cameras, points):
    lines = ["# Bundle file v0.3", "%d %d" % (len(cameras), len(points))]
    for cam in cameras:
        lines.append("%.10e %.10e %.10e" % (cam["f"], cam["k1"], cam["k2"]))
        for row in cam["R"]:
            lines.append("%.10e %.10e %.10e" % row)
        c = cam["C"]
        r = cam["R"]
        lines.append("%.10e %.10e %.10e" % tuple(-dot(r[k], c) for k in range(3)))
    with open(path, "w") as out:
        out.write("\n".join(lines))
        out.write("\n")
        for start in range(0, len(points), 20000):
            out.write("".join("%.10e %.10e %.10e\n%d %d %d\n%s\n" % (x, y, z, r, g, b, views)
                              for x, y, z, (r, g, b), views in points[start:start + 20000]))


def parse_args(argv):
    ap = argparse.ArgumentParser(
        description="Write a synthetic Bundler reconstruction (bundle.rd.out, list.txt, groups.txt).")
    ap.add_argument("--out", required=True, help="output folder (created if missing)")
    ap.add_argument("--cameras", type=int, default=100, help="number of cameras (default 100)")
    ap.add_argument("--groups", type=int, default=0,
                    help="number of camera groups (default: one per 80 cameras, at least 2)")
    ap.add_argument("--obs-per-camera", type=int, default=600,
                    help="target observations per camera (default 600)")
    ap.add_argument("--views-per-point", type=float, default=8.0,
                    help="target mean views per point, at least 2 (default 8)")
    ap.add_argument("--layout", choices=("mixed", "buildings"), default="mixed",
                    help="mixed: groups partly share surfaces of a town (default); buildings: one "
                         "building per group, 300-450 m apart, no group sees another's building")
    ap.add_argument("--seed", type=int, default=1, help="random seed (default 1)")
    ap.add_argument("--image-size", default="3000x2000", help="image width x height in pixels")
    ap.add_argument("--noise", type=float, default=0.5,
                    help="image noise sigma in pixels, clipped at 4 sigma (default 0.5)")
    ap.add_argument("--undistorted", action="store_true",
                    help="write k1 = k2 = 0 (as an undistorted reconstruction)")
    ap.add_argument("--shuffle", action="store_true",
                    help="write the cameras in random order instead of group by group")
    ap.add_argument("--quiet", action="store_true", help="no summary on standard error")
    args = ap.parse_args(argv)
    try:
        w, h = args.image_size.lower().split("x")
        args.width, args.height = int(w), int(h)
    except ValueError:
        ap.error("--image-size must look like 3000x2000")
    if args.groups <= 0:
        args.groups = max(2, int(round(args.cameras / 80.0)))
    if args.cameras < 2 * args.groups:
        ap.error("need at least 2 cameras per group")
    if args.obs_per_camera < 1 or args.views_per_point < 2.0:
        ap.error("--obs-per-camera must be at least 1 and --views-per-point at least 2")
    if args.width < 100 or args.height < 100 or args.noise < 0.0:
        ap.error("image size must be at least 100x100 and noise not negative")
    return args


def main(argv):
    args = parse_args(argv)
    t_start = time.perf_counter()
    rng = random.Random(args.seed)
    layout = layout_mixed if args.layout == "mixed" else layout_buildings
    boxes, surfaces, cameras = layout(rng, args.cameras, args.groups)
    if args.undistorted:
        for cam in cameras:
            cam["k1"] = cam["k2"] = 0.0
    if args.shuffle:
        rng.shuffle(cameras)
    recs, surfaces_of = [], []
    for cam in cameras:
        rec, surf = camera_record(cam, args.width, args.height, boxes, surfaces)
        recs.append(rec)
        surfaces_of.append(surf)
    k = max(24, int(4 * args.views_per_point))
    neighbours = neighbour_lists(cameras, recs, k, k // 3, args.width, args.height)
    t_layout = time.perf_counter()
    points, counts = generate_points(rng, cameras, recs, surfaces_of, neighbours,
                                     args.obs_per_camera, args.views_per_point, args.noise)
    t_points = time.perf_counter()
    os.makedirs(args.out, exist_ok=True)
    write_bundle(os.path.join(args.out, "bundle.rd.out"), cameras, points)
    with open(os.path.join(args.out, "list.txt"), "w") as out:
        out.write("".join("img_%05d.jpg\n" % i for i in range(len(cameras))))
    with open(os.path.join(args.out, "groups.txt"), "w") as out:
        out.write("".join("%d\n" % cam["group"] for cam in cameras))
    t_end = time.perf_counter()
    if not args.quiet:
        nobs = sum(counts)
        print("%d cameras in %d groups, %d points, %d observations: %.1f per camera "
              "(min %d, max %d), %.2f views per point" %
              (len(cameras), args.groups, len(points), nobs, nobs / len(cameras), min(counts),
               max(counts), nobs / max(1, len(points))), file=sys.stderr)
        print("time: layout %.1f s, points %.1f s, writing %.1f s, total %.1f s" %
              (t_layout - t_start, t_points - t_layout, t_end - t_points, t_end - t_start),
              file=sys.stderr)
    if len(points) < 2:
        print("make_scene.py: only %d points could be made; try more cameras or observations" %
              len(points), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
