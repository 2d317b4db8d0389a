// The eight beat files, read back as standard MIDI files and compared with
// the click and drum tables, bar by bar.
#include "playback/beat_templates.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Decodes each beat file into readable notes and compares them with hand-written tables. Parse
// splits the bytes into header, conductor track and note track, and turns the notes into
// "tick:key/velocity/length" strings. Expand produces the same form from a table by adding the
// bar's offset, so one vector comparison covers timing, order and count. The checks inside Parse
// are non-fatal and report under the case name the caller has traced. Two further tests cover the
// fallback for unknown meter codes and one file compared byte for byte.
struct Parsed {
    std::vector<uint8_t> header;
    std::vector<uint8_t> conductor;  // body of track 0
    // Notes of track 1: tick -> "key/velocity/length" in start order.
    std::vector<std::string> notes;
    // Absolute tick of the end event, silence before it included; stays 0 if the note track has
    // none.
    uint32_t endOfTrack = 0;
    // Turns false when a status byte appears after the first event.
    bool runningStatusOnly = true;
};

// Reads a variable-length number, seven bits per byte with the high bit meaning that more follow,
// and leaves i after it. For example 0x81 0x10 gives (1 << 7) | 16 = 144. Running off the end
// throws from at() instead of reading past the vector.
uint32_t ReadVarLen(const std::vector<uint8_t>& d, size_t& i) {
    uint32_t v = 0;
    uint8_t b;
    do {
        b = d.at(i++);
        v = (v << 7) | (b & 0x7F);
    } while (b & 0x80);
    return v;
}

// The casts come before the shifts because a uint8_t promotes to int, and a top byte of 0x80 or
// more would shift into the sign bit.
uint32_t Be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

Parsed Parse(const BeatTemplate& t) {
    std::vector<uint8_t> d(t.data, t.data + t.size);
    Parsed out;
    // The header chunk is 14 bytes: a four-byte name, a four-byte length and six bytes of data.
    out.header.assign(d.begin(), d.begin() + 14);
    size_t at = 14;
    EXPECT_EQ(std::string(d.begin() + long(at), d.begin() + long(at) + 4), "MTrk");
    uint32_t n0 = Be32(&d[at + 4]);
    // A chunk is eight bytes of name and length, then the body, so the next one starts 8 + n0
    // further on.
    out.conductor.assign(d.begin() + long(at) + 8, d.begin() + long(at + 8 + n0));
    at += 8 + n0;
    EXPECT_EQ(std::string(d.begin() + long(at), d.begin() + long(at) + 4), "MTrk");
    uint32_t n1 = Be32(&d[at + 4]);
    EXPECT_EQ(at + 8 + n1, d.size()) << "nothing after the second track";
    std::vector<uint8_t> body(d.begin() + long(at) + 8, d.end());
    std::map<int, std::pair<uint32_t, std::string>> open;  // key -> (start, key/vel)
    // Notes are listed in start order but end in another order, so each gets an index when it
    // starts. openIndex finds that index from the key at the note-off, and lengthOf stores the
    // length under it.
    std::vector<std::pair<uint32_t, std::string>> started;
    std::map<size_t, uint32_t> lengthOf;
    std::map<int, size_t> openIndex;
    uint32_t tick = 0;
    size_t i = 0;
    bool first = true;
    while (i < body.size()) {
        // The delta is added before the event is examined, so it counts for the end event too.
        tick += ReadVarLen(body, i);
        if (body[i] == 0xFF) {
            // The only meta event expected in the note track is the end of track.
            EXPECT_EQ(body[i + 1], 0x2F);
            out.endOfTrack = tick;
            break;
        }
        // A set high bit marks a status byte. Without one, i stays on the key and the earlier
        // status still applies.
        if (body[i] & 0x80) {
            if (!first) out.runningStatusOnly = false;
            EXPECT_EQ(body[i], 0x99);
            ++i;
        } else {
            EXPECT_FALSE(first) << "the first event carries the status";
        }
        first = false;
        int key = body[i++];
        int vel = body[i++];
        // A note-on with velocity 0 is a note-off.
        if (vel > 0) {
            // On a shared tick the note-off has to come first: in bar 4 of the 6/8 drums, key 42
            // ends at 432 and starts again at 432.
            EXPECT_EQ(openIndex.count(key), 0u) << "note " << key << " restarted while sounding";
            openIndex[key] = started.size();
            started.push_back({tick, std::to_string(key) + "/" + std::to_string(vel)});
        } else {
            EXPECT_EQ(openIndex.count(key), 1u) << "note-off without note-on";
            lengthOf[openIndex[key]] = tick - started[openIndex[key]].first;
            openIndex.erase(key);
        }
    }
    EXPECT_TRUE(openIndex.empty()) << "every note ends";
    for (size_t k = 0; k < started.size(); ++k)
        out.notes.push_back(std::to_string(started[k].first) + ":" + started[k].second + "/" +
                            std::to_string(lengthOf[k]));
    return out;
}

