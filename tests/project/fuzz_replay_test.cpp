// Every saved corpus file of the project loader's fuzz target goes through
// its entry function (which aborts on a fault).
#include <gtest/gtest.h>

#include <cstdint>

#include "test_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

TEST(ProjectFuzzReplay, CorpusRunsClean) {
    LoadRuntimeLibrariesByPath();
    const std::vector<CorpusFile> files = ReadCorpus(PROJECT_CORPUS_DIR);
    for (const CorpusFile& file : files) {
        SCOPED_TRACE(file.name);
        LLVMFuzzerTestOneInput(file.bytes.data(), file.bytes.size());
        for (size_t cut : {file.bytes.size() / 2, file.bytes.size() > 5 ? file.bytes.size() - 5 : 0})
            LLVMFuzzerTestOneInput(file.bytes.data(), cut);
    }
    EXPECT_GE(files.size(), 8u);
}
