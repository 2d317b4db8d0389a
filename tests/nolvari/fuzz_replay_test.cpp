// Every saved corpus file goes through the fuzz entry (which aborts on a fault).
#include <gtest/gtest.h>

#include <cstdint>

#include "test_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

TEST(NolvariFuzzReplay, CorpusRunsClean) {
    const std::vector<CorpusFile> files = ReadCorpus(NOLVARI_CORPUS_DIR);
    for (const CorpusFile& file : files) LLVMFuzzerTestOneInput(file.bytes.data(), file.bytes.size());
    EXPECT_GE(files.size(), 4u);
}
