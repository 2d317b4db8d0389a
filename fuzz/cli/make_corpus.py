#!/usr/bin/env python3
"""Writes the seed corpora of the CLI's fuzz targets (small inputs).

corpus/: four option lines (tempo, meter, clips, soundfont) and a song; see
song_setup_fuzz.cpp.  count_in_corpus/: a meter byte, the song's length in
two bytes, the song and the count-in pattern; see count_in_fuzz.cpp."""
import os, struct

HERE = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'corpus')
COUNT_IN = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'count_in_corpus')


def vlq(v):
    out = [v & 0x7F]
    v >>= 7
    while v:
        out.append(0x80 | (v & 0x7F)); v >>= 7
    return bytes(reversed(out))


def ev(delta, *b): return vlq(delta) + bytes(b)


def smf(fmt, div, tracks):
    out = b'MThd' + struct.pack('>IHHH', 6, fmt, len(tracks), div)
    for t in tracks:
        out += b'MTrk' + struct.pack('>I', len(t)) + t
    return out


END = ev(0, 0xFF, 0x2F, 0)
tempo = lambda d, us: ev(d, 0xFF, 0x51, 3, us >> 16 & 255, us >> 8 & 255, us & 255)
meter = lambda d, num, den_pow: ev(d, 0xFF, 0x58, 4, num, den_pow, 24, 8)
notes = ev(0, 0x90, 60, 100) + ev(0, 64, 90) + ev(192, 60, 0) + ev(0, 64, 0) + END
FONT = '/usr/share/sounds/sf2/TimGM6mb.sf2'


def seed(song, tempo_opt='', meter_opt='', clips='', font=FONT):
    return '\n'.join([tempo_opt, meter_opt, clips, font]).encode() + b'\n' + song


def main():
    song = smf(1, 192, [tempo(0, 500000) + meter(0, 3, 2) + END, notes])
    seeds = {
        'plain': seed(song),
        'options': seed(song, '96', '6/8', '%@1;%@2.5'),
        'meter_code': seed(song, '', '2'),
        'bad_meter': seed(song, '', '7/8'),
        'tempo_out_of_range': seed(song, '401'),
        'clip_bar_zero': seed(song, '', '', '%@0'),
        'clip_missing': seed(song, '', '', 'missing.wav@1'),
        'default_font': seed(song, font=''),
        'five_four_late_tempo': seed(smf(0, 96, [meter(0, 5, 2) + tempo(400, 250000) + notes])),
        'compound_nine_eight': seed(smf(0, 96, [meter(0, 9, 3) + notes])),
        'tempo_max': seed(smf(0, 96, [tempo(0, 0xFFFFFF) + notes])),
        'long_gap': seed(smf(0, 96, [ev(0x0FFFFFFF, 0x90, 60, 100) + END])),
        'sysex_running': seed(smf(0, 96, [ev(0, 0xF0, 3, 0x7E, 0x7F, 0xF7) + ev(0, 0x90, 60, 90) + ev(10, 60, 0) + END])),
        'truncated': seed(song[:40]),
        'meta_past_track': seed(smf(0, 96, [ev(0, 0xFF, 1, 0x20, 65)])),
        'not_midi': seed(b'RIFF\0\0\0\0WAVE'),
    }
    write(HERE, seeds)

    clicks = smf(0, 96, [ev(0, 0x99, 37, 100) + ev(48, 37, 0) + ev(48, 0x99, 37, 80) + ev(48, 37, 0) +
                         ev(48, 0x99, 37, 80) + ev(48, 37, 0) + ev(48, 0x99, 37, 80) + ev(48, 37, 0) + END])
    held = smf(0, 480, [ev(0, 0xC9, 1) + ev(0, 0x99, 42, 90) + ev(5000, 0x89, 42, 0) + END])
    count_in = lambda song, pattern, meter_code=0: bytes([meter_code, len(song) >> 8, len(song) & 255]) + song + pattern
    count_in_seeds = {
        'plain': count_in(song, clicks),
        'three_four': count_in(song, clicks, 1),
        'six_eight_held_note': count_in(smf(0, 96, [notes]), held, 3),
        'format0_tempo_late': count_in(smf(0, 96, [meter(0, 5, 2) + tempo(400, 250000) + notes]), clicks, 2),
        'long_gap': count_in(smf(0, 96, [tempo(0, 500000) + ev(0x0FFFFFFF, 0x90, 60, 100) + END]), clicks),
        'running_status_sysex': count_in(smf(0, 96, [ev(0, 0xF0, 3, 0x7E, 0x7F, 0xF7) + ev(0, 0x90, 60, 90) +
                                                     ev(10, 60, 0) + END]), clicks),
        'pattern_without_notes': count_in(song, smf(0, 96, [ev(0, 0xB9, 7, 100) + END])),
        'pattern_note_after_bar': count_in(song, smf(0, 96, [ev(400, 0x99, 37, 100) + ev(10, 37, 0) + END])),
        'song_truncated': count_in(song[:40], clicks),
        'pattern_format2': count_in(song, smf(2, 96, [notes])),
        'no_track_end': count_in(smf(0, 96, [ev(0, 0x90, 60, 100) + ev(96, 60, 0)]), clicks),
    }
    write(COUNT_IN, count_in_seeds)


def write(folder, seeds):
    os.makedirs(folder, exist_ok=True)
    for name, data in seeds.items():
        with open(os.path.join(folder, name), 'wb') as f:
            f.write(data)


if __name__ == '__main__':
    main()
