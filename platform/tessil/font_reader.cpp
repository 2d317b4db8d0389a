// The SF2 file reader of the font registry (see font_reader.h).
#include "font_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>
#include <thread>

namespace tessil {

namespace {

std::atomic<long long> g_bytes_read{0};

constexpr size_t kBufferBytes = 64 * 1024;
// Reads at least this large (the sample chunk) bypass the buffer.
constexpr fluid_long_long_t kDirectBytes = 1 << 20;

struct FontFile {
    int fd = -1;
    fluid_long_long_t size = 0;
    fluid_long_long_t pos = 0;         // where the next read starts
    fluid_long_long_t buffer_at = 0;   // file offset of buffer[0]
    size_t buffered = 0;               // valid bytes in buffer
    unsigned char buffer[kBufferBytes];
};

// pread until `count` bytes are in or the file ends; false on a short read.
bool ReadAt(int fd, void* out, size_t count, fluid_long_long_t at) {
    auto* p = static_cast<unsigned char*>(out);
    while (count > 0) {
        const ssize_t n = pread(fd, p, count, off_t(at));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        at += n;
        count -= size_t(n);
    }
    return true;
}

// The sample chunk is read by up to this many threads, each at least this
// much: copying it out of the page cache and faulting in the fresh pages it
// lands on is most of a large font's load, and it divides.
constexpr unsigned kMaxReaders = 4;
constexpr fluid_long_long_t kPerReader = fluid_long_long_t(1) << 20;  // TimGM6mb: 4 slices

// ReadAt in parallel slices; false when any slice comes up short.  Nothing
// here allocates or throws (FluidSynth calls it from C): a slice whose thread
// cannot be made is read by the calling thread.
bool ReadAtInSlices(int fd, unsigned char* out, fluid_long_long_t count, fluid_long_long_t at) {
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    const auto slices = unsigned(std::clamp<fluid_long_long_t>(count / kPerReader, 1, std::min(kMaxReaders, cores)));
    const fluid_long_long_t per = (count + slices - 1) / slices;
    std::array<std::thread, kMaxReaders> helpers;
    std::array<bool, kMaxReaders> ok{};
    for (unsigned i = 1; i < slices; ++i) {
        const fluid_long_long_t from = per * i, n = std::min(per, count - from);
        bool* slice_ok = &ok[i];
        try {
            helpers[i] = std::thread([=] { *slice_ok = ReadAt(fd, out + from, size_t(n), at + from); });
        } catch (const std::exception&) {
            ok[i] = ReadAt(fd, out + from, size_t(n), at + from);
        }
    }
    ok[0] = ReadAt(fd, out, size_t(std::min(per, count)), at);
    for (std::thread& t : helpers) {
        if (t.joinable()) t.join();
    }
    return std::all_of(ok.begin(), ok.begin() + slices, [](bool v) { return v; });
}

void* Open(const char* path) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return nullptr;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return nullptr;
    }
    auto* file = new (std::nothrow) FontFile;
    if (!file) {
        close(fd);
        return nullptr;
    }
    file->fd = fd;
    file->size = st.st_size;
    return file;
}

int Read(void* out, fluid_long_long_t count, void* handle) {
    auto* f = static_cast<FontFile*>(handle);
    if (count < 0 || f->pos > f->size || count > f->size - f->pos) return FLUID_FAILED;
    if (count >= kDirectBytes) {
        if (!ReadAtInSlices(f->fd, static_cast<unsigned char*>(out), count, f->pos)) return FLUID_FAILED;
        f->pos += count;
        g_bytes_read += count;
        return FLUID_OK;
    }
    auto* p = static_cast<unsigned char*>(out);
    while (count > 0) {
        const bool inside = f->pos >= f->buffer_at && f->pos < f->buffer_at + fluid_long_long_t(f->buffered);
        if (!inside) {
            const size_t want = size_t(std::min<fluid_long_long_t>(kBufferBytes, f->size - f->pos));
            if (!ReadAt(f->fd, f->buffer, want, f->pos)) return FLUID_FAILED;
            f->buffer_at = f->pos;
            f->buffered = want;
        }
        const size_t from = size_t(f->pos - f->buffer_at);
        const size_t n = size_t(std::min<fluid_long_long_t>(count, fluid_long_long_t(f->buffered - from)));
        std::memcpy(p, f->buffer + from, n);
        p += n;
        f->pos += fluid_long_long_t(n);
        count -= fluid_long_long_t(n);
        g_bytes_read += fluid_long_long_t(n);
    }
    return FLUID_OK;
}

int Seek(void* handle, fluid_long_long_t offset, int origin) {
    auto* f = static_cast<FontFile*>(handle);
    fluid_long_long_t base = 0;
    if (origin == SEEK_CUR) base = f->pos;
    else if (origin == SEEK_END) base = f->size;
    else if (origin != SEEK_SET) return FLUID_FAILED;
    if ((offset < 0 && -offset > base) || (offset > 0 && offset > INT64_MAX - base)) return FLUID_FAILED;
    f->pos = base + offset;
    return FLUID_OK;
}

fluid_long_long_t Tell(void* handle) { return static_cast<FontFile*>(handle)->pos; }

int Close(void* handle) {
    auto* f = static_cast<FontFile*>(handle);
    close(f->fd);
    delete f;
    return FLUID_OK;
}

}  // namespace

long long FontReaderBytes() { return g_bytes_read; }

bool UseFontReader(fluid_synth_t* synth, fluid_settings_t* settings) {
    fluid_sfloader_t* loader = new_fluid_defsfloader(settings);
    if (!loader) return false;
    // The synth tries the loaders it was given before its own default one.
    if (fluid_sfloader_set_callbacks(loader, Open, Read, Seek, Tell, Close) != FLUID_OK) {
        delete_fluid_sfloader(loader);
        return false;
    }
    fluid_synth_add_sfloader(synth, loader);
    return true;
}

}  // namespace tessil
