// What every command shares as users of sox, flac and fluidsynth expect it:
// one table of exit codes, progress without carriage returns into a file,
// --json listings with the prose's fields, "-" for standard input and
// output, and the tempo of a take estimated when no one gives it.
#include "json_value.h"
#include "singer.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Starts with a space, as Fixture::work does, so that both can be appended straight to a command
// line.
constexpr const char* kFont = " --font /usr/share/sounds/sf2/TimGM6mb.sf2";

// See transcribe_cli_test.cpp: the CLI's children run without the leak scan.
std::string Kestrune() {
    // The setting is a shell assignment in front of the program, so further assignments may
    // precede it but the subcommand must follow. Options already in the environment are kept, with
    // detect_leaks=0 added after them; an unset variable counts as empty.
    const char* asan = std::getenv("ASAN_OPTIONS");
    return "ASAN_OPTIONS='" + std::string(asan ? asan : "") + ":detect_leaks=0' " + BuildBinDir() + "/kestrune";
}

void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// A file that cannot be opened reads as an empty string, so callers see a failed content check and
// not an error from here.
std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Counts the lines that contain the mark, each once however often it occurs, including a last line
// without a newline: "10%\n20% 30%" with "%" gives 2.
size_t CountLines(const std::string& text, const std::string& mark) {
    size_t n = 0;
    for (size_t from = 0; from < text.size();) {
        const size_t end = std::min(text.find('\n', from), text.size());
        if (text.substr(from, end - from).find(mark) != std::string::npos) ++n;
        from = end + 1;
    }
    return n;
}

// A song of `bars` bars of 4/4 at 240 (one second a bar), a short take of
// tone and a capture for the virtual input, in one directory.
struct Fixture {
    // Must stay the first member: the paths below are built from dir.path in declaration order.
    // The path is used as a prefix without adding a separator.
    TempDir dir;
    std::string song = dir.path + "song.mid", tone = dir.path + "tone.wav", work = " --workdir " + dir.path + "work";
    Fixture() {
        // Eight bars at one second each make an 8 s song; the 30 s capture below is longer than
        // that, so a take over the whole song has input throughout.
        WriteBytes(song, singer::SilentSong(8, 240));
        singer::WriteToneWav(tone, 1.0, 440.0);
        singer::WriteToneWav(dir.path + "capture.wav", 30.0, 330.0);
    }
};

// The standard output of a command line alone (its stderr dropped), and its exit code.
int StdoutOf(const std::string& command, std::string* out) {
    // Tests reuse one string for several commands, so earlier output is dropped first. The
    // redirection inside the parentheses holds whatever is done with the output of the subshell
    // around it.
    out->clear();
    return RunCommand("(" + command + " 2>/dev/null)", out);
}

// Runs a command line with its own redirections; its stderr into *err.
int WithStderr(const std::string& command, const std::string& errFile, std::string* err) {
    // Collects what the command does not redirect itself. It is appended after the text of the
    // error file, so a command whose standard output is not sent to a file has that output in *err
    // too.
    std::string none;
    const int code = RunCommand("(" + command + " 2>" + errFile + ")", &none);
    *err = Slurp(errFile) + none;
    return code;
}

// One command line, given without the program's name, and the exit code it must end with.
struct Row {
    std::string args;
    int code;
};

// Runs the rows in order, so a row may read files that an earlier one wrote. `env` goes directly
// before the command and must end with a space when it is not empty. The checks are EXPECTs, so
// one bad row does not hide the rest.
void RunRows(const std::vector<Row>& rows, const std::string& env = "") {
    for (const Row& r : rows) {
        SCOPED_TRACE(r.args);
        std::string output;
        EXPECT_EQ(RunCommand(env + Kestrune() + " " + r.args, &output), r.code) << output;
        // Into a pipe: no carriage-return meter or bar, at most five progress lines.
        EXPECT_EQ(output.find('\r'), std::string::npos) << output;
        // CountLines splits at newlines only, so a meter redrawn with carriage returns would count
        // as a single line; the check above catches that case.
        EXPECT_LE(CountLines(output, "%"), 5u) << output;
        EXPECT_LE(CountLines(output, "input ["), 5u) << output;
        EXPECT_LE(CountLines(output, "bar "), 5u) << output;
    }
}

