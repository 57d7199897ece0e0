#!/usr/bin/env python3
"""Largest sample difference between the same-named float WAVs of two folders (render_scenarios.sh),
scenario by scenario, with the latency each render reported.

  python3 bench/compare/render_difference.py BEFORE_DIR AFTER_DIR
"""
import struct, sys, os, array
def read(path):
    data = open(path, "rb").read()
    pos = 12; fmt = None; samples = None
    while pos < len(data):
        cid, size = struct.unpack("<4sI", data[pos:pos+8]); body = data[pos+8:pos+8+size]
        if cid == b"fmt ": fmt = struct.unpack("<HHIIHH", body[:16])
        if cid == b"data":
            a = array.array("f"); a.frombytes(body); samples = a
        pos += 8 + size + (size & 1)
    assert fmt[0] == 3 and fmt[5] == 32, fmt
    return fmt[1], samples
worst_all = 0.0
for name in sorted(os.listdir(sys.argv[1])):
    if not name.endswith(".wav"): continue
    ca, a = read(os.path.join(sys.argv[1], name)); cb, b = read(os.path.join(sys.argv[2], name))
    assert ca == cb and len(a) == len(b), (name, len(a), len(b))
    worst = 0.0; where = -1; differing = 0
    for i, (x, y) in enumerate(zip(a, b)):
        d = abs(x - y)
        if d != 0: differing += 1
        if d > worst: worst, where = d, i
    peak = max(abs(x) for x in a)
    lat = [l for l in open(os.path.join(sys.argv[1], name[:-4] + ".txt")) if l.startswith("qmv-latency")]
    latb = [l for l in open(os.path.join(sys.argv[2], name[:-4] + ".txt")) if l.startswith("qmv-latency")]
    print("%-24s frames %8d  largest difference %.3e (frame %d)  differing samples %d  peak %.3f  latency %s / %s" % (
        name[:-4], len(a) // ca, worst, where // ca if where >= 0 else -1, differing, peak,
        lat[0].split()[1] if lat else "?", latb[0].split()[1] if latb else "?"))
    worst_all = max(worst_all, worst)
print("largest difference over all scenarios: %.3e" % worst_all)
