// Reading a song file for the CLI's commands: its own tempo and meter,
// checked before the engine sees it, and the options that name clips,
// meters and soundfonts.
#include "song_setup.h"

#include "engine_session.h"

#include "kestrune.h"
#include "kestrune_host.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sys/stat.h>
#include <fstream>

// The song's first tempo and meter, its division and last tick, through the
// host helper every host has.  Returns an error text, empty when the file
// reads as a standard MIDI file.
std::string ReadSongTiming(const std::vector<uint8_t>& file, SongTiming* timing) {
    KH_MIDI_TIMING t{};
    switch (kh_midi_image_timing(file.data(), file.size(), &t)) {
        case KH_MIDI_OK: break;
        case KH_MIDI_NOT_SMF: return "not a standard MIDI file (no MThd header)";
        case KH_MIDI_TRUNCATED: return "a track runs past the end of the file";
        case KH_MIDI_DIVISION: return "a time division the engine does not play";
        default: return "not a standard MIDI file (an event runs past its track, has no status byte, or no track)";
    }
    timing->tempo = int(t.bpm + 0.5);
    // The microseconds of the tempo event, for messages that name what the file says.
    timing->tempoMicros = uint32_t(60000000.0 / t.bpm + 0.5);
    timing->numerator = t.numerator;
    timing->denominator = t.denominator;
    timing->division = t.division;
    timing->lastTick = t.last_tick;
    return {};
}

// Meter codes of the engine: 0 = 4/4, 1 = 3/4, 2 = 2/4, 3 = 6/8; -1 = none of them.
int MeterCode(int numerator, int denominator) {
    if (denominator == 4 && numerator == 4) return 0;
    if (denominator == 4 && numerator == 3) return 1;
    if (denominator == 4 && numerator == 2) return 2;
    if (denominator == 8 && numerator == 6) return 3;
    return -1;
}

const char* MeterName(int code) {
    static const char* const kNames[] = {"4/4", "3/4", "2/4", "6/8"};
    return code >= 0 && code <= 3 ? kNames[code] : kNames[0];
}

int NearestMeterCode(int numerator, int denominator) {
    if (denominator >= 8 && numerator % 3 == 0 && numerator >= 6) return 3;
    const double quarters = denominator > 0 ? numerator * 4.0 / denominator : 4.0;
    if (quarters >= 3.5) return 0;
    if (quarters >= 2.5) return 1;
    return 2;
}

int ParseMeter(const std::string& text) {
    if (text.size() == 1 && text[0] >= '0' && text[0] <= '3') return text[0] - '0';
    int num = 0, den = 0;
    char tail = 0;
    if (std::sscanf(text.c_str(), "%d/%d%c", &num, &den, &tail) == 2) return MeterCode(num, den);
    return -1;
}

std::string ChooseTempoAndMeter(const SongTiming& timing, std::optional<int> tempoOption,
                                const std::string& meterOption, int* tempo, int* meter) {
    *tempo = tempoOption.value_or(timing.tempo);
    if (*tempo < 20 || *tempo > 400) {
        if (tempoOption) return "tempo must lie between 20 and 400 quarter notes a minute";
        return "the song's tempo event of " + std::to_string(timing.tempoMicros) +
               " microseconds a quarter note makes " + std::to_string(timing.tempo) +
               " quarter notes a minute, outside 20 to 400; give --tempo T to play it at another";
    }
    if (!meterOption.empty()) {
        *meter = ParseMeter(meterOption);
        if (*meter < 0) return "meter must be 4/4, 3/4, 2/4 or 6/8 (or 0 to 3): " + meterOption;
        return {};
    }
    *meter = MeterCode(timing.numerator, timing.denominator);
    if (*meter < 0) {
        *meter = NearestMeterCode(timing.numerator, timing.denominator);
        std::fprintf(stderr, "kestrune: the song's meter %d/%d is not one the engine counts; using %s\n",
                     timing.numerator, timing.denominator, MeterName(*meter));
    }
    return {};
}

std::optional<ClipArg> ParseClip(const std::string& text) {
    const size_t at = text.rfind('@');
    if (at == std::string::npos || at == 0) return std::nullopt;
    ClipArg clip{text.substr(0, at), 0};
    char* end = nullptr;
    const std::string bar = text.substr(at + 1);
    clip.bar = std::strtod(bar.c_str(), &end);
    if (bar.empty() || *end != 0 || !(clip.bar >= 1.0) || clip.bar > 10000.0) return std::nullopt;
    return clip;
}

std::string DefaultFont() {
    for (const char* f : {"/usr/share/sounds/sf2/FluidR3_GM.sf2", "/usr/share/sounds/sf2/default-GM.sf2",
                          "/usr/share/sounds/sf2/TimGM6mb.sf2"})
        if (std::filesystem::exists(f)) return f;
    return {};
}

std::string ParseClips(const std::vector<std::string>& args, std::vector<ClipArg>* clips) {
    for (const std::string& t : args) {
        auto clip = ParseClip(t);
        if (!clip) return "--track wants FILE@BAR with a bar of 1 or more: " + t;
        if (std::string what = FileKind(clip->file); !what.empty()) {
            if (what == "no such file") return clip->file + ": no such file";
            return clip->file + ": " + what + ", not a regular file: a clip must be an audio file";
        }
        clips->push_back(*clip);
    }
    return {};
}