// Usage errors and missing inputs are told before any work starts.
TEST(ExitCodes, UsageErrorsAreTwoAndMissingInputsThree) {
    Fixture f;
    // A stem that nothing creates; rows add the extension. In the rows that expect 3 the rest of
    // the command line is complete, so that the absent file is the one thing to complain about and
    // a usage error cannot come first.
    const std::string missing = f.dir.path + "missing";
    RunRows({
                   {"", 2},
                   {"--bogus", 2},
                   {"info --bogus", 2},
                   {"devices --output not-a-code", 2},
                   {"render " + f.song, 2},  // no -o
                   {"render " + missing + ".mid -o " + f.dir.path + "x.wav", 3},
                   {"render " + f.song + " -o " + f.dir.path + "x.wav --track " + missing + ".wav@1", 3},
                   {"render " + f.song + " -o " + f.dir.path + "x.wav --font " + missing + ".sf2", 3},
                   {"play", 2},
                   {"play " + missing + ".mid", 3},
                   {"record " + f.song + " -o " + f.dir.path + "t.wav", 2},  // no --from-bar
                   {"record " + missing + ".mid --from-bar 1 --punch-in 1 -o " + f.dir.path + "t.wav", 3},
                   {"transcribe " + f.tone + " --tempo 5", 2},
                   {"transcribe " + missing + ".wav --tempo 100", 3},
                   {"transcribe " + f.tone + " --song " + missing + ".mid", 3},
                   {"melody", 2},
                   {"melody " + missing + ".mid -o " + f.dir.path + "m.mid", 3},
                   {"fx " + f.tone, 2},
                   {"fx " + missing + ".wav -o " + f.dir.path + "o.wav echo", 3},
                   {"project", 2},
                   {"project " + missing + ".kpj", 3},
                   {"project " + f.dir.path, 3},  // a directory
                   {"latency --input x", 2},
                   {"latency --font " + missing + ".sf2", 3},
                   {"info --help", 0},
               });
}

// Each command's success, with what it writes into a pipe (on clocks eight
// times as fast); the project the take is recorded into is the one
// `project` lists.
const std::string kFastDevices = "KESTRUNE_VIRTUAL_SPEED=8 KESTRUNE_CAPTURE_WAV=";

TEST(ExitCodes, ListingsAndPlaybackSucceedWithZero) {
    Fixture f;
    // kFastDevices ends in an open `KESTRUNE_CAPTURE_WAV=`, so the caller has to add the capture's
    // path and then a space to separate it from the command. At eight times the speed the 8 s song
    // plays in about one second.
    RunRows({{"info" + f.work, 0},
             {"devices" + f.work, 0},
             {"render " + f.song + " -o " + f.dir.path + "mix.wav" + kFont + f.work, 0},
             {"play " + f.song + kFont + f.work, 0}},
            kFastDevices + f.dir.path + "capture.wav ");
}

TEST(ExitCodes, RecordingAndTranscriptionSucceedWithZero) {
    Fixture f;
    const std::string d = f.dir.path;
    // The order of the rows matters: `record` writes s.kpj and the `project` row after it reads
    // that file.
    RunRows({{"record " + f.song + " --from-bar 1 --punch-in 2 --punch-out 6 -o " + d + "take.wav --project " + d +
                  "s.kpj" + kFont + f.work,
              0},
             {"project " + d + "s.kpj", 0},
             {"fx " + f.tone + " -o " + d + "wet.wav echo" + kFont + f.work, 0},
             {"transcribe " + f.tone + " --tempo 100" + f.work, 0}},
            kFastDevices + d + "capture.wav ");
}

