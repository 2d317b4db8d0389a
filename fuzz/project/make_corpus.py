#!/usr/bin/env python3
"""Writes the seed corpus of the engine project-part fuzz target (small files).

The FLAC blocks are made with the flac tool from a few hundred samples, so
that the seeds reach the decoders."""
import os
import struct
import subprocess
import tempfile

HERE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")


def u32(*values):
    return b"".join(struct.pack("<I", v & 0xFFFFFFFF) for v in values)


def wav(channels, samples):
    data = b"".join(struct.pack("<h", s) for s in samples)
    return (b"RIFF" + u32(36 + len(data)) + b"WAVEfmt " + u32(16) + struct.pack("<HHIIHH", 1, channels, 44100,
            88200 * channels, 2 * channels, 16) + b"data" + u32(len(data)) + data)


def flac_stream(channels, count):
    samples = [((i * 37) % 2000) - 1000 for i in range(count * channels)]
    with tempfile.TemporaryDirectory() as d:
        src, dst = os.path.join(d, "a.wav"), os.path.join(d, "a.flac")
        with open(src, "wb") as f:
            f.write(wav(channels, samples))
        subprocess.run(["flac", "-8", "-s", "-f", "--no-padding", "-o", dst, src], check=True)
        with open(dst, "rb") as f:
            return f.read()


def tracks(*lists):
    out = u32(len(lists))
    for clips in lists:
        out += u32(len(clips))
        for c in clips:
            out += u32(*c)
    return out


def main():
    os.makedirs(HERE, exist_ok=True)
    mono = flac_stream(1, 600)
    stereo = flac_stream(2, 3000)
    clip = (0, 0, 10, 0, 1200)
    files = {
        "arrangement_two_tracks": u32(0, 0) + tracks([clip], [(1, 768, 800, 0, 400), (0, 5, 6, 100, 200)]),
        "mono_block": u32(1200, 0) + u32(len(mono)) + mono + tracks([clip]),
        "padded_block": u32(4000, 0) + u32(len(mono)) + mono + tracks([(0, 0, 10, 0, 4000)]),
        "zero_byte_count": u32(1200, 0) + u32(0) + tracks([clip]),
        "not_flac": u32(1200, 0) + u32(8) + b"RIFFxxxx" + tracks([clip]),
        "huge_counts": u32(0, 0) + u32(0x7FFFFFFF) + u32(0x10000000),
        "seventy_tracks": u32(0, 0) + tracks(*([[clip, (7, 0, 1, 0, 2)]] * 70)),
        "old_only_block1": u32(0, 12000, 4) + u32(len(stereo)) + stereo,
        "old_all_bits": u32(1200, 12000, 7) + u32(len(mono)) + mono + u32(len(stereo)) + stereo
                        + u32(2) + u32(1, 100, 0, 800, 1600) + u32(0, 5, 0, 0, 400),
        "truncated_block": u32(1200, 0) + u32(len(mono)) + mono[: len(mono) // 2],
    }
    for name, data in files.items():
        with open(os.path.join(HERE, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
