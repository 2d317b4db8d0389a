/*
 * Gives the tests their surroundings: scratch directories, captured debug lines, paths of the
 * build under test, child processes, and small generated songs and sounds. The build paths come
 * from environment variables or compiled-in defaults, and the library loading, the CLI spawning
 * and the effect query go through them. LogCapture registers itself as the debug listener for its
 * lifetime. Library loading happens once per process, and RuntimeFxOrder answers only for a
 * library that is already loaded.
 */
#include "test_support.h"

#include "kestrune_host.h"

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <thread>

namespace fs = std::filesystem;

TempDir::TempDir() {
    std::random_device rd;
    for (;;) {
        fs::path p = fs::temp_directory_path() / ("kestrune-test-" + std::to_string(rd()));
        std::error_code ec;
        // True only when the directory is newly made, so a name already taken leads to another
        // draw and two tests never share one.
        if (fs::create_directory(p, ec)) {
            path = p.string() + "/";
            return;
        }
    }
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code form keeps a failed removal from throwing out of the destructor.
    fs::remove_all(path, ec);
}

namespace {
// `user` is the LogCapture given at registration. The lock pairs with the one in Lines, so a line
// may arrive while a test reads.
void Collect(const char* text, void* user) {
    auto* capture = static_cast<LogCapture*>(user);
    std::lock_guard<std::mutex> lock(capture->mutex);
    capture->lines.emplace_back(text);
}
}  // namespace

LogCapture::LogCapture() { kh_set_debug_listener(Collect, this); }
// Sets no listener at all, rather than putting back one that was there before this capture.
LogCapture::~LogCapture() { kh_set_debug_listener(nullptr, nullptr); }

// Returns a copy, so HasLine and CountStartingWith loop over a snapshot without holding the lock.
std::vector<std::string> LogCapture::Lines() const {
    std::lock_guard<std::mutex> lock(mutex);
    return lines;
}

// Drops a prefix of 21 characters, a bracket pair around 19 others, and returns a line of another
// shape whole.
std::string LogMessage(const std::string& line) {
    if (line.size() >= 21 && line[0] == '[' && line[20] == ']') return line.substr(21);
    return line;
}

bool LogCapture::HasLine(const std::string& text) const {
    for (const auto& l : Lines())
        if (LogMessage(l) == text) return true;
    return false;
}

int LogCapture::CountStartingWith(const std::string& prefix) const {
    int n = 0;
    for (const auto& l : Lines())
        if (LogMessage(l).rfind(prefix, 0) == 0) ++n;
    return n;
}

// A variable that is set but empty counts as unset.
static std::string EnvOr(const char* name, const std::string& fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::string(v) : fallback;
}

// The environment may point a test at another build (e.g. a copy of build/lib).
std::string BuildLibDir() { return EnvOr("KESTRUNE_LIB_DIR", KESTRUNE_BUILD_DIR "/lib"); }
std::string BuildBinDir() { return EnvOr("KESTRUNE_BIN_DIR", KESTRUNE_BUILD_DIR "/bin"); }
std::string BuildTestDir() { return EnvOr("KESTRUNE_TEST_DIR", KESTRUNE_BUILD_DIR "/tests"); }
std::string SourceDir() { return EnvOr("KESTRUNE_SOURCE_DIR", KESTRUNE_SOURCE_DIR_PATH); }

// Only the first call loads anything; extraFlags of later calls has no effect. The handles are
// dropped without dlclose, so the libraries stay loaded, and a failed load is not reported here.
void LoadRuntimeLibrariesByPath(int extraFlags) {
    static bool done = false;
    if (done) return;
    done = true;
    for (const char* lib : {"halvor.bin", "tessil.bin", "quamber.bin", "drovenn.bin", "saltrup.bin", "vindeck.bin",
                            "yelbrin.bin", "morrant.bin", "Nolvari.dll", "Dastrel.dll", "Brakkel.dll", "Zelpho.dll"})
        dlopen((BuildLibDir() + "/" + lib).c_str(), RTLD_NOW | RTLD_LOCAL | extraFlags);
}

