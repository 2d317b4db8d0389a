// kestrune project: what a project file holds, read without the engine: its
// tracks, each clip's bars, seconds and source, and the audio's sizes, packed
// and as FLAC.  Clips are stored in song ticks (192 a quarter note); their
// bars and seconds follow the song's tempo and meter (--song), or the
// engine's defaults (75 a minute, 4/4) without one.
#include "commands.h"
#include "project_view.h"
#include "song_setup.h"

#include <cstdio>
#include <optional>
#include <string>

namespace {

struct ProjectOptions {
    std::string file, song, font;
};

int Fail(const std::string& text) {
    std::fprintf(stderr, "kestrune: %s\n", text.c_str());
    return 1;
}

int RunProject(const ProjectOptions& o) {
    double ticksPerBar = 768, secondsPerBar = 4 * 60.0 / 75;
    if (!o.song.empty()) {
        SongPlan plan;
        if (std::string e = PrepareSong(o.song, std::nullopt, "", {}, o.font, &plan); !e.empty()) return Fail(e);
        ticksPerBar = 192.0 * QuartersPerBar(plan.meter);
        secondsPerBar = SecondsPerBar(plan);
    }
    ProjectView view;
    if (std::string e = ReadProjectView(o.file, &view); !e.empty()) return Fail(e);
    std::printf("%s: %zu track(s)\n", o.file.c_str(), view.tracks.size());
    const char* names[2] = {"mono", "stereo"};
    for (int s = 0; s < 2; ++s)
        std::printf("%-6s audio: %.2f s, packed %u bytes, as FLAC %u bytes\n", names[s],
                    SourceSeconds(s, view.packedBytes[s]), view.packedBytes[s],
                    view.flacBytes[s]);
    for (size_t t = 0; t < view.tracks.size(); ++t) {
        std::printf("track %zu: %zu clip(s)\n", t, view.tracks[t].size());
        for (const ProjectClip& c : view.tracks[t]) {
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
    auto opt = std::make_shared<ProjectOptions>();
    CLI::App* cmd = app.add_subcommand("project", "List a project file's tracks, clips and audio sizes");
    cmd->add_option("file", opt->file, "The project file (as written by record --project)")->required();
    cmd->add_option("--song", opt->song, "The song's MIDI file, for its tempo and meter (default: 75 a minute, 4/4)");
    cmd->add_option("--font", opt->font, "Soundfont checked with --song (default: Debian's General MIDI soundfont)");
    cmd->callback([opt, &action] { action = [opt] { return RunProject(*opt); }; });
}
