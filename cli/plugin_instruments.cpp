/*
 * Routes single MIDI channels of a song to LV2 instruments. ParseInstruments turns the arguments
 * into channel and plug-in pairs; LoadPluginInstruments groups them by plug-in and gives each one
 * a copy of the song cut down by KeepChannels, which has FilterTrack rewrite the tracks one by
 * one. Timing survives the cut because the time of a dropped event is added to the next one kept.
 * Failures come back as an error text, or as empty bytes from KeepChannels.
 */
#include "plugin_instruments.h"

#include "kestrune.h"
#include "smf_bytes.h"

#include <cstdlib>

namespace {

// Overwrites four existing bytes, highest first; out must already reach at + 4.
void PutBe32(std::vector<uint8_t>& out, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) out[at + size_t(i)] = uint8_t(v >> (24 - 8 * i));
}

// One track's events, dropping the channel events of channels not kept;
// their delta times carry over to the next event kept.
bool FilterTrack(const uint8_t* data, size_t end, const bool keep[16], std::vector<uint8_t>& out) {
    size_t at = 0;
    uint8_t running = 0;
    // Time since the last event written: dropping an event with delta 10 before a kept one with
    // delta 5 writes the latter with delta 15.
    uint32_t carried = 0;
    while (at < end) {
        uint32_t delta;
        if (!ReadVarLen(data, end, &at, &delta) || at >= end) return false;
        carried += delta;
        const size_t start = at;
        uint8_t status = data[at];
        // A byte below 0x80 is already data, sent under the last channel status, so the position
        // stays on it. With no such status to repeat, the track is malformed.
        if (status < 0x80) {
            if (!running) return false;
            status = running;
        } else {
            ++at;
        }
        bool kept = true;
        if (status == 0xFF) {
            if (at >= end) return false;
            ++at;
            uint32_t length;
            if (!ReadVarLen(data, end, &at, &length) || at + length > end) return false;
            at += length;
            // Meta and system exclusive events cancel running status, so a data byte straight
            // after one is rejected.
            running = 0;
        } else if (status == 0xF0 || status == 0xF7) {
            uint32_t length;
            if (!ReadVarLen(data, end, &at, &length) || at + length > end) return false;
            at += length;
            running = 0;
        } else if (status >= 0x80 && status < 0xF0) {
            // Program change (0xC0) and channel pressure (0xD0) carry one data byte, the other
            // channel events two: 0xC5 & 0xE0 is 0xC0, while 0x93 & 0xE0 is 0x80.
            const size_t size = (status & 0xE0) == 0xC0 ? 1 : 2;
            if (at + size > end) return false;
            at += size;
            // Remembered for dropped events as well, since a following event may rely on their
            // status byte.
            running = status;
            kept = keep[status & 15];
        } else {
            return false;
        }
        if (!kept) continue;
        PutVarLen(out, carried);
        carried = 0;
        // Running status is spelled out again: the event before may be gone.
        if (data[start] < 0x80) out.push_back(status);
        out.insert(out.end(), data + start, data + at);
    }
    return true;
}

}  // namespace

std::string ParseInstruments(const std::vector<std::string>& args, std::vector<InstrumentArg>* out) {
    bool taken[16] = {};
    for (const std::string& text : args) {
        // Only the first colon separates, so the URI may hold more: "2:urn:a:b" is channel 2 and
        // plug-in "urn:a:b".
        const size_t colon = text.find(':');
        char* end = nullptr;
        const long channel = std::strtol(text.c_str(), &end, 10);
        // The number must end exactly at the colon, which refuses "3x:uri". The test for a missing
        // colon comes first because the pointer sum after it needs a real position.
        if (colon == std::string::npos || end != text.c_str() + colon || colon == 0 || channel < 0 || channel > 15 ||
            colon + 1 >= text.size())
            return "--instrument " + text + ": expected CHANNEL:URI with a MIDI channel from 0 to 15";
        if (taken[channel]) return "--instrument " + text + ": channel " + std::to_string(channel) + " is given twice";
        taken[channel] = true;
        out->push_back({int(channel), text.substr(colon + 1)});
    }
    return {};
}

std::vector<uint8_t> KeepChannels(const std::vector<uint8_t>& song, const bool keep[16]) {
    if (song.size() < 14 || Be32(song.data()) != 0x4D546864u) return {};
    const uint32_t headerLength = Be32(song.data() + 4);
    if (headerLength < 6 || 8 + size_t(headerLength) > song.size()) return {};
    std::vector<uint8_t> out(song.begin(), song.begin() + 8 + headerLength);
    size_t at = 8 + headerLength;
    // Chunks other than tracks are skipped and do not reach the copy. A track that loses all its
    // channel events still keeps its chunk, so the number of tracks stays the same.
    while (at + 8 <= song.size()) {
        const uint32_t id = Be32(song.data() + at), length = Be32(song.data() + at + 4);
        // Compared by subtraction, which cannot wrap here because the loop condition ensures 8
        // bytes at this position.
        if (size_t(length) > song.size() - at - 8) return {};
        const size_t body = at + 8;
        if (id == 0x4D54726Bu) {  // "MTrk"
            // The chunk header is copied with its old length, which is corrected once the filtered
            // size is known: from head 14 to a final size of 42, the body is 42 - 14 - 8 = 20
            // bytes.
            const size_t head = out.size();
            out.insert(out.end(), song.begin() + long(at), song.begin() + long(body));
            if (!FilterTrack(song.data() + body, length, keep, out)) return {};
            PutBe32(out, head + 4, uint32_t(out.size() - head - 8));
        }
        at = body + length;
    }
    return out;
}

std::string LoadPluginInstruments(const std::vector<uint8_t>& song, const std::vector<InstrumentArg>& instruments) {
    // One compose per distinct plug-in, holding the channels it plays.
    std::vector<std::string> plugins;
    for (const InstrumentArg& a : instruments) {
        bool known = false;
        for (const std::string& p : plugins) known |= p == a.plugin;
        if (!known) plugins.push_back(a.plugin);
    }
    for (size_t i = 0; i < plugins.size(); ++i) {
        const std::string& plugin = plugins[i];
        if (KE_GetVSTInfo(plugin.c_str(), nullptr) != 1)
            return plugin + ": not an installed LV2 instrument (see kestrune plugins --instruments)";
        bool keep[16] = {};
        // Collects all channels of this plug-in: given for channels 0 and 9, it gets one compose
        // with both.
        for (const InstrumentArg& a : instruments) keep[a.channel] |= a.plugin == plugin;
        const std::vector<uint8_t> part = KeepChannels(song, keep);
        if (part.empty()) return "the song is no standard MIDI file the channels can be taken from";
        // The numbers run in step: the first plug-in is instrument 128 with compose 2, the second
        // 129 with compose 3. The instrument is loaded first, as the compose is loaded with its
        // id.
        const int id = 128 + int(i);
        if (KE_LoadVSTi(id, plugin.c_str()) != 0) return plugin + ": the plug-in host could not start it";
        if (KE_LoadCompose(int32_t(2 + i), part.data(), int32_t(part.size()), id, nullptr) != 0)
            return plugin + ": the engine could not load its channels";
    }
    return {};
}
