// Runs every saved input of a fuzz target's corpus (FUZZ_CORPUS_DIR, compiled
// in) through the target's entry function, which aborts on a fault, so that
// the normal and sanitizer builds keep covering what a fuzz run found.
#include <gtest/gtest.h>

#include <cstdint>

#include "test_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

TEST(FuzzReplay, EveryCorpusFileRunsClean) {
    const std::vector<CorpusFile> files = ReadCorpus(FUZZ_CORPUS_DIR);
    for (const CorpusFile& file : files) {
        SCOPED_TRACE(file.name);
        EXPECT_EQ(LLVMFuzzerTestOneInput(file.bytes.data(), file.bytes.size()), 0);
    }
    EXPECT_GE(files.size(), 10u);
}
