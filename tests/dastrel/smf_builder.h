// Builds standard MIDI file images for the melody library's tests: tracks of
// events at absolute ticks, written with deltas and an end-of-track event.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

// A track under construction: calls append events at absolute ticks and return the track, so they
// chain and need not come in time order. BuildSmf later hands TrackBody a copy to sort, which
// leaves the caller's track as it was.
struct SmfTrack {
    struct Event {
        int64_t tick;
        std::vector<uint8_t> bytes;
    };
    std::vector<Event> events;
    int64_t end = -1;  // end-of-track tick; -1: at the last event

    SmfTrack& Add(int64_t tick, std::vector<uint8_t> bytes) {
        events.push_back({tick, std::move(bytes)});
        return *this;
    }
    SmfTrack& Note(int64_t tick, int64_t length, int channel, int key, int velocity = 90) {
        Add(tick, {uint8_t(0x90 | channel), uint8_t(key), uint8_t(velocity)});
        return Add(tick + length, {uint8_t(0x80 | channel), uint8_t(key), 0x40});
    }
    // The length goes out as one byte, which is a valid variable-length quantity only up to 127,
    // so data must not be longer.
    SmfTrack& Meta(int64_t tick, uint8_t type, const std::vector<uint8_t>& data) {
        std::vector<uint8_t> b = {0xFF, type, uint8_t(data.size())};
        b.insert(b.end(), data.begin(), data.end());
        return Add(tick, b);
    }
    SmfTrack& Name(const std::string& name) { return Meta(0, 0x03, std::vector<uint8_t>(name.begin(), name.end())); }
    SmfTrack& Tempo(int64_t tick, uint32_t usec) {
        return Meta(tick, 0x51, {uint8_t(usec >> 16), uint8_t(usec >> 8), uint8_t(usec)});
    }
    // The denominator is given as a power of two: 6/8 is numerator 6, power 3.
    SmfTrack& TimeSignature(int64_t tick, int numerator, int power) {
        return Meta(tick, 0x58, {uint8_t(numerator), uint8_t(power), 24, 8});
    }
};

// Seven-bit groups are collected lowest first and written in reverse, with the high bit on all but
// the last: 192 becomes 0x81 0x40. Five bytes hold 35 bits, so v must stay below 2^35.
inline void PutVlq(std::vector<uint8_t>& out, uint64_t v) {
    uint8_t b[5];
    int n = 0;
    b[n++] = v & 0x7F;
    while (v >>= 7) b[n++] = uint8_t(0x80 | (v & 0x7F));
    while (n > 0) out.push_back(b[--n]);
}

inline void PutBe32(std::vector<uint8_t>& out, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(uint8_t(v >> s));
}

// The bytes of a track chunk's body.  Events at one tick keep their order,
// except that note-offs go before note-ons (as sequencers write them).
inline std::vector<uint8_t> TrackBody(SmfTrack t) {
    auto is_off = [](const SmfTrack::Event& e) {
        return !e.bytes.empty() && ((e.bytes[0] & 0xF0) == 0x80);
    };
    std::stable_sort(t.events.begin(), t.events.end(), [&](const SmfTrack::Event& a, const SmfTrack::Event& b) {
        if (a.tick != b.tick) return a.tick < b.tick;
        return is_off(a) && !is_off(b);
    });
    std::vector<uint8_t> body;
    int64_t at = 0;
    for (const auto& e : t.events) {
        PutVlq(body, uint64_t(e.tick - at));
        at = e.tick;
        body.insert(body.end(), e.bytes.begin(), e.bytes.end());
    }
    // An end before the last event is raised to that event's tick. With the last event at 768, an
    // end of 960 gives a delta of 192 and the default -1 gives 0.
    PutVlq(body, uint64_t(std::max<int64_t>(t.end, at) - at));
    body.insert(body.end(), {0xFF, 0x2F, 0x00});
    return body;
}

inline std::vector<uint8_t> Header(int format, int tracks, int division) {
    return {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, uint8_t(format), uint8_t(tracks >> 8), uint8_t(tracks),
            uint8_t(division >> 8), uint8_t(division)};
}

inline void PutChunk(std::vector<uint8_t>& out, const char* type, const std::vector<uint8_t>& body) {
    out.insert(out.end(), type, type + 4);
    PutBe32(out, uint32_t(body.size()));
    out.insert(out.end(), body.begin(), body.end());
}

// A negative format picks 0 for a single track and 1 otherwise; passing one explicitly allows
// mismatched headers.
inline std::vector<uint8_t> BuildSmf(const std::vector<SmfTrack>& tracks, int division = 192, int format = -1) {
    if (format < 0) format = tracks.size() == 1 ? 0 : 1;
    std::vector<uint8_t> out = Header(format, int(tracks.size()), division);
    for (const SmfTrack& t : tracks) PutChunk(out, "MTrk", TrackBody(t));
    return out;
}
