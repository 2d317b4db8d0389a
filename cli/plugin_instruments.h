// --instrument CHANNEL:URI for render and play: a MIDI channel of the song
// played through an LV2 instrument instead of the soundfont.  The song is
// split into composes: one with every other channel (the soundfont), and one
// per plug-in with only its channels' events and the song's meta events.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct InstrumentArg {
    int channel = 0;  // 0..15
    std::string plugin;
};

// Every CHANNEL:URI argument (channel 0..15, each at most once); an error
// text for the first bad one, empty on success.
std::string ParseInstruments(const std::vector<std::string>& args, std::vector<InstrumentArg>* out);

// A copy of a standard MIDI file without the channel events of the channels
// where keep[channel] is false (meta and system events stay).  Empty when
// the file is no standard MIDI file.
std::vector<uint8_t> KeepChannels(const std::vector<uint8_t>& song, const bool keep[16]);

// Loads the plug-in composes (ids 2.. with instruments 128..) after the
// soundfont compose; an error text, empty on success.
std::string LoadPluginInstruments(const std::vector<uint8_t>& song, const std::vector<InstrumentArg>& instruments);
