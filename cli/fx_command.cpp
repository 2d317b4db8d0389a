// kestrune fx: the quickest way to hear an effect.  Puts a WAV file on a
// track, renders it through each effect in turn in the track's render slot
// (KE_AudioFxProcess), and exports the track.
#include "commands.h"
#include "cli_habits.h"
#include "engine_session.h"
#include "fx_options.h"
#include "output_file.h"
#include "song_setup.h"
#include "kestrune.h"
#include "kestrune_host.h"

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>

namespace {

struct FxOptions {
    std::string input, output, font, workdir;
    std::vector<std::string> effects;
    OutputRequest out;
};

// A silent standard MIDI file `bars` bars of 4/4 long at 120 quarter notes a
// minute: the track export follows the song's timing stream.
std::vector<uint8_t> SilentSong(int bars) {
    const uint32_t end = uint32_t(bars) * 768;
    std::vector<uint8_t> track = {0x00, 0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20};  // tempo 500,000 us
    std::vector<uint8_t> delta;
    for (uint32_t v = end;; v >>= 7) {
        delta.insert(delta.begin(), uint8_t((v & 0x7F) | (delta.empty() ? 0 : 0x80)));
        if (v < 0x80) break;
    }
    track.insert(track.end(), delta.begin(), delta.end());
    track.insert(track.end(), {0xB0, 0x07, 0x64, 0x00, 0xFF, 0x2F, 0x00});  // a controller at the end, then the end
    std::vector<uint8_t> smf = {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 0, 0, 1, 0, 192, 'M', 'T', 'r', 'k'};
    const auto n = uint32_t(track.size());
    smf.insert(smf.end(), {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)});
    smf.insert(smf.end(), track.begin(), track.end());
    return smf;
}

int RunFx(const FxOptions& opt) {
    std::vector<FxArg> effects;
    for (const std::string& e : opt.effects) {
        std::string error;
        std::optional<FxArg> fx = ParseFxKind(e, &error);
        if (!fx) return Fail(error);
        effects.push_back(*fx);
    }
    // Standard output takes a WAV through a temporary file.
    TempFile piped;
    OutputPlan outputPlan;
    if (int code = PlanOutputOrStdout(opt.output, opt.out, &piped, &outputPlan)) return code;
    if (int code = CheckInputs({opt.input, opt.font})) return code;
    // The engine loads audio from a path: standard input goes through a file.
    TempFile spooled;
    if (IsStdio(opt.input))
        if (std::string e = SpoolStdin(".wav", &spooled); !e.empty()) return Fail(e);
    const std::string input = spooled.path.empty() ? opt.input : spooled.path;
    std::string font;
    std::string error = ChooseSoundfont(opt.font, &font);
    if (!error.empty()) return Fail(error);

    EngineSession session;
    if (!StartOfflineEngine(session, EngineWorkingDirectory(opt.workdir))) return 1;
    EngineStopper stopper{session};
    KE_SetTempo(120);
    KE_SetTimeSignature(0);
    // track 0 is the vocal track (its loads run the melody analysis): the file goes on track 1
    if (KE_AudioNewTrack() != 0) return Fail("no track left");
    const double bars = KE_AudioLoad(1, 0.0, 0.0, input.c_str());
    if (bars < 0) return Fail(opt.input + ": the engine could not load it as audio");
    const std::vector<uint8_t> song = SilentSong(int(std::ceil(bars)) + 1);
    if (KE_LoadCompose(1, song.data(), int32_t(song.size()), 0, font.c_str()) != 0)
        return Fail("the engine could not set up the song's timing with " + font);
    for (const FxArg& fx : effects) {
        error = RenderTrackFx(1, fx, bars);
        if (!error.empty()) return Fail(error);
        Say("%s: rendered\n", fx.kind.c_str());
    }
    void* window = kh_window_create();
    const std::string output = outputPlan.output;
    const std::string engineFile = EngineFileFor(outputPlan, session.workingDir);
    const uint32_t r = KE_Save(window, 0x402, engineFile.c_str(), EngineFormatFor(outputPlan));  // track 1 alone
    kh_window_destroy(window);
    if (r != 0) return Fail("export to " + opt.output + " failed (result " + std::to_string(r) + ")");
    std::string note;
    error = FinishOutput(outputPlan, engineFile, &note);
    if (!error.empty()) return Fail(error);
    std::error_code ec;
    const auto size = std::filesystem::file_size(output, ec);
    if (!piped.path.empty() && !CopyToStdout(piped.path)) return Fail("standard output could not take the result");
    Say("wrote %s (%llu bytes)%s\n", piped.path.empty() ? output.c_str() : "standard output",
        static_cast<unsigned long long>(ec ? 0 : size), note.empty() ? "" : (": " + note).c_str());
    return 0;
}

}  // namespace

void AddFxCommand(CLI::App& app, CommandAction& action) {
    auto* cmd = app.add_subcommand("fx", "Render a WAV file through effects, one after another, into a new audio file");
    cmd->footer(OutputFormatsHelp() + FxKindsHelp());
    auto opt = std::make_shared<FxOptions>();
    cmd->add_option("input", opt->input, "The audio file (IN.wav; - reads standard input)")->required();
    cmd->add_option("-o,--output", opt->output, "The file to write: OUT.wav, OUT.flac, OUT.ogg or OUT.mp3 (- writes WAV to standard output)")->required();
    AddOutputOptions(cmd, &opt->out);
    cmd->add_option("effects", opt->effects, "KIND[:v1,v2,...] in the order they apply")->required();
    cmd->add_option("--font", opt->font, "Soundfont for the engine's song set-up (default: Debian's General MIDI soundfont)");
    cmd->add_option("--workdir", opt->workdir, "Working directory of the engine (default: a temporary one)");
    cmd->callback([&action, opt] { action = [opt] { return RunFx(*opt); }; });
}