// Ctrl-C stops every long-running command with 130.  A command is signalled
// once its private workspace exists: by then it is running its own code.
TEST(ExitCodes, CtrlCEndsEachLongCommandWith130) {
    // Each job owns a directory of its own, so that a workspace found there can only be that
    // command's. Holding it by pointer lets the vector move jobs around while the directory object
    // stays in place.
    struct Job {
        std::string name;
        std::vector<std::string> args;
        std::unique_ptr<TempDir> dir;
        pid_t pid = -1;
    };
    std::vector<Job> jobs;
    for (const char* name : {"render", "play", "record", "latency"}) jobs.push_back({name, {}, std::make_unique<TempDir>()});
    // All four commands are started before the first is signalled, so their start-up times overlap
    // instead of adding up.
    for (Job& j : jobs) {
        const std::string song = j.dir->path + "long.mid";
        WriteLongSong(song);
        if (j.name == "render") j.args = {"render", song, "-o", j.dir->path + "out.wav"};
        if (j.name == "play") j.args = {"play", song};
        if (j.name == "record") j.args = {"record", song, "--from-bar", "1", "--punch-in", "2", "-o", j.dir->path + "take.wav"};
        if (j.name == "latency") j.args = {"latency"};
        // The arguments are passed as a list, not as shell text, so the option and its value are
        // two elements and kFont, one string with a leading space, would not do.
        j.args.insert(j.args.end(), {"--font", "/usr/share/sounds/sf2/TimGM6mb.sf2"});
        const char* asan = std::getenv("ASAN_OPTIONS");
        // The environment entry is written without the quotes that Kestrune() needs for the shell.
        // The directory passed here is the one searched below for the `kestrune-` workspace.
        j.pid = SpawnCli(j.args, j.dir->path, j.dir->path + "log.txt",
                         {"ASAN_OPTIONS=" + std::string(asan ? asan : "") + ":detect_leaks=0"});
        ASSERT_GT(j.pid, 0);
    }
    for (Job& j : jobs) {
        SCOPED_TRACE(j.name);
        bool started = false;
        for (int i = 0; i < 3000 && !started; ++i) {  // up to a minute on a loaded machine
            for (const auto& e : fs::directory_iterator(j.dir->path))
                if (e.path().filename().string().rfind("kestrune-", 0) == 0) started = true;
            if (!started) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // The workspace's existence only shows that start-up has begun; the pause gives the
        // command time to get into its long work before the signal.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        kill(j.pid, SIGINT);
        int status = 0;
        ASSERT_EQ(waitpid(j.pid, &status, 0), j.pid);
        // Checked only after the signal and the wait, so that a command that never made its
        // workspace is still stopped and reaped.
        EXPECT_TRUE(started) << Slurp(j.dir->path + "log.txt");
        // 130 is 128 plus SIGINT's number 2, which a shell also reports for a program killed by
        // that signal. The raw wait status tells the two apart: the command has to handle the
        // signal and exit by itself.
        ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status) << ": " << Slurp(j.dir->path + "log.txt");
        EXPECT_EQ(WEXITSTATUS(status), 130) << Slurp(j.dir->path + "log.txt");
        const std::string log = Slurp(j.dir->path + "log.txt");
        EXPECT_TRUE(log.find("interrupted") != std::string::npos || log.find("cancelled") != std::string::npos) << log;
    }
}

