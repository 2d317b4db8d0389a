// libFuzzer target: the same images as files on disk, so that the file path
// is fuzzed too (fopen and seeks of the core, the plug-ins' own file
// openers, and a window of a file, which the core reads into memory).
#include "fuzz_stream.h"

#include "../scratch_file.h"

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzStartCore();
    const std::string& scratch = FuzzScratchPath("halvor-file-fuzz");
    FuzzWriteScratch(scratch, data, size);
    const char* path = scratch.c_str();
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
