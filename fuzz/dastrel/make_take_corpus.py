#!/usr/bin/env python3
"""Writes the saved corpus of the MIDI take's fuzz target: small inputs in its
layout (meter, tempo as two bytes, program, then chunks of a header byte whose
low 5 bits are the length, a time-step byte in 1/50 s, and the raw bytes)."""
import os

HERE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "take_corpus")
NAN, NEGATIVE, EARLIER = 0xFF, 0xFE, 0xFD


def take(meter, tempo, program, chunks):
    out = bytes([meter, tempo & 0xFF, tempo >> 8, program])
    for step, raw in chunks:
        out += bytes([len(raw), step]) + bytes(raw)
    return out


def main():
    os.makedirs(HERE, exist_ok=True)
    scale = []
    for k in [60, 62, 64, 65, 67]:
        scale += [(25, [0x90, k, 90]), (20, [0x80, k, 0])]
    files = {
        "empty_take.bin": take(0, 116, 0, []),
        "scale.bin": take(0, 116, 0, scale),
        # Running status across calls, and a note-on of velocity 0 as the note-off.
        "running_status.bin": take(1, 116, 52, [(0, [0x91, 60, 80]), (25, [62, 80]), (25, [60, 0, 62, 0])]),
        # One message split over three calls.
        "split_message.bin": take(2, 116, 0, [(10, [0x90]), (0, [67]), (0, [100]), (50, [0x80, 67, 0])]),
        # System exclusive with a clock byte inside, then a note; data before any status.
        "sysex_and_realtime.bin": take(3, 116, 0, [(0, [64, 64]), (5, [0xF0, 1, 2, 0xF8, 3, 0xF7]),
                                                   (5, [0xF8, 0x90, 0xFE, 72, 90]), (40, [0x80, 72, 0])]),
        # Several note-ons at one tick keep the highest; a note-off of another key ends nothing.
        "chord_same_tick.bin": take(0, 116, 0, [(0, [0x90, 60, 90, 0x90, 67, 90, 0x91, 64, 90]),
                                                (30, [0x80, 60, 0]), (30, [0x80, 67, 0])]),
        # Times that are not finite, negative or earlier than the latest.
        "odd_times.bin": take(0, 116, 0, [(NEGATIVE, [0x90, 60, 90]), (NAN, [0x80, 60, 0]), (30, [0x90, 62, 90]),
                                          (EARLIER, [0x80, 62, 0]), (10, [0x90, 64, 90])]),
        # A note held to the end (it lasts at least a beat), tempo at both ends of its range.
        "held_slow.bin": take(0, 0, 0, [(0, [0x90, 48, 90])]),
        "held_fast.bin": take(0, 996, 0, [(0, [0x90, 84, 90]), (1, [0x80, 84, 0]), (1, [0x90, 85, 90])]),
        # System common messages and short rests between notes.
        "common_and_rests.bin": take(0, 116, 0, [(0, [0xF2, 1, 2, 0xF3, 4, 0x90, 60, 90]), (20, [0x80, 60, 0]),
                                                 (1, [0x90, 61, 90]), (20, [0xB0, 7, 100, 0x80, 61, 0])]),
    }
    for name, data in files.items():
        with open(os.path.join(HERE, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