// Notes of the tables, written per bar as "position:key/velocity/length".
std::vector<std::string> Expand(const std::vector<std::string>& bars, uint32_t ticksPerBar) {
    std::vector<std::string> notes;
    for (size_t b = 0; b < bars.size(); ++b) {
        std::istringstream in(bars[b]);
        std::string item;
        while (in >> item) {
            // Only the position before the colon changes. In the second bar of a 4/4 table,
            // "192:42/61/48" becomes 768 + 192, "960:42/61/48".
            uint32_t pos = std::stoul(item.substr(0, item.find(':')));
            notes.push_back(std::to_string(b * ticksPerBar + pos) + item.substr(item.find(':')));
        }
    }
    return notes;
}

struct TemplateCase {
    const char* name;
    BeatTemplate (*make)(int);
    int code;
    // Copied byte for byte into the expected time signature event; the second byte is the
    // denominator's power of two, so 6, 3 is 6/8.
    uint8_t timeSignature[4];
    // At 192 ticks per quarter, 4/4 has 4 * 192 = 768 and 6/8 has 6 * 96 = 576.
    uint32_t ticksPerBar;
    std::vector<std::string> bars;  // notes in start order (hi-hat, bass, snare on a shared tick)
};

const std::vector<TemplateCase>& Cases() {
    // Four strings per case, one per bar. The last hi-hat of bar 4 is held to the bar line, as in
    // click 4/4 where 576 + 192 = 768; changing a bar length means changing that note as well.
    static const std::vector<TemplateCase> cases = {
        {"click 4/4", ClickTemplate, 0, {4, 2, 0x18, 8}, 768,
         {"0:42/100/42 192:42/61/48 384:42/80/48 576:42/62/48",
          "0:42/100/42 192:42/61/48 384:42/80/48 576:42/62/48",
          "0:42/100/42 192:42/61/48 384:42/80/48 576:42/62/48",
          "0:42/100/42 192:42/61/48 384:42/80/48 576:42/62/192"}},
        {"click 3/4", ClickTemplate, 1, {3, 2, 0x18, 8}, 576,
         {"0:42/100/48 192:42/68/48 384:42/71/48", "0:42/100/48 192:42/68/48 384:42/71/48",
          "0:42/100/48 192:42/68/48 384:42/71/48", "0:42/100/48 192:42/68/48 384:42/71/192"}},
        {"click 2/4", ClickTemplate, 2, {2, 2, 0x18, 8}, 384,
         {"0:42/100/48 192:42/68/48", "0:42/100/48 192:42/68/48", "0:42/100/48 192:42/68/48",
          "0:42/100/48 192:42/68/192"}},
        {"click 6/8", ClickTemplate, 3, {6, 3, 0x0C, 8}, 576,
         {"0:42/100/48 96:42/55/48 192:42/60/48 288:42/88/48 384:42/47/48 480:42/55/48",
          "0:42/100/48 96:42/55/48 192:42/60/48 288:42/88/48 384:42/47/48 480:42/55/48",
          "0:42/100/48 96:42/55/48 192:42/60/48 288:42/88/48 384:42/47/48 480:42/55/48",
          "0:42/100/48 96:42/55/48 192:42/60/48 288:42/88/48 384:42/47/48 480:42/55/96"}},
        {"drums 4/4", DrumTemplate, 0, {4, 2, 0x18, 8}, 768,
         {"0:42/100/48 0:36/100/48 96:42/77/48 192:42/100/48 192:38/100/48 288:42/60/48 288:36/100/48 "
          "384:42/100/48 384:36/100/48 480:42/72/48 576:42/100/48 576:38/100/48 672:42/64/48",
          "0:42/100/48 0:36/100/48 96:42/77/48 192:42/100/48 192:38/100/48 288:42/60/48 288:36/100/48 "
          "384:42/100/48 384:36/100/48 480:42/72/48 576:42/100/48 576:38/100/48 672:42/64/48",
          "0:42/100/48 0:36/100/48 96:42/77/48 192:42/100/48 192:38/100/48 288:42/60/48 288:36/100/48 "
          "384:42/100/48 384:36/100/48 480:42/72/48 576:42/100/48 576:38/100/48 672:42/64/48",
          "0:42/100/48 0:36/100/48 96:42/77/48 192:42/100/48 192:38/100/48 288:42/60/48 288:36/100/48 "
          "384:42/100/48 384:36/100/48 480:42/72/48 576:42/100/48 576:38/100/48 672:46/64/96"}},
        {"drums 3/4", DrumTemplate, 1, {3, 2, 0x18, 8}, 576,
         {"0:42/100/48 0:36/100/48 96:42/70/48 192:42/100/48 192:38/100/48 288:42/65/48 384:42/100/48 "
          "384:38/100/48 480:42/70/48",
          "0:42/100/48 0:36/100/48 96:42/70/48 192:42/100/48 192:38/100/48 288:42/65/48 288:36/100/48 "
          "384:42/100/48 384:38/100/48 480:42/70/48",
          "0:42/100/48 0:36/100/48 96:42/70/48 192:42/100/48 192:38/100/48 288:42/65/48 384:42/100/48 "
          "384:38/100/48 480:42/70/48",
          "0:42/100/48 0:36/100/48 96:42/70/48 192:42/100/48 192:38/100/48 288:42/65/48 288:36/100/48 "
          "384:42/100/48 384:38/100/48 480:46/67/96"}},
        {"drums 2/4", DrumTemplate, 2, {2, 2, 0x18, 8}, 384,
         {"0:42/100/48 0:36/100/48 96:42/77/48 192:42/100/48 192:38/100/48 288:42/60/48 288:36/100/48",
          "0:42/100/48 0:36/100/48 96:42/72/48 192:42/100/48 192:38/100/48 288:42/64/48",
          "0:42/100/48 0:36/100/48 96:42/77/48 192:42/100/48 192:38/100/48 288:42/60/48 288:36/100/48",
          "0:42/100/48 0:36/100/48 96:42/72/48 192:42/100/48 192:38/100/48 288:42/64/96"}},
        {"drums 6/8", DrumTemplate, 3, {6, 3, 0x0C, 8}, 576,
         {"0:42/100/48 0:36/100/48 96:42/58/48 192:42/57/48 288:42/102/48 288:38/100/48 384:42/71/48 "
          "480:42/76/48 480:36/100/48",
          "0:42/100/48 0:36/100/48 96:42/58/48 192:42/57/48 288:42/102/48 288:38/100/48 384:42/71/48 "
          "480:42/76/48 480:36/100/48",
          "0:42/100/48 0:36/100/48 96:42/58/48 192:42/57/48 288:42/102/48 288:38/100/48 384:42/71/48 "
          "480:42/76/48 480:36/100/48",
          "0:42/100/48 0:36/100/48 96:42/58/48 192:42/57/48 288:42/102/48 288:38/100/48 384:42/71/48 "
          "432:42/71/48 480:42/76/96 480:36/100/48"}},
    };
    return cases;
}

