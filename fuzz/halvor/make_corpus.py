#!/usr/bin/env python3
"""Writes generated seeds of the stream fuzz targets (memory and file) into corpus/.

Small WAV variants are built here byte by byte; FLAC and MP3 seeds are
encoded from them with the flac and lame tools.  The older seeds beside them
(tone.wav, tiny.flac, ...) and inputs a fuzz run found stay as they are."""
import math, os, struct, subprocess, tempfile

HERE = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'corpus')


def chunk(tag, body):
    return tag + struct.pack('<I', len(body)) + body + (b'\0' if len(body) % 2 else b'')


def wav(fmt_body, data, extra=b'', riff_size=None):
    body = b'WAVE' + chunk(b'fmt ', fmt_body) + extra + chunk(b'data', data)
    return b'RIFF' + struct.pack('<I', len(body) if riff_size is None else riff_size) + body


def fmt(tag, chans, rate, bits):
    align = chans * bits // 8
    return struct.pack('<HHIIHH', tag, chans, rate, rate * align, align, bits)


def tone(frames, chans, bits, rate=8000):
    out = bytearray()
    for i in range(frames):
        v = math.sin(2 * math.pi * 440 * i / rate)
        for _ in range(chans):
            if bits == 8: out += struct.pack('<B', int(128 + 100 * v))
            elif bits == 16: out += struct.pack('<h', int(20000 * v))
            elif bits == 24: out += int(4000000 * v).to_bytes(3, 'little', signed=True)
            else: out += struct.pack('<f', 0.6 * v)
    return bytes(out)


def encoded(tool_args, source, suffix):
    with tempfile.TemporaryDirectory() as tmp:
        src, dst = os.path.join(tmp, 'in.wav'), os.path.join(tmp, 'out' + suffix)
        with open(src, 'wb') as f:
            f.write(source)
        subprocess.run(tool_args(src, dst), check=True, capture_output=True)
        with open(dst, 'rb') as f:
            return f.read()


def main():
    mono16 = wav(fmt(1, 1, 8000, 16), tone(400, 1, 16))
    stereo16 = wav(fmt(1, 2, 8000, 16), tone(1152 * 3, 2, 16))
    ext = struct.pack('<HHIIHHHHIH14s', 0xFFFE, 2, 8000, 8000 * 6, 6, 24, 22, 24, 3, 1,
                      b'\x00\x00\x00\x00\x10\x00\x80\x00\x00\xaa\x00\x38\x9b\x71')
    seeds = {
        'gen_pcm24_extensible.wav': wav(ext, tone(200, 2, 24)),
        'gen_float_stereo.wav': wav(fmt(3, 2, 8000, 32), tone(200, 2, 32)),
        'gen_odd_chunk_first.wav': wav(fmt(1, 1, 8000, 8), tone(101, 1, 8), extra=chunk(b'LIST', b'INFOx')),
        'gen_size_claims_more.wav': wav(fmt(1, 1, 8000, 16), tone(100, 1, 16), riff_size=0x7FFFFFF0),
        'gen_data_cut.wav': mono16[:60],
        'gen_mono16.flac': encoded(lambda s, d: ['flac', '-s', '-f', '--no-padding', '--no-seektable', '--blocksize=256', '-o', d, s], mono16, '.flac'),
        'gen_stereo16.mp3': encoded(lambda s, d: ['lame', '--quiet', '-b', '32', s, d], stereo16, '.mp3'),
        'gen_vbr_tagged.mp3': encoded(lambda s, d: ['lame', '--quiet', '-V', '9', '--tt', 'seed', '--add-id3v2', s, d],
                                      stereo16, '.mp3'),
    }
    seeds['gen_flac_cut.flac'] = seeds['gen_mono16.flac'][:120]
    seeds['gen_mp3_cut.mp3'] = seeds['gen_stereo16.mp3'][:300]
    for name, data in seeds.items():
        with open(os.path.join(HERE, name), 'wb') as f:
            f.write(data)


if __name__ == '__main__':
    main()