// Files come in the directory's own order, which is unspecified. A directory that cannot be opened
// throws.
std::vector<CorpusFile> ReadCorpus(const std::string& dir) {
    std::vector<CorpusFile> files;
    for (const auto& entry : fs::directory_iterator(dir)) {
        std::ifstream f(entry.path(), std::ios::binary);
        files.push_back({entry.path().filename().string(),
                         {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()}});
    }
    return files;
}

extern char** environ;

// Builds a format 0 MIDI file at 96 ticks a quarter: note 60 on, the gap, note 60 off, end of
// track. The track is at most 16 bytes, so its length fits the last byte of the length field.
std::vector<uint8_t> TwoNoteSong(uint32_t gapTicks) {
    std::vector<uint8_t> track = {0, 0x90, 60, 100};
    // The gap as a variable-length quantity, most significant group first.
    uint8_t groups[5];
    int n = 0;
    // Groups are stored lowest first and written back in reverse, with the top bit on all but the
    // last. A gap of 200 gives groups 0x48 and 1, written as 0x81 0x48. The do loop lets a gap of
    // 0 still give one byte.
    do groups[n++] = uint8_t(gapTicks & 0x7F), gapTicks >>= 7;
    while (gapTicks);
    while (n--) track.push_back(uint8_t(groups[n] | (n ? 0x80 : 0)));
    track.insert(track.end(), {0x80, 60, 0, 0, 0xFF, 0x2F, 0});
    std::vector<uint8_t> file = {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 0, 0, 1, 0, 96, 'M', 'T', 'r', 'k', 0, 0, 0,
                                 uint8_t(track.size())};
    // Room first: GCC 12 warns (wrongly) when the insert grows a vector
    // made from a list of exactly its size.
    file.reserve(file.size() + track.size());
    file.insert(file.end(), track.begin(), track.end());
    return file;
}

void WriteLongSong(const std::string& path) {
    // With no tempo event MIDI's default of 120 beats a minute holds, so 2097152 ticks at 96 a
    // beat last about three hours.
    const std::vector<uint8_t> file = TwoNoteSong(1u << 21);
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(file.data()), std::streamsize(file.size()));
}

// Starts the CLI without waiting and returns its pid, or -1 when the spawn fails; the caller has
// to reap it. Entries of `extra` must have the form NAME=value.
int SpawnCli(const std::vector<std::string>& args, const std::string& tmpdir, const std::string& log,
             const std::vector<std::string>& extra) {
    std::vector<std::string> words = {BuildBinDir() + "/kestrune"};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // argv points into `words`, which must not change from here until the spawn; envp relies on
    // `env` in the same way.
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    std::vector<std::string> env = extra;
    env.push_back("TMPDIR=" + tmpdir);
    // The comparison includes the '=', so TMPDIR=... replaces an inherited TMPDIR but not a
    // TMPDIR2.
    auto replaced = [&](const std::string& entry) {
        for (const std::string& e : env)
            if (entry.compare(0, e.find('=') + 1, e, 0, e.find('=') + 1) == 0) return true;
        return false;
    };
    for (char** e = environ; *e; ++e)
        if (!replaced(*e)) env.emplace_back(*e);
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Must follow the open of 1, so that stderr joins stdout in the log.
    posix_spawn_file_actions_adddup2(&files, 1, 2);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &files, nullptr, argv.data(), envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&files);
    return pid;
}

// Appends to *output without clearing it. The redirection binds to the last command of a list, so
// in "a; b" only b's errors are captured.
int RunCommand(const std::string& command, std::string* output) {
    std::string full = command + " 2>&1";
    FILE* pipe = popen(full.c_str(), "r");
    if (!pipe) return -1;
    std::array<char, 4096> buf;
    size_t n;
    // Reads to the end even when output is null, so the child is not cut off by a closed or full
    // pipe.
    while ((n = fread(buf.data(), 1, buf.size(), pipe)) > 0)
        if (output) output->append(buf.data(), n);
    int status = pclose(pipe);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Supplies silence, and sleeps once for `ms` on the first call from the third on that finds
// `armed` set. Calls before arming count too, and the exchange on `stalled` keeps a second sleep
// out.
DWORD WINAPI StallOnceProc(DWORD, void* buffer, DWORD length, void* user) {
    auto* s = static_cast<MixStall*>(user);
    std::memset(buffer, 0, length);
    if (s->calls.fetch_add(1) >= 2 && s->armed.load() && !s->stalled.exchange(true)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(s->ms));
        s->done = true;
    }
    return length;
}

