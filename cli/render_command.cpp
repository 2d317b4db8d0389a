// kestrune render: the main job.  Loads a standard MIDI file as the
// accompaniment, lays audio clips over it in tracks of their own, and mixes
// it down to WAV or MP3 through the engine's exports, as any host would:
// KE_SetTempo, KE_SetTimeSignature, KE_LoadCompose, KE_AudioNewTrack,
// KE_AudioLoad, then KE_Save on a worker thread while this thread shows the
// engine's 0x506 progress and turns Ctrl-C into KE_UserCanceled.
#include "commands.h"
#include "count_in.h"
#include "engine_session.h"
#include "cli_habits.h"
#include "fx_options.h"
#include "interrupts.h"
#include "output_file.h"
#include "project_view.h"
#include "song_setup.h"
#include "kestrune.h"
#include "kestrune_host.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

struct RenderOptions {
    std::string song;
    std::string output;
    std::string font;
    std::optional<int> tempo;
    std::string meter;
    std::vector<std::string> tracks;
    std::vector<std::string> fx;
    std::vector<std::string> instruments;  // CHANNEL:URI
    bool accompanimentOnly = false;
    std::string workdir;
    std::string project;  // a session whose tracks are mixed with the song
    std::string countIn;  // a prebeat pattern whose first bar comes before the song
    OutputRequest out;
    std::optional<int> jobs;  // synthesizers rendering at once
};

// The cores this process may run on (its affinity, so `taskset` counts), at
// most eight: a render on several threads gives the samples of one thread.
int DefaultRenderJobs() {
    cpu_set_t set;
    CPU_ZERO(&set);
    const int cores = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
    return std::clamp(cores, 1, 8);
}

// The 0x506 messages as a bar on a terminal, as quarter lines elsewhere.
std::string ProgressText(const Progress& p, int percent) {
    if (!p.terminal) return std::to_string(percent) + "%";
    constexpr int kWidth = 40;
    const int filled = percent * kWidth / 100;
    return "  [" + std::string(size_t(filled), '#') + std::string(size_t(kWidth - filled), ' ') + "] " +
           std::to_string(percent) + "%";
}

std::string RenderStatusText(uint32_t status) {
    char text[96];
    if (status == 0x8009) return "cancelled";
    if (status == 1) return "the output file could not be created or there is nothing to mix";
    if (status == EFBIG) return "a WAV file holds at most 4 GiB of audio (about 6 h 45 min); write an MP3 instead";
    if (status == 0x80000000u) return "the mix stalled before its end";
    if (status == 0x8000002Cu) return "the MP3 encoder could not start";
    if (status > 0 && status < 4096) {
        std::snprintf(text, sizeof text, "%s", std::strerror(int(status)));
        return text;
    }
    std::snprintf(text, sizeof text, "status 0x%X", status);
    return text;
}