// -q leaves nothing but errors and the asked output; -v adds the engine's log.
TEST(QuietAndVerbose, QuietDropsStatusAndProgressVerboseShowsTheEngineLog) {
    Fixture f;
    const std::string render = Kestrune() + " render " + f.song + " -o " + f.dir.path + "mix.wav" + kFont + f.work;
    std::string plain, quiet, verbose;
    ASSERT_EQ(RunCommand(render, &plain), 0) << plain;
    // The newline right after 100% shows that progress ends as a plain line when the output is not
    // a terminal.
    EXPECT_NE(plain.find("100%\n"), std::string::npos) << plain;
    EXPECT_NE(plain.find("wrote "), std::string::npos) << plain;
    EXPECT_EQ(plain.find("engine: "), std::string::npos) << plain;
    ASSERT_EQ(RunCommand(render + " -q", &quiet), 0) << quiet;
    EXPECT_EQ(quiet, "");
    ASSERT_EQ(RunCommand(render + " --verbose", &verbose), 0) << verbose;
    EXPECT_NE(verbose.find("engine: "), std::string::npos) << verbose;
    EXPECT_NE(verbose.find("wrote "), std::string::npos) << verbose;
    std::string missing;
    // Here -q stands before the subcommand, while above it follows the options; both places have
    // to work.
    EXPECT_EQ(RunCommand(Kestrune() + " -q render " + f.dir.path + "none.mid -o " + f.dir.path + "x.wav", &missing), 3);
    EXPECT_NE(missing.find("none.mid: no such file"), std::string::npos) << "errors stay under -q: " << missing;
}

// Uses EXPECT because gtest's ASSERT macros only work in functions that return void. After a parse
// error the caller still gets a value, and its own checks on the fields then fail.
JsonValue Json(const std::string& text) {
    JsonValue v;
    std::string error;
    EXPECT_TRUE(ParseJson(text, &v, &error)) << error << " in:\n" << text;
    return v;
}

// A null pointer or a value that is not a string becomes a marker text, so a missing field makes
// the search in the prose fail with a readable message and is not dereferenced.
std::string Text(const JsonValue* v) { return v && v->kind == JsonValue::kString ? v->text : "<absent>"; }

