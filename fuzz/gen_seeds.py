#!/usr/bin/env python3
"""Writes the seed corpus of the corvane_ fuzz target into fuzz/corpus/.

Each seed is the byte encoding (see the format comment at the top of
corvane_fuzz.cpp) of one argument block: small valid fits over the structure
codes and switches, every invalid argument, and blocks that reach each
failure stop (singular x^T x, B_k not positive definite, both conditioning
branches, a profile with no usable density). The encoder below inverts the
decoder of the target; keep the two in step.

Usage: fuzz/gen_seeds.py [OUTDIR]   (default: the corpus/ folder beside it)
"""
import math
import os
import sys

INT_MIN = -2**31
INT_MAX = 2**31 - 1
NAN = float("nan")
INF = float("inf")

# Must match kEdge in corvane_fuzz.cpp, entry by entry (NaN payloads are
# addressed by name below).
EDGE = {
    0.0: 0, "-0": 1, 1.0: 2, -1.0: 3, 2.0: 4, 0.5: 5, -0.5: 6, 3.0: 7,
    10.0: 8, -10.0: 9, 100.0: 10, 1e3: 11, 1e5: 12, -1e5: 13, 1e8: 14,
    -1e8: 15, 1e10: 16, 1e20: 17, -1e20: 18, 1e30: 19, 1e77: 20, 1e150: 21,
    1e154: 22, 1.34078079299426e154: 23, 1e160: 24, 1e300: 25, -1e300: 26,
    "max": 27, "-max": 28, INF: 29, -INF: 30, "nan": 31, "-nan": 32,
    "snan": 33, "nanpayload": 34, 1e-3: 35, 1e-5: 36, 1e-10: 37, 1e-16: 38,
    "eps": 39, 1e-20: 40, 1e-30: 41, 1e-77: 42, 1.49166814624e-154: 43,
    1e-154: 44, 1e-160: 45, 1e-300: 46, "min": 47, "-min": 48, "sub": 49,
    1e-310: 50, -1e-310: 51, "denorm": 52, "-denorm": 53, "1+eps": 54,
    "1-eps/2": 55, 0.20000000298023224: 56, 708.0: 57, -708.0: 58,
    709.8: 59, -745.2: 60, 1e-2: 61, -1e-2: 62, 1e15: 63,
}

ARRAYS = ["y", "x", "u", "v", "w", "pro", "beta", "sigma"]


def value(v):
    """Value token: an edge value by index, else the grid (256 b + c)/2048 - 12."""
    if isinstance(v, str) or (isinstance(v, float) and math.isnan(v)):
        return bytes([192 + EDGE["nan" if not isinstance(v, str) else v]])
    if v in EDGE and not (v == 0.0 and math.copysign(1, v) < 0):
        return bytes([192 + EDGE[v]])
    k = round((v + 12.0) * 2048.0)
    if not (0 <= k < 192 * 256) or abs(k / 2048.0 - 12.0 - v) > 0:
        raise ValueError(f"{v!r} is neither an edge value nor on the grid")
    return bytes([k >> 8, k & 255])


def dim(v, top):
    bad = {0: 224, -1: 225, -2: 226, -7: 227, INT_MIN: 228, -65536: 229}
    if 1 <= v <= top:
        return v - 1
    return bad[v]


def code(v, lo, span):
    far = {INT_MIN: 248, INT_MAX: 249, -1000: 250, 1000: 251, 100: 254,
           -100: 255}
    if lo <= v < lo + span:
        return v - lo
    return far[v]


def itmax(v):
    bad = {0: 232, -1: 233, -2: 234, INT_MIN: 235, -5: 237, -100: 238}
    if 1 <= v <= 40:
        return v - 1
    return bad[v]


