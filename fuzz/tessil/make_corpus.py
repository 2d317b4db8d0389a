#!/usr/bin/env python3
"""Writes the seed corpus of the MIDI reader's fuzz target (small images).

The found_*.mid files beside them are inputs a libFuzzer run kept for new coverage."""
import os, struct

def vlq(v):
    out = [v & 0x7F]
    v >>= 7
    while v:
        out.append(0x80 | (v & 0x7F)); v >>= 7
    return bytes(reversed(out))

def smf(fmt, div, tracks, ntracks=None):
    n = len(tracks) if ntracks is None else ntracks
    out = b'MThd' + struct.pack('>IHHH', 6, fmt, n, div)
    for t in tracks:
        out += b'MTrk' + struct.pack('>I', len(t)) + t
    return out

def ev(delta, *b): return vlq(delta) + bytes(b)
END = ev(0, 0xFF, 0x2F, 0)
tempo = lambda d, us: ev(d, 0xFF, 0x51, 3, us >> 16 & 255, us >> 8 & 255, us & 255)
notes = ev(0, 0xC0, 5) + ev(0, 0x90, 60, 100) + ev(0, 64, 90) + ev(96, 60, 0) + ev(0, 64, 0) + ev(0, 0xE0, 0, 0x50) + END
seeds = {
    'format0': smf(0, 96, [tempo(0, 500000) + notes]),
    'format1_tempos': smf(1, 480, [tempo(0, 500000) + tempo(960, 250000) + ev(0, 0xFF, 0x58, 4, 3, 2, 24, 8) + END, notes]),
    'sysex_markers': smf(0, 96, [ev(0, 0xF0, 5, 0x7E, 0x7F, 9, 1, 0xF7) + ev(0, 0xFF, 6, 3, 65, 66, 67) + ev(0, 0xF7, 1, 0xF7) + notes]),
    'controllers': smf(0, 192, [ev(0, 0xB9, 7, 90) + ev(0, 0xB0, 101, 0) + ev(0, 100, 0) + ev(0, 6, 12) + ev(0, 0xB0, 0, 1) + ev(10, 0xC9, 0) + ev(0, 0x99, 36, 100) + ev(48, 0x89, 36, 0) + END]),
    'unknown_chunk': smf(1, 96, [END]) + b'XFIH' + struct.pack('>I', 2) + b'\x01\x02',
    'no_end_of_track': smf(0, 96, [ev(0, 0x90, 60, 100) + ev(500, 0x80, 60, 0)]),
    'truncated': smf(0, 96, [notes])[:30],
    'long_vlq': smf(0, 96, [bytes([0x81, 0x80, 0x80, 0x80, 0]) + bytes([0x90, 60, 100])]),
    'running_first': smf(0, 96, [ev(0, 60, 100) + END]),
    'tempo_zero': smf(0, 96, [tempo(0, 0) + END]),
    'meta_past_track': smf(0, 96, [ev(0, 0xFF, 1, 0x20, 65)]),
    'smpte': smf(0, 0xE728, [END]),
    'many_tracks_header': smf(1, 96, [END] * 3, 60000),
}
here = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'corpus')
os.makedirs(here, exist_ok=True)
for name, data in seeds.items():
    with open(os.path.join(here, name + '.mid'), 'wb') as f:
        f.write(data)
