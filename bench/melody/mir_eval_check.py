#!/usr/bin/python3
"""Scores the files that `melody_bench --dump DIR` leaves with mir_eval, to
check that the benchmark's own scorer gives the same note F-measures.

    /usr/bin/python3 bench/melody/mir_eval_check.py DIR
"""
import collections
import glob
import os
import sys

import mir_eval
import numpy as np


def load(path):
    rows = []
    with open(path) as f:
        for line in f:
            parts = line.strip().split(",")
            if len(parts) < 3 or parts[0] == "onset":
                continue
            rows.append((float(parts[0]), float(parts[1]), float(parts[2])))
    if not rows:
        return np.zeros((0, 2)), np.zeros(0)
    a = np.array(rows)
    return a[:, :2], mir_eval.util.midi_to_hz(a[:, 2])


def f_measure(ref, est, offsets):
    (ri, rp), (ei, ep) = ref, est
    if len(ri) == 0 or len(ei) == 0:
        return 0.0
    ratio = 0.2 if offsets else None
    return mir_eval.transcription.precision_recall_f1_overlap(ri, rp, ei, ep, onset_tolerance=0.05,
                                                              pitch_tolerance=50.0, offset_ratio=ratio)[2]


def main():
    sums = collections.defaultdict(lambda: np.zeros(5))
    for truth in sorted(glob.glob(os.path.join(sys.argv[1], "*.truth.csv"))):
        base = truth[: -len(".truth.csv")]
        category = os.path.basename(base).rsplit("_", 1)[0]
        ref = load(truth)
        row = [f_measure(ref, load(base + ".ours.csv"), False), f_measure(ref, load(base + ".ours.csv"), True)]
        if os.path.exists(base + ".aubio.csv"):
            row += [f_measure(ref, load(base + ".aubio.csv"), False), f_measure(ref, load(base + ".aubio.csv"), True)]
        else:
            row += [0.0, 0.0]
        sums[category] += np.array(row + [1])
    print("%-9s %5s %8s %8s | %8s %8s   (mir_eval %s)" % ("category", "takes", "F", "F+off", "aubio F", "F+off",
                                                          mir_eval.__version__))
    total = np.zeros(5)
    for category, s in sums.items():
        total += s
        print("%-9s %5d %8.3f %8.3f | %8.3f %8.3f" % ((category, s[4]) + tuple(s[:4] / s[4])))
    print("%-9s %5d %8.3f %8.3f | %8.3f %8.3f" % (("overall", total[4]) + tuple(total[:4] / max(total[4], 1))))


if __name__ == "__main__":
    main()
