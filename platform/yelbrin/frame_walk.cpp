#include "frame_walk.h"

#include <array>
#include <cstring>
#include <vector>

namespace {

// FLAC's frame CRCs, most significant bit first from 0: CRC-8 (x^8+x^2+x+1)
// over the header, CRC-16 (x^16+x^15+x^2+1) over the whole frame.  Run over a
// frame with its big-endian CRC-16 footer, the CRC-16 comes out 0.
// kCrc16[k][v]: the CRC of byte v followed by k zero bytes, so that eight
// bytes are taken at a time.
using Crc16Tables = std::array<std::array<uint16_t, 256>, 8>;
constexpr Crc16Tables MakeCrc16Tables() {
    Crc16Tables t{};
    for (unsigned i = 0; i < 256; ++i) {
        unsigned c = i << 8;
        for (int b = 0; b < 8; ++b) c = (c & 0x8000) ? (c << 1) ^ 0x8005 : c << 1;
        t[0][i] = static_cast<uint16_t>(c);
    }
    for (size_t k = 1; k < 8; ++k)
        for (unsigned i = 0; i < 256; ++i) {
            const unsigned c = t[k - 1][i];
            t[k][i] = static_cast<uint16_t>(((c << 8) & 0xFFFF) ^ t[0][c >> 8]);
        }
    return t;
}
constexpr Crc16Tables kCrc16 = MakeCrc16Tables();

unsigned Crc16(unsigned crc, const uint8_t* p, size_t n) {
    for (; n >= 8; n -= 8, p += 8) {
        const unsigned b0 = p[0] ^ (crc >> 8), b1 = p[1] ^ (crc & 0xFF);
        crc = kCrc16[7][b0] ^ kCrc16[6][b1] ^ kCrc16[5][p[2]] ^ kCrc16[4][p[3]] ^ kCrc16[3][p[4]] ^
              kCrc16[2][p[5]] ^ kCrc16[1][p[6]] ^ kCrc16[0][p[7]];
    }
    for (; n > 0; --n, ++p) crc = ((crc << 8) ^ kCrc16[0][((crc >> 8) ^ *p) & 0xFF]) & 0xFFFF;
    return crc;
}

uint8_t Crc8(const uint8_t* p, size_t n) {
    unsigned c = 0;
    for (size_t i = 0; i < n; ++i) {
        c ^= p[i];
        for (int b = 0; b < 8; ++b) c = (c & 0x80) ? ((c << 1) ^ 0x07) & 0xFF : (c << 1) & 0xFF;
    }
    return static_cast<uint8_t>(c);
}

// The longest frame header: sync and codes (4), a 7-byte coded number, a
// 16-bit block size, a 16-bit rate and the CRC-8.
constexpr size_t kMaxHeader = 16;

struct FrameHeader {
    unsigned blocksize = 0, channels = 0, bits = 0;
    size_t length = 0;
};

// Reads a frame header from p (n bytes there); false when there is none.
bool ParseHeader(const uint8_t* p, size_t n, unsigned streamBits, FrameHeader* h) {
    if (n < 6 || p[0] != 0xFF || (p[1] & 0xFE) != 0xF8) return false;
    const unsigned blockCode = p[2] >> 4, rateCode = p[2] & 0xF, chanCode = p[3] >> 4, sizeCode = (p[3] >> 1) & 7;
    if (blockCode == 0 || rateCode == 15 || chanCode > 10 || sizeCode == 3 || (p[3] & 1)) return false;
    // The frame or sample number, coded as in UTF-8 (up to 7 bytes).
    size_t i = 4;
    const uint8_t lead = p[i++];
    size_t more = 0;
    if (lead < 0x80) more = 0;
    else if ((lead & 0xE0) == 0xC0) more = 1;
    else if ((lead & 0xF0) == 0xE0) more = 2;
    else if ((lead & 0xF8) == 0xF0) more = 3;
    else if ((lead & 0xFC) == 0xF8) more = 4;
    else if ((lead & 0xFE) == 0xFC) more = 5;
    else if (lead == 0xFE) more = 6;
    else return false;
    for (size_t k = 0; k < more; ++k)
        if (i >= n || (p[i++] & 0xC0) != 0x80) return false;
    unsigned blocksize = 0;
    if (blockCode == 1) blocksize = 192;
    else if (blockCode <= 5) blocksize = 576u << (blockCode - 2);
    else if (blockCode >= 8) blocksize = 256u << (blockCode - 8);
    else {
        const size_t bytes = blockCode == 6 ? 1 : 2;
        if (i + bytes > n) return false;
        blocksize = (bytes == 1 ? p[i] : (unsigned{p[i]} << 8 | p[i + 1])) + 1u;
        i += bytes;
    }
    if (rateCode >= 12) i += rateCode == 12 ? 1 : 2;
    if (i >= n || Crc8(p, i) != p[i]) return false;
    static constexpr unsigned kBits[8] = {0, 8, 12, 0, 16, 20, 24, 32};
    h->blocksize = blocksize;
    h->channels = chanCode < 8 ? chanCode + 1 : 2;
    h->bits = sizeCode == 0 ? streamBits : kBits[sizeCode];
    h->length = i + 1;
    return true;
}

// The audio bytes from a memory image or through a buffer over a file: a
// window of the bytes from the current position on.
struct Bytes {
    const uint8_t* mem = nullptr;
    uint64_t size = 0, pos = 0;
    std::FILE* file = nullptr;
    std::vector<uint8_t> buf;
    size_t at = 0, have = 0;

