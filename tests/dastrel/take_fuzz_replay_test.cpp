// Runs every saved input of the MIDI take's fuzz corpus through the fuzz
// entry function, so that the sanitizer builds of CI check them with gcc.
#include <gtest/gtest.h>

#include <cstdint>

#include "test_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

TEST(DastrelTakeFuzzReplay, CorpusRunsClean) {
    const std::vector<CorpusFile> files = ReadCorpus(DASTREL_TAKE_CORPUS_DIR);
    for (const CorpusFile& file : files) {
        SCOPED_TRACE(file.name);
        EXPECT_EQ(LLVMFuzzerTestOneInput(file.bytes.data(), file.bytes.size()), 0);
    }
    EXPECT_GE(files.size(), 8u);
}
