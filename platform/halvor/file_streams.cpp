// Streams from files and memory images: WAV/AIFF through libsndfile, MP3
// through libmpg123, anything else through the loaded plug-ins.  Every
// decoder reads through one byte source (a memory view or a window of a
// file), so offsets, lengths and memory images behave the same everywhere.
// A file from outside never decides an allocation: the RIFF walk below checks
// every chunk against the real size before libsndfile sees it.
#include "core.h"

#include <mpg123.h>
#include <sndfile.h>

#include <cstdio>
#include <cstring>

namespace halvor {

namespace {

struct ByteSource {
    const unsigned char* mem = nullptr;  // memory image, or
    FILE* file = nullptr;                // a window [base, base + size) of a file
    QWORD base = 0;
    QWORD size = 0;
    QWORD pos = 0;
    // Header fields patched on the fly: WAV files whose writer has not filled
    // in the sizes yet (0) read as running to the end of the file.
    QWORD patch_at[2] = {0, 0};
    uint32_t patch_value[2] = {0, 0};
    int patches = 0;
};

size_t SourceRead(ByteSource* s, void* out, size_t bytes) {
    if (s->pos >= s->size) return 0;
    if (bytes > s->size - s->pos) bytes = static_cast<size_t>(s->size - s->pos);
    size_t got;
    if (s->mem) {
        std::memcpy(out, s->mem + s->pos, bytes);
        got = bytes;
    } else {
        if (fseeko(s->file, static_cast<off_t>(s->base + s->pos), SEEK_SET) != 0) return 0;
        got = fread(out, 1, bytes, s->file);
    }
    for (int i = 0; i < s->patches; ++i) {
        unsigned char value[4];
        std::memcpy(value, &s->patch_value[i], 4);
        for (int b = 0; b < 4; ++b) {
            QWORD at = s->patch_at[i] + b;
            if (at >= s->pos && at < s->pos + got) static_cast<unsigned char*>(out)[at - s->pos] = value[b];
        }
    }
    s->pos += got;
    return got;
}

bool SourceSeek(ByteSource* s, int64_t offset, int whence) {
    int64_t target = whence == SEEK_SET ? offset : (whence == SEEK_CUR ? static_cast<int64_t>(s->pos) + offset
                                                                        : static_cast<int64_t>(s->size) + offset);
    if (target < 0) return false;
    s->pos = static_cast<QWORD>(target);
    return true;
}

uint32_t Le32(const unsigned char* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24); }
uint16_t Le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

// Walks a RIFF/WAVE image: a sound fmt chunk before a data chunk, every
// chunk inside the file.  Sizes of 0 (a writer that patches them last) are
// read as "to the end of the file".
int CheckRiff(ByteSource* s) {
    unsigned char head[12];
    s->pos = 0;
    if (SourceRead(s, head, 12) != 12 || std::memcmp(head, "RIFF", 4) || std::memcmp(head + 8, "WAVE", 4))
        return BASS_ERROR_FILEFORM;
    if (Le32(head + 4) == 0) {
        s->patch_at[s->patches] = 4;
        s->patch_value[s->patches++] = static_cast<uint32_t>(s->size > 0xFFFFFFFFull ? 0xFFFFFFFFu : s->size - 8);
    }
    bool have_fmt = false;
    QWORD at = 12;
    while (at + 8 <= s->size) {
        unsigned char ck[8];
        s->pos = at;
        if (SourceRead(s, ck, 8) != 8) return BASS_ERROR_FILEFORM;
        QWORD size = Le32(ck + 4);
        QWORD body = at + 8;
        if (!std::memcmp(ck, "fmt ", 4)) {
            unsigned char fmt[16];
            if (size < 16 || body + size > s->size || SourceRead(s, fmt, 16) != 16) return BASS_ERROR_FILEFORM;
            uint16_t tag = Le16(fmt), chans = Le16(fmt + 2), align = Le16(fmt + 12), bits = Le16(fmt + 14);
            uint32_t rate = Le32(fmt + 4);
            if (tag != 1 && tag != 3 && tag != 0xFFFE) return BASS_ERROR_FILEFORM;
            if (chans < 1 || chans > 8 || rate < 1000 || rate > 384000) return BASS_ERROR_FILEFORM;
            if (bits != 8 && bits != 16 && bits != 24 && bits != 32 && !(tag == 3 && bits == 64))
                return BASS_ERROR_FILEFORM;
            if (align != chans * bits / 8) return BASS_ERROR_FILEFORM;
            have_fmt = true;
        } else if (!std::memcmp(ck, "data", 4)) {
            if (!have_fmt) return BASS_ERROR_FILEFORM;
            if (size == 0 || size == 0xFFFFFFFFu) {
                QWORD rest = s->size - body;
                s->patch_at[s->patches] = at + 4;
                s->patch_value[s->patches++] = static_cast<uint32_t>(rest > 0xFFFFFFF0ull ? 0xFFFFFFF0ull : rest);
                return 0;
            }
            if (body + size > s->size) return BASS_ERROR_FILEFORM;
            return 0;
        }
        if (body + size > s->size) return BASS_ERROR_FILEFORM;
        at = body + size + (size & 1);
    }
    return BASS_ERROR_FILEFORM;  // no data chunk
}

sf_count_t VioLength(void* user) { return static_cast<sf_count_t>(static_cast<ByteSource*>(user)->size); }
sf_count_t VioSeek(sf_count_t offset, int whence, void* user) {
    auto* s = static_cast<ByteSource*>(user);
    if (!SourceSeek(s, offset, whence)) return -1;
    return static_cast<sf_count_t>(s->pos);
}
sf_count_t VioRead(void* ptr, sf_count_t count, void* user) {
    return static_cast<sf_count_t>(SourceRead(static_cast<ByteSource*>(user), ptr, static_cast<size_t>(count)));
}
sf_count_t VioWrite(const void*, sf_count_t, void*) { return 0; }
sf_count_t VioTell(void* user) { return static_cast<sf_count_t>(static_cast<ByteSource*>(user)->pos); }
SF_VIRTUAL_IO g_vio = {VioLength, VioSeek, VioRead, VioWrite, VioTell};

ssize_t MpgRead(void* user, void* out, size_t bytes) {
    return static_cast<ssize_t>(SourceRead(static_cast<ByteSource*>(user), out, bytes));
}
off_t MpgSeek(void* user, off_t offset, int whence) {
    auto* s = static_cast<ByteSource*>(user);
    if (!SourceSeek(s, offset, whence)) return -1;
    return static_cast<off_t>(s->pos);
}

// Where MPEG audio frames begin: after an ID3v2 tag, if any.  Random bytes are
// refused unless they start with a frame header there.
bool LooksLikeMpeg(ByteSource* s) {
    unsigned char h[10];
    s->pos = 0;
    if (SourceRead(s, h, 10) != 10) return false;
    QWORD at = 0;
    if (!std::memcmp(h, "ID3", 3)) {
        if ((h[6] | h[7] | h[8] | h[9]) & 0x80) return false;
        at = 10 + ((static_cast<QWORD>(h[6]) << 21) | (h[7] << 14) | (h[8] << 7) | h[9]) + ((h[5] & 0x10) ? 10 : 0);
        s->pos = at;
        if (SourceRead(s, h, 4) != 4) return false;
    }
    // frame sync, a known layer, a bitrate that is not "free" or "bad", a known rate
    return h[0] == 0xFF && (h[1] & 0xE0) == 0xE0 && ((h[1] >> 3) & 3) != 1 && ((h[1] >> 1) & 3) != 0 &&
           (h[2] >> 4) != 0 && (h[2] >> 4) != 15 && ((h[2] >> 2) & 3) != 3;
}

void InitMpg123() {
    static bool done = [] {
        mpg123_init();
        return true;
    }();
    (void)done;
}

}  // namespace

