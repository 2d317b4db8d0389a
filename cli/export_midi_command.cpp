// kestrune export-midi: a MIDI file through KE_SaveMidi, as a host hands one
// over: stored as it is (OUT.mid) or rendered through one instrument of the
// registry into WAV or MP3.  --instrument names the registry id (the
// soundfont is loaded as that id first; without it the default fonts, id
// 255, play).  KE_SaveMidi runs on a worker thread while this thread shows
// its 0x506 progress; Ctrl-C cancels it through the session.
#include "cli_habits.h"
#include "commands.h"
#include "engine_session.h"
#include "interrupts.h"
#include "kestrune.h"
#include "kestrune_host.h"
#include "song_setup.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

// The default instrument, 255, is the id under which the default fonts play, so a run without
// --instrument loads no registry entry.
struct ExportMidiOptions {
    std::string file;
    std::string output;
    int instrument = 255;
    std::string font;
    std::string workdir;
};

// Chooses the format code for KE_SaveMidi by the extension alone, in any case: "Song.MP3" gives 1.
// 0 means no known extension and is refused before the engine starts.
uint32_t FormatOf(const std::string& output) {
    std::string ext = std::filesystem::path(output).extension().string();
    // std::tolower is undefined for negative values, which a plain char of a non-ASCII name can
    // have, hence the cast.
    for (char& c : ext) c = char(std::tolower(static_cast<unsigned char>(c)));
    if (ext == ".mp3") return 1;
    if (ext == ".wav") return 2;
    if (ext == ".mid" || ext == ".midi") return 3;
    return 0;
}

// The order matters: 1 and 41 have their own meaning here and must be caught before the range
// below 4096, which is read as errno values, so 28 gives the system's text for a full disk. The
// rest is shown in hexadecimal.
std::string ExportStatusText(uint32_t status) {
    if (status == 0x8009) return "cancelled";
    if (status == 41 || status == 0x80000000u + 41) return "not a MIDI file the engine can play";
    if (status == 1) return "the output file could not be created";
    if (status > 0 && status < 4096) return std::strerror(int(status));
    char text[32];
    std::snprintf(text, sizeof text, "status 0x%X", status);
    return text;
}

// Arguments, input file and font path are checked before the engine starts, so a plain mistake
// costs no start-up. Storing as .mid needs no soundfont, and all font steps are skipped for it.
int RunExportMidi(const ExportMidiOptions& opt) {
    const uint32_t format = FormatOf(opt.output);
    if (format == 0) return Fail("the output must end in .wav, .mp3 or .mid: " + opt.output);
    if (opt.instrument < 0 || opt.instrument > 255) return Fail("--instrument is 0 to 255");
    std::vector<uint8_t> image;
    std::string error;
    if (!ReadFile(opt.file, &image, &error)) return Fail(opt.file + ": " + error);
    std::string font;
    if (format != 3) {
        error = ChooseSoundfont(opt.font, &font);
        if (!error.empty()) return Fail(error);
        if (font.size() >= 256) return Fail("the soundfont path is longer than 255 characters: " + font);
    }

    EngineSession session;
    if (!StartOfflineEngine(session, EngineWorkingDirectory(opt.workdir))) return 1;
    // Declared after `session`, so it is destroyed first and stops the engine while the session
    // still exists, on every return below.
    EngineStopper stopper{session};
    if (format != 3) {
        // The 256-byte slot is zero-filled and the path is at most 255 characters, so a
        // terminating zero always remains.
        std::vector<char> slot(256, 0);
        std::memcpy(slot.data(), font.c_str(), font.size());
        if (KE_SetDefaultFont(1, slot.data()) != 0) return Fail(font + ": not a soundfont the engine can load");
        // A registry entry is made by loading something through it; it stays
        // after the compose is freed.
        if (opt.instrument < 128) {
            if (KE_LoadCompose(1, image.data(), int32_t(image.size()), opt.instrument, font.c_str()) != 0)
                return Fail(opt.file + ": the engine could not load it with " + font);
            KE_FreeComposes();
        } else if (opt.instrument < 255) {
            std::fprintf(stderr, "kestrune: instrument %d is a plug-in id; without one loaded the default fonts play\n",
                         opt.instrument);
        }
    }

    if (Interrupted()) return ReportInterrupted("nothing was written");
    // The export gets a window of its own, apart from the session's, so the loop below sees only
    // messages sent to this one.
    void* window = kh_window_create();
    std::atomic<bool> done{false};
    uint32_t result = 0;
    const std::string output = std::filesystem::absolute(opt.output).string();
    // The worker uses this function's locals by reference, so it must be joined before any return
    // and before the window is destroyed.
    std::thread saver([&] {
        result = KE_SaveMidi(window, image.data(), int32_t(image.size()), opt.instrument, output.c_str(), format);
        // Set before the wake-up: in the other order the loop could wake, find `done` still false
        // and wait another 50 ms.
        done = true;
        WakeWindow(window);
    });
    uint32_t failure = 0;
    int shown = -1;
    // Waits up to `timeout` for the first message, then takes the rest without waiting. Progress
    // is printed only when it rises: 0, 5, 5, 7 shows three lines, and the start value -1 lets 0%
    // through.
    auto pump = [&](int timeout) {
        uint32_t msg = 0;
        uintptr_t wparam = 0;
        intptr_t lparam = 0;
        while (kh_window_wait(window, timeout, &msg, &wparam, &lparam)) {
            if (msg == KE_MSG_PROGRESS && int(wparam) > shown) {
                shown = int(wparam);
                std::fprintf(stderr, "%d%%\n", shown);
            }
            if (msg == KE_MSG_DONE) failure = uint32_t(wparam);
            timeout = 0;
        }
    };
    while (!done) pump(50);
    saver.join();
    // Messages posted after the loop's last look, the final status among them, are still queued;
    // this collects them before the window goes.
    pump(0);
    kh_window_destroy(window);
    // An interrupt counts only if the save did not succeed: a Ctrl-C that comes too late still
    // reports the written file.
    if (result == 0x8009 || (Interrupted() && result != 0)) return ReportInterrupted((opt.output + " was not written").c_str());
    // The status carried by the done message is preferred; the return value serves when that is
    // missing or 0.
    if (result != 0) return Fail("export to " + opt.output + " failed: " + ExportStatusText(failure ? failure : result));
    std::error_code ec;
    const auto bytes = std::filesystem::file_size(output, ec);
    std::printf("wrote %s (%llu bytes)\n", output.c_str(), static_cast<unsigned long long>(ec ? 0 : bytes));
    return 0;
}

}  // namespace

// As the callback only stores the action, the shared options must outlive this function; the
// lambdas hold them until the action has run.
void AddExportMidiCommand(CLI::App& app, CommandAction& action) {
    auto* cmd = app.add_subcommand("export-midi", "Store a MIDI file, or render it through one instrument to WAV or MP3");
    auto opt = std::make_shared<ExportMidiOptions>();
    cmd->add_option("file", opt->file, "Standard MIDI file")->required();
    cmd->add_option("-o,--output", opt->output, "OUT.wav, OUT.mp3, or OUT.mid (the file itself)")->required();
    cmd->add_option("--instrument", opt->instrument,
                    "Registry id that renders it: 0-127 loads the soundfont as that id, 255 the default fonts (default)");
    cmd->add_option("--font", opt->font, "Soundfont (default: Debian's General MIDI font)");
    cmd->add_option("--workdir", opt->workdir, "Working directory of the engine (default: a temporary one)");
    cmd->callback([&action, opt] { action = [opt] { return RunExportMidi(*opt); }; });
}
