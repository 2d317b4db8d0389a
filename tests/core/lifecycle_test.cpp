// Initialisation and tear-down of the engine through its exports, and the
// run-time libraries missing one at a time (the engine run from a copy of
// build/lib by a probe host).
#include "kestrune.h"
#include "kestrune_host.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace {

// File names the engine uses inside temp/. The three that start with '~' outlive
// KE_DestroyObjects, while the two sources without it are deleted there.
constexpr const char* kTakeName = "~0FCBC24501511d1AFC700C04FB99436";
constexpr const char* kMonoSource = "0010890E8789413CADBC48F5B511B3AF";
constexpr const char* kStereoSource = "107E638F850A101BAFC04210102A8DA7";
constexpr const char* kMonoPacked = "~0941D80BF9611CDB57908002B30BFEB";
constexpr const char* kStereoPacked = "~0B54468089942338689623FFFC295EE";

// Creates or truncates the file, writes one byte and closes it when the temporary stream dies at
// the end of the statement. The parent directory must already exist: a failed open is not
// reported.
void Touch(const std::string& path) { std::ofstream(path) << "x"; }

TEST(Lifecycle, VersionIsTheSameBeforeDuringAndAfter) {
    EXPECT_EQ(KE_GetVersion(), 0x00020002u);
    TempDir dir;
    LogCapture log;
    ASSERT_EQ(KE_InitialObjects(nullptr, dir.path.c_str()), 0u);
    EXPECT_EQ(KE_GetVersion(), 0x00020002u);
    EXPECT_EQ(KE_DestroyObjects(), 0u);
    EXPECT_EQ(KE_GetVersion(), 0x00020002u);
}

TEST(Lifecycle, FreshWorkspaceIsCreatedAndLogged) {
    TempDir dir;
    LogCapture log;
    void* window = kh_window_create();
    ASSERT_EQ(KE_InitialObjects(window, dir.path.c_str()), 0u);
    EXPECT_TRUE(fs::is_directory(dir.path + "temp/"));
    // The log check relies on dir.path ending in a separator, since the engine appends "temp/" to
    // the string as it stands.
    EXPECT_TRUE(log.HasLine("mkdir " + dir.path + "temp/ success\n"));
    EXPECT_EQ(log.CountStartingWith("BM version: 0x"), 1);
    EXPECT_EQ(KE_DestroyObjects(), 0u);
    EXPECT_TRUE(log.HasLine("BASS library free.\n"));
    EXPECT_TRUE(log.HasLine("Kestrune destroy.\n"));
    uint32_t msg;
    // Asked after KE_DestroyObjects, so a message posted by tear-down would fail this as well.
    EXPECT_EQ(kh_window_wait(window, 0, &msg, nullptr, nullptr), 0) << "initialisation posts nothing";
    kh_window_destroy(window);
}

TEST(Lifecycle, ExistingWorkspaceKeepsItsFiles) {
    TempDir dir;
    fs::create_directory(dir.path + "temp");
    Touch(dir.path + "temp/" + kMonoSource);
    LogCapture log;
    ASSERT_EQ(KE_InitialObjects(nullptr, dir.path.c_str()), 0u);
    EXPECT_TRUE(log.HasLine(dir.path + "temp/ exist\n"));
    // Must come before KE_DestroyObjects, because tear-down deletes a file of this name.
    EXPECT_TRUE(fs::exists(dir.path + "temp/" + kMonoSource)) << "files are not deleted at start";
    KE_DestroyObjects();
}

TEST(Lifecycle, DirectoryWithoutSeparatorGetsTempGluedOn) {
    TempDir dir;
    // The engine joins the strings without adding a separator, so "<tmp>/song" gives
    // "<tmp>/songtemp/", a sibling of "song" and not a directory inside it.
    std::string base = dir.path + "song";  // no trailing separator
    LogCapture log;
    ASSERT_EQ(KE_InitialObjects(nullptr, base.c_str()), 0u);
    EXPECT_TRUE(fs::is_directory(base + "temp/"));
    EXPECT_TRUE(log.HasLine("mkdir " + base + "temp/ success\n"));
    KE_DestroyObjects();
}

