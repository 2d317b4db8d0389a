// A small SoundFont 2 file made by code: one sine sample, one instrument and
// as many presets as asked (bank, number, name), under a font name of any
// length.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

// Assembles the whole file image in memory, from the record tables up to the RIFF wrapper. MakeSf2
// first fills one byte vector per table, then wraps each in a chunk, groups the chunks in lists
// and wraps those again, so a table has to be complete before its chunk takes the length. The
// tables refer to each other by index: preset i owns bag i and generator i, which leads to
// instrument 0, whose one zone leads to sample 0.
struct Sf2Preset {
    uint16_t bank;
    uint16_t number;
    std::string name;  // at most 20 bytes are stored, as the format has it
};

inline std::vector<uint8_t> MakeSf2(const std::string& fontName, const std::vector<Sf2Preset>& presets) {
    std::vector<uint8_t> out;
    auto u16 = [](std::vector<uint8_t>& b, uint32_t v) { b.push_back(uint8_t(v)); b.push_back(uint8_t(v >> 8)); };
    auto u32 = [&](std::vector<uint8_t>& b, uint32_t v) { u16(b, v & 0xFFFF); u16(b, v >> 16); };
    auto name20 = [](std::vector<uint8_t>& b, const std::string& n) {
        char buf[20] = {};
        std::memcpy(buf, n.data(), std::min<size_t>(n.size(), 20));
        b.insert(b.end(), buf, buf + 20);
    };
    auto chunk = [&](const char* id, const std::vector<uint8_t>& body) {
        std::vector<uint8_t> c(id, id + 4);
        u32(c, uint32_t(body.size()));
        c.insert(c.end(), body.begin(), body.end());
        // The pad byte keeps the next chunk at an even offset and is left out of the length: a
        // 5-byte body gives a length of 5 and 14 bytes in all.
        if (body.size() & 1) c.push_back(0);
        return c;
    };
    auto list = [&](const char* type, const std::vector<std::vector<uint8_t>>& parts) {
        std::vector<uint8_t> body(type, type + 4);
        for (const auto& p : parts) body.insert(body.end(), p.begin(), p.end());
        return chunk("LIST", body);
    };
    std::vector<uint8_t> ifil, inam(fontName.begin(), fontName.end()), isng = {'E', 'M', 'U', '8', '0', '0', '0', 0};
    u16(ifil, 2);
    u16(ifil, 1);
    inam.push_back(0);
    // Here the padding counts towards the length: "abc" with its zero makes 4 bytes, "ab" needs a
    // second zero to get there.
    if (inam.size() & 1) inam.push_back(0);
    const uint32_t frames = 2000;
    std::vector<uint8_t> smpl;
    for (uint32_t i = 0; i < frames + 46; ++i)
        u16(smpl, uint16_t(int16_t(i < frames ? 8000 * std::sin(2 * M_PI * 441.0 * i / 44100) : 0)));

    std::vector<uint8_t> phdr, pbag, pmod(10, 0), pgen, inst, ibag, imod(10, 0), igen, shdr;
    for (size_t i = 0; i < presets.size(); ++i) {
        name20(phdr, presets[i].name);
        u16(phdr, presets[i].number);
        u16(phdr, presets[i].bank);
        u16(phdr, uint32_t(i));  // bag
        u32(phdr, 0);
        u32(phdr, 0);
        u32(phdr, 0);
        u16(pbag, uint32_t(i));  // generator
        u16(pbag, 0);
        u16(pgen, 41);  // instrument 0
        u16(pgen, 0);
    }
    name20(phdr, "EOP");
    // A preset's bags run up to the bag index of the next record, so this closing one holds the
    // preset count: with 3 presets the last owns bag 2 and EOP says 3.
    for (int k = 0; k < 3; ++k) u16(phdr, k == 2 ? uint32_t(presets.size()) : 0);
    for (int k = 0; k < 3; ++k) u32(phdr, 0);
    u16(pbag, uint32_t(presets.size()));
    u16(pbag, 0);
    u32(pgen, 0);
    name20(inst, "sine");
    u16(inst, 0);
    name20(inst, "EOI");
    u16(inst, 1);
    u16(ibag, 0);
    u16(ibag, 0);
    u16(ibag, 1);
    u16(ibag, 0);
    u16(igen, 53);  // sample 0
    u16(igen, 0);
    u32(igen, 0);
    name20(shdr, "sine");
    u32(shdr, 0);
    u32(shdr, frames);
    // Frames 100 to 1,900 are 18 whole periods of 100 frames (44,100 / 441), so the loop joins
    // without a step.
    u32(shdr, 100);
    u32(shdr, 1900);
    u32(shdr, 44100);
    shdr.push_back(69);
    shdr.push_back(0);
    u16(shdr, 0);
    u16(shdr, 1);
    name20(shdr, "EOS");
    // 20 bytes of name and 26 zeros make the 46 bytes of a sample record.
    shdr.insert(shdr.end(), 26, 0);

    std::vector<uint8_t> body = {'s', 'f', 'b', 'k'};
    for (const auto& part : {list("INFO", {chunk("ifil", ifil), chunk("isng", isng), chunk("INAM", inam)}),
                             list("sdta", {chunk("smpl", smpl)}),
                             list("pdta", {chunk("phdr", phdr), chunk("pbag", pbag), chunk("pmod", pmod),
                                           chunk("pgen", pgen), chunk("inst", inst), chunk("ibag", ibag),
                                           chunk("imod", imod), chunk("igen", igen), chunk("shdr", shdr)})})
        body.insert(body.end(), part.begin(), part.end());
    out = chunk("RIFF", body);
    return out;
}
