#!/usr/bin/env python3
"""Writes the saved corpus of the melody reader's fuzz target (small files:
well-formed melodies and songs, and the malformed shapes the reader refuses).  The files named by their SHA-1
are inputs a fuzzing run found and merged (-merge=1) as new coverage."""
import os
import struct

HERE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")


def vlq(v):
    out = [v & 0x7F]
    v >>= 7
    while v:
        out.append(0x80 | (v & 0x7F))
        v >>= 7
    return bytes(reversed(out))


def track(events, end_delta=0):
    """events: (delta, bytes) pairs."""
    body = b"".join(vlq(d) + bytes(b) for d, b in events) + vlq(end_delta) + b"\xff\x2f\x00"
    return b"MTrk" + struct.pack(">I", len(body)) + body


def smf(fmt, division, tracks):
    return b"MThd" + struct.pack(">IHHH", 6, fmt, len(tracks), division) + b"".join(tracks)


def notes(channel, keys, length, gap=0):
    ev = []
    for k in keys:
        ev.append((gap, [0x90 | channel, k, 90]))
        ev.append((length, [0x80 | channel, k, 0]))
    return ev


def main():
    os.makedirs(HERE, exist_ok=True)
    meta = [(0, [0xFF, 0x51, 3, 0x07, 0xA1, 0x20]), (0, [0xFF, 0x58, 4, 3, 2, 24, 8])]
    files = {}
    files["format0_melody.mid"] = smf(0, 192, [track(meta + [(0, [0xFF, 3, 6] + list(b"Melody")), (0, [0xC0, 20])] +
                                                     notes(0, [60, 62, 64, 65, 67], 192, 48))])
    song = [
        track(meta),
        track([(0, [0xFF, 3, 5] + list(b"Drums"))] + notes(9, [36, 38, 36, 38], 96, 96)),
        track([(0, [0xFF, 3, 5] + list(b"Piano"))] + [(0, [0x90, 60, 80]), (0, [0x90, 64, 80]), (0, [0x90, 67, 80]),
                                                       (384, [0x80, 60, 0]), (0, [0x80, 64, 0]), (0, [0x80, 67, 0])]),
        track(notes(2, [64, 66, 67, 69, 71], 192)),
    ]
    files["format1_song.mid"] = smf(1, 192, song)
    # running status (note-on velocity 0 as note-off) that continues after a meta event
    files["running_after_meta.mid"] = smf(0, 96, [track([(0, [0x90, 60, 90]), (0, [0xFF, 1, 1, ord("x")]),
                                                         (96, [60, 0]), (0, [62, 90]), (96, [62, 0])])])
    files["overlaps_480.mid"] = smf(0, 480, [track([(0, [0xFF, 4, 5] + list(b"Voice")), (0, [0x90, 60, 90]),
                                                    (240, [0x90, 64, 90]), (240, [0x80, 60, 0]),
                                                    (0, [0x90, 67, 90]), (0, [0x90, 72, 90]), (480, [0x80, 64, 0]),
                                                    (0, [0x80, 67, 0]), (0, [0x80, 72, 0])], 960)])
    files["tempo_zero.mid"] = smf(0, 192, [track([(0, [0xFF, 0x51, 3, 0, 0, 0])] + notes(0, [70, 72], 96))])
    files["sysex_alien.mid"] = (b"MThd" + struct.pack(">IHHH", 6, 0, 1, 192) + b"XFIH" + struct.pack(">I", 3) +
                                b"abc" + track([(0, [0xF0, 3, 0x7E, 0x7F, 0xF7])] + notes(0, [65, 0, 67], 64)))
    good = files["format0_melody.mid"]
    files["truncated_track.mid"] = good[:-7]
    files["smpte_division.mid"] = good[:12] + b"\xe7\x28" + good[14:]
    files["long_vlq.mid"] = smf(0, 192, [track([(0, [0x90, 60, 90])])[:-4] + b"\xff\xff\xff\xff\x7f\x80\x3c\x00"])
    files["many_tracks_claimed.mid"] = good[:10] + b"\xff\xff" + good[12:]
    files["running_before_status.mid"] = smf(0, 192, [track([(0, [60, 90])])])
    files["drums_only.mid"] = smf(0, 192, [track(notes(9, [36, 38, 42], 48))])
    for name, data in files.items():
        with open(os.path.join(HERE, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