TEST(Lifecycle, NullDirectoryRunsWithoutWorkspace) {
    LogCapture log;
    ASSERT_EQ(KE_InitialObjects(nullptr, nullptr), 0u);
    EXPECT_EQ(log.CountStartingWith("mkdir "), 0);
    EXPECT_EQ(KE_DestroyObjects(), 0u);
}

TEST(Lifecycle, BadWorkingDirectoriesAreRefused) {
    struct Case {
        const char* name;
        std::string dir;
        // Only the start of the line is compared, because the second case goes on with an errno
        // value.
        std::string expectedPrefix;
    };
    TempDir tmp;
    Touch(tmp.path + "plainfile");
    const Case cases[] = {
        {"longer than the path bound", std::string(475, 'a'), "Working directory too long: 475 characters"},
        {"parent is a file", tmp.path + "plainfile/", "mkdir " + tmp.path + "plainfile/temp/ failed, errno="},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new capture for each case, so the count of 1 below covers this case's lines alone.
        LogCapture log;
        EXPECT_EQ(KE_InitialObjects(nullptr, c.dir.c_str()), 1u);
        EXPECT_EQ(log.CountStartingWith(c.expectedPrefix), 1);
        // Tear-down also returns 0 after a refused start, and the next case then begins from an
        // engine that is not initialised.
        EXPECT_EQ(KE_DestroyObjects(), 0u);
    }
}

TEST(Lifecycle, SecondInitialisationIsRefusedAndLeavesTheEngineReady) {
    TempDir dir;
    LogCapture log;
    ASSERT_EQ(KE_InitialObjects(nullptr, dir.path.c_str()), 0u);
    EXPECT_EQ(KE_InitialObjects(nullptr, dir.path.c_str()), 1u);
    EXPECT_EQ(log.CountStartingWith("KE_InitialObjects: already initialised"), 1);
    EXPECT_EQ(KE_DestroyObjects(), 0u);
    // After tear-down the engine can start again.
    EXPECT_EQ(KE_InitialObjects(nullptr, dir.path.c_str()), 0u);
    EXPECT_EQ(KE_DestroyObjects(), 0u);
}

TEST(Lifecycle, DestroyKeepsTakePackedAndReportFiles) {
    TempDir dir;
    ASSERT_EQ(KE_InitialObjects(nullptr, dir.path.c_str()), 0u);
    std::string ws = dir.path + "temp/";
    const std::string kept[] = {kTakeName, kMonoPacked, kStereoPacked, "rdInfo.txt"};
    // The first two hex names after the sources equal kMonoPacked and kStereoPacked except for
    // their first character, '3' or '4' in place of '~'. Tear-down therefore has to tell the names
    // apart by that character, or it would delete the packed files too.
    const std::string deleted[] = {kMonoSource, kStereoSource, "30941D80BF9611CDB57908002B30BFEB",
                                   "40B54468089942338689623FFFC295EE", "2000412E7F645B0F8F005D77AFBE261E",
                                   "2400412E7F645B0F8F005D77AFBE261E"};
    // The files can be made only after KE_InitialObjects, which creates temp/; Touch makes no
    // directories.
    for (const auto& f : kept) Touch(ws + f);
    for (const auto& f : deleted) Touch(ws + f);
    EXPECT_EQ(KE_DestroyObjects(), 0u);
    for (const auto& f : kept) EXPECT_TRUE(fs::exists(ws + f)) << f;
    for (const auto& f : deleted) EXPECT_FALSE(fs::exists(ws + f)) << f;
}

TEST(Lifecycle, DestroyBeforeInitialisationDoesNothing) {
    LogCapture log;
    EXPECT_EQ(KE_DestroyObjects(), 0u);
    EXPECT_EQ(KE_DestroyObjects(), 0u);
    EXPECT_FALSE(log.HasLine("Kestrune destroy.\n"));
}