TEST(BeatTemplates, EveryTemplateMatchesItsTable) {
    // Format 1, two tracks, 192 ticks per quarter note.
    const std::vector<uint8_t> header = {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 1, 0, 2, 0, 192};
    for (const TemplateCase& c : Cases()) {
        SCOPED_TRACE(c.name);
        BeatTemplate t = c.make(c.code);
        EXPECT_LE(t.size, kMaxBeatTemplateBytes);
        Parsed p = Parse(t);
        EXPECT_EQ(p.header, header);
        // Time signature, key signature and tempo, then the end event, with a delta of 0
        // throughout. The tempo bytes 0x0B71B0 are 750000 microseconds per quarter, or 80 bpm.
        std::vector<uint8_t> conductor = {0x00, 0xFF, 0x58, 0x04, c.timeSignature[0], c.timeSignature[1],
                                          c.timeSignature[2], c.timeSignature[3], 0x00, 0xFF, 0x59, 0x02,
                                          0x00, 0x00, 0x00, 0xFF, 0x51, 0x03, 0x0B, 0x71, 0xB0, 0x00, 0xFF,
                                          0x2F, 0x00};
        EXPECT_EQ(p.conductor, conductor);
        EXPECT_TRUE(p.runningStatusOnly);
        EXPECT_EQ(p.endOfTrack, 4 * c.ticksPerBar) << "the file ends at the end of bar 4";
        EXPECT_EQ(p.notes, Expand(c.bars, c.ticksPerBar));
    }
}

