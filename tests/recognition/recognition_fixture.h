// Fixtures of the recognition tests: an engine in a fresh working directory
// with a message window, sung takes from the generator written as WAV files,
// small melody MIDI files made by code, and the melody read back.
#pragma once

#include "core/runtime_api.h"
#include "kestrune.h"
#include "kestrune_host.h"
#include "note_score.h"
#include "singer.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

using Entries = std::vector<std::pair<int, int>>;  // (pitch, 0 = rest; ticks at 192 a quarter)

struct Message {
    uint32_t id;
    uintptr_t wparam;
};

class EngineTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    // Every message queued so far (waits `ms` for the first).
    std::vector<Message> Messages(int ms = 0);
    // Waits until `id` arrives (true) or `ms` pass.
    bool WaitFor(uint32_t id, int ms, std::vector<Message>* seen = nullptr);

    TempDir dir;
    LogCapture log;
    void* window = nullptr;
};

// The melody as KE_GetMelodyNotes gives it.
Entries MelodyEntries(int option = 0);
// Sounding notes of entries, in seconds at `tempo`.
std::vector<singer::TruthNote> NotesOf(const Entries& e, int tempo);

// A generated take (4 bars unless asked), or a test failure.
singer::Take MakeTake(const std::string& category, uint32_t seed, int bars = 4, int tempo = 0);
// The analyser alone on a take: worker-exact frames into one run, read before
// any merge (the bound entry points, so it must run while the engine lives).
std::vector<singer::TruthNote> AnalyserAlone(const singer::Take& take);

// A format-1 standard MIDI file at 192 ticks a quarter: a tempo track (tempo,
// time signature num/2^denPow) and a melody track named `name` with `e`, then
// `tailTicks` of silence before its end.
std::vector<uint8_t> MelodyFile(int tempo, int num, int denPow, const Entries& e, int tailTicks = 0,
                                const char* name = "Melody", int channel = 0);
void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes);
std::vector<uint8_t> ReadFile(const std::string& path);
uint32_t U32At(const std::vector<uint8_t>& b, size_t at);
// The notes a melody MIDI file holds, as the melody library reads it.
Entries FileEntries(const std::string& path);
