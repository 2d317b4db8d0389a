// kestrune keys: plays the engine's real-time note stream from the computer
// keyboard, for a quick check of a soundfont: one octave on the letter row
// a w s e d f t g y h u j k (white keys on a s d f g h j k), z and x shift it
// an octave down and up, space releases, q or Esc ends.  A terminal reports
// key presses but no releases, and the engine's note-off releases every
// note, so each key releases the note before it.  On a terminal the command
// reads keys in raw mode (restored on every way out, Ctrl-C included); off a
// terminal it reads the same letters from standard input as a sequence, one
// step of --step ms each (on the virtual clocks at KESTRUNE_VIRTUAL_SPEED),
// with space or '.' as a rest, so that `echo "asdf.g" | kestrune keys` plays.
#include "cli_habits.h"
#include "commands.h"
#include "engine_session.h"
#include "interrupts.h"
#include "kestrune.h"
#include "song_setup.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <string>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr const char* kKeyRow = "awsedftgyhujk";  // C up to the next C
constexpr int kLowestBase = 24, kHighestBase = 96;
constexpr double kReleaseSeconds = 0.5;  // heard after the last key, so that its release is not cut

struct KeysOptions {
    std::string font, workdir;
    bool drums = false;
    int output = -1;
    int stepMs = 250;
};

std::string KeyNoteName(int key) {
    static const char* const kNames[12] = {"C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B"};
    return kNames[key % 12] + std::to_string(key / 12 - 1);
}

// Raw mode for the command's life: no line buffering, no echo, no signals
// from the keyboard (Ctrl-C arrives as a key and ends the command through
// this guard, so the terminal is always given back as it was).
struct RawTerminal {
    bool active = false;
    termios saved{};
    explicit RawTerminal(bool terminal) {
        if (!terminal || tcgetattr(STDIN_FILENO, &saved) != 0) return;
        termios raw = saved;
        raw.c_lflag &= ~tcflag_t(ICANON | ECHO | ISIG | IEXTEN);
        raw.c_iflag &= ~tcflag_t(IXON | ICRNL);
        raw.c_cc[VMIN] = 0;
        raw.c_cc[VTIME] = 0;
        active = tcsetattr(STDIN_FILENO, TCSAFLUSH, &raw) == 0;
    }
    ~RawTerminal() {
        if (active) tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    }
};

// The next byte of standard input: 1 read, 0 nothing within `ms`, -1 at the end.
int ReadKey(char* c, int ms) {
    pollfd p{STDIN_FILENO, POLLIN, 0};
    const int ready = poll(&p, 1, ms);
    if (ready <= 0) return 0;
    const ssize_t n = read(STDIN_FILENO, c, 1);
    return n == 1 ? 1 : (n == 0 ? -1 : 0);
}

// Waits `seconds` of the virtual clock, cut short by a signal.
void WaitVirtual(double seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds / VirtualClockSpeed());
    while (!Interrupted() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

enum class KeyAction { None, Note, Rest, Quit, Cancel };

// What one key does; a note key or an octave key changes *base / *key.
KeyAction Interpret(char c, int* base, int* key) {
    if (c == 3) return KeyAction::Cancel;  // Ctrl-C in raw mode
    if (c == 'q' || c == 27 || c == 4) return KeyAction::Quit;
    if (c == ' ' || c == '.') return KeyAction::Rest;
    if (c == 'z' || c == 'x') {
        *base = std::max(kLowestBase, std::min(kHighestBase, *base + (c == 'z' ? -12 : 12)));
        return KeyAction::None;
    }
    const char* at = c ? std::strchr(kKeyRow, c) : nullptr;
    if (!at) return KeyAction::None;
    *key = *base + int(at - kKeyRow);
    return KeyAction::Note;
}

int RunKeys(const KeysOptions& o) {
    if (o.stepMs < 1 || o.stepMs > 10000) return Fail("--step must be 1 to 10000 ms");
    std::string font;
    if (std::string e = ChooseSoundfont(o.font, &font); !e.empty()) return Fail(e);
    EngineSession session;
    if (!StartEngine(session, EngineWorkingDirectory(o.workdir))) return 1;
    EngineStopper stopper{session};
    if (std::string e = OpenOutputDevice(o.output); !e.empty()) return Fail(e);
    std::vector<char> slot(256, 0);
    if (font.size() >= slot.size()) return Fail(font + ": the path is longer than 255 characters");
    std::memcpy(slot.data(), font.data(), font.size());
    if (KE_SetDefaultFont(1, slot.data()) != 0) return Fail(font + ": not a soundfont the engine can load");
    if (KE_CreateRealTimeMIDIStream(o.drums ? 1 : 0) != 0) return Fail("the real-time note stream could not be made");
    std::printf("soundfont: %s\n", font.c_str());

    const bool terminal = isatty(STDIN_FILENO) != 0;
    // Raw before the prompt: a key typed as soon as it shows is read as a key.
    RawTerminal raw(terminal);
    if (terminal) std::printf("keys: a w s e d f t g y h u j k = C to C, z/x octave down/up, space releases, q ends\n");
    std::fflush(stdout);
    int base = 60, key = 0, notes = 0;
    KeyAction last = KeyAction::None;
    while (!Interrupted()) {
        char c = 0;
        const int got = ReadKey(&c, 50);
        if (got < 0) break;
        if (got == 0) continue;
        last = Interpret(c, &base, &key);
        if (last == KeyAction::Quit || last == KeyAction::Cancel) break;
        if (last == KeyAction::None) continue;
        KE_RealTimeMIDINoteOff(0);
        if (last == KeyAction::Note) {
            KE_RealTimeMIDINoteOn(key);
            ++notes;
        }
        if (terminal) {
            std::printf("\r%-4s", last == KeyAction::Note ? KeyNoteName(key).c_str() : "-");
            std::fflush(stdout);
        } else {
            WaitVirtual(o.stepMs / 1000.0);
        }
    }
    KE_RealTimeMIDINoteOff(0);
    WaitVirtual(kReleaseSeconds);
    KE_FreeRealTimeMIDIStream();
    if (terminal) std::printf("\n");
    std::printf("played %d note%s\n", notes, notes == 1 ? "" : "s");
    if (last == KeyAction::Cancel || Interrupted()) return ReportInterrupted("the keys were left");
    return 0;
}

}  // namespace

void AddKeysCommand(CLI::App& app, CommandAction& action) {
    auto opt = std::make_shared<KeysOptions>();
    CLI::App* cmd = app.add_subcommand("keys", "Play the soundfont from the computer keyboard through the real-time note stream");
    cmd->add_option("--font", opt->font, "Soundfont (default: Debian's General MIDI soundfont)");
    cmd->add_flag("--drums", opt->drums, "Play the drum kits (bank 128) instead of the piano");
    cmd->add_option("--output", opt->output, "Output device code (default: the default output)")->option_text("CODE");
    cmd->add_option("--step", opt->stepMs, "Off a terminal: how long each key from standard input lasts, in ms (default 250)");
    cmd->add_option("--workdir", opt->workdir, "Working directory of the engine");
    cmd->callback([opt, &action] { action = [opt] { return RunKeys(*opt); }; });
}
