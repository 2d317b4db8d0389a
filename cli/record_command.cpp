// kestrune record: plays a song and records a take into one of its tracks,
// as a host would: KE_LoadCompose, KE_AudioNewTrack, KE_SetIODevice,
// KE_AudioRecord, a level meter from KE_GetStreamVolume while it runs, then
// KE_Stop, and the take's range of the track written out with KE_Save.
// Bars on the command line count from 1 (bar 1 is the song's start), as in
// `kestrune render`.
#include "commands.h"
#include "cli_habits.h"
#include "engine_session.h"
#include "interrupts.h"
#include "kestrune.h"
#include "melody_output.h"
#include "piano_roll.h"
#include "project_view.h"
#include "song_setup.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

struct RecordOptions {
    std::string song, output, font, workdir;
    std::string melody, plot;  // the melody recognised during a take into track 0
    std::string project;       // the session file the take is added to
    double fromBar = 1, punchIn = 1;
    std::optional<double> punchOut;
    int track = 1;
    int input = -1;
    int outputDevice = -1;
};

// A take whose peak stays at this or below is silence, as the engine counts it.
constexpr int kSilentPeak = 192;

// The larger channel of a KE_GetStreamVolume level (left low word, right high word).
int LevelPeak(uint32_t level) { return int(std::max(level & 0xFFFF, level >> 16)); }

double PeakDb(int peak) { return peak ? 20.0 * std::log10(peak / 32768.0) : -90.0; }

// The meter line: the input's peak as a bar and in dBFS (off a terminal,
// the peak since the last line: what a log wants to know of a stretch).
std::string MeterText(int peak, double bar) {
    const double db = PeakDb(peak);
    const int width = 30;
    const int fill = std::clamp(int((db + 60.0) / 60.0 * width), 0, width);
    char text[128];
    std::snprintf(text, sizeof text, "bar %6.2f  input [%-*s] %6.1f dB", bar, width, std::string(size_t(fill), '#').c_str(), db);
    return text;
}

// What a written take holds: its frames and its largest |sample|.
struct TakeAudio {
    size_t frames = 0;
    int peak = 0;
};

// Frames [from, to) of a 16-bit WAV written as a WAV of their own.
bool CutWav(const std::string& in, const std::string& out, double fromSeconds, double toSeconds, TakeAudio* audio) {
    std::ifstream f(in, std::ios::binary);
    std::vector<uint8_t> b{std::istreambuf_iterator<char>(f), {}};
    if (b.size() < 44 || std::memcmp(b.data(), "RIFF", 4) != 0) return false;
    const int channels = b[22] | b[23] << 8;
    const uint32_t rate = b[24] | b[25] << 8 | b[26] << 16 | uint32_t(b[27]) << 24;
    if (channels < 1 || rate == 0) return false;
    const size_t frameBytes = size_t(channels) * 2, frames = (b.size() - 44) / frameBytes;
    const size_t a = std::min(frames, size_t(std::max(0.0, fromSeconds) * rate));
    const size_t z = std::clamp(size_t(std::max(0.0, toSeconds) * rate), a, frames);
    const uint32_t data = uint32_t((z - a) * frameBytes);
    audio->frames = z - a;
    audio->peak = 0;
    for (size_t i = 44 + a * frameBytes; i + 1 < 44 + z * frameBytes; i += 2)
        audio->peak = std::max(audio->peak, std::abs(int(int16_t(b[i] | b[i + 1] << 8))));
    std::vector<uint8_t> h(b.begin(), b.begin() + 44);
    for (int k = 0; k < 4; ++k) h[4 + k] = uint8_t((data + 36) >> (8 * k)), h[40 + k] = uint8_t(data >> (8 * k));
    std::ofstream o(out, std::ios::binary);
    o.write(reinterpret_cast<const char*>(h.data()), 44);
    o.write(reinterpret_cast<const char*>(b.data() + 44 + a * frameBytes), std::streamsize(data));
    return bool(o);
}

