// kestrune demo: auditions a MIDI file as the engine's demo on the default
// output, as a host lets a user try a file with an instrument: KE_LoadDemo,
// then KE_PlayDemo with a forced program and channel when asked, until the
// file ends (or Ctrl-C with --loop), then KE_Stop.  The demo plays at its own
// file's tempo.  On a machine without a sound card the default output is the
// virtual null output, whose sound KESTRUNE_NULL_OUTPUT_WAV catches.
#include "cli_habits.h"
#include "commands.h"
#include "engine_session.h"
#include "interrupts.h"
#include "kestrune.h"
#include "song_setup.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

struct DemoOptions {
    std::string file;
    std::string font;
    int program = -1;
    int channel = -1;
    int instrument = -1;
    double fromBar = 1.0;
    bool loop = false;
    std::string workdir;
};

// Seconds from `startTick` (the file's ticks) to the file's last event at its
// first tempo.
double RemainingSeconds(const SongTiming& t, double startTick) {
    const double ticks = double(t.lastTick) - startTick;
    return ticks > 0 ? ticks / t.division * t.tempoMicros / 1e6 : 0.0;
}

int RunDemo(const DemoOptions& opt) {
    if (!(opt.fromBar >= 1.0)) return Fail("--from-bar counts from 1");
    if (opt.program < -1 || opt.program > 127) return Fail("--program is 0 to 127");
    if (opt.channel < -1 || opt.channel > 15) return Fail("--channel is 0 to 15");
    if (opt.instrument < -1 || opt.instrument > 255) return Fail("--instrument is 0 to 255");
    SongPlan plan;
    std::string error = PrepareSong(opt.file, std::nullopt, "", {}, opt.font, &plan);
    if (!error.empty()) return Fail(error);
    if (plan.font.size() >= 256) return Fail("the soundfont path is longer than 255 characters: " + plan.font);

    // The engine counts a bar in 192ths of a quarter note, the file in its
    // own division: the position handed over makes the bar the file's.
    const int quarters = QuartersPerBar(plan.meter);
    const double startTick = (opt.fromBar - 1.0) * quarters * plan.timing.division;
    const double position = (opt.fromBar - 1.0) * plan.timing.division / 192.0;
    if (startTick >= plan.timing.lastTick) return Fail("--from-bar lies past the end of " + opt.file);
    std::printf("soundfont: %s\n", plan.font.c_str());

    EngineSession session;
    if (!StartEngine(session, EngineWorkingDirectory(opt.workdir))) return 1;
    EngineStopper stopper{session};
    KE_SetTimeSignature(plan.meter);
    std::vector<char> slot(256, 0);
    std::memcpy(slot.data(), plan.font.c_str(), plan.font.size());
    if (KE_SetDefaultFont(1, slot.data()) != 0) return Fail(plan.font + ": not a soundfont the engine can load");
    uint32_t r = KE_LoadDemo(plan.image.data(), int32_t(plan.image.size()));
    if (r != 0) return Fail(opt.file + ": the engine could not load it as a demo (status " + std::to_string(r) + ")");
    const char* path = opt.instrument >= 0 ? plan.font.c_str() : nullptr;
    if (opt.loop) {
        // A negative position switches looping on for the loaded demo; the
        // next call then starts it from the bar asked for.
        r = KE_PlayDemo(session.window, -1.0, opt.channel, opt.program, opt.instrument, path);
        if (r == 0 && position > 0) r = KE_PlayDemo(session.window, position, opt.channel, opt.program, opt.instrument, path);
    } else {
        r = KE_PlayDemo(session.window, position, opt.channel, opt.program, opt.instrument, path);
    }
    if (r != 0) return Fail("the demo could not start (KE_PlayDemo returned " + std::to_string(r) + ")");
    std::printf("playing %s%s\n", opt.file.c_str(), opt.loop ? " in a loop (Ctrl-C stops)" : "");
    std::fflush(stdout);

    // The null output's clock may run faster: the wait follows it.  Half a
    // second more lets the last notes ring.
    const double seconds = (RemainingSeconds(plan.timing, startTick) + 0.5) / VirtualClockSpeed();
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!Interrupted() && (opt.loop || std::chrono::steady_clock::now() < end))
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    KE_Stop();
    std::printf(Interrupted() ? "stopped\n" : "end of demo\n");
    return Interrupted() ? 130 : 0;
}

}  // namespace

void AddDemoCommand(CLI::App& app, CommandAction& action) {
    auto* cmd = app.add_subcommand("demo", "Audition a MIDI file as the demo through the default output");
    auto opt = std::make_shared<DemoOptions>();
    cmd->add_option("file", opt->file, "Standard MIDI file")->required();
    cmd->add_option("--program", opt->program, "Program 0-127 forced on every channel (default: the file's)");
    cmd->add_option("--channel", opt->channel, "Channel 0-15 every event of a plug-in instrument goes to");
    cmd->add_option("--instrument", opt->instrument,
                    "Instrument id of the registry: 0-127 loads the soundfont as that id, 128-254 a plug-in "
                    "(default: the default fonts)");
    cmd->add_option("--font", opt->font, "Soundfont (default: Debian's General MIDI font)");
    cmd->add_option("--from-bar", opt->fromBar, "Bar to start from, counted from 1 (fractions allowed)");
    cmd->add_flag("--loop", opt->loop, "Start again at the end, until Ctrl-C");
    cmd->add_option("--workdir", opt->workdir, "Working directory of the engine (default: a temporary one)");
    cmd->callback([&action, opt] { action = [opt] { return RunDemo(*opt); }; });
}