int RunRender(const RenderOptions& opt) {
    // What can be told before the engine starts.
    // "-o -": the engine writes a temporary file, copied to standard output
    // after the export.
    TempFile piped;
    OutputPlan outputPlan;
    if (int code = PlanOutputOrStdout(opt.output, opt.out, &piped, &outputPlan)) return code;
    std::string error;

    std::vector<std::string> inputs = ClipFiles(opt.tracks);
    inputs.insert(inputs.end(), {opt.song, opt.font, opt.project});
    if (int code = CheckInputs(inputs)) return code;
    SongPlan plan;
    error = PrepareSong(opt.song, opt.tempo, opt.meter, opt.tracks, opt.font, &plan);
    if (!error.empty()) return Fail(error);
    if (!opt.countIn.empty()) {
        error = PutCountInBefore(opt.countIn, &plan);
        if (!error.empty()) return Fail(error);
    }
    error = ParseInstruments(opt.instruments, &plan.instruments);
    if (!error.empty()) return Fail(error);
    const std::vector<ClipArg>& clips = plan.clips;
    std::vector<FxArg> effects;
    error = ParseTrackFxList(opt.fx, int(clips.size()), &effects);
    if (!error.empty()) return Fail(error);
    if (opt.accompanimentOnly && !clips.empty())
        std::fprintf(stderr, "kestrune: --accompaniment-only leaves the %zu clip(s) out\n", clips.size());

    // Once the engine runs an interrupt ends the run through its tear-down, so
    // the workspace is cleared: between the loading steps by a check, during
    // the export by the cancel the session sends (interrupts.h).
    auto interrupted = [&] {
        if (!Interrupted()) return false;
        std::fprintf(stderr, "kestrune: cancelled; %s was not written\n", opt.output.c_str());
        return true;
    };

    // The engine reads it from the platform's settings when it exports.
    setenv("KESTRUNE_RENDER_JOBS", std::to_string(opt.jobs.value_or(DefaultRenderJobs())).c_str(), 1);

    EngineSession session;
    if (!StartOfflineEngine(session, EngineWorkingDirectory(opt.workdir))) return 1;
    EngineStopper stopper{session};

    // The project's load resets the song: it comes first.
    int track = 0;
    if (!opt.project.empty()) {
        int tracks = 1;
        error = LoadEngineProject(session.window, std::filesystem::absolute(opt.project).string(), &tracks);
        if (!error.empty()) return Fail(error);
        track = tracks - 1;
    }
    error = LoadSong(opt.song, plan);
    if (!error.empty()) return Fail(error);
    if (!opt.accompanimentOnly) {
        // Track 0 is the vocal track, whose loads run the melody analysis:
        // each clip gets a track of its own from track 1 on.
        for (const ClipArg& clip : clips) {
            if (interrupted()) return 130;
            if (KE_AudioNewTrack() != 0) return Fail("no track left for " + clip.file);
            ++track;
            const double bars = KE_AudioLoad(track, clip.bar - 1.0, 0.0, clip.file.c_str());
            if (bars < 0) return Fail(clip.file + ": the engine could not load it as audio");
            error = AddClipFx(track, effects, clip.bar - 1.0 + bars);
            if (!error.empty()) return Fail(clip.file + ": " + error);
        }
    }

    if (interrupted()) return 130;
    void* window = kh_window_create();
    std::atomic<bool> done{false};
    uint32_t result = 0;
    const std::string output = outputPlan.output;
    const std::string engineFile = EngineFileFor(outputPlan, session.workingDir);
    const uint32_t kind = opt.accompanimentOnly ? 0x200 : 0;
    std::thread exporter([&] {
        result = KE_Save(window, kind, engineFile.c_str(), EngineFormatFor(outputPlan));
        done = true;
        WakeWindow(window);
    });
    Progress progress = StartProgress(stderr);
    uint32_t failure = 0;
    auto pump = [&](int timeout) {
        uint32_t msg = 0;
        uintptr_t wparam = 0;
        intptr_t lparam = 0;
        while (kh_window_wait(window, timeout, &msg, &wparam, &lparam)) {
            if (msg == KE_MSG_PROGRESS) ShowProgress(progress, int(wparam) / 100.0, ProgressText(progress, int(wparam)));
            if (msg == KE_MSG_DONE) failure = uint32_t(wparam);
            timeout = 0;
        }
    };
    while (!done) {
        pump(50);
        ShowVerboseLog(session);
    }
    exporter.join();
    pump(0);
    EndProgress(progress, result == 0, ProgressText(progress, 100));
    kh_window_destroy(window);

    if (result == 0x8009 || (Interrupted() && result != 0)) {
        std::fprintf(stderr, "kestrune: cancelled; %s was not written\n", opt.output.c_str());
        return 130;
    }
    if (result != 0) {
        return Fail("export to " + opt.output + " failed: " + RenderStatusText(failure ? failure : result));
    }
    std::string note;
    error = FinishOutput(outputPlan, engineFile, &note);
    if (!error.empty() && interrupted()) return 130;
    if (!error.empty()) return Fail(error);
    std::error_code ec;
    const auto bytes = std::filesystem::file_size(output, ec);
    // A song without a note or event past its start, and no clip over it,
    // mixes down to nothing: the engine writes the file all the same (a WAV
    // header alone, an MP3 tag alone), which must not pass for a render.
    const bool nothingMixed = plan.timing.lastTick == 0 && ((clips.empty() && opt.project.empty()) || opt.accompanimentOnly);
    if (nothingMixed) {
        return Fail(opt.song + " holds nothing to play (no note or event after its start" +
                    (clips.empty() ? std::string(", and no clip") : std::string(", and the clips were left out")) +
                    "): " + opt.output + " was written without audio");
    }
    const std::string done_note = note.empty() ? "" : ": " + note;
    if (!piped.path.empty()) {
        if (!CopyToStdout(piped.path)) return Fail("standard output could not take the mix");
        Say("wrote standard output (%llu bytes)%s\n", static_cast<unsigned long long>(bytes), done_note.c_str());
    } else if (std::filesystem::is_regular_file(output, ec)) {
        Say("wrote %s (%llu bytes)%s\n", output.c_str(), static_cast<unsigned long long>(bytes), done_note.c_str());
    } else {
        Say("wrote %s (written in place: not a regular file)%s\n", output.c_str(), done_note.c_str());
    }
    return 0;
}

}  // namespace

