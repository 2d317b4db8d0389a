/*
 * Turns effect texts from the command line into FxArg records, then puts those records on engine
 * tracks. Parsing splits off a track number where the option has one, then picks either a row of
 * the built-in table or a plug-in name with port settings; it stops at the first bad item without
 * touching the engine. Applying takes one of three routes by type: pitch is rendered into the
 * track at once, while plug-ins and the other kinds join its chain. The chain routes share a count
 * held by the caller, which must match the effects already on the track because it gives the next
 * one's position.
 */
#include "fx_options.h"

#include "brakkel.h"
#include "kestrune.h"
#include "plugin_ports.h"

#include <cmath>
#include <cstdlib>
#include <sstream>

namespace {

// The number of defaults is also the number of values the kind accepts, so fields and defaults
// must describe the same values in the same order, the one in which they reach the engine.
struct KindInfo {
    const char* name;
    int type;
    const char* fields;  // value order with units
    std::vector<float> defaults;
};

// Defaults chosen to be heard at once; the ranges are the run-time's (a value
// outside them is refused by the engine).
const KindInfo kKinds[] = {
    {"echo", 0, "wet % 0..100, feedback % 0..100, left delay ms 1..2000, right delay ms 1..2000", {35, 40, 300, 450}},
    {"distortion", 1, "gain dB -60..0, edge 0..100, post-EQ centre Hz 100..8000, post-EQ bandwidth Hz 100..8000, "
                      "pre-lowpass Hz 100..8000", {-18, 15, 2400, 2400, 8000}},
    {"rotate", 2, "rate Hz -100..100", {0.5f}},
    {"reverb", 3, "input gain dB -96..0, reverb mix dB -96..0, reverb time ms 0.001..3000, high-frequency time "
                  "ratio 0.001..0.999", {0, -4, 1800, 0.5f}},
    {"compressor", 4, "make-up gain dB -60..60, threshold dBFS -60..0, ratio 1..100, attack ms 0.01..1000, "
                      "release ms 0.01..5000", {5, -15, 3, 20, 200}},
    {"autowah", 5, "dry -2..2, wet -2..2, feedback -1..1, rate Hz 0..10, range octaves 0..10, base Hz 0..1000",
     {0.5f, 1.5f, 0.5f, 2, 4, 50}},
    {"chorus", 6, "wet % 0..100, depth % 0..100, feedback % -99..99, rate Hz 0..10, delay ms 0..20",
     {50, 10, 25, 1.1f, 16}},
    {"eq", 7, "centre Hz 80..16000, bandwidth semitones 1..36, gain dB -15..15", {1000, 12, 6}},
    {"phaser", 8, "dry -2..2, wet -2..2, feedback -1..1, rate Hz 0..10, range octaves 0..10, base Hz 0..1000",
     {0.999f, -0.999f, 0.6f, 1, 4, 100}},
    {"pitch", 0x100, "semitones -60..60 (whole semitones; fractions are dropped)", {2}},
};

// Matches the whole name, case included. The pointer leads into the static table, so it stays
// valid for the whole run.
const KindInfo* FindKind(const std::string& name) {
    for (const KindInfo& k : kKinds)
        if (name == k.name) return &k;
    return nullptr;
}

}  // namespace

namespace {

// A plug-in is named by a URI (scheme:...) or a bundle path; built-in kinds
// are plain words.
bool NamesPlugin(const std::string& text) {
    // Without any '=' the find gives npos, which is greater than every colon position, so a bare
    // urn:x still passes. echo:50 has neither :// at its colon nor urn: in front and stays a
    // built-in kind.
    const size_t colon = text.find(':');
    return text[0] == '/' || text[0] == '.' || (colon != std::string::npos && text.find('=') > colon &&
                                                 (text.compare(colon, 3, "://") == 0 || text.compare(0, 4, "urn:") == 0));
}

// URI[:port=value,...]: the settings begin after the last ':' before the first '='.
std::optional<FxArg> ParsePluginFx(const std::string& text, std::string* error) {
    FxArg fx;
    fx.type = 0x10000;
    const size_t equals = text.find('=');
    // For urn:x:gain=0.5 the '=' is at 10 and the last colon before it at 5, giving the plug-in
    // urn:x and the settings gain=0.5. With no '=' the whole text is the name.
    const size_t split = equals == std::string::npos ? std::string::npos : text.rfind(':', equals);
    fx.plugin = text.substr(0, split);
    fx.kind = fx.plugin;
    if (split == std::string::npos) return fx;
    std::stringstream list(text.substr(split + 1));
    std::string item;
    while (std::getline(list, item, ',')) {
        const size_t eq = item.find('=');
        char* end = nullptr;
        const float v = eq == std::string::npos ? 0.0f : std::strtof(item.c_str() + eq + 1, &end);
        // The order of these tests matters: end is still null when the item has no '=', so that
        // case must be caught before *end is read. The last two refuse trailing text such as 3dB,
        // and the nan and inf that strtof accepts.
        if (eq == std::string::npos || eq == 0 || eq + 1 == item.size() || *end != '\0' || !std::isfinite(v)) {
            *error = "effect " + fx.plugin + ": '" + item + "' is not port=value";
            return std::nullopt;
        }
        fx.ports.emplace_back(item.substr(0, eq), v);
    }
    return fx;
}

}  // namespace