// --json carries the fields of the prose: the same values, parsed.
TEST(JsonOutput, InfoDevicesAndProjectCarryTheProseFields) {
    Fixture f;
    const std::string d = f.dir.path, cli = Kestrune() + " ";
    std::string prose, json;
    ASSERT_EQ(StdoutOf(cli + "info" + f.work, &prose), 0) << prose;
    ASSERT_EQ(StdoutOf(cli + "info --json" + f.work, &json), 0) << json;
    JsonValue info = Json(json);
    // The space after the version and the newline after the workspace close off the value: without
    // them a JSON "1.2" would also match "1.25" in the prose.
    EXPECT_NE(prose.find("engine version: " + Text(info.Find("engine_version")) + " "), std::string::npos) << prose;
    EXPECT_NE(prose.find("workspace: " + Text(info.Find("workspace")) + "\n"), std::string::npos) << prose;
    const JsonValue* libraries = info.Find("libraries");
    // The count is exact, so a change in the number of listed libraries has to be made here as
    // well. ASSERT also keeps a null pointer out of the loop.
    ASSERT_TRUE(libraries && libraries->items.size() == 12) << json;
    for (const JsonValue& lib : libraries->items) {
        const JsonValue* from = lib.Find("loaded_from");
        ASSERT_TRUE(from) << json;
        // The spaces on both sides tie the match to the file's own column. The line is then cut
        // out, so that the role and the path must stand in this library's row and not just
        // somewhere in the listing.
        const std::string row = "  " + Text(lib.Find("file")) + " ";
        const size_t at = prose.find(row);
        ASSERT_NE(at, std::string::npos) << row;
        const std::string line = prose.substr(at, prose.find('\n', at) - at);
        // The key must be there even for a library that was not loaded; a value that is not a
        // string stands for that and goes with "missing" in the prose.
        if (from->kind == JsonValue::kString) EXPECT_NE(line.find("loaded from " + from->text), std::string::npos) << line;
        else EXPECT_NE(line.find("missing"), std::string::npos) << line;
        EXPECT_NE(line.find(Text(lib.Find("role"))), std::string::npos) << line;
    }

    ASSERT_EQ(StdoutOf(cli + "devices" + f.work, &prose), 0) << prose;
    ASSERT_EQ(StdoutOf(cli + "devices --json" + f.work, &json), 0) << json;
    JsonValue devices = Json(json);
    const JsonValue* output = devices.Find("output");
    ASSERT_TRUE(output) << json;
    EXPECT_NE(prose.find("output: " + Text(output->Find("code")) + " " + Text(output->Find("name"))), std::string::npos)
        << prose << json;
    for (const char* list : {"playback_devices", "record_devices"}) {
        const JsonValue* l = devices.Find(list);
        ASSERT_TRUE(l && l->kind == JsonValue::kArray) << json;
        // The prose heading comes from the JSON key up to its underscore and the number of
        // entries: "playback_devices" with 2 items gives "playback devices (2):".
        std::string title = std::string(list).substr(0, std::string(list).find('_')) + " devices (" +
                            std::to_string(l->items.size()) + "):";
        EXPECT_NE(prose.find(title), std::string::npos) << title << " in\n" << prose;
        for (const JsonValue& dev : l->items) EXPECT_NE(prose.find(Text(dev.Find("name"))), std::string::npos);
    }

    // A session of one take, listed in prose and as JSON.
    ASSERT_EQ(StdoutOf("KESTRUNE_VIRTUAL_SPEED=8 KESTRUNE_CAPTURE_WAV=" + d + "capture.wav " + cli + "record " + f.song +
                           " --from-bar 1 --punch-in 3 --punch-out 5 -o " + d + "take.wav --project " + d + "s.kpj -q" +
                           kFont + f.work,
                       &prose),
              0);
    EXPECT_EQ(prose, "") << "--quiet: no status lines";
    ASSERT_EQ(StdoutOf(cli + "project " + d + "s.kpj --song " + f.song + kFont, &prose), 0) << prose;
    ASSERT_EQ(StdoutOf(cli + "project " + d + "s.kpj --json --song " + f.song + kFont, &json), 0) << json;
    JsonValue project = Json(json);
    const JsonValue* tracks = project.Find("tracks");
    ASSERT_TRUE(tracks) << json;
    EXPECT_NE(prose.find(std::to_string(tracks->items.size()) + " track(s)"), std::string::npos) << prose;
    bool clipFound = false;
    for (const JsonValue& t : tracks->items)
        for (const JsonValue& c : t.Find("clips")->items) {
            char line[96];
            // JSON numbers are rounded as the prose prints them before comparing: 3, 5, 2 and 4
            // become "bars 3.00 to 5.00 (2.00 s to 4.00 s)".
            std::snprintf(line, sizeof line, "bars %.2f to %.2f (%.2f s to %.2f s)", c.Find("from_bar")->number,
                          c.Find("to_bar")->number, c.Find("from_seconds")->number, c.Find("to_seconds")->number);
            EXPECT_NE(prose.find(line), std::string::npos) << line << " in\n" << prose;
            clipFound = true;
        }
    // Without this a project with no clips would pass, since the loops above would check nothing.
    EXPECT_TRUE(clipFound) << json;
}

