// libFuzzer target: the CLI's song setup, as `kestrune render` and `play`
// run it before the engine starts.  An input is four lines of options and
// then the song's bytes:
//   TEMPO\nMETER\nCLIPS\nFONT\nSONG...
// TEMPO is a number or empty (no --tempo); CLIPS holds --track arguments
// separated by ';', where '%' stands for the song's own path (so that clips
// naming a file that exists are reached).  The song is written to a
// temporary file and read through PrepareSong, as the commands do.
#include "song_setup.h"

#include "../scratch_file.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {
const std::string& SongPath() { return FuzzScratchPath("song-setup-fuzz"); }

// The next line of the input (without its newline); the rest when there is none.
std::string NextLine(const uint8_t*& p, const uint8_t* end) {
    const uint8_t* q = p;
    while (q < end && *q != '\n') ++q;
    std::string line(reinterpret_cast<const char*>(p), size_t(q - p));
    p = q < end ? q + 1 : q;
    return line;
}

std::vector<std::string> ClipArgs(const std::string& line) {
    std::vector<std::string> args;
    if (line.empty()) return args;
    size_t start = 0;
    for (;;) {
        const size_t cut = line.find(';', start);
        std::string arg = line.substr(start, cut == std::string::npos ? std::string::npos : cut - start);
        for (size_t at = arg.find('%'); at != std::string::npos; at = arg.find('%', at + SongPath().size()))
            arg.replace(at, 1, SongPath());
        args.push_back(arg);
        if (cut == std::string::npos) return args;
        start = cut + 1;
    }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const uint8_t* p = data;
    const uint8_t* end = data + size;
    const std::string tempoText = NextLine(p, end);
    const std::string meter = NextLine(p, end);
    const std::vector<std::string> clips = ClipArgs(NextLine(p, end));
    const std::string font = NextLine(p, end);

    std::optional<int> tempo;
    if (!tempoText.empty()) tempo = std::atoi(tempoText.c_str());
    FuzzWriteScratch(SongPath(), p, size_t(end - p));

    SongPlan plan;
    const std::string error = PrepareSong(SongPath(), tempo, meter, clips, font, &plan);
    if (error.empty()) {
        // What the commands derive from a plan that passed.
        const double bars = SongBars(plan);
        const double seconds = SecondsPerBar(plan);
        if (!(bars >= 0) || !(seconds > 0)) std::abort();
        if (plan.meter < 0 || plan.meter > 3) std::abort();
        for (const ClipArg& clip : plan.clips)
            if (!(clip.bar >= 1.0)) std::abort();
    }
    ParseMeter(meter);
    return 0;
}