TEST(BeatTemplates, UnknownMeterCodesUseTheSixEightFiles) {
    // Covers the first code past the known ones, a larger one, a negative one and one far out of
    // range.
    for (int code : {4, 7, -1, 1000}) {
        BeatTemplate click = ClickTemplate(code);
        BeatTemplate drums = DrumTemplate(code);
        // Compares pointers, so the fallback has to return the very same array and not an equal
        // copy.
        EXPECT_EQ(click.data, ClickTemplate(3).data) << code;
        EXPECT_EQ(drums.data, DrumTemplate(3).data) << code;
    }
}

TEST(BeatTemplates, ClickFourFourIsExactlyTheseBytes) {
    // The shortest file written out whole: note-offs come before the note-on
    // of the same tick, deltas are one byte each.
    std::vector<uint8_t> expected = {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 1, 0, 2, 0, 192,
                                     'M', 'T', 'r', 'k', 0, 0, 0, 25,
                                     0x00, 0xFF, 0x58, 0x04, 0x04, 0x02, 0x18, 0x08,
                                     0x00, 0xFF, 0x59, 0x02, 0x00, 0x00,
                                     0x00, 0xFF, 0x51, 0x03, 0x0B, 0x71, 0xB0,
                                     0x00, 0xFF, 0x2F, 0x00,
                                     'M', 'T', 'r', 'k'};
    // Built apart from the header because the track length must be written before the body and is
    // known only once the body is done.
    std::vector<uint8_t> track;
    const uint8_t vel[4] = {100, 61, 80, 62};
    for (int bar = 0; bar < 4; ++bar)
        for (int beat = 0; beat < 4; ++beat) {
            // Length and following gap add up to one beat of 192 ticks: 42 + 150 after the first
            // beat of a bar, 48 + 144 after the others.
            uint8_t len = beat == 0 ? 42 : 48;
            uint8_t gapBefore = beat == 0 ? (bar == 0 ? 0 : 144) : (beat == 1 ? 150 : 144);
            // delta of the note-on (after the previous note-off)
            if (gapBefore >= 128) {
                // Two-byte form for values from 128 to 255: 150 becomes 0x81, 22 and 144 becomes
                // 0x81, 16.
                track.push_back(0x81);
                track.push_back(gapBefore - 128);
            } else {
                track.push_back(gapBefore);
            }
            // The status is written once; the events after it rely on running status.
            if (bar == 0 && beat == 0) track.push_back(0x99);
            track.push_back(42);
            track.push_back(vel[beat]);
            // The final note fills its whole beat, so the end event can follow with a delta of 0.
            if (bar == 3 && beat == 3) len = 192;
            if (len >= 128) {
                track.push_back(0x81);
                track.push_back(len - 128);
            } else {
                track.push_back(len);
            }
            track.push_back(42);
            track.push_back(0);
        }
    track.insert(track.end(), {0x00, 0xFF, 0x2F, 0x00});
    // Big-endian length, high byte first. The body comes to 117 bytes, giving 0, 0, 0, 117.
    for (int shift = 24; shift >= 0; shift -= 8) expected.push_back(uint8_t(track.size() >> shift));
    expected.insert(expected.end(), track.begin(), track.end());
    BeatTemplate t = ClickTemplate(0);
    EXPECT_EQ(std::vector<uint8_t>(t.data, t.data + t.size), expected);
}

}  // namespace
