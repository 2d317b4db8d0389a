// libFuzzer target: a memory image given to BASS_StreamCreateFile, and, when
// a stream opens, everything it decodes.
#include "fuzz_stream.h"

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzStartCore();
    HSTREAM s = BASS_StreamCreateFile(TRUE, data, 0, size, BASS_STREAM_DECODE | BASS_SAMPLE_FLOAT);
    if (s) FuzzDecodeAndFree(s);
    return 0;
}