    // At least `want` bytes in view when the stream still holds them.
    size_t View(size_t want, const uint8_t** p) {
        if (!file) {
            *p = mem + pos;
            return static_cast<size_t>(size - pos);
        }
        if (have - at < want) {
            std::memmove(buf.data(), buf.data() + at, have - at);
            have -= at;
            at = 0;
            have += std::fread(buf.data() + have, 1, buf.size() - have, file);
        }
        *p = buf.data() + at;
        return have - at;
    }
    void Skip(size_t n) {
        if (file) at += n;
        else pos += n;
    }
};

bool StartsFrame(const uint8_t* p, size_t n, unsigned chans, unsigned bits, FrameHeader* h) {
    return ParseHeader(p, n, bits, h) && h->channels == chans && h->bits == bits;
}

bool Walk(Bytes& in, unsigned chans, unsigned bits, uint64_t* samples) {
    const uint8_t* p = nullptr;
    size_t n = in.View(kMaxHeader, &p);
    FrameHeader h;
    if (!StartsFrame(p, n, chans, bits, &h)) return false;
    *samples = 0;
    for (;;) {  // at the start of a frame whose header is h
        *samples += h.blocksize;
        unsigned crc = 0;     // over the frame's bytes before the view
        uint64_t before = 0;  // their count
        size_t from = 1;      // where in the view to look for the next sync
        for (;;) {
            n = in.View(kMaxHeader, &p);
            if (n == 0) return crc == 0 && before >= h.length + 2;  // the last frame ends the stream
            // The frame ends where the next header starts and its CRC-16 comes
            // out 0 there; a sync is searched for first, being rare.
            const void* hit = from < n ? std::memchr(p + from, 0xFF, n - from) : nullptr;
            if (!hit) {
                crc = Crc16(crc, p, n);
                before += n;
                in.Skip(n);
                from = 0;
                continue;
            }
            const size_t j = static_cast<size_t>(static_cast<const uint8_t*>(hit) - p);
            if (n - j < kMaxHeader && j > 0) {  // bring the whole header into view
                crc = Crc16(crc, p, j);
                before += j;
                in.Skip(j);
                from = 0;
                continue;
            }
            FrameHeader next;
            if (before + j >= h.length + 2 && StartsFrame(p + j, n - j, chans, bits, &next)) {
                crc = Crc16(crc, p, j);
                before += j;
                in.Skip(j);
                if (crc == 0) {
                    h = next;
                    break;
                }
                from = 1;
                continue;
            }
            from = j + 1;
        }
    }
}

}  // namespace

bool WalkFlacFrames(const uint8_t* mem, uint64_t size, uint64_t audioStart, unsigned chans, unsigned bits,
                    uint64_t* samples) {
    if (audioStart > size) return false;
    Bytes in;
    in.mem = mem;
    in.size = size;
    in.pos = audioStart;
    return Walk(in, chans, bits, samples);
}

bool WalkFlacFrames(const char* path, uint64_t audioStart, unsigned chans, unsigned bits, uint64_t* samples) {
    Bytes in;
    in.file = std::fopen(path, "rb");
    if (!in.file) return false;
    bool ok = std::fseek(in.file, static_cast<long>(audioStart), SEEK_SET) == 0;
    if (ok) {
        in.buf.resize(1u << 16);
        ok = Walk(in, chans, bits, samples);
    }
    std::fclose(in.file);
    return ok;
}
