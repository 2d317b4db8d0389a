// kestrune play: plays a MIDI song (and audio clips over it) through the
// default output (or --output CODE) until the song ends or Ctrl-C, as a host would: tempo and
// meter, KE_LoadCompose, clips into tracks, KE_Play, then KE_Stop.  On a
// machine without a sound card the default output is the virtual null
// output, whose sound KESTRUNE_NULL_OUTPUT_WAV catches.
#include "commands.h"
#include "cli_habits.h"
#include "engine_session.h"
#include "fx_options.h"
#include "interrupts.h"
#include "kestrune.h"
#include "song_setup.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

struct PlayOptions {
    std::string song;
    std::string font;
    double fromBar = 1.0;  // counted from 1, as the CLI counts bars
    std::optional<int> tempo;
    std::string meter;
    std::vector<std::string> tracks;
    std::vector<std::string> fx;
    std::vector<std::string> instruments;  // CHANNEL:URI
    std::string workdir;
    int output = -1;  // device code
};

int RunPlay(const PlayOptions& opt) {
    if (!(opt.fromBar >= 1.0)) return Fail("--from-bar counts from 1");
    std::vector<std::string> inputs = ClipFiles(opt.tracks);
    inputs.insert(inputs.end(), {opt.song, opt.font});
    if (int code = CheckInputs(inputs)) return code;
    SongPlan plan;
    std::string error = PrepareSong(opt.song, opt.tempo, opt.meter, opt.tracks, opt.font, &plan);
    if (!error.empty()) return Fail(error);
    error = ParseInstruments(opt.instruments, &plan.instruments);
    if (!error.empty()) return Fail(error);
    std::vector<FxArg> effects;
    error = ParseTrackFxList(opt.fx, int(plan.clips.size()), &effects);
    if (!error.empty()) return Fail(error);
    Say("soundfont: %s\n", plan.font.c_str());

    EngineSession session;
    if (!StartEngine(session, EngineWorkingDirectory(opt.workdir))) return 1;
    EngineStopper stopper{session};
    error = OpenOutputDevice(opt.output);
    if (!error.empty()) return Fail(error);

    error = LoadSong(opt.song, plan);
    if (!error.empty()) return Fail(error);
    const int beats = QuartersPerBar(plan.meter);
    double endBar = SongBars(plan);  // bars from the song start
    int track = 0;
    for (const ClipArg& clip : plan.clips) {
        // Track 0 is the vocal track, whose loads run the melody analysis:
        // each clip gets a track of its own from track 1 on.
        if (KE_AudioNewTrack() != 0) return Fail("no track left for " + clip.file);
        ++track;
        const double bars = KE_AudioLoad(track, clip.bar - 1.0, 0.0, clip.file.c_str());
        if (bars < 0) return Fail(clip.file + ": the engine could not load it as audio");
        error = AddClipFx(track, effects, clip.bar - 1.0 + bars);
        if (!error.empty()) return Fail(clip.file + ": " + error);
        if (clip.bar - 1.0 + bars > endBar) endBar = clip.bar - 1.0 + bars;
    }
    const double startBar = opt.fromBar - 1.0;
    if (startBar >= endBar) return Fail("--from-bar lies past the end of the song");

    if (Interrupted()) return ReportInterrupted("the song was not played");
    const uint32_t r = KE_Play(session.window, startBar, 0x02 | 0x04 | 0x08);
    if (r != 0) return Fail("the song could not start (KE_Play returned " + std::to_string(r) + ")");
    const double secondsPerBar = SecondsPerBar(plan);
    // The null output's clock may run faster: the bar display and the wait
    // for the end follow it.
    const double speed = VirtualClockSpeed();
    // A terminal shows the bar and beat as they pass; a log gets the start
    // bar, a line at each quarter of the way and the end.
    Progress progress = StartProgress(stdout);
    if (!progress.terminal) Say("bar %d\n", int(startBar) + 1);
    const auto started = std::chrono::steady_clock::now();
    int shownBar = -1, shownBeat = -1;
    for (;;) {
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        const double position = startBar + elapsed * speed / secondsPerBar;
        if (position >= endBar || Interrupted()) break;
        const int bar = int(position);
        const int beat = int((position - bar) * beats);
        if (bar != shownBar || beat != shownBeat) {
            char text[64];
            if (progress.terminal) std::snprintf(text, sizeof text, "bar %4d  beat %d/%d", bar + 1, beat + 1, beats);
            else std::snprintf(text, sizeof text, "bar %d", bar + 1);
            ShowProgress(progress, (position - startBar) / (endBar - startBar), text);
            shownBar = bar;
            shownBeat = beat;
        }
        ShowVerboseLog(session);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    KE_Stop();
    EndProgress(progress, false, "");
    if (Interrupted()) return ReportInterrupted("the song was stopped");
    Say("end of song\n");
    return 0;
}

}  // namespace

void AddPlayCommand(CLI::App& app, CommandAction& action) {
    auto* cmd = app.add_subcommand("play", "Play a MIDI song (and audio clips over it) through the default output");
    auto opt = std::make_shared<PlayOptions>();
    cmd->add_option("song", opt->song, "Standard MIDI file (- reads standard input)")->required();
    cmd->add_option("--font", opt->font, "Soundfont (default: Debian's General MIDI font)");
    cmd->add_option("--from-bar", opt->fromBar, "Bar to start from, counted from 1 (fractions allowed)");
    cmd->add_option("--tempo", opt->tempo, "Quarter notes a minute (default: the song's own)");
    cmd->add_option("--meter", opt->meter, "4/4, 3/4, 2/4 or 6/8 (default: the song's own)");
    cmd->add_option("--track", opt->tracks, "FILE.wav@BAR: an audio clip from a bar (counted from 1)");
    cmd->add_option("--fx", opt->fx, "N:KIND[:v1,v2,...] or N:URI[:port=value,...] (an LV2 effect; port by symbol or number): an effect on the clip of the Nth --track, in the order given");
    cmd->add_option("--instrument", opt->instruments, "CHANNEL:URI: MIDI channel 0..15 plays through that LV2 instrument instead of the soundfont (see kestrune plugins)");
    cmd->footer(FxKindsHelp());
    cmd->add_option("--workdir", opt->workdir, "Working directory of the engine (default: a temporary one)");
    cmd->add_option("--output", opt->output, "Output device code, as kestrune devices lists them (default: the default output)")
        ->option_text("CODE");
    cmd->callback([&action, opt] { action = [opt] { return RunPlay(*opt); }; });
}
