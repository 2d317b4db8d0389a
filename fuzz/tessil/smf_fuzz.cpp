// libFuzzer target: the standard-MIDI-file reader, and on images it accepts,
// the sequencer (seeks, a short render without fonts, event records).
#include <cstddef>
#include <cstdint>
#include <vector>

#include "player.h"
#include "smf.h"

// Most inputs stop at the reader; only a parsed song reaches the player. The steps then move the
// position around: halfway by tick, a render, a tempo change between two renders, and back to
// frame 0.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    tessil::SmfSong song;
    if (tessil::ReadSmf(data, size, &song) != tessil::SmfError::None) return 0;
    int error = 0;
    tessil::Player* p = tessil::CreatePlayer(&song, BASS_MIDI_NOCROP | BASS_SAMPLE_LOOP, 22050, 16, &error);
    if (!p) return 0;
    std::vector<float> out(2 * 2048);
    tessil::PlayerSeekTick(p, p->end_tick / 2, &error);
    tessil::PlayerRead(p, out.data(), 2048);
    tessil::PlayerEvent(p, 0, MIDI_EVENT_TEMPO, 300000, false, &error);
    tessil::PlayerRead(p, out.data(), 2048);
    tessil::PlayerSeekFrame(p, 0, &error);
    // The null buffer only asks for the count. DWORD(-1) means failure, and the cap keeps the
    // allocation below small.
    DWORD n = tessil::PlayerGetEvents(p, -1, 0, nullptr, &error);
    if (n != DWORD(-1) && n < 100000) {
        std::vector<BASS_MIDI_EVENT> events(n);
        tessil::PlayerGetEvents(p, -1, 0, events.data(), &error);
    }
    tessil::DestroyPlayer(p);
    return 0;
}