struct FileDecoder {
    enum { Sndfile, Mpeg, Plugin } kind = Sndfile;
    ByteSource src;
    std::vector<unsigned char> owned;  // a file window read whole for a plug-in
    SNDFILE* sf = nullptr;
    mpg123_handle* mh = nullptr;
    const HalvorDecoder* plugin = nullptr;
    void* plugin_state = nullptr;
    DWORD chans = 0;
    QWORD frames = static_cast<QWORD>(-1);
};

namespace {

bool OpenSndfile(FileDecoder* d, HalvorDecoderInfo* info, DWORD* ctype, int* error) {
    d->src.pos = 0;
    SF_INFO sfi{};
    d->sf = sf_open_virtual(&g_vio, SFM_READ, &sfi, &d->src);
    if (!d->sf) {
        *error = BASS_ERROR_FILEFORM;
        return false;
    }
    int major = sfi.format & SF_FORMAT_TYPEMASK;
    if (major != SF_FORMAT_WAV && major != SF_FORMAT_WAVEX && major != SF_FORMAT_AIFF && major != SF_FORMAT_RF64 &&
        major != SF_FORMAT_W64) {
        sf_close(d->sf);
        d->sf = nullptr;
        *error = BASS_ERROR_FILEFORM;
        return false;
    }
    if (sfi.channels < 1 || sfi.channels > 8 || sfi.samplerate < 1000 || sfi.samplerate > 384000 || sfi.frames < 0) {
        sf_close(d->sf);
        d->sf = nullptr;
        *error = BASS_ERROR_FILEFORM;
        return false;
    }
    int sub = sfi.format & SF_FORMAT_SUBMASK;
    DWORD bits = 16;
    bool is_float = false;
    switch (sub) {
        case SF_FORMAT_PCM_S8:
        case SF_FORMAT_PCM_U8: bits = 8; break;
        case SF_FORMAT_PCM_16: bits = 16; break;
        case SF_FORMAT_PCM_24: bits = 24; break;
        case SF_FORMAT_PCM_32: bits = 32; break;
        case SF_FORMAT_FLOAT: bits = 32; is_float = true; break;
        case SF_FORMAT_DOUBLE: bits = 64; is_float = true; break;
        default: bits = 16;
    }
    info->freq = static_cast<DWORD>(sfi.samplerate);
    info->chans = static_cast<DWORD>(sfi.channels);
    info->origres = bits;
    info->frames = static_cast<QWORD>(sfi.frames);
    d->frames = static_cast<QWORD>(sfi.frames);
    if (major == SF_FORMAT_AIFF) *ctype = 0x10006;
    else *ctype = is_float ? 0x50003 : 0x50001;
    return true;
}

// A fresh libmpg123 handle on the source, at its start, decoding float at the
// stream's first format; the rate and channels through `rate` and `chans`.
bool StartMpegHandle(FileDecoder* d, long* rate, int* chans, int* error) {
    if (d->mh) mpg123_delete(d->mh);
    d->src.pos = 0;
    int err = 0;
    d->mh = mpg123_new(nullptr, &err);
    if (!d->mh) {
        *error = BASS_ERROR_MEM;
        return false;
    }
    mpg123_param(d->mh, MPG123_FLAGS, MPG123_FORCE_FLOAT | MPG123_QUIET | MPG123_GAPLESS, 0);
    mpg123_param(d->mh, MPG123_RESYNC_LIMIT, 2048, 0);
    if (mpg123_replace_reader_handle(d->mh, MpgRead, MpgSeek, nullptr) != MPG123_OK ||
        mpg123_open_handle(d->mh, &d->src) != MPG123_OK)
        return false;
    int enc = 0;
    if (mpg123_getformat(d->mh, rate, chans, &enc) != MPG123_OK || *chans < 1 || *chans > 2 || *rate < 8000 ||
        *rate > 48000)
        return false;
    mpg123_format_none(d->mh);
    if (mpg123_format(d->mh, *rate, *chans, MPG123_ENC_FLOAT_32) != MPG123_OK) return false;
    return mpg123_scan(d->mh) == MPG123_OK;
}

bool OpenMpeg(FileDecoder* d, HalvorDecoderInfo* info, DWORD* ctype, int* error, bool prescan) {
    (void)prescan;  // the exact length needs the scan anyway; it is cheap next to decoding
    *error = BASS_ERROR_FILEFORM;
    if (!LooksLikeMpeg(&d->src)) return false;
    InitMpg123();
    long rate = 0;
    int chans = 0;
    if (!StartMpegHandle(d, &rate, &chans, error)) return false;
    off_t length = mpg123_length(d->mh);
    if (length <= 0) return false;
    info->freq = static_cast<DWORD>(rate);
    info->chans = static_cast<DWORD>(chans);
    info->origres = 0;
    info->frames = static_cast<QWORD>(length);
    d->frames = static_cast<QWORD>(length);
    *ctype = 0x10005;
    return true;
}

bool OpenPlugins(FileDecoder* d, bool mem, const char* path, QWORD offset, QWORD length, HalvorDecoderInfo* info,
                 DWORD* ctype, HPLUGIN* plugin) {
    const HalvorDecoder* decoders[16];
    HPLUGIN handles[16];
    int n = LoadedDecoders(decoders, handles, 16);
    if (n == 0) return false;
    bool whole_file = !mem && offset == 0 && length == 0;
    if (!mem && !whole_file && d->owned.empty()) {  // a window of a file: read it (it is bounded by the file)
        d->owned.resize(static_cast<size_t>(d->src.size));
        d->src.pos = 0;
        if (SourceRead(&d->src, d->owned.data(), d->owned.size()) != d->owned.size()) return false;
    }
    for (int i = 0; i < n; ++i) {
        const HalvorDecoder* dec = decoders[i];
        void* state = nullptr;
        HalvorDecoderInfo di{};
        if (mem && dec->open_memory) state = dec->open_memory(d->src.mem, d->src.size, &di);
        else if (whole_file && dec->open_file) state = dec->open_file(path, &di);
        else if (!d->owned.empty() && dec->open_memory) state = dec->open_memory(d->owned.data(), d->owned.size(), &di);
        if (!state) continue;
        if (!ValidFormat(di.freq, di.chans)) {
            dec->close(state);
            continue;
        }
        d->kind = FileDecoder::Plugin;
        d->plugin = dec;
        d->plugin_state = state;
        d->frames = di.frames ? di.frames : static_cast<QWORD>(-1);
        *info = di;
        *ctype = dec->ctype;
        *plugin = handles[i];
        return true;
    }
    return false;
}

}  // namespace

