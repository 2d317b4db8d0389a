// Reading a song file for the CLI's commands: its own tempo and meter,
// checked before the engine sees it, and the options that name clips,
// meters and soundfonts.
#include "song_setup.h"

#include "engine_session.h"

#include "kestrune.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace {
uint32_t Read32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

bool ReadVarLen(const uint8_t*& p, const uint8_t* end, uint32_t* value) {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
        if (p >= end) return false;
        const uint8_t b = *p++;
        v = v << 7 | (b & 0x7F);
        if (!(b & 0x80)) {
            *value = v;
            return true;
        }
    }
    return false;
}

}  // namespace

// Walks every track for the earliest tempo and time signature events.
// Returns an error text, empty when the file reads as a standard MIDI file.
std::string ReadSongTiming(const std::vector<uint8_t>& file, SongTiming* timing) {
    if (file.size() < 14 || std::memcmp(file.data(), "MThd", 4) != 0 || Read32(file.data() + 4) < 6)
        return "not a standard MIDI file (no MThd header)";
    const uint8_t* p = file.data() + 8 + Read32(file.data() + 4);
    const uint8_t* end = file.data() + file.size();
    if (p > end) return "truncated header";
    const int tracks = file[10] << 8 | file[11];
    uint32_t tempoTick = UINT32_MAX, meterTick = UINT32_MAX;
    int found = 0;
    while (found < tracks && end - p >= 8) {
        const uint32_t length = Read32(p + 4);
        const bool isTrack = std::memcmp(p, "MTrk", 4) == 0;
        p += 8;
        if (length > uint32_t(end - p)) return "a track runs past the end of the file";
        const uint8_t* q = p;
        const uint8_t* trackEnd = p + length;
        p = trackEnd;
        if (!isTrack) continue;
        ++found;
        uint32_t tick = 0;
        uint8_t status = 0;
        while (q < trackEnd) {
            uint32_t delta = 0;
            if (!ReadVarLen(q, trackEnd, &delta)) return "a bad event time";
            tick += delta;
            if (tick > timing->lastTick) timing->lastTick = tick;
            if (q >= trackEnd) return "a track ends inside an event";
            if (*q & 0x80) status = *q++;
            if (status == 0xFF) {
                if (q >= trackEnd) return "a track ends inside an event";
                const uint8_t type = *q++;
                uint32_t size = 0;
                if (!ReadVarLen(q, trackEnd, &size) || size > uint32_t(trackEnd - q)) return "a bad meta event";
                if (type == 0x51 && size == 3 && tick < tempoTick) {
                    const uint32_t us = uint32_t(q[0]) << 16 | q[1] << 8 | q[2];
                    if (us > 0) timing->tempo = int((60000000.0 / us) + 0.5), tempoTick = tick;
                } else if (type == 0x58 && size >= 2 && tick < meterTick && q[1] < 8) {
                    timing->numerator = q[0];
                    timing->denominator = 1 << q[1];
                    meterTick = tick;
                } else if (type == 0x2F) {
                    q += size;
                    break;
                }
                q += size;
                status = 0;  // meta events cancel running status
            } else if (status == 0xF0 || status == 0xF7) {
                uint32_t size = 0;
                if (!ReadVarLen(q, trackEnd, &size) || size > uint32_t(trackEnd - q)) return "a bad system-exclusive event";
                q += size;
                status = 0;
            } else if (status >= 0x80) {
                const uint32_t bytes = (status & 0xF0) == 0xC0 || (status & 0xF0) == 0xD0 ? 1 : 2;
                if (bytes > uint32_t(trackEnd - q)) return "a track ends inside an event";
                q += bytes;
            } else {
                return "an event without a status byte";
            }
        }
    }
    if (found == 0) return "no track in the file";
    const int division = file[12] << 8 | file[13];
    if (division <= 0 || division >= 0x8000) return "a time division the engine does not play";
    timing->division = division;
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
    if (*tempo < 20 || *tempo > 400) return "tempo must lie between 20 and 400 quarter notes a minute";
    if (!meterOption.empty()) {
        *meter = ParseMeter(meterOption);
        if (*meter < 0) return "meter must be 4/4, 3/4, 2/4 or 6/8 (or 0 to 3): " + meterOption;
        return {};
    }
    *meter = MeterCode(timing.numerator, timing.denominator);
    if (*meter < 0) {
        *meter = NearestMeterCode(timing.numerator, timing.denominator);
        static const char* const kNames[] = {"4/4", "3/4", "2/4", "6/8"};
        std::fprintf(stderr, "kestrune: the song's meter %d/%d is not one the engine counts; using %s\n",
                     timing.numerator, timing.denominator, kNames[*meter]);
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
        if (!std::filesystem::is_regular_file(clip->file)) return clip->file + ": no such file";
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

bool ReadFile(const std::string& path, std::vector<uint8_t>* data, std::string* error) {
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
    if (KE_LoadCompose(1, plan.image.data(), int32_t(plan.image.size()), 0, plan.font.c_str()) != 0)
        return path + ": the engine could not load it with " + plan.font;
    return {};
}
