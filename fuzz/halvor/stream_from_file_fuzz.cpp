// libFuzzer target: the same images as files on disk, so that the file path
// is fuzzed too (fopen and seeks of the core, the plug-ins' own file
// openers, and a window of a file, which the core reads into memory).
#include "fuzz_stream.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {
// One temporary file for the whole run, rewritten for every input and
// removed at exit.
std::string g_scratch;

const std::string& ScratchPath() {
    if (g_scratch.empty()) {
        const char* tmp = std::getenv("TMPDIR");
        std::string p = std::string(tmp && *tmp ? tmp : "/tmp") + "/halvor-file-fuzz-XXXXXX";
        const int fd = mkstemp(p.data());
        if (fd < 0) std::abort();
        close(fd);
        g_scratch = p;
        std::atexit([] { unlink(g_scratch.c_str()); });
    }
    return g_scratch;
}

bool WriteScratch(const uint8_t* data, size_t size) {
    FILE* f = std::fopen(ScratchPath().c_str(), "wb");
    if (!f) return false;
    const bool ok = std::fwrite(data, 1, size, f) == size;
    return std::fclose(f) == 0 && ok;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzStartCore();
    if (!WriteScratch(data, size)) std::abort();  // the fuzzer's own disk failing is no finding
    const char* path = ScratchPath().c_str();
    HSTREAM s = BASS_StreamCreateFile(FALSE, path, 0, 0, BASS_STREAM_DECODE | BASS_SAMPLE_FLOAT);
    if (s) FuzzDecodeAndFree(s);
    // A window that leaves out the first and last bytes (the core reads it
    // into memory, with the offsets and bounds of its own).
    if (size > 2) {
        s = BASS_StreamCreateFile(FALSE, path, 1, size - 2, BASS_STREAM_DECODE);
        if (s) FuzzDecodeAndFree(s);
    }
    return 0;
}
