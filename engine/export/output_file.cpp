#include "export/output_file.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#include <filesystem>
#include <system_error>

bool OpenOutput(OutputFile& out, const char* path) {
    out.path = path;
    std::error_code ec;
    const auto status = std::filesystem::status(out.path, ec);
    out.inPlace = !ec && std::filesystem::exists(status) && !std::filesystem::is_regular_file(status);
    out.writing = out.inPlace ? out.path : out.path + ".part";
    errno = 0;
    if (out.inPlace) {
        out.file = std::fopen(out.writing.c_str(), "wb");
        if (!out.file && errno == 0) errno = EIO;
        return out.file != nullptr;
    }
    // The part file is opened without truncating and locked before it is
    // emptied: a second export to the same name (another engine, another
    // thread) must not cut the first one's bytes under it.  The lock dies
    // with its process, so a part file left by a killed export is reused.
    const int fd = ::open(out.writing.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno == EWOULDBLOCK ? EBUSY : errno;
        ::close(fd);
        errno = error;
        return false;
    }
    if (::ftruncate(fd, 0) != 0 || !(out.file = ::fdopen(fd, "w+b"))) {
        const int error = errno;
        ::close(fd);
        errno = error ? error : EIO;
        return false;
    }
    return true;
}

bool CloseOutput(OutputFile& out) {
    if (!out.file) return true;
    const bool ok = std::fclose(out.file) == 0;
    out.file = nullptr;
    return ok;
}

void DiscardOutput(OutputFile& out) {
    const int saved = errno;
    CloseOutput(out);
    if (!out.inPlace) std::remove(out.writing.c_str());
    errno = saved;
}

int CommitOutput(OutputFile& out) {
    if (out.inPlace) return 0;
    std::error_code ec;
    std::filesystem::rename(out.writing, out.path, ec);  // replaces an older file at once
    return ec ? (ec.value() ? ec.value() : EIO) : 0;
}

int ErrnoOr(int fallback) { return errno != 0 ? errno : fallback; }