std::optional<FxArg> ParseFxKind(const std::string& text, std::string* error) {
    // Plug-in names go first because their own colons would otherwise be taken for the start of a
    // value list. An empty text falls through and fails as an unknown effect.
    if (!text.empty() && NamesPlugin(text)) return ParsePluginFx(text, error);
    const size_t colon = text.find(':');
    const std::string name = text.substr(0, colon);
    const KindInfo* kind = FindKind(name);
    if (!kind) {
        *error = "unknown effect '" + name + "' (see --help for the kinds)";
        return std::nullopt;
    }
    FxArg fx;
    fx.type = kind->type;
    fx.kind = kind->name;
    // Overwriting the defaults from the front lets later values be left out: echo:50,20 gives 50,
    // 20, 300, 450. An empty item is an error, so a value in the middle cannot be skipped.
    fx.values = kind->defaults;
    if (colon != std::string::npos) {
        std::stringstream list(text.substr(colon + 1));
        std::string item;
        size_t i = 0;
        while (std::getline(list, item, ',')) {
            char* end = nullptr;
            const float v = std::strtof(item.c_str(), &end);
            if (item.empty() || *end != '\0' || !std::isfinite(v)) {
                *error = "effect " + name + ": '" + item + "' is not a number";
                return std::nullopt;
            }
            // Must come before the write, which would otherwise run past the vector: rotate has
            // one default, so rotate:1,2 fails at its second value.
            if (i >= fx.values.size()) {
                *error = "effect " + name + " takes " + std::to_string(fx.values.size()) + " value(s): " + kind->fields;
                return std::nullopt;
            }
            fx.values[i++] = v;
        }
    }
    return fx;
}

std::optional<FxArg> ParseTrackFx(const std::string& text, int tracks, std::string* error) {
    const size_t colon = text.find(':');
    char* end = nullptr;
    const long n = std::strtol(text.c_str(), &end, 10);
    // The number must end exactly at the first colon: 2:echo:50 gives n = 2 and leaves echo:50 for
    // ParseFxKind, while 2x:echo is refused. In :echo nothing is converted, so n is 0 and the
    // range test catches it.
    if (colon == std::string::npos || end != text.c_str() + colon || n < 1 || n > tracks) {
        *error = "--fx " + text + ": expected N:KIND[:values] with N from 1 to " + std::to_string(tracks) +
                 " (the --track options in order)";
        return std::nullopt;
    }
    std::optional<FxArg> fx = ParseFxKind(text.substr(colon + 1), error);
    if (fx) fx->track = int(n);
    return fx;
}

std::string FxKindsHelp() {
    std::string help = "Effect kinds and their values, in order (missing values take the defaults shown):\n";
    for (const KindInfo& k : kKinds) {
        help += std::string("  ") + k.name + ": " + k.fields + "; default ";
        for (size_t i = 0; i < k.defaults.size(); ++i) {
            // A stream prints 0.5 as 0.5, where std::to_string would print 0.500000.
            std::ostringstream v;
            v << k.defaults[i];
            if (i) help += ",";
            help += v.str();
        }
        help += "\n";
    }
    return help;
}