def encode(n=4, m=4, p=2, qb=2, qc=1, ne=1, g=2, ncov=1, cflag=1, it=20,
           tol=1e-5, seed=7, outfill=0.0, clfill=0, patches=(), raw=None):
    """raw maps an array name to its full list of values (column-major);
    arrays not in raw take the target's structured content."""
    raw = raw or {}
    out = bytearray([dim(n, 8), dim(m, 6), dim(p, 4), dim(qb, 4),
                     dim(qc, 3), dim(ne, 3), dim(g, 4), code(ncov, -2, 10),
                     code(cflag, -2, 6), itmax(it)])
    out += value(tol)
    modes = 0
    for a, name in enumerate(ARRAYS):
        if name in raw:
            modes |= 1 << a
    out += bytes([modes, seed])
    out += value(outfill)
    out += bytes([clfill + 8, len(patches)])
    assert len(patches) <= 16
    for name, idx, val in patches:
        out += bytes([ARRAYS.index(name), idx >> 8, idx & 255])
        out += value(val)
    for name in ARRAYS:
        if name in raw:
            for val in raw[name]:
                out += value(val)
    return bytes(out)


def seeds():
    s = {}
    # Valid fits over the structure codes, the switch and the shapes.
    for ncov in range(-2, 8):
        for cflag in (0, 1, -1):
            s[f"fit-ncov{ncov}-cflag{cflag}"] = encode(
                n=6, m=5, p=2, qb=2, qc=1, ne=1, g=2, ncov=ncov, cflag=cflag,
                it=15, seed=ncov * 3 + cflag + 11)
    s["fit-g1-it1"] = encode(n=3, m=3, p=1, qb=1, qc=1, ne=1, g=1, it=1)
    s["fit-g1-it12-ne2"] = encode(n=5, m=4, p=2, qb=1, qc=2, ne=2, g=1, it=12)
    s["fit-g3-ne3-it40"] = encode(n=8, m=6, p=3, qb=3, qc=3, ne=3, g=3,
                                  ncov=3, it=40, tol=1e-10)
    s["fit-g4-n8"] = encode(n=8, m=6, p=4, qb=4, qc=2, ne=2, g=4, ncov=4,
                            it=25, seed=99)
    s["fit-tol0"] = encode(tol=0.0, it=30)
    s["fit-tolneg"] = encode(tol=-0.5, it=30)
    s["fit-tolnan"] = encode(tol=NAN, it=30)
    s["fit-tolinf"] = encode(tol=INF, it=30)
    s["fit-ncov-intmin"] = encode(ncov=INT_MIN)
    s["fit-ncov-intmax"] = encode(ncov=INT_MAX)
    s["fit-cflag-intmin"] = encode(cflag=INT_MIN)
    s["fit-cflag-intmax"] = encode(cflag=INT_MAX)
    s["fit-outputs-nan"] = encode(outfill=NAN, clfill=-8)
    s["fit-outputs-inf"] = encode(outfill=-INF, clfill=200)
    s["fit-pro-zero-one"] = encode(patches=[("pro", 1, 0.0)])
    s["fit-pro-negzero"] = encode(patches=[("pro", 0, "-0")])
    s["fit-y-subnormal"] = encode(patches=[("y", 3, "sub"), ("y", 9, "denorm")])
    s["fit-y-huge"] = encode(patches=[("y", 2, 1e150)])
    s["fit-raw-small"] = encode(
        n=2, m=2, p=1, qb=1, qc=1, ne=1, g=1, it=3,
        raw={"y": [1.0, 2.0, 0.5, 3.0], "x": [1.0, 1.0], "u": [1.0, 1.0],
             "v": [1.0, 0.0], "w": [1.0, 1.0], "pro": [1.0], "beta": [0.0],
             "sigma": [1.0]})

    # Every invalid argument, alone, and several at once.
    for i, name in enumerate(["n", "m", "p", "qb", "qc", "ne", "g"]):
        for bad in (0, -1, INT_MIN):
            s[f"bad-{name}-{bad}"] = encode(**{name: bad})
    s["bad-w-column-zero"] = encode(m=1, ne=2)
    s["bad-w-cancelling"] = encode(ne=1, patches=[("w", 0, 1.0),
                                                   ("w", 1, -1.0),
                                                   ("w", 2, 0.0),
                                                   ("w", 3, 0.0)])
    s["bad-w-subnormal-cancel"] = encode(
        m=2, ne=1, raw={"w": ["denorm", "-denorm"]})
    s["bad-itmax-0"] = encode(it=0)
    s["bad-itmax-neg"] = encode(it=-1)
    s["bad-itmax-intmin"] = encode(it=INT_MIN)
    s["bad-all"] = encode(n=0, m=-1, p=INT_MIN, qb=0, qc=-2, ne=-7, g=0,
                          it=-5)

    # Failure stops.
    s["stop-xtx-p-over-m"] = encode(m=2, p=4)
    s["stop-xtx-zero-column"] = encode(
        m=3, p=2, raw={"x": [1.0, 1.0, 1.0, 0.0, 0.0, 0.0]})
    s["stop-xtx-nan"] = encode(patches=[("x", 1, NAN)])
    s["stop-bk-negative-sigma"] = encode(patches=[("sigma", 0, -10.0)])
    s["fit-w-zero-row"] = encode(
        m=3, ne=1, raw={"w": [1.0, 0.0, 1.0]}, qb=1, qc=1, cflag=0)
    s["stop-cond-sigma-tiny"] = encode(g=1, qb=1, qc=1, patches=[
        ("sigma", 0, 1e-300), ("u", 0, 0.0), ("u", 1, 0.0), ("u", 2, 0.0),
        ("u", 3, 0.0), ("v", 0, 0.0)])
    s["stop-cond-sigma-huge"] = encode(m=2, ne=2, g=1, qb=1, qc=1, patches=[
        ("sigma", 0, 1e300), ("sigma", 1, 1e-20), ("u", 0, 0.0),
        ("u", 1, 0.0), ("v", 0, 0.0), ("v", 1, 0.0)])
    s["stop-cond-subnormal"] = encode(m=2, ne=2, g=1, qb=1, qc=1, patches=[
        ("sigma", 0, 1e-2), ("sigma", 1, 1e-310), ("u", 0, 0.0),
        ("u", 1, 0.0), ("v", 0, 0.0), ("v", 1, 0.0)])
    s["stop-cond1-sigma-denormal"] = encode(m=2, ne=2, g=1, qb=1, qc=1,
                                            patches=[
        ("sigma", 0, 1e-2), ("sigma", 1, "denorm"), ("u", 0, 0.0),
        ("u", 1, 0.0), ("v", 0, 0.0), ("v", 1, 0.0)])
    s["stop-cond1-xtx"] = encode(m=2, p=2, raw={"x": [1.0, 0.0, 0.0, 1e-160]})
    s["stop-cond2-xtx"] = encode(m=2, p=2,
                                 raw={"x": [1e10, 0.0, 0.0, 1e-154]})
    s["stop-nodensity-pro-zero"] = encode(patches=[("pro", 0, 0.0),
                                                   ("pro", 1, 0.0)])
    s["stop-nodensity-y-nan"] = encode(patches=[("y", 0, NAN)])
    s["stop-nodensity-y-inf"] = encode(patches=[("y", 5, INF)])
    s["stop-pro-nan"] = encode(patches=[("pro", 1, "nanpayload")])
    # A starting proportion below zero: refused as argument 17 (-117); -0.0
    # (fit-pro-negzero) is valid.
    s["bad-pro-negative"] = encode(g=3, patches=[("pro", 1, -0.5)])
    s["bad-pro-minus-denormal"] = encode(patches=[("pro", 0, "-denorm")])
    s["bad-pro-minus-inf"] = encode(patches=[("pro", 1, -INF)])
    s["stop-beta-inf"] = encode(patches=[("beta", 0, -INF)])
    s["stop-sigma-nan"] = encode(patches=[("sigma", 1, "snan")])
    s["stop-u-huge"] = encode(patches=[("u", 2, 1e160)])
    s["stop-v-max"] = encode(patches=[("v", 0, "max")])
    return s


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "corpus")
    os.makedirs(out, exist_ok=True)
    for name, data in sorted(seeds().items()):
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)
    print(f"{len(seeds())} seeds in {out}")


if __name__ == "__main__":
    main()