std::string ChooseSoundfont(const std::string& requested, std::string* font) {
    *font = requested.empty() ? DefaultFont() : requested;
    if (font->empty()) return "no soundfont given and none installed (apt install fluid-soundfont-gm)";
    if (!std::filesystem::is_regular_file(*font)) return *font + ": no such soundfont";
    return {};
}

std::string FileKind(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return "no such file";
    if (S_ISREG(st.st_mode)) return {};
    if (S_ISDIR(st.st_mode)) return "a directory";
    if (S_ISFIFO(st.st_mode)) return "a named pipe (FIFO)";
    if (S_ISSOCK(st.st_mode)) return "a socket";
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return "a device";
    return "not a regular file";
}

std::string NotARegularFile(const std::string& path) {
    const std::string kind = FileKind(path);
    if (kind.empty() || kind == "no such file") return {};
    return path + ": " + kind + ", not a regular file (inputs are read from regular files only)";
}

std::vector<std::string> ClipFiles(const std::vector<std::string>& args) {
    std::vector<std::string> files;
    for (const std::string& t : args)
        if (auto clip = ParseClip(t)) files.push_back(clip->file);
    return files;
}

bool ReadFile(const std::string& path, std::vector<uint8_t>* data, std::string* error) {
    if (path == "-") {
        data->clear();
        char buffer[65536];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, stdin)) > 0 && data->size() + n <= kMaxSongBytes)
            data->insert(data->end(), buffer, buffer + n);
        if (n == 0 && !std::ferror(stdin)) return true;
        *error = "standard input cannot be read or holds more than 64 MiB";
        return false;
    }
    if (std::string problem = NotARegularFile(path); !problem.empty()) {
        *error = problem.substr(path.size() + 2);
        return false;
    }
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    if (ec) {
        *error = ec.message();
        return false;
    }
    if (size > kMaxSongBytes) {
        *error = "larger than 64 MiB";
        return false;
    }
    std::ifstream in(path, std::ios::binary);
    data->resize(size_t(size));
    if (!in || !in.read(reinterpret_cast<char*>(data->data()), std::streamsize(size))) {
        *error = "cannot be read";
        return false;
    }
    return true;
}

std::string PrepareSong(const std::string& path, std::optional<int> tempoOption, const std::string& meterOption,
                        const std::vector<std::string>& clipArgs, const std::string& fontOption, SongPlan* plan) {
    std::string error;
    if (!ReadFile(path, &plan->image, &error)) return path + ": " + error;
    error = ReadSongTiming(plan->image, &plan->timing);
    if (!error.empty()) return path + ": " + error;
    error = ChooseTempoAndMeter(plan->timing, tempoOption, meterOption, &plan->tempo, &plan->meter);
    if (!error.empty()) return error;
    if (const double seconds = SongBars(*plan) * SecondsPerBar(*plan); seconds > KE_MAX_RENDER_SECONDS) {
        char text[160];
        std::snprintf(text, sizeof text, "%s: the song lasts %.1f hours, longer than the %u hours the engine renders",
                      path.c_str(), seconds / 3600.0, KE_MAX_RENDER_SECONDS / 3600);
        return text;
    }
    error = ParseClips(clipArgs, &plan->clips);
    if (!error.empty()) return error;
    return ChooseSoundfont(fontOption, &plan->font);
}

int QuartersPerBar(int meter) {
    static constexpr int kQuarters[] = {4, 3, 2, 3};
    return meter >= 0 && meter <= 3 ? kQuarters[meter] : 4;
}

double SongBars(const SongPlan& plan) {
    return double(plan.timing.lastTick) / std::max(1, plan.timing.division) / QuartersPerBar(plan.meter);
}

double SecondsPerBar(const SongPlan& plan) { return QuartersPerBar(plan.meter) * 60.0 / std::max(1, plan.tempo); }

std::string LoadSong(const std::string& path, const SongPlan& plan) {
    KE_SetTempo(plan.tempo);
    KE_SetTimeSignature(plan.meter);
    if (!plan.instruments.empty()) {
        bool keep[16];
        for (bool& k : keep) k = true;
        for (const InstrumentArg& a : plan.instruments) keep[a.channel] = false;
        const std::vector<uint8_t> rest = KeepChannels(plan.image, keep);
        if (rest.empty()) return path + ": the channels for --instrument cannot be taken out of it";
        if (KE_LoadCompose(1, rest.data(), int32_t(rest.size()), 0, plan.font.c_str()) == 0)
            return LoadPluginInstruments(plan.image, plan.instruments);
    } else if (KE_LoadCompose(1, plan.image.data(), int32_t(plan.image.size()), 0, plan.font.c_str()) == 0) {
        return {};
    }
    // The load fails alike for the song and for the soundfont: ask the
    // engine whether the soundfont opens on its own.
    char name[256] = {};
    int32_t melodic = 0, drums = 0;
    std::vector<KE_PresetInfo> presets(256);
    if (KE_GetFontInfo(plan.font.c_str(), name, &melodic, presets.data(), &drums, presets.data() + 128) != 0)
        return plan.font + ": not a soundfont the engine can load";
    return path + ": the engine could not load it as a song (with " + plan.font + ")";
}