FileDecoder* OpenFileDecoder(bool mem, const void* file, QWORD offset, QWORD length, HalvorDecoderInfo* info,
                             DWORD* ctype, HPLUGIN* plugin, int* error) {
    auto* d = new FileDecoder;
    const char* path = nullptr;
    if (mem) {
        if (!file || length == 0) {
            delete d;
            *error = BASS_ERROR_ILLPARAM;
            return nullptr;
        }
        d->src.mem = static_cast<const unsigned char*>(file) + offset;
        d->src.size = length;
    } else {
        path = static_cast<const char*>(file);
        // Never waits on the path (a FIFO would block the open for ever);
        // only a regular file is a file stream.
        if (!path || !*path || !(d->src.file = kp_open_regular_file(path))) {
            delete d;
            *error = BASS_ERROR_FILEOPEN;
            return nullptr;
        }
        fseeko(d->src.file, 0, SEEK_END);
        off_t end = ftello(d->src.file);
        if (end < 0 || static_cast<QWORD>(end) < offset) {
            CloseFileDecoder(d);
            *error = BASS_ERROR_FILEFORM;
            return nullptr;
        }
        d->src.base = offset;
        d->src.size = static_cast<QWORD>(end) - offset;
        if (length != 0 && length < d->src.size) d->src.size = length;
    }
    unsigned char magic[4] = {};
    SourceRead(&d->src, magic, 4);
    d->src.pos = 0;
    *error = BASS_ERROR_FILEFORM;
    bool ok = false;
    if (!std::memcmp(magic, "RIFF", 4)) {
        *error = CheckRiff(&d->src);
        ok = *error == 0 && OpenSndfile(d, info, ctype, error);
    } else if (!std::memcmp(magic, "FORM", 4) || !std::memcmp(magic, "RF64", 4)) {
        ok = OpenSndfile(d, info, ctype, error);
    } else if (std::memcmp(magic, "fLaC", 4) != 0) {
        ok = OpenMpeg(d, info, ctype, error, true);
        if (!ok && d->mh) {
            mpg123_delete(d->mh);
            d->mh = nullptr;
        }
        if (ok) d->kind = FileDecoder::Mpeg;
    }
    if (!ok && !d->sf && !d->mh) {
        d->src.pos = 0;
        if (OpenPlugins(d, mem, path, offset, length, info, ctype, plugin)) ok = true;
    }
    if (!ok) {
        if (*error == 0) *error = BASS_ERROR_FILEFORM;
        CloseFileDecoder(d);
        return nullptr;
    }
    d->chans = info->chans;
    return d;
}

