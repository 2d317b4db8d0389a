// Damaged and foreign files, from disk and from memory: each gives its error
// code and leaves nothing open.  Also replays the fuzz target's corpus.
#include "fixtures.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <random>
#include <sys/stat.h>

// Starts from well-formed WAV and FLAC images, breaks them in one way per case, and opens each
// through BASS_StreamCreateFile by path and by memory, expecting a zero handle and the listed
// code. Descriptor counts taken around the opens show whether a refused file stays open. A
// separate test covers a WAV with zero sizes, which must open. The last one passes stored corpus
// files straight to the fuzz entry point.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

// Stores the low byte first whatever the host's byte order: 100000 (0x000186A0) becomes A0 86 01
// 00. The write is unchecked, so at + 4 must not exceed v.size().
void Put32(std::vector<unsigned char>& v, size_t at, uint32_t x) {
    for (int i = 0; i < 4; ++i) v[at + i] = static_cast<unsigned char>(x >> (8 * i));
}
void Put16(std::vector<unsigned char>& v, size_t at, uint16_t x) {
    v[at] = static_cast<unsigned char>(x);
    v[at + 1] = static_cast<unsigned char>(x >> 8);
}

// A canonical 16-bit WAV: fmt at 12 (body 20), data at 36 (body 44).
std::vector<unsigned char> Wav(DWORD chans, DWORD rate, size_t frames) {
    std::vector<unsigned char> v(44 + frames * chans * 2, 0);
    std::memcpy(v.data(), "RIFF", 4);
    // The RIFF size leaves out its own first 8 bytes: 10 stereo frames make 44 + 40 = 84 bytes, so
    // 76 is stored here and 40 in the data chunk.
    Put32(v, 4, static_cast<uint32_t>(v.size() - 8));
    std::memcpy(v.data() + 8, "WAVEfmt ", 8);
    Put32(v, 16, 16);
    Put16(v, 20, 1);
    Put16(v, 22, static_cast<uint16_t>(chans));
    Put32(v, 24, rate);
    Put32(v, 28, rate * chans * 2);
    Put16(v, 32, static_cast<uint16_t>(chans * 2));
    Put16(v, 34, 16);
    std::memcpy(v.data() + 36, "data", 4);
    Put32(v, 40, static_cast<uint32_t>(frames * chans * 2));
    for (size_t i = 44; i < v.size(); ++i) v[i] = static_cast<unsigned char>(i * 31);
    return v;
}

// Works on a copy, so the caller's image stays whole for later cases. Keeping 36 bytes of a Wav()
// image leaves the complete fmt chunk and drops the data header; an n above the size would pad
// with zeros.
std::vector<unsigned char> Head(std::vector<unsigned char> v, size_t n) {
    v.resize(n);
    return v;
}

// The iterator's own descriptor is counted too, but equally in every call, so only comparisons
// between two results mean anything.
int OpenFds() {
    int n = 0;
    for (auto& e : std::filesystem::directory_iterator("/proc/self/fd")) (void)e, ++n;
    return n;
}