int RunRecord(const RecordOptions& o) {
    if (o.fromBar < 1 || o.punchIn < 1) return Fail("bars count from 1: --from-bar and --punch-in must be 1 or more");
    if (o.punchOut && *o.punchOut <= o.punchIn) return Fail("--punch-out must lie after --punch-in");
    if (o.track < 0 || o.track > 64) return Fail("--track must be 0 to 64");
    if ((!o.melody.empty() || !o.plot.empty()) && o.track != 0)
        return Fail("--melody and --plot need --track 0: the melody is recognised on the vocal track");
    if (!o.plot.empty() && !IsPlotPath(o.plot)) return Fail("--plot takes a .png or .svg file: " + o.plot);
    const std::string ext = std::filesystem::path(o.output).extension().string();
    if (ext != ".wav" && ext != ".WAV" && !IsStdio(o.output)) return Fail("the take is written as WAV: " + o.output);
    if (IsStdio(o.output) && IsStdio(o.melody)) return Fail("the take and the melody cannot both go to standard output");
    if (int code = CheckInputs({o.song, o.font})) return code;
    if (IsStdio(o.output) || IsStdio(o.melody)) MarkStdoutAsData();
    SongPlan plan;
    if (std::string e = PrepareSong(o.song, std::nullopt, "", {}, o.font, &plan); !e.empty()) return Fail(e);
    const double songBars = SongBars(plan), secondsPerBar = SecondsPerBar(plan);
    const double endBar = o.punchOut ? *o.punchOut : 1.0 + songBars;
    if (endBar <= o.punchIn) return Fail("the punch-in lies after the song's end");

    EngineSession session;
    if (!StartEngine(session, EngineWorkingDirectory(o.workdir))) return 1;
    EngineStopper stopper{session};

    // A project that exists is loaded first (its load resets the song), and
    // the take goes to the track after its last one.
    int tracks = 1, track = o.track;
    const std::string project = o.project.empty() ? "" : std::filesystem::absolute(o.project).string();
    if (!project.empty() && std::filesystem::exists(project)) {
        if (std::string e = LoadEngineProject(session.window, project, &tracks); !e.empty()) return Fail(e);
        track = std::max(track, tracks);
        if (track != o.track && (!o.melody.empty() || !o.plot.empty()))
            return Fail("--melody and --plot need the take in track 0, and " + o.project + " already has its tracks");
        if (track > 64) return Fail(o.project + ": no track left for the take");
    }
    if (std::string e = LoadSong(o.song, plan); !e.empty()) return Fail(e);
    if (o.input != -1 || o.outputDevice != -1) {
        int32_t out = o.outputDevice != -1 ? o.outputDevice : OutputForInput(o.input), outCh = -1, inCode = o.input,
                inCh = -1;
        const uint32_t r = KE_SetIODevice(&out, &outCh, &inCode, &inCh);
        if (o.input != -1 && inCode != o.input) return Fail("input " + std::to_string(o.input) + " could not be opened (code " + std::to_string(r & 0xFFFF) + ")");
    }
    // A fresh engine has track 0 only: the tracks up to the asked one are made.
    for (int t = tracks; t <= track; ++t)
        if (KE_AudioNewTrack() != 0) return Fail("no track left");

    if (Interrupted()) return ReportInterrupted("no take was recorded");
    const uint32_t r = KE_AudioRecord(session.window, track, o.fromBar - 1, o.punchIn - 1,
                                      o.punchOut ? *o.punchOut - 1 : 0.0, 0);
    if (r != 0) return Fail("the take could not start (code " + std::to_string(r) + ")");
    // From the start bar to the end, with the latency and a beat of slack;
    // a count-in bar first when an accompanied take starts in the song's
    // first bar.  A fresh engine's vocal track is empty: a take into it is
    // accompanied only when it punches in past the song's first bar.
    const bool accompanied = track > 0 || o.punchIn > 1.0;
    const bool countIn = accompanied && o.punchIn < 2.0;
    const double seconds = (endBar - o.fromBar + (countIn ? 1.0 : 0.0)) * secondsPerBar + 0.5;
    const double speed = VirtualClockSpeed();  // song seconds a second on the virtual devices
    int inputPeak = 0;  // what the input carried while the take ran
    int stretchPeak = 0;  // since the last line off a terminal
    Progress meter = StartProgress(stderr);
    const auto start = std::chrono::steady_clock::now();
    while (!Interrupted()) {
        const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() * speed;
        if (t >= seconds) break;
        const int peak = LevelPeak(uint32_t(KE_GetStreamVolume(1)));
        inputPeak = std::max(inputPeak, peak);
        stretchPeak = std::max(stretchPeak, peak);
        const int shown = meter.quartersShown;
        ShowProgress(meter, t / seconds,
                     MeterText(meter.terminal ? peak : stretchPeak, o.fromBar + t / secondsPerBar - (countIn ? 1.0 : 0.0)));
        if (meter.quartersShown != shown) stretchPeak = 0;
        ShowVerboseLog(session);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EndProgress(meter, !Interrupted(), MeterText(stretchPeak, endBar));
    KeepWorkingAfterInterrupt();  // Ctrl-C ends the take early; it is still written
    const uint32_t stopped = KE_Stop();
    // The take into track 0 is merged by the recognition worker once it has
    // analysed the whole take, which on a busy machine runs well behind the
    // singer.  Reading the take before the worker is done finds a part of its
    // melody and no audio in the track, and that lost the take; the engine's
    // tear-down waits for the worker anyway, so the wait lasts until it is
    // done (a second Ctrl-C still ends the process at once).
    if (!WaitMessage(session, 0x509, 15000)) {
        std::fprintf(stderr, "kestrune: the take is still being processed (a busy machine); waiting for it\n");
        while (!WaitMessage(session, 0x509, 1000)) {
        }
    }
    float latency = -1;
    unsigned long dropped = 0;  // output frames played as silence while the take ran
    unsigned long missed = 0;   // capture frames the input lost while the take ran
    unsigned long long queued = 0;  // capture bytes the engine's full input queues dropped
    for (const std::string& line : TakeLog(session)) {
        if (auto at = line.find("Record latency: "); at != std::string::npos) latency = std::strtof(line.c_str() + at + 16, nullptr);
        if (auto at = line.find("Output underrun: "); at != std::string::npos)
            dropped += std::strtoul(line.c_str() + at + 17, nullptr, 10);
        if (auto at = line.find("Capture lost: "); at != std::string::npos)
            missed += std::strtoul(line.c_str() + at + 14, nullptr, 10);
        for (const char* queue : {"Input backlog full: ", "Take ring full: "})
            if (auto at = line.find(queue); at != std::string::npos)
                queued += std::strtoull(line.c_str() + at + std::strlen(queue), nullptr, 10);
    }
    if (latency >= 0) Say("latency compensated: %.1f ms\n", latency);
    // The take is kept, but a dropout means the singer (and a loopback take)
    // heard silence for a moment: say so, the take may need doing again.
    if (dropped)
        std::fprintf(stderr, "kestrune: warning: the output dropped %lu frames during the take (underrun); listen to the take before keeping it\n",
                     dropped);
    // A gap in the capture leaves the take short of what was sung there.
    if (missed || queued)
        std::fprintf(stderr,
                     "kestrune: warning: the input lost audio during the take (%lu frames missed by the capture, %llu bytes "
                     "dropped by full input queues); listen to the take before keeping it\n",
                     missed, queued);
    if (stopped != 0) std::fprintf(stderr, "kestrune: the take's merge reported %u\n", stopped);
    if (!o.melody.empty()) {
        if (std::string e = WriteMelody(o.melody, session.window, plan.tempo, plan.meter);
            !e.empty())
            return Fail(e);
        Say("melody: %zu notes -> %s\n", ReadEngineMelody().size(), IsStdio(o.melody) ? "standard output" : o.melody.c_str());
    }
    if (!o.plot.empty()) {
        // The roll spans the song (or the melody where it runs longer), on
        // the bars and time line the take was sung to.
        const std::vector<MelodyNote> notes = ReadEngineMelody();
        double seconds = songBars * secondsPerBar;
        for (const MelodyNote& n : notes) seconds = std::max(seconds, (n.tick + n.length) * 60.0 / (plan.tempo * 192.0));
        if (!WritePlotFile(o.plot, PianoRollPlot(notes, {}, plan.tempo, plan.meter, seconds)))
            return Fail(o.plot + ": could not be written");
    }

    if (KE_AudioGetLength(track) == 0)
        return Fail("the take left no audio in track " + std::to_string(track) +
                    (track == 0 ? " (a take into track 0 is kept only when its melody merges)" : " (a silent take erases its range)"));
    const std::string rendered = session.workingDir + "record-track.wav";
    const uint32_t saved = KE_Save(session.window, 0x400u + uint32_t(track) + 1, rendered.c_str(), 2);
    if (saved != 0) return Fail("the track could not be rendered (code " + std::to_string(saved) + ")");
    TakeAudio audio;
    TempFile piped;  // "-o -": the take is cut into a file, then copied to standard output
    if (IsStdio(o.output) && !MakeTempFile(".wav", &piped)) return Fail("no temporary file for the take");
    const std::string takeFile = piped.path.empty() ? o.output : piped.path;
    if (!CutWav(rendered, takeFile, (o.punchIn - 1) * secondsPerBar, (endBar - 1) * secondsPerBar, &audio))
        return Fail(o.output + ": could not be written");
    std::error_code ec;
    std::filesystem::remove(rendered, ec);
    if (audio.frames == 0 || audio.peak == 0) {
        // An empty take of an input that carried signal lost what was
        // played: a failure, and no take file that looks like a result.
        char bars[96];
        std::snprintf(bars, sizeof bars, "bars %.2f to %.2f of track %d", o.punchIn, endBar, track);
        if (inputPeak > kSilentPeak) {
            if (piped.path.empty()) std::filesystem::remove(o.output, ec);
            char db[32];
            std::snprintf(db, sizeof db, "%.1f dBFS", PeakDb(inputPeak));
            return Fail(std::string("the take is empty (") + (audio.frames ? "silence" : "no audio") + " in " + bars +
                        ") although the input carried signal (peak " + db + ")");
        }
        std::fprintf(stderr, "kestrune: the take is silent: the input carried no signal\n");
    }
    if (!piped.path.empty() && !CopyToStdout(piped.path)) return Fail("standard output could not take the take");
    Say("take: bars %.2f to %.2f of track %d -> %s\n", o.punchIn, endBar, track,
        piped.path.empty() ? o.output.c_str() : "standard output");
    if (!project.empty()) {
        const int32_t bytes = KE_SaveProject(1, session.window, project.c_str());
        if (bytes < 0) return Fail(o.project + ": the session could not be saved (the old file is kept)");
        Say("project: %d track(s) -> %s (%d bytes)\n", std::max(track + 1, tracks), o.project.c_str(), bytes);
    }
    return Interrupted() ? ReportInterrupted("the take so far was kept") : 0;
}

}  // namespace