TEST(Lifecycle, ExportsBeforeInitialisationAreRefusedAndLogged) {
    LogCapture log;
    // Results of different types are all held as uint32_t, so a single loop can compare them. The
    // name is also the start of the log line expected from that export.
    struct Case {
        const char* name;
        uint32_t result;
        uint32_t expected;
    };
    // The exports are called while this array is being initialised, so the log capture has to
    // exist before it. The two functions that return -1 are converted to unsigned and compared as
    // 0xFFFFFFFF.
    const Case cases[] = {
        {"KE_Play", KE_Play(nullptr, 0.0, 0x0E), KE_NOT_READY},
        {"KE_Stop", KE_Stop(), KE_NOT_READY},
        {"KE_SetTempo", KE_SetTempo(120), KE_NOT_READY},
        {"KE_LoadCompose", KE_LoadCompose(0, "MThd", 4, 0, nullptr), KE_NOT_READY},
        {"KE_AudioNewTrack", KE_AudioNewTrack(), KE_NOT_READY},
        {"KE_AudioRecord", KE_AudioRecord(nullptr, 0, 0, 1, 2, 0), KE_NOT_READY},
        {"KE_Save", KE_Save(nullptr, 0, "/tmp/never-written.wav", 2), KE_NOT_READY},
        {"KE_LoadAudio", KE_LoadAudio(nullptr, "/tmp/none.wav", 0, 0, 120), KE_NOT_READY},
        {"KE_GetMelodyNotes", uint32_t(KE_GetMelodyNotes(nullptr, nullptr, nullptr)), uint32_t(-1)},
        {"KE_AudioLoad", uint32_t(int32_t(KE_AudioLoad(1, 0, 0, "/tmp/none.wav"))), uint32_t(-1)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.result, c.expected);
        EXPECT_TRUE(log.HasLine(std::string(c.name) + " called before KE_InitialObjects\n"));
    }
}

// ---- each run-time library missing, for real ----

struct ProbeResult {
    // Stays -1 if the probe printed no "init: " line, which keeps a probe that failed to run apart
    // from the engine's own results 0 and 1.
    int initResult = -1;
    std::vector<std::string> log;
};

