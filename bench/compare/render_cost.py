#!/usr/bin/env python3
"""Cost of two builds of the plug-in through one render tool, side by side in one run: pinned to one
core, taking turns (the order swapped every rep), 20 s of noise a render unless a config says
otherwise. Prints each rep's cost (CPU time per second of audio) and 99.9th-percentile block load of
both, their ratios, the medians, and at each rate the cost of the smallest block over the largest;
that last ratio also net of the render tool's own clock readings around each block (its
qmv-clock-cost line), which weigh on small blocks alone and are the same for any plug-in.

  python3 bench/compare/render_cost.py --render BUILD/tools/render/qmv_render_artefacts/Release/qmv_render \
      --before OLD.vst3 --after NEW.vst3 --core 7 --reps 10 \
      --config 48000/512/20 --config 48000/32/20 --config 192000/512/10 --config 192000/32/10
"""
import argparse, re, statistics, subprocess, sys, os, tempfile

p = argparse.ArgumentParser()
p.add_argument("--render", required=True)
p.add_argument("--before", required=True)
p.add_argument("--after", required=True)
p.add_argument("--core", default="7")
p.add_argument("--reps", type=int, default=8)
p.add_argument("--config", action="append", required=True, help="RATE/BLOCK/SECONDS")
a = p.parse_args()

def run(bundle, rate, block, seconds):
    out = os.path.join(tempfile.gettempdir(), "cmp_%d.wav" % os.getpid())
    cmd = ["taskset", "-c", a.core, a.render, "--plugin", bundle, "--rate", rate, "--block", block,
           "--seconds", seconds, "--signal", "noise", "--output", out]
    text = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout
    cost = float(re.search(r"cpu_per_audio_second=([0-9.eE+-]+)", text).group(1))
    p999 = float(re.search(r"qmv-block-load .*p999=([0-9.eE+-]+)", text).group(1))
    med = float(re.search(r"qmv-block-load median=([0-9.eE+-]+)", text).group(1))
    process = float(re.search(r"process_cpu_s=([0-9.eE+-]+)", text).group(1))
    audio = float(re.search(r"audio_s=([0-9.eE+-]+)", text).group(1))
    blocks = float(re.search(r"qmv-cost .*blocks=([0-9]+)", text).group(1))
    clock = re.search(r"qmv-clock-cost per_block_s=([0-9.eE+-]+)", text)
    # A render tool too old to print the line gives no net figure.
    net = (process - float(clock.group(1)) * blocks) / audio if clock else None
    return cost, p999, med, net

configs = [c.split("/") for c in a.config]
res = {tuple(c): {"before": [], "after": []} for c in configs}
for rep in range(a.reps):
    for c in configs:
        order = ["before", "after"] if rep % 2 == 0 else ["after", "before"]
        for which in order:
            res[tuple(c)][which].append(run(a.before if which == "before" else a.after, *c))
        b, n = res[tuple(c)]["before"][-1], res[tuple(c)]["after"][-1]
        print("rep %d %s/%s: before %.4f%% after %.4f%% ratio %.3f  p999 %.4f/%.4f ratio %.3f" % (
            rep + 1, c[0], c[1], 100 * b[0], 100 * n[0], n[0] / b[0], b[1], n[1], n[1] / b[1]), flush=True)

print()
summary = {}
for c in configs:
    r = res[tuple(c)]
    ratios = [n[0] / b[0] for b, n in zip(r["before"], r["after"])]
    pr = [n[1] / b[1] for b, n in zip(r["before"], r["after"])]
    mb = statistics.median(x[0] for x in r["before"]); ma = statistics.median(x[0] for x in r["after"])
    summary[tuple(c)] = (mb, ma, r)
    print("%s/%s: median cost before %.4f%% after %.4f%%; median ratio %.3f (%s); median p999 ratio %.3f (%s)" % (
        c[0], c[1], 100 * mb, 100 * ma, statistics.median(ratios), " ".join("%.3f" % x for x in ratios),
        statistics.median(pr), " ".join("%.3f" % x for x in pr)))
# small over large block at each rate, per rep and as a ratio of medians
rates = sorted(set(c[0] for c in configs))
for rate in rates:
    blocks = sorted((int(c[1]), tuple(c)) for c in configs if c[0] == rate)
    if len(blocks) < 2: continue
    small, large = blocks[0][1], blocks[-1][1]
    for which in ("before", "after"):
        s = res[small][which]; l = res[large][which]
        per = [x[0] / y[0] for x, y in zip(s, l)]
        print("%s Hz %s: cost at %s over cost at %s: median per rep %.3f (%s); ratio of medians %.3f" % (
            rate, which, small[1], large[1], statistics.median(per), " ".join("%.3f" % x for x in per),
            statistics.median(x[0] for x in s) / statistics.median(x[0] for x in l)))
        net = [x[3] / y[3] for x, y in zip(s, l) if x[3] is not None and y[3] is not None]
        if net:
            print("%s Hz %s: the same net of the tool's clock readings: median per rep %.3f" % (
                rate, which, statistics.median(net)))