long ReadFileDecoder(FileDecoder* d, float* out, DWORD frames) {
    switch (d->kind) {
        case FileDecoder::Sndfile: return static_cast<long>(sf_readf_float(d->sf, out, frames));
        case FileDecoder::Mpeg: {
            size_t want = static_cast<size_t>(frames) * d->chans * sizeof(float), got_total = 0;
            auto* bytes = reinterpret_cast<unsigned char*>(out);
            while (got_total < want) {
                size_t got = 0;
                int r = mpg123_read(d->mh, bytes + got_total, want - got_total, &got);
                got_total += got;
                if (r == MPG123_NEW_FORMAT) {
                    long rate;
                    int chans, enc;
                    mpg123_getformat(d->mh, &rate, &chans, &enc);
                    if (static_cast<DWORD>(chans) != d->chans) break;
                    continue;
                }
                if (r != MPG123_OK) break;
                if (got == 0) break;
            }
            return static_cast<long>(got_total / (d->chans * sizeof(float)));
        }
        case FileDecoder::Plugin: {
            long n = d->plugin->read(d->plugin_state, out, frames);
            return n < 0 ? -1 : (n > static_cast<long>(frames) ? static_cast<long>(frames) : n);
        }
    }
    return -1;
}

bool SeekFileDecoder(FileDecoder* d, QWORD frame) {
    if (d->frames != static_cast<QWORD>(-1) && frame > d->frames) return false;
    switch (d->kind) {
        case FileDecoder::Sndfile: return sf_seek(d->sf, static_cast<sf_count_t>(frame), SEEK_SET) >= 0;
        case FileDecoder::Mpeg: {
            // A seek starts from a fresh handle: libmpg123's gapless seek on a
            // handle that has decoded through a damaged stream corrupted its
            // heap (found by fuzzing), and a fresh one costs one header scan.
            long rate = 0;
            int chans = 0, error = 0;
            if (!StartMpegHandle(d, &rate, &chans, &error) || static_cast<DWORD>(chans) != d->chans) return false;
            return frame == 0 || mpg123_seek(d->mh, static_cast<off_t>(frame), SEEK_SET) >= 0;
        }
        case FileDecoder::Plugin: return d->plugin->seek && d->plugin->seek(d->plugin_state, frame) == 0;
    }
    return false;
}