// "-" reads standard input and writes standard output: the same bytes as
// through files.
TEST(StandardStreams, DashReadsAndWritesTheSameAsFiles) {
    Fixture f;
    const std::string d = f.dir.path, cli = Kestrune() + " ";
    std::string err;
    ASSERT_EQ(WithStderr(cli + "render " + f.song + " -o " + d + "file.wav" + kFont + f.work, d + "e1.txt", &err), 0) << err;
    // The command's own redirections stay inside WithStderr's parentheses: the WAV goes to a file
    // and only the messages end up in `err`.
    ASSERT_EQ(WithStderr(cli + "render - -o -" + kFont + f.work + " < " + f.song + " > " + d + "piped.wav", d + "e2.txt", &err), 0)
        << err;
    EXPECT_NE(err.find("wrote standard output"), std::string::npos) << "the status line goes to stderr: " << err;
    const std::string piped = Slurp(d + "piped.wav"), file = Slurp(d + "file.wav");
    EXPECT_EQ(piped.substr(0, 4), "RIFF");
    EXPECT_EQ(piped.size(), file.size());
    // Compared inside EXPECT_TRUE so that a mismatch does not print two whole WAV files. It also
    // needs two renders of one song to be identical byte for byte.
    EXPECT_TRUE(piped == file) << "the WAV on standard output is the file's";

    std::string fromFile, fromStdin;
    ASSERT_EQ(StdoutOf(cli + "transcribe " + f.tone + " --tempo 100 --direct", &fromFile), 0);
    // The first run names no output and the second asks for `-o -`; both must put the same CSV on
    // standard output.
    ASSERT_EQ(StdoutOf(cli + "transcribe - --tempo 100 --direct -o - < " + f.tone, &fromStdin), 0);
    EXPECT_EQ(fromStdin, fromFile);
    // rfind with position 0 can match only at the very start, so the header has to be the first
    // line, with no status text before it.
    EXPECT_EQ(fromFile.rfind("onset,offset,pitch,bar,beat\n", 0), 0u) << fromFile;

    ASSERT_EQ(WithStderr(cli + "fx - -o - echo" + kFont + f.work + " < " + f.tone + " > " + d + "wet.wav", d + "e3.txt", &err), 0)
        << err;
    EXPECT_EQ(Slurp(d + "wet.wav").substr(0, 4), "RIFF") << err;
}

// The demo take is sung at 100 quarter notes a minute: estimated within 2 %
// without being told; --song gives the song's tempo and meter instead, with
// the same notes as --tempo 100 --meter 4/4.  The plot, as SVG, has its axes
// and legend.
TEST(TranscribeTempo, TheDemoTakesTempoIsEstimatedOrTakenFromItsSong) {
    TempDir dir;
    const std::string demo = BuildBinDir() + "/../demo/", take = demo + "demo_take.wav", cli = Kestrune() + " transcribe ";
    std::string estimated, told, fromSong;
    ASSERT_EQ(RunCommand(cli + take + " --direct -o " + dir.path + "est.csv 2>&1", &estimated), 0) << estimated;
    const size_t at = estimated.find("estimated tempo ");
    ASSERT_NE(at, std::string::npos) << estimated;
    // 16 is the length of "estimated tempo " with its last space, so atof starts at the number and
    // stops at the first character that is not part of it. Text without a number gives 0 and fails
    // the range of 98 to 102.
    const double bpm = std::atof(estimated.c_str() + at + 16);
    EXPECT_NEAR(bpm, 100.0, 2.0) << estimated;

    ASSERT_EQ(StdoutOf(cli + take + " --direct --tempo 100 --meter 4/4", &told), 0);
    std::string err;
    ASSERT_EQ(WithStderr(cli + take + " --direct --song " + demo + "demo_song.mid --plot " + dir.path + "roll.svg > " +
                             dir.path + "song.csv",
                         dir.path + "err.txt", &err),
              0)
        << err;
    // The two CSV texts must be equal in full, which ties this test to a demo song at 100 in 4/4.
    EXPECT_EQ(Slurp(dir.path + "song.csv"), told);
    EXPECT_EQ(err.find("estimated"), std::string::npos) << "the song's tempo is not estimated: " << err;
    const std::string svg = Slurp(dir.path + "roll.svg");
    // The leading ">" and the closing tag make each label match a whole text element, so
    // ">bar</text>" is not satisfied by a longer label that merely ends in "bar".
    for (const char* part : {"<svg ", ">C5</text>", ">0s</text>", ">time</text>", ">bar</text>", ">notes</text>",
                             ">frame pitch</text>", ">tempo 100, 4/4</text>", "</svg>"})
        EXPECT_NE(svg.find(part), std::string::npos) << part;
}

}  // namespace
