#include "export/output_file.h"

#include <cerrno>
#include <filesystem>
#include <system_error>

bool OpenOutput(OutputFile& out, const char* path) {
    out.path = path;
    std::error_code ec;
    const auto status = std::filesystem::status(out.path, ec);
    out.inPlace = !ec && std::filesystem::exists(status) && !std::filesystem::is_regular_file(status);
    out.writing = out.inPlace ? out.path : out.path + ".part";
    errno = 0;
    out.file = std::fopen(out.writing.c_str(), out.inPlace ? "wb" : "w+b");
    if (!out.file && errno == 0) errno = EIO;
    return out.file != nullptr;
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
