// Reading a song file for the CLI's commands (render, play): the song's own
// tempo and meter, and the options that name clips, meters and soundfonts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "plugin_instruments.h"

// A song file larger than this is refused before it is read.
constexpr std::uintmax_t kMaxSongBytes = 64u << 20;

struct ClipArg {
    std::string file;
    double bar = 1.0;  // counted from 1, fractions allowed
};

// The song's own tempo and meter: the first of each in the file.
struct SongTiming {
    int tempo = 120;    // quarter notes a minute (the SMF default)
    uint32_t tempoMicros = 500000;  // the tempo event behind it: microseconds a quarter note
    int numerator = 4;  // time signature
    int denominator = 4;
    int division = 192;     // ticks per quarter note of the file
    uint32_t lastTick = 0;  // the latest event of any track, in the file's ticks
};

// The earliest tempo and time signature events and the last event, read by
// kh_midi_image_timing.  Returns an error text, empty when the file reads as
// a standard MIDI file.
std::string ReadSongTiming(const std::vector<uint8_t>& file, SongTiming* timing);
// Meter codes of the engine: 0 = 4/4, 1 = 3/4, 2 = 2/4, 3 = 6/8; -1 = none of them.
int MeterCode(int numerator, int denominator);
// "4/4", "3/4", "2/4" or "6/8" for an engine meter code (4/4 for another).
const char* MeterName(int code);
// The engine's meter nearest to another one: compound meters (6/8, 9/8,
// 12/8, ...) count as 6/8, others by the quarter notes in a bar (5/4 -> 4/4).
int NearestMeterCode(int numerator, int denominator);
// "4/4", "3/4", "2/4", "6/8" or a code 0..3; -1 for anything else.
int ParseMeter(const std::string& text);
// The engine's tempo and meter for a song: the options when given, else the
// song's own (an uncounted meter becomes the nearest, with a warning on
// standard error).  Returns an error text, empty on success.
std::string ChooseTempoAndMeter(const SongTiming& timing, std::optional<int> tempoOption,
                                const std::string& meterOption, int* tempo, int* meter);
// FILE@BAR with a bar of 1 or more (fractions allowed).
std::optional<ClipArg> ParseClip(const std::string& text);
// Every --track FILE@BAR argument, each file checked to exist and to be a
// regular file; an error text naming the first bad one, empty on success.
std::string ParseClips(const std::vector<std::string>& args, std::vector<ClipArg>* clips);
// Debian's General MIDI soundfonts in order of preference; empty when none is installed.
std::string DefaultFont();
// The requested soundfont, or the default one; an error text when there is none.
std::string ChooseSoundfont(const std::string& requested, std::string* font);
// What a command that plays or renders a song needs before the engine starts.
struct SongPlan {
    std::vector<uint8_t> image;  // the MIDI file
    SongTiming timing;
    int tempo = 0;
    int meter = 0;
    std::vector<ClipArg> clips;
    std::string font;
    // MIDI channels played through plug-ins (--instrument); LoadSong leaves
    // them out of the soundfont compose and loads them after it.
    std::vector<InstrumentArg> instruments;
};

// Reads and checks the song, chooses tempo and meter, checks the clips and
// the soundfont.  An error text for the user (empty on success).
std::string PrepareSong(const std::string& path, std::optional<int> tempoOption, const std::string& meterOption,
                        const std::vector<std::string>& clipArgs, const std::string& fontOption, SongPlan* plan);
// Quarter notes in a bar of an engine meter code (6/8 has three).
int QuartersPerBar(int meter);
// The song's length in bars of the plan's meter, and a bar's length in seconds.
double SongBars(const SongPlan& plan);
double SecondsPerBar(const SongPlan& plan);
// Gives the engine the plan's tempo and meter and loads the song as compose 1.
// What is at `path` when it is not a regular file: "no such file", "a
// directory", "a named pipe (FIFO)", "a socket", "a device" or "not a regular
// file"; empty for a regular file.
std::string FileKind(const std::string& path);

// An error text when `path` exists but is no regular file (a FIFO, socket,
// device or directory: an input the engine refuses, and a FIFO would block
// the reader); empty otherwise, also for a missing file.
std::string NotARegularFile(const std::string& path);

// An error text for the user (empty on success) that tells a soundfont the
// engine cannot load from a song it cannot load.
std::string LoadSong(const std::string& path, const SongPlan& plan);

// The files of the --track FILE@BAR arguments that parse (for the input checks).
std::vector<std::string> ClipFiles(const std::vector<std::string>& args);
// Reads a whole file of at most kMaxSongBytes ("-": standard input); false with a reason otherwise.
bool ReadFile(const std::string& path, std::vector<uint8_t>* data, std::string* error);