void AddRenderCommand(CLI::App& app, CommandAction& action) {
    auto* cmd = app.add_subcommand("render", "Mix a MIDI song (and audio clips over it) down to WAV, FLAC, Ogg Vorbis or MP3");
    auto opt = std::make_shared<RenderOptions>();
    cmd->add_option("song", opt->song, "The song: a standard MIDI file (- reads standard input)")->required();
    cmd->add_option("-o,--output", opt->output, "The file to write: OUT.wav, OUT.flac, OUT.ogg or OUT.mp3 (- writes WAV to standard output)")->required();
    AddOutputOptions(cmd, &opt->out);
    cmd->add_option("--font", opt->font, "Soundfont (default: Debian's General MIDI soundfont)");
    cmd->add_option("--tempo", opt->tempo, "Tempo in quarter notes a minute (default: the song's own)");
    cmd->add_option("--meter", opt->meter, "Meter: 4/4, 3/4, 2/4 or 6/8 (default: the song's own)");
    cmd->add_option("--track", opt->tracks, "An audio clip FILE@BAR on a track of its own, from bar BAR (1 = the first)");
    cmd->add_option("--fx", opt->fx, "N:KIND[:v1,v2,...] or N:URI[:port=value,...] (an LV2 effect; port by symbol or number): an effect on the clip of the Nth --track, in the order given");
    cmd->add_option("--instrument", opt->instruments, "CHANNEL:URI: MIDI channel 0..15 plays through that LV2 instrument instead of the soundfont (see kestrune plugins)");
    cmd->footer(OutputFormatsHelp() + FxKindsHelp());
    cmd->add_flag("--accompaniment-only", opt->accompanimentOnly, "Mix the MIDI song alone, without the clips");
    cmd->add_option("--count-in", opt->countIn, "PATTERN.mid: its first bar (a prebeat pattern) before the song; the clips move with the song");
    cmd->add_option("--workdir", opt->workdir, "Working directory of the engine (default: a temporary one)");
    cmd->add_option("--project", opt->project, "A session file (see record --project): its tracks are mixed with the song, the --track clips after them");
    cmd->add_option("--jobs", opt->jobs, "Threads that render the song's voices, 1..8 (default: the cores this process may use, at most 8; the samples are those of one thread)")
        ->check(CLI::Range(1, 8));
    cmd->callback([&action, opt] { action = [opt] { return RunRender(*opt); }; });
}