std::string AddPluginFx(int engineTrack, const FxArg& fx, int* chainLength) {
    BK_PLUGINENTRY entry{};
    if (KE_GetVSTInfo(fx.plugin.c_str(), &entry) != BK_KIND_EFFECT)
        return fx.plugin + ": not an installed LV2 effect (see kestrune plugins --effects)";
    if (KE_AudioAddFx(engineTrack, 0x10000, const_cast<char*>(fx.plugin.c_str()), 0, 0) != 0)
        return "effect " + fx.plugin + ": the track cannot take it";
    // The new effect sits at the end, so the count before the increment is its position: the first
    // effect gets 0, the second 1.
    const int32_t position = (*chainLength)++;
    std::vector<float> values(entry.param_count);
    if (values.empty()) return {};
    // The array is written back as a whole below, so it is first filled with the current values;
    // ports the user did not name then keep theirs.
    KE_AudioGetFxParam(engineTrack, position, values.data(), int32_t(values.size()));
    const std::vector<std::string> symbols = PluginPortSymbols(fx.plugin);
    // Settings apply in the order given, so a port named twice ends with the later value. A port
    // that is not entirely a number is looked up among the symbols, and -1 marks one that was not
    // found.
    for (const auto& [port, value] : fx.ports) {
        char* end = nullptr;
        long index = std::strtol(port.c_str(), &end, 10);
        if (*end != '\0') {
            index = -1;
            for (size_t i = 0; i < symbols.size(); ++i)
                if (symbols[i] == port) index = long(i);
        }
        if (index < 0 || size_t(index) >= values.size())
            return "effect " + fx.plugin + ": no control port '" + port + "'";
        values[size_t(index)] = value;
    }
    KE_AudioSetFxParam(engineTrack, position, values.data(), int32_t(values.size()));
    return {};
}

std::string RenderTrackFx(int engineTrack, const FxArg& fx, double bars) {
    // The final 1 selects the render slot, which the calls below address as position -1; the chain
    // routes pass 0 and use a real position.
    if (KE_AudioAddFx(engineTrack, fx.type, nullptr, 0, 1) != 0) return "effect " + fx.kind + ": the track cannot take it";
    if (KE_AudioSetFxParam(engineTrack, -1, fx.values.data(), int32_t(fx.values.size())) != 0)
        return "effect " + fx.kind + ": the engine refused its values (out of range?)";
    const uint32_t r = KE_AudioFxProcess(engineTrack, 0.0, bars, nullptr);
    // Runs before r is examined, so it also happens after a cancelled or failed render.
    KE_AudioMoveFx(engineTrack, -1, 0);
    if (r == 0x8009) return "cancelled";
    if (r != 0) return "effect " + fx.kind + ": rendering failed (result " + std::to_string(r) + ")";
    return {};
}

std::string AddTrackFx(int engineTrack, const FxArg& fx, double trackBars, int* chainLength) {
    // Pitch leaves chainLength alone because it takes no place in the chain. It processes the
    // track when its turn comes, not at playback.
    if (fx.type == 0x100) return RenderTrackFx(engineTrack, fx, trackBars);
    if (fx.type == 0x10000) return AddPluginFx(engineTrack, fx, chainLength);
    if (KE_AudioAddFx(engineTrack, fx.type, nullptr, 0, 0) != 0) return "effect " + fx.kind + ": the track cannot take it";
    const int32_t position = (*chainLength)++;
    if (KE_AudioSetFxParam(engineTrack, position, fx.values.data(), int32_t(fx.values.size())) != 0)
        return "effect " + fx.kind + ": the engine refused its values (out of range?)";
    // applied at priority 0; moving it onto its own place gives it its chain priority, so the
    // chain runs in the order the options were given
    KE_AudioMoveFx(engineTrack, position, position);
    return {};
}

// Appends to *out without clearing it, so after an error the effects parsed before the bad one are
// still there.
std::string ParseTrackFxList(const std::vector<std::string>& args, int tracks, std::vector<FxArg>* out) {
    std::string error;
    for (const std::string& text : args) {
        std::optional<FxArg> fx = ParseTrackFx(text, tracks, &error);
        if (!fx) return error;
        out->push_back(*fx);
    }
    return {};
}

std::string AddClipFx(int track, const std::vector<FxArg>& effects, double trackBars) {
    // Counting from 0 requires that the track's chain is empty on entry; otherwise the positions
    // would point at effects that were already there.
    int chain = 0;
    for (const FxArg& fx : effects) {
        if (fx.track != track) continue;
        std::string error = AddTrackFx(track, fx, trackBars, &chain);
        if (!error.empty()) return error;
    }
    return {};
}