std::string UseTestPluginPath() {
    static const std::string path = [] {
        const char* bundles[] = {"mda.lv2", "amp-swh.lv2"};
        for (const char* b : bundles)
            if (access((std::string("/usr/lib/lv2/") + b + "/manifest.ttl").c_str(), R_OK) != 0) return std::string();
        // Under the build tree, made once and shared by every test program.
        const std::string dir = BuildTestDir() + "/lv2";
        std::error_code ec;
        std::filesystem::create_directories(dir, ec);
        // Errors are ignored, since the links may already exist from another test program.
        for (const char* b : bundles)
            std::filesystem::create_directory_symlink(std::string("/usr/lib/lv2/") + b, dir + "/" + b, ec);
        return dir;
    }();
    if (!path.empty()) setenv("LV2_PATH", path.c_str(), 1);
    return path;
}

// RTLD_NOLOAD yields a handle only if the library is already loaded; otherwise, or without the
// export, the list is empty. The dlclose gives back just the reference taken here.
std::vector<uint32_t> RuntimeFxOrder(uint32_t channel) {
    void* lib = dlopen((BuildLibDir() + "/halvor.bin").c_str(), RTLD_NOW | RTLD_NOLOAD);
    using List = uint32_t (*)(uint32_t, uint32_t*, uint32_t);
    auto list = lib ? reinterpret_cast<List>(dlsym(lib, "halvor_channel_fx_list")) : nullptr;
    std::vector<uint32_t> out(16);
    out.resize(list ? list(channel, out.data(), 16) : 0);
    if (lib) dlclose(lib);
    return out;
}

// Writes 2 s of 16-bit stereo at 44100 Hz: 17640 frames (0.4 s) of noise, then silence. The fixed
// seed makes each file the same, and dividing by 3 keeps samples within 10922 of zero.
void WriteNoiseBurstWav(const std::string& path) {
    const uint32_t frames = 88200;
    std::vector<int16_t> pcm(frames * 2, 0);
    uint32_t r = 7;
    for (uint32_t i = 0; i < 17640 * 2; ++i) pcm[i] = int16_t(int32_t((r = r * 1664525u + 1013904223u) >> 16) - 32768) / 3;
    std::vector<uint8_t> h(44);
    // Stores the low n bytes of v, lowest first, as WAV requires: 44100 in 4 bytes becomes 44 AC
    // 00 00.
    auto put = [&](size_t at, uint32_t v, int n) {
        for (int i = 0; i < n; ++i) h[at + size_t(i)] = uint8_t(v >> (8 * i));
    };
    std::memcpy(&h[0], "RIFFxxxxWAVEfmt ", 16);
    put(4, frames * 4 + 36, 4), put(16, 16, 4), put(20, 1, 2), put(22, 2, 2), put(24, 44100, 4);
    put(28, 176400, 4), put(32, 4, 2), put(34, 16, 2);
    std::memcpy(&h[36], "data", 4);
    put(40, frames * 4, 4);
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(h.data()), 44);
    out.write(reinterpret_cast<const char*>(pcm.data()), long(pcm.size() * 2));
}

// Skips a fixed 44-byte header without parsing it, so it suits files laid out like
// WriteNoiseBurstWav's. Channels stay interleaved, an odd last byte is dropped, and an unreadable
// file gives no samples.
std::vector<int16_t> ReadWavSamples16(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> b((std::istreambuf_iterator<char>(in)), {});
    std::vector<int16_t> s(b.size() > 44 ? (b.size() - 44) / 2 : 0);
    if (!s.empty()) std::memcpy(s.data(), b.data() + 44, s.size() * 2);
    return s;
}
