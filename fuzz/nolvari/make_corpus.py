#!/usr/bin/env python3
"""Writes the seed corpus of the project-part fuzz target (small files)."""
import os
import struct

HERE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")


def fnv1a(data):
    h = 2166136261
    for b in data:
        h = ((h ^ b) * 16777619) & 0xFFFFFFFF
    return h


def part(notes, meter=0, version=1, count=None, size=None, checksum=None):
    body = b"".join(struct.pack("<IIB3x", s, l, p) for s, l, p in notes)
    count = len(notes) if count is None else count
    size = 24 + len(body) if size is None else size
    checksum = fnv1a(body) if checksum is None else checksum
    return b"NVMP" + struct.pack("<IIiII", version, size, meter, count, checksum) + body


def main():
    os.makedirs(HERE, exist_ok=True)
    three = [(0, 192, 60), (192, 96, 62), (480, 384, 64)]
    files = {
        "valid_three_notes": part(three),
        "valid_empty": part([]),
        "valid_3_4_with_tail": part(three, meter=1) + b"engine part follows",
        "truncated": part(three)[:40],
        "count_lies": part(three, count=4),
        "size_lies": part(three, size=2000),
        "bad_checksum": part(three, checksum=1),
        "newer_version": part(three, version=2),
        "overlapping_notes": part([(0, 300, 60), (192, 96, 62)]),
        "rest_pitch": part([(0, 192, 0)]),
    }
    for name, data in files.items():
        with open(os.path.join(HERE, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
