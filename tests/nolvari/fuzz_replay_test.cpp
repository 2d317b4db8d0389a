// Every saved corpus file goes through the fuzz entry (which aborts on a fault).
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

TEST(NolvariFuzzReplay, CorpusRunsClean) {
    int files = 0;
    for (const auto& e : std::filesystem::directory_iterator(NOLVARI_CORPUS_DIR)) {
        std::ifstream in(e.path(), std::ios::binary);
        std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
        ++files;
    }
    EXPECT_GE(files, 4);
}
