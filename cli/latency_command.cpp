// kestrune latency: measures the round trip of the open devices with a click
// that the output plays and the input hears back (on a machine with a cable
// from the output to the input, a speaker and a microphone, or the virtual
// devices' loopback), and sets it against the latency the devices report.
// The click plays from a track while a take records another track; the take
// is already shifted by the reported latency, so the click's offset in it
// is what the report missed.
#include "cli_habits.h"
#include "commands.h"
#include "engine_session.h"
#include "interrupts.h"
#include "kestrune.h"
#include "singer.h"
#include "song_setup.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kTempo = 120;               // a bar of 4/4 lasts 2 s
constexpr double kSecondsPerBar = 2.0;
constexpr double kClickAt = 2.5;          // s from the song start (inside the recorded bars 1 to 3)
constexpr int kClickFrames = 32;

struct LatencyOptions {
    std::string font, workdir;
    int input = -1;
    bool json = false;
};

// Frame of the click's onset, to a fraction of a frame: the first frame
// above half the peak, refined by where the rise crosses that level.
double ClickOnset(const std::vector<int16_t>& s, size_t from) {
    int peak = 0;
    for (size_t i = from; i < s.size(); ++i) peak = std::max(peak, std::abs(int(s[i])));
    if (peak < 2000) return -1;
    const double half = peak / 2.0;
    for (size_t i = from; i < s.size(); ++i) {
        if (std::abs(int(s[i])) < half) continue;
        const double before = i > 0 ? std::abs(int(s[i - 1])) : 0.0, at = std::abs(int(s[i]));
        return double(i) - (at - half) / std::max(1.0, at - before);
    }
    return -1;
}

int RunLatency(const LatencyOptions& o) {
    if (int code = CheckInputs({o.font})) return code;
    std::string font;
    if (std::string e = ChooseSoundfont(o.font, &font); !e.empty()) return Fail(e);
    EngineSession session;
    if (!StartEngine(session, EngineWorkingDirectory(o.workdir))) return 1;
    EngineStopper stopper{session};
    if (o.input != -1) {
        int32_t out = OutputForInput(o.input), outCh = -1, in = o.input, inCh = -1;
        KE_SetIODevice(&out, &outCh, &in, &inCh);
        if (in != o.input) return Fail("input " + std::to_string(o.input) + " could not be opened");
    }
    KE_SetTempo(kTempo);
    KE_SetTimeSignature(0);
    const std::vector<uint8_t> song = singer::SilentSong(4, kTempo);
    if (KE_LoadCompose(0, song.data(), int32_t(song.size()), 0, font.c_str()) != 0) return Fail("the timing song did not load");

    std::vector<int16_t> click(size_t(4 * kSecondsPerBar * 44100), 0);
    const size_t at = size_t(kClickAt * 44100);
    for (int k = 0; k < kClickFrames; ++k) click[at + size_t(k)] = int16_t(k % 2 ? -30000 : 30000);
    const std::string clickFile = session.workingDir + "latency-click.wav";
    if (!singer::WriteWav(clickFile, click)) return Fail("cannot write " + clickFile);
    if (KE_AudioNewTrack() != 0 || KE_AudioNewTrack() != 0) return Fail("no tracks left");
    if (KE_AudioLoad(1, 0, 0, clickFile.c_str()) < 0) return Fail("the click did not load");

    const uint32_t r = KE_AudioRecord(session.window, 2, 0, 1, 3, 0);
    if (r != 0) return Fail("the input could not record (code " + std::to_string(r) + ")");
    // The song's bars and a margin on the devices' clock, which the virtual
    // devices run faster at KESTRUNE_VIRTUAL_SPEED.
    const auto until = std::chrono::steady_clock::now() +
                       std::chrono::duration<double>((3 * kSecondsPerBar + 0.6) / VirtualClockSpeed());
    while (!Interrupted() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (Interrupted()) {
        KE_Stop();
        return ReportInterrupted("nothing was measured");
    }
    KE_Stop();
    WaitMessage(session, 0x509, 10000);
    float reported = -1;
    for (const std::string& line : TakeLog(session))
        if (auto p = line.find("Record latency: "); p != std::string::npos) reported = std::strtof(line.c_str() + p + 16, nullptr);
    if (reported < 0) return Fail("the input delivered nothing");

    const std::string take = session.workingDir + "latency-take.wav";
    if (KE_Save(session.window, 0x403, take.c_str(), 2) != 0) return Fail("the take could not be rendered");
    std::vector<int16_t> heard;
    singer::ReadWav(take, heard, nullptr);
    const double onset = ClickOnset(heard, size_t(1 * kSecondsPerBar * 44100));
    std::error_code ec;
    std::filesystem::remove(take, ec);
    std::filesystem::remove(clickFile, ec);
    // The take already dropped `reported` ms: what remains of the click's
    // delay is what the report missed.
    const double measured = onset < 0 ? -1 : reported + (onset - kClickAt * 44100) / 44.1;
    if (o.json) {
        std::printf("{\n  \"reported_ms\": %s,\n  \"measured_ms\": %s\n}\n", JsonNumber(reported).c_str(),
                    onset < 0 ? "null" : JsonNumber(measured).c_str());
    } else {
        std::printf("reported latency: %.2f ms (output and input as the devices claim)\n", reported);
        if (onset >= 0) std::printf("round trip: %.2f ms measured, %.2f ms reported\n", measured, reported);
    }
    if (onset < 0) return Fail("no click came back through the input: connect the output to the input");
    return 0;
}

}  // namespace

void AddLatencyCommand(CLI::App& app, CommandAction& action) {
    auto opt = std::make_shared<LatencyOptions>();
    CLI::App* cmd = app.add_subcommand("latency", "Measure the round trip of the devices with a click from the output into the input");
    cmd->add_option("--input", opt->input, "Input device code (default: the default input)");
    cmd->add_option("--font", opt->font, "Soundfont for the timing song (default: Debian's)");
    cmd->add_option("--workdir", opt->workdir, "Working directory of the engine");
    AddJsonOption(cmd, &opt->json);
    cmd->callback([opt, &action] { action = [opt] { return RunLatency(*opt); }; });
}