void AddRecordCommand(CLI::App& app, CommandAction& action) {
    auto opt = std::make_shared<RecordOptions>();
    CLI::App* cmd = app.add_subcommand("record", "Play a song and record a take into one of its tracks");
    cmd->add_option("song", opt->song, "Standard MIDI file of the accompaniment (- reads standard input)")->required();
    cmd->add_option("--from-bar", opt->fromBar, "Bar the song starts from (1 = its start)")->required();
    cmd->add_option("--punch-in", opt->punchIn, "Bar at which recording starts")->required();
    cmd->add_option("--punch-out", opt->punchOut, "Bar at which recording stops (default: the song's end)");
    cmd->add_option("--track", opt->track, "Track to record into, made when missing (default 1; 0 = vocal track)");
    cmd->add_option("--input", opt->input, "Input device code (default: the default input)");
    cmd->add_option("--output,--output-device", opt->outputDevice,
                    "Output device code, as --input names the input (default: the default output; 1 with a normal --input)")
        ->option_text("CODE");
    cmd->add_option("--font", opt->font, "Soundfont (default: Debian's General MIDI soundfont)");
    cmd->add_option("--workdir", opt->workdir, "Working directory of the engine");
    cmd->add_option("-o", opt->output, "The take as WAV (- writes it to standard output)")->required();
    cmd->add_option("--melody", opt->melody, "With --track 0: the melody recognised live, as NOTES.csv or MELODY.mid (- writes the CSV to standard output)");
    cmd->add_option("--project", opt->project,
                    "Session file: the take's session is saved there after the take; an existing one is loaded "
                    "first and the take becomes its next track");
    cmd->add_option("--plot", opt->plot, "With --track 0: the melody as a piano roll over the song's bars, with time, pitch and a legend: PLOT.png or PLOT.svg");
    cmd->callback([opt, &action] { action = [opt] { return RunRecord(*opt); }; });
}
