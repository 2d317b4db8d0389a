// A temporary file for fuzz targets that hand their input to code reading a
// path: one per run (named after `stem`, under TMPDIR or /tmp), rewritten for
// every input and removed at exit.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

inline std::string& FuzzScratchPathStorage() {
    static std::string path;
    return path;
}

inline const std::string& FuzzScratchPath(const char* stem) {
    std::string& path = FuzzScratchPathStorage();
    if (path.empty()) {
        const char* tmp = std::getenv("TMPDIR");
        std::string p = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + stem + "-XXXXXX";
        const int fd = mkstemp(p.data());
        if (fd < 0) std::abort();
        close(fd);
        path = p;
        std::atexit([] { unlink(FuzzScratchPathStorage().c_str()); });
    }
    return path;
}

// Writes the input to the scratch file; aborts when the disk fails, which is
// no finding of the target.
inline void FuzzWriteScratch(const std::string& path, const uint8_t* data, size_t size) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) std::abort();
    const bool written = std::fwrite(data, 1, size, f) == size;
    if (std::fclose(f) != 0 || !written) std::abort();
}
