#!/usr/bin/python3
"""Sorts the note errors of the files that `melody_bench --dump DIR` leaves
by what went wrong, per category, so that a change can be aimed at the
largest loss (pitch choice or note boundaries):

    /usr/bin/python3 bench/melody/error_classes.py DIR [-v]

A sung note the analyser missed (no note of its pitch within 50 ms of its
onset) is counted by the note that overlaps it most: of the right pitch with
its onset 50-150 ms off ("onset"), of the right pitch but starting further
away, a note that holds several sung notes ("merged"), an octave, two
octaves, a twelfth, a fifth, a semitone or a whole tone away ("-12", "+1",
...), another pitch ("other"), or none at all ("none"). A note the analyser
added is counted as lying mostly in a rest of the voice ("rest"), as the
right pitch at a wrong onset ("split"), or by its interval to the sung note
it overlaps most.
"""
import collections
import glob
import os
import sys

NAMED = {12: "12", 24: "24", 19: "19", 7: "7", 1: "1", 2: "2"}


def load(path):
    notes = []
    with open(path) as f:
        for line in f:
            parts = line.strip().split(",")
            if len(parts) < 3 or parts[0] == "onset":
                continue
            notes.append((float(parts[0]), float(parts[1]), int(round(float(parts[2])))))
    return notes


def interval(d):
    if abs(d) in NAMED:
        return ("+" if d > 0 else "-") + NAMED[abs(d)]
    return "other"


def overlap(a, b):
    return min(a[1], b[1]) - max(a[0], b[0])


def most_overlapping(note, others):
    best, amount = None, 0.0
    for o in others:
        v = overlap(note, o)
        if v > amount:
            best, amount = o, v
    return best, amount


def classify(truth, ours, verbose, name):
    missed, added = collections.Counter(), collections.Counter()
    hit = lambda t, e: abs(t[0] - e[0]) <= 0.05 and t[2] == e[2]
    for t in truth:
        if any(hit(t, e) for e in ours):
            continue
        e, _ = most_overlapping(t, ours)
        if e is None:
            kind = "none"
        elif e[2] != t[2]:
            kind = interval(e[2] - t[2])
        elif any(e2[2] == t[2] and abs(e2[0] - t[0]) < 0.15 for e2 in ours):
            kind = "onset"
        else:
            kind = "merged"
        missed[kind] += 1
        if verbose:
            print(f"  {name} missed {t[0]:.2f}-{t[1]:.2f} {t[2]}: {kind}")
    for e in ours:
        if any(hit(t, e) for t in truth):
            continue
        t, amount = most_overlapping(e, truth)
        if t is None or amount < 0.5 * (e[1] - e[0]):
            kind = "rest"
        elif t[2] == e[2]:
            kind = "split"
        else:
            kind = interval(e[2] - t[2])
        added[kind] += 1
        if verbose:
            print(f"  {name} added {e[0]:.2f}-{e[1]:.2f} {e[2]}: {kind}")
    return missed, added


def main():
    if len(sys.argv) < 2:
        print(__doc__)
        return 2
    verbose = "-v" in sys.argv[2:]
    by_category = collections.OrderedDict()
    for truth_path in sorted(glob.glob(os.path.join(sys.argv[1], "*.truth.csv"))):
        base = truth_path[: -len(".truth.csv")]
        ours_path = base + ".ours.csv"
        if not os.path.exists(ours_path):
            continue
        name = os.path.basename(base)
        category = name.rsplit("_", 1)[0]
        truth, ours = load(truth_path), load(ours_path)
        missed, added = classify(truth, ours, verbose, name)
        entry = by_category.setdefault(category, [0, collections.Counter(), collections.Counter()])
        entry[0] += len(truth)
        entry[1].update(missed)
        entry[2].update(added)
    for category, (sung, missed, added) in by_category.items():
        fmt = lambda c: " ".join(f"{k}={v}" for k, v in sorted(c.items(), key=lambda kv: -kv[1]))
        print(f"{category}: {sung} sung notes")
        print(f"  missed {sum(missed.values())}: {fmt(missed)}")
        print(f"  added  {sum(added.values())}: {fmt(added)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
