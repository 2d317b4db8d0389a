// Runs every saved input of a melody library fuzz corpus through the fuzz
// entry function, so that the sanitizer builds of CI check them with gcc.
// One program per target: REPLAY_SUITE names its tests.
#include <gtest/gtest.h>

#include <cstdint>

#include "test_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

#ifndef REPLAY_SUITE
#define REPLAY_SUITE DastrelFuzzReplay
#endif

TEST(REPLAY_SUITE, CorpusRunsClean) {
    const std::vector<CorpusFile> files = ReadCorpus(DASTREL_CORPUS_DIR);
    for (const CorpusFile& file : files) {
        SCOPED_TRACE(file.name);
        EXPECT_EQ(LLVMFuzzerTestOneInput(file.bytes.data(), file.bytes.size()), 0);
    }
    EXPECT_GE(files.size(), 8u);
}