QWORD FileDecoderFrames(FileDecoder* d) { return d->frames; }

void CloseFileDecoder(FileDecoder* d) {
    if (!d) return;
    if (d->sf) sf_close(d->sf);
    if (d->mh) mpg123_delete(d->mh);
    if (d->plugin && d->plugin_state) d->plugin->close(d->plugin_state);
    if (d->src.file) fclose(d->src.file);
    delete d;
}

}  // namespace halvor

using namespace halvor;

// The decoder is opened before the core lock is taken: opening reads and
// scans the file, which must not hold up a render.
extern "C" KP_EXPORT HSTREAM WINAPI BASS_StreamCreateFile(BOOL mem, const void* file, QWORD offset, QWORD length,
                                                          DWORD flags) {
    {
        Guard guard;
        if (!DeviceReady(ThreadDevice())) return Fail(BASS_ERROR_INIT);
        if (ThreadDevice() == 0 && !(flags & BASS_STREAM_DECODE)) return Fail(BASS_ERROR_NOPLAY);
    }
    HalvorDecoderInfo info{};
    DWORD ctype = 0;
    HPLUGIN plugin = 0;
    int error = 0;
    FileDecoder* d = OpenFileDecoder(mem != FALSE, file, offset, length, &info, &ctype, &plugin, &error);
    if (!d) return Fail(error ? error : BASS_ERROR_FILEFORM);
    Guard guard;
    DWORD keep = flags & (BASS_SAMPLE_FLOAT | BASS_SAMPLE_8BITS | BASS_SAMPLE_LOOP | BASS_STREAM_DECODE |
                          BASS_STREAM_AUTOFREE | BASS_STREAM_PRESCAN | BASS_ASYNCFILE);
    // Mono was asked for: the decoder still gives the file's channels; only a
    // mono file is mono.
    Channel* c = NewChannel(Source::File, info.freq, info.chans, keep);
    if (!c) {
        CloseFileDecoder(d);
        return 0;
    }
    c->file = d;
    c->ctype = ctype;
    c->origres = info.origres;
    c->plugin = plugin;
    if (!mem && file) c->filename = static_cast<const char*>(file);
    SetError(BASS_OK);
    return c->handle;
}