TEST(BadFiles, RefusedWithTheirErrorFromDiskAndMemory) {
    EnsureNoSound();
    // Without a FLAC decoder, the FLAC cases could be refused without their damage ever being
    // examined.
    ASSERT_NE(EnsureFlacPlugin(), 0u);
    TempDir dir;
    // The fixed seed gives the same noise on every run, so a failure can be repeated.
    std::mt19937 rng(7);
    std::vector<unsigned char> noise(65536);
    for (auto& b : noise) b = static_cast<unsigned char>(rng());
    ASSERT_TRUE(WriteFlac16(dir.path + "good.flac", ToS16(Sine(440, 44100, 2, 44100, 0.5f)), 44100, 2));
    std::vector<unsigned char> flac = ReadFileBytes(dir.path + "good.flac");
    std::vector<unsigned char> bad_frame = flac;
    // XOR with a non-zero value is certain to change each of the 16 bytes; the header at the front
    // stays intact.
    for (size_t i = bad_frame.size() * 6 / 10; i < bad_frame.size() * 6 / 10 + 16; ++i) bad_frame[i] ^= 0x5A;

    auto with = [](std::vector<unsigned char> v, auto edit) {
        edit(v);
        return v;
    };
    struct Case {
        const char* what;
        std::vector<unsigned char> image;
        int error;
    } cases[] = {
        {"empty", {}, BASS_ERROR_FILEFORM},
        {"truncated header", Head(Wav(2, 44100, 0), 20), BASS_ERROR_FILEFORM},
        {"fmt size past the end", with(Wav(2, 44100, 10), [](auto& v) { Put32(v, 16, 100000); }), BASS_ERROR_FILEFORM},
        {"data size past the end", with(Wav(2, 44100, 10), [](auto& v) { Put32(v, 40, 100000); }), BASS_ERROR_FILEFORM},
        {"zero channels", with(Wav(2, 44100, 10), [](auto& v) { Put16(v, 22, 0); }), BASS_ERROR_FILEFORM},
        {"zero rate", with(Wav(2, 44100, 10), [](auto& v) { Put32(v, 24, 0); }), BASS_ERROR_FILEFORM},
        {"absurd rate", with(Wav(2, 44100, 10), [](auto& v) { Put32(v, 24, 900000000); }), BASS_ERROR_FILEFORM},
        {"absurd bit depth", with(Wav(2, 44100, 10), [](auto& v) { Put16(v, 34, 99); }), BASS_ERROR_FILEFORM},
        {"block size lies", with(Wav(2, 44100, 10), [](auto& v) { Put16(v, 32, 1); }), BASS_ERROR_FILEFORM},
        {"no data chunk", Head(Wav(2, 44100, 0), 36), BASS_ERROR_FILEFORM},
        {"aiff header only", {'F', 'O', 'R', 'M', 0, 0, 0, 4, 'A', 'I', 'F', 'F'}, BASS_ERROR_FILEFORM},
        {"mp3 of random bytes", noise, BASS_ERROR_FILEFORM},
        {"id3 tag then random bytes",
         with(noise, [](auto& v) { std::memcpy(v.data(), "ID3\x03\x00\x00\x00\x00\x01\x00", 10); }),
         BASS_ERROR_FILEFORM},
        {"flac with a bad frame", bad_frame, BASS_ERROR_FILEFORM},
        {"flac cut in its header", Head(flac, 30), BASS_ERROR_FILEFORM},
        {"flac cut in its audio", Head(flac, flac.size() / 2), BASS_ERROR_FILEFORM},
        {"flac magic then garbage", with(noise, [](auto& v) { std::memcpy(v.data(), "fLaC", 4); }),
         BASS_ERROR_FILEFORM},
    };
    // Taken after the plugin and the good FLAC are dealt with, so descriptors they may keep belong
    // to the baseline.
    int fds = OpenFds();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string path = dir.path + "bad.bin";
        FILE* f = fopen(path.c_str(), "wb");
        if (!c.image.empty()) fwrite(c.image.data(), 1, c.image.size(), f);
        fclose(f);
        EXPECT_EQ(BASS_StreamCreateFile(FALSE, path.c_str(), 0, 0, BASS_STREAM_DECODE), 0u);
        EXPECT_EQ(BASS_ErrorGetCode(), c.error);
        // A zero length in memory is a parameter error rather than a format error, so the empty
        // image is opened from disk only; the memory form is checked at the end of this test.
        if (!c.image.empty()) {
            EXPECT_EQ(BASS_StreamCreateFile(TRUE, c.image.data(), 0, c.image.size(), BASS_STREAM_DECODE), 0u);
            EXPECT_EQ(BASS_ErrorGetCode(), c.error);
        }
    }
    EXPECT_EQ(OpenFds(), fds);  // nothing left open
    // No regular file under the name: refused at once (a FIFO's open would
    // wait for a writer for ever), nothing left open.
    const std::string fifo = dir.path + "fifo.wav", folder = dir.path + "folder.wav";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::filesystem::create_directory(folder);
    for (const std::string& path : {dir.path + "missing.wav", fifo, folder}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(BASS_StreamCreateFile(FALSE, path.c_str(), 0, 0, BASS_STREAM_DECODE), 0u);
        EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_FILEOPEN);
    }
    EXPECT_EQ(OpenFds(), fds);
    EXPECT_EQ(BASS_StreamCreateFile(TRUE, noise.data(), 0, 0, BASS_STREAM_DECODE), 0u);
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_ILLPARAM);
}

// A writer that has not patched its sizes yet (0) is read to the end of the file.
TEST(BadFiles, WavWithUnpatchedSizesReadsToTheEnd) {
    EnsureNoSound();
    std::vector<unsigned char> v = Wav(1, 44100, 1000);
    Put32(v, 4, 0);
    Put32(v, 40, 0);
    HSTREAM s = BASS_StreamCreateFile(TRUE, v.data(), 0, v.size(), BASS_STREAM_DECODE);
    ASSERT_NE(s, 0u) << BASS_ErrorGetCode();
    // 1000 mono frames of 2 bytes each; the 44 header bytes do not count.
    EXPECT_EQ(BASS_ChannelGetLength(s, BASS_POS_BYTE), 2000u);
    BASS_StreamFree(s);
}

TEST(FuzzCorpus, ReplaysWithoutFault) {
    const std::vector<CorpusFile> files = ReadCorpus(SourceDir() + "/fuzz/halvor/corpus");
    for (const CorpusFile& file : files) LLVMFuzzerTestOneInput(file.bytes.data(), file.bytes.size());
    // Keeps the replay from passing with nothing run when the corpus is empty; the loop itself
    // checks no result, so a fault shows only as a crash or abort.
    EXPECT_GT(files.size(), 3u);
}

}  // namespace
