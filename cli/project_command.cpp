// kestrune project: what a project file holds, read without the engine: its
// tracks, each clip's bars, seconds and source, and the audio's sizes, packed
// and as FLAC.  Clips are stored in song ticks (192 a quarter note); their
// bars and seconds follow the song's tempo and meter (--song), or the
// engine's defaults (75 a minute, 4/4) without one.
#include "cli_habits.h"
#include "commands.h"
#include "project_view.h"
#include "song_setup.h"

#include <cstdio>
#include <optional>
#include <string>

namespace {

// Filled in by the command-line parser; song and font stay empty when not given.
struct ProjectOptions {
    std::string file, song, font;
    bool json = false;
};

// Reads and checks everything before printing, so a bad input gives an error and no half-finished
// listing. The JSON and the text output use the same calculations, so a change to one belongs in
// the other too.
int RunProject(const ProjectOptions& o) {
    if (int code = CheckInputs({o.file, o.song, o.font})) return code;
    // Standard input can be read only once, so it can serve just one of the two.
    if (IsStdio(o.file) && IsStdio(o.song)) return Fail("the project and the song cannot both come from standard input");
    // The defaults for 4/4 at 75 a minute: 4 * 192 = 768 ticks and 4 * 60 / 75 = 3.2 seconds a
    // bar.
    double ticksPerBar = 768, secondsPerBar = 4 * 60.0 / 75;
    if (!o.song.empty()) {
        SongPlan plan;
        if (std::string e = PrepareSong(o.song, std::nullopt, "", {}, o.font, &plan); !e.empty()) return Fail(e);
        // A bar of three quarters has 192 * 3 = 576 ticks.
        ticksPerBar = 192.0 * QuartersPerBar(plan.meter);
        secondsPerBar = SecondsPerBar(plan);
    }
    // The reader seeks: a project on standard input is read from a file.
    TempFile spooled;
    if (IsStdio(o.file))
        if (std::string e = SpoolStdin(".kpj", &spooled); !e.empty()) return Fail(e);
    ProjectView view;
    // ReadProjectView starts its error texts with the path it was given. For a spooled project
    // that is the temporary file's name, so it is cut off and "standard input" put in its place.
    if (std::string e = ReadProjectView(spooled.path.empty() ? o.file : spooled.path, &view); !e.empty())
        return Fail(IsStdio(o.file) ? "standard input" + e.substr(spooled.path.size()) : e);
    const char* names[2] = {"mono", "stereo"};
    if (o.json) {
        std::string out = "{\n  \"file\": " + JsonText(o.file) + ",\n  \"audio\": [";
        for (int s = 0; s < 2; ++s)
            out += std::string(s ? "," : "") + "\n    {\"source\": " + JsonText(names[s]) +
                   ", \"seconds\": " + JsonNumber(SourceSeconds(s, view.packedBytes[s])) +
                   ", \"packed_bytes\": " + std::to_string(view.packedBytes[s]) +
                   ", \"flac_bytes\": " + std::to_string(view.flacBytes[s]) + "}";
        out += "\n  ],\n  \"tracks\": [";
        for (size_t t = 0; t < view.tracks.size(); ++t) {
            out += std::string(t ? "," : "") + "\n    {\"track\": " + std::to_string(t) + ", \"clips\": [";
            for (size_t k = 0; k < view.tracks[t].size(); ++k) {
                const ProjectClip& c = view.tracks[t][k];
                // Counted in bars from zero; the output adds 1 because bars are numbered from one.
                // With the defaults, tick 1152 is 1152 / 768 = 1.5, shown as bar 2.5 and 1.5 * 3.2
                // = 4.8 seconds.
                const double from = c.startTick / ticksPerBar, to = c.endTick / ticksPerBar;
                // The source number comes straight from the file and may be any 32-bit value, so
                // it is checked before it is used as an index into names.
                const bool known = c.source == 0 || c.source == 1;
                out += std::string(k ? "," : "") + "\n      {\"from_bar\": " + JsonNumber(1 + from) +
                       ", \"to_bar\": " + JsonNumber(1 + to) + ", \"from_seconds\": " +
                       JsonNumber(from * secondsPerBar) + ", \"to_seconds\": " + JsonNumber(to * secondsPerBar) +
                       ", \"source\": " + JsonText(known ? names[c.source] : "unknown") +
                       ", \"source_from_seconds\": " + JsonNumber(SourceSeconds(c.source, c.sourceStart)) +
                       ", \"source_to_seconds\": " + JsonNumber(SourceSeconds(c.source, c.sourceEnd)) + "}";
            }
            // A track without clips closes its bracket on the same line, giving "clips": []
            // instead of a stray line break.
            out += view.tracks[t].empty() ? "]}" : "\n    ]}";
        }
        out += view.tracks.empty() ? "]\n}\n" : "\n  ]\n}\n";
        // Written with fputs and not as a format string, since a file name may contain a percent
        // sign.
        std::fputs(out.c_str(), stdout);
        return 0;
    }
    std::printf("%s: %zu track(s)\n", o.file.c_str(), view.tracks.size());
    // Both sources are listed even when one holds no audio; it then shows 0 seconds and 0 bytes.
    for (int s = 0; s < 2; ++s)
        std::printf("%-6s audio: %.2f s, packed %u bytes, as FLAC %u bytes\n", names[s],
                    SourceSeconds(s, view.packedBytes[s]), view.packedBytes[s],
                    view.flacBytes[s]);
    for (size_t t = 0; t < view.tracks.size(); ++t) {
        std::printf("track %zu: %zu clip(s)\n", t, view.tracks[t].size());
        for (const ProjectClip& c : view.tracks[t]) {
            // The same bar arithmetic as in the JSON branch, here rounded to two decimals when
            // printed.
            const double from = c.startTick / ticksPerBar, to = c.endTick / ticksPerBar;
            const bool known = c.source == 0 || c.source == 1;
            std::printf("  bars %.2f to %.2f (%.2f s to %.2f s), %s source %.2f s to %.2f s\n", 1 + from, 1 + to,
                        from * secondsPerBar, to * secondsPerBar, known ? names[c.source] : "unknown",
                        SourceSeconds(c.source, c.sourceStart), SourceSeconds(c.source, c.sourceEnd));
        }
    }
    return 0;
}

}  // namespace

void AddProjectCommand(CLI::App& app, CommandAction& action) {
    // Shared between the parser's callback and the stored action, so the options still exist when
    // the command runs after this function has returned.
    auto opt = std::make_shared<ProjectOptions>();
    CLI::App* cmd = app.add_subcommand("project", "List a project file's tracks, clips and audio sizes");
    cmd->add_option("file", opt->file, "The project file (as written by record --project; - reads standard input)")->required();
    cmd->add_option("--song", opt->song, "The song's MIDI file, for its tempo and meter (default: 75 a minute, 4/4)");
    cmd->add_option("--font", opt->font, "Soundfont checked with --song (default: Debian's General MIDI soundfont)");
    AddJsonOption(cmd, &opt->json);
    // Two steps: parsing only stores the action, and RunProject runs when that action is called.
    cmd->callback([opt, &action] { action = [opt] { return RunProject(*opt); }; });
}