// Copies the built libraries into scratch, removes one file and runs the probe on the copy with a
// workspace of its own. The outcome is read from the probe's output; its exit status is not looked
// at. The scratch path must end in a separator.
ProbeResult RunProbeWithout(const std::string& file, const TempDir& scratch) {
    std::string libcopy = scratch.path + "lib";
    fs::copy(BuildLibDir(), libcopy, fs::copy_options::recursive);
    // Removing a name that does not exist is no error here; the probe would then run with the full
    // set and the caller's expectations would fail.
    fs::remove(libcopy + "/" + file);
    TempDir work;
    std::string output;
    RunCommand(BuildTestDir() + "/engine_probe " + libcopy + " " + work.path, &output);
    ProbeResult r;
    size_t start = 0;
    while (start < output.size()) {
        size_t end = output.find('\n', start);
        // The line keeps its '\n', which the comparisons in Contains need: for "init: 1\n" at 0
        // the newline is found at 7 and 8 characters are taken. A last line without one runs to
        // the end of the output.
        std::string line = output.substr(start, end == std::string::npos ? std::string::npos : end - start + 1);
        // rfind with position 0 matches at the start only, so it tests for a prefix; 5 and 6 are
        // the lengths of "log: " and "init: ".
        if (line.rfind("log: ", 0) == 0) r.log.push_back(LogMessage(line.substr(5)));
        if (line.rfind("init: ", 0) == 0) r.initResult = std::stoi(line.substr(6));
        // Without this break, npos + 1 would wrap to 0 and the loop would read the output from the
        // beginning again without end.
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return r;
}

// Compares whole messages, so the text must include its '\n'.
bool Contains(const std::vector<std::string>& lines, const std::string& text) {
    for (const auto& l : lines)
        if (l == text) return true;
    return false;
}

bool AnyStartsWith(const std::vector<std::string>& lines, const std::string& prefix) {
    for (const auto& l : lines)
        if (l.rfind(prefix, 0) == 0) return true;
    return false;
}

// Two engines on one workspace would overwrite each other's files: while one
// runs, an engine in another process is refused and touches nothing; once
// the first is torn down the workspace is free again.
TEST(Lifecycle, AWorkspaceInUseByAnotherProcessIsRefused) {
    TempDir dir;
    const std::string ws = dir.path + "temp/";
    ASSERT_EQ(KE_InitialObjects(nullptr, dir.path.c_str()), 0u);
    EXPECT_EQ(fs::file_size(ws + "kestrune.lock"), 0u) << "the lock takes no room on a full disk";
    Touch(ws + kMonoSource);  // the running engine's file

    std::string output;
    // The probe exits with 0 even when its engine is refused; the refusal shows in the "init: 1"
    // line it prints.
    ASSERT_EQ(RunCommand(BuildTestDir() + "/engine_probe " + BuildLibDir() + " " + dir.path, &output), 0) << output;
    EXPECT_NE(output.find("init: 1\n"), std::string::npos) << output;
    EXPECT_NE(output.find("Workspace " + ws + " is in use by another engine\n"), std::string::npos) << output;
    EXPECT_EQ(output.find("Kestrune destroy."), std::string::npos) << "the refused engine tears nothing down";
    EXPECT_TRUE(fs::exists(ws + kMonoSource)) << "the running engine's files stay";

    EXPECT_EQ(KE_DestroyObjects(), 0u);
    // Emptied so that text of the refused run cannot be taken for the second run's.
    output.clear();
    ASSERT_EQ(RunCommand(BuildTestDir() + "/engine_probe " + BuildLibDir() + " " + dir.path, &output), 0) << output;
    EXPECT_NE(output.find("init: 0\n"), std::string::npos) << output;
}

TEST(Lifecycle, EachMissingLibraryIsReportedWithItsLine) {
    struct Case {
        const char* file;
        const char* line;
        int init;
    };
    // Four files are needed to start (init 1): halvor.bin, tessil.bin, quamber.bin and
    // morrant.bin. Without any one of the others the engine logs the line and still starts (init
    // 0).
    const Case cases[] = {
        {"halvor.bin", "Get BASS function error!\n", 1},       {"tessil.bin", "Get BASSMIDI function error!\n", 1},
        {"quamber.bin", "Get BASSMIX function error!\n", 1},   {"drovenn.bin", "Get BASSWASAPI function error!\n", 0},
        {"saltrup.bin", "Get BASSFX function error!\n", 0},    {"vindeck.bin", "Get BASSASIO function error!\n", 0},
        {"Brakkel.dll", "Get BASSVST function error!\n", 0},   {"morrant.bin", "Get Encode function error!\n", 1},
        {"Nolvari.dll", "Get NOLVARI function error!\n", 0},   {"Dastrel.dll", "Get DASTREL function error!\n", 0},
        {"Zelpho.dll", "Get ZELPHO function error!\n", 0},
        {"yelbrin.bin", "Can't load plugin yelbrin.bin, errcode=2.\n", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        // A new copy for each case, so exactly one library is missing at a time.
        TempDir scratch;
        ProbeResult r = RunProbeWithout(c.file, scratch);
        EXPECT_EQ(r.initResult, c.init);
        EXPECT_TRUE(Contains(r.log, c.line));
        // yelbrin.bin is loaded as a plugin and its line already carries the error code; the
        // others log a load error as well as the function error.
        if (std::string(c.file) != "yelbrin.bin") {
            EXPECT_TRUE(AnyStartsWith(r.log, std::string("Load ") + c.file + " error! errcode="));
        }
        // Tear-down after any failure releases what was bound; without a
        // bound core it does nothing at all.
        bool coreMissing = std::string(c.file) == "halvor.bin";
        EXPECT_EQ(Contains(r.log, "Kestrune destroy.\n"), !coreMissing);
    }
}

}  // namespace
