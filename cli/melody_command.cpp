// kestrune melody: the melody of a standard MIDI file, found and loaded by
// the engine (KE_LoadMidiMelody: the track named or sounding like a melody),
// written back as a one-track melody MIDI file through the track-melody
// export, optionally snapped to a note grid.
#include "commands.h"
#include "cli_habits.h"
#include "engine_session.h"
#include "interrupts.h"
#include "kestrune.h"
#include "kestrune_host.h"
#include "song_setup.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

struct MelodyOptions {
    std::string song;
    std::string output;
    int snap = 0;
    std::string workdir;
};

int FailMelody(const std::string& message) {
    std::fprintf(stderr, "kestrune melody: %s\n", message.c_str());
    return 1;
}

std::string Hex(uint32_t code) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%X", code);
    return text;
}

// Tempos the melody analyser takes (quarter notes a minute).
constexpr int kAnalyserSlowest = 10, kAnalyserFastest = 1000;

int RunMelody(const MelodyOptions& given) {
    if (int code = CheckInputs({given.song})) return code;
    if (const std::string problem = NotARegularFile(given.song); !problem.empty()) return FailMelody(problem);
    // The engine reads and writes paths: standard input and output go through files.
    MelodyOptions o = given;
    TempFile spooled, piped;
    if (IsStdio(o.song)) {
        if (std::string e = SpoolStdin(".mid", &spooled); !e.empty()) return FailMelody(e);
        o.song = spooled.path;
    }
    if (IsStdio(o.output)) {
        MarkStdoutAsData();
        if (!MakeTempFile(".mid", &piped)) return FailMelody("no temporary file for the output to standard output");
        o.output = piped.path;
    }
    // The engine answers a file it cannot open with the system's error
    // number and a melody the analyser refuses with small codes of the
    // analyser's own: the file is read here first, so that the two are never
    // confused, and a tempo the analyser cannot count is told as such.
    std::vector<uint8_t> image;
    std::string readError;
    if (!ReadFile(o.song, &image, &readError)) return FailMelody(o.song + ": cannot read the file (" + readError + ")");
    SongTiming timing;
    if (ReadSongTiming(image, &timing).empty() && (timing.tempo < kAnalyserSlowest || timing.tempo > kAnalyserFastest))
        return FailMelody(o.song + ": the tempo event of " + std::to_string(timing.tempoMicros) +
                    " microseconds a quarter note makes " + std::to_string(timing.tempo) +
                    " quarter notes a minute; the melody analyser counts " + std::to_string(kAnalyserSlowest) +
                    " to " + std::to_string(kAnalyserFastest));

    EngineSession session;
    if (!StartOfflineEngine(session, EngineWorkingDirectory(o.workdir))) return 1;
    EngineStopper stopper{session};

    // The melody is also rendered as the vocal take: a small font is enough.
    for (const char* f : {"/usr/share/sounds/sf2/TimGM6mb.sf2", "/usr/share/sounds/sf2/FluidR3_GM.sf2"}) {
        char slot[256] = {};
        std::snprintf(slot, sizeof slot, "%s", f);
        if (std::FILE* probe = std::fopen(f, "rb")) {
            std::fclose(probe);
            if (KE_SetDefaultFont(1, slot) == 0) break;
        }
    }
    uint32_t r = KE_LoadMidiMelody(session.window, o.song.c_str());
    if (Interrupted()) return ReportInterrupted((o.output + " was not written").c_str());
    if (r != 0) {
        std::error_code ec;
        if (r == EFBIG && std::filesystem::file_size(o.song, ec) <= (64u << 20) && !ec)
            return FailMelody(o.song + ": the melody lasts longer than " + std::to_string(KE_MAX_RENDER_SECONDS / 3600) +
                        " hours, the longest the engine renders");
        if (r == ENOSPC) return FailMelody(o.song + ": no room in the working directory to render the melody");
        if (r < 0x1000) return FailMelody(o.song + ": the melody analyser refused the melody (code " + Hex(r) + ")");
        if (r == 0x1006) return FailMelody(o.song + ": no melody track found");
        return FailMelody(o.song + ": not a usable melody (code " + Hex(r) + ")");
    }
    const int32_t option = o.snap;
    int notes = 0;
    const int n = KE_GetMelodyNotes(nullptr, nullptr, &option);
    if (n < 0) return FailMelody("the melody cannot be snapped to 1/" + std::to_string(o.snap) + " notes");
    if (n > 0) {
        std::unique_ptr<uint8_t[]> p(new uint8_t[n]);
        std::unique_ptr<uint16_t[]> d(new uint16_t[n]);
        KE_GetMelodyNotes(p.get(), d.get(), &option);
        for (int i = 0; i < n; ++i) notes += p[i] != 0;
    }
    // Track 0's melody (kind 0x401), as MIDI (format low byte 0, option above).
    r = KE_Save(session.window, 0x401, o.output.c_str(), uint32_t(o.snap) << 8);
    if (Interrupted()) return ReportInterrupted((o.output + " was not written").c_str());
    if (r != 0) return FailMelody("cannot write " + given.output + " (code " + Hex(r) + ")");
    if (!piped.path.empty() && !CopyToStdout(piped.path)) return FailMelody("standard output could not take the melody");
    if (!Quiet())
        std::fprintf(stderr, "%d notes written to %s\n", notes, piped.path.empty() ? o.output.c_str() : "standard output");
    return 0;
}

}  // namespace

void AddMelodyCommand(CLI::App& app, CommandAction& action) {
    auto* cmd = app.add_subcommand("melody", "Find the melody of a MIDI song and write it as a melody MIDI file");
    auto opt = std::make_shared<MelodyOptions>();
    cmd->add_option("song", opt->song, "The song, a standard MIDI file (- reads standard input)")->required();
    cmd->add_option("-o,--output", opt->output, "MELODY.mid to write (- writes standard output)")->required();
    cmd->add_option("--snap", opt->snap, "Snap notes to 1/N notes (N dividing 768: 4, 8, 16, 32, ...; 0 = as found)")
        ->check(CLI::Range(0, 255));
    cmd->add_option("--workdir", opt->workdir, "Working directory of the engine (default: a temporary one)");
    cmd->callback([&action, opt] { action = [opt] { return RunMelody(*opt); }; });
}
