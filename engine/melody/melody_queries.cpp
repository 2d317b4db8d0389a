#include "melody/melody_queries.h"

#include "core/lifecycle.h"
#include "core/logging.h"
#include "core/module_state.h"
#include "core/runtime_api.h"
#include "export/mix_writer.h"
#include "kestrune.h"
#include "melody/analyser_interface.h"
#include "melody/recognition.h"
#include "melody/take_merge.h"
#include "playback/track_controls.h"
#include "playback/transport.h"
#include "recording/take_state.h"
#include "tracks/clip_editing.h"
#include "tracks/track_model.h"

#include <cerrno>
#include <cstdio>
#include <vector>

namespace {

// BASS_STREAM_DECODE | BASS_STREAM_PRESCAN | BASS_MIDI_NOCROP | BASS_SAMPLE_MONO
constexpr DWORD kRenderStreamFlags = 0x228002;
// Melody images the library writes are 6 to 8 bytes a note: anything near
// this is not a melody image.
constexpr int kMaxMelodyImageBytes = 256 << 20;
// The melody library's note durations.
constexpr double kMelodyTicksPerQuarter = 192.0;

void PostPlay(UINT msg, WPARAM wparam) { PostMessageA(g.playWindow, msg, wparam, 0); }

// Reads the whole file; false with errno-style `error` when it cannot be
// opened or read, is not a regular file (EISDIR, EINVAL: a FIFO would block
// the load for ever), or is too large to hold.
bool ReadMelodyFile(const char* path, std::vector<uint8_t>& image, int* error) {
    std::FILE* f = path ? kp_open_regular_file(path) : nullptr;
    if (!f) {
        *error = path ? errno : ENOENT;
        return false;
    }
    long size = -1;
    if (std::fseek(f, 0, SEEK_END) == 0) size = std::ftell(f);
    if (size < 0 || std::fseek(f, 0, SEEK_SET) != 0) {
        *error = EIO;
    } else if (size > kMaxMelodyFileBytes) {
        *error = EFBIG;
    } else {
        image.resize(static_cast<size_t>(size));
        *error = image.empty() || std::fread(image.data(), 1, image.size(), f) == image.size() ? 0 : EIO;
    }
    std::fclose(f);
    return *error == 0;
}

uint32_t MelodyLoadFailed(uint32_t r) {
    PostPlay(0x505, r);
    return r;
}

}  // namespace

uint32_t ValidateWaveData(int32_t firstBar, int32_t lastBar) {
    LogLine("ValidateWaveData.\n");
    if (lastBar == 0) {
        DeleteTrack(0);
        return 0;
    }
    if (firstBar > 0) CutClipRange(0, 0, firstBar, kClipDeleteClose);
    CutClipRange(0, lastBar, -1, kClipDeleteClose);
    return 0;
}

uint32_t GetMelodyBars(int32_t* firstBar, int32_t* lastBar) {
    const int r = AnalyserBars(firstBar, lastBar);
    if (r != 0) return static_cast<uint32_t>(r);
    ValidateWaveData(*firstBar, *lastBar);
    return 0;
}

uint32_t RenderMelodyToTake(const char* path) {
    if (!IsBound(DS_GetMelodyFile)) return MelodyLoadFailed(kAnalyserUnavailable);
    // The size first, so that a melody of any length renders; the library
    // sets the size to 0 when it refuses.
    int size = 0;
    int r = DS_GetMelodyFile(nullptr, &size);
    if (r == 0 && (size <= 0 || size > kMaxMelodyImageBytes)) r = DS_ERROR_CAPACITY;
    std::vector<uint8_t> image;
    if (r == 0) {
        image.resize(static_cast<size_t>(size));
        int written = size;
        r = DS_GetMelodyFile(image.data(), &written);
        if (r == 0 && (written <= 0 || written > size)) r = DS_ERROR_CAPACITY;
        if (r == 0) image.resize(static_cast<size_t>(written));
    }
    if (r != 0) {
        LogLine("Melody image not available, code=%d\n", r);
        return MelodyLoadFailed(static_cast<uint32_t>(r));
    }
    BASS_SetDevice(0);
    // The stream reads the image in place: it must outlive the stream.
    const DWORD stream = BASS_MIDI_StreamCreateFile(TRUE, image.data(), 0, image.size(), kRenderStreamFlags, 0);
    if (!stream) return MelodyLoadFailed(0x80000000u + static_cast<uint32_t>(BASS_ErrorGetCode()));
    BASS_CHANNELINFO info{};
    BASS_ChannelGetInfo(stream, &info);
    const DWORD mixer = BASS_Mixer_StreamCreate(info.freq, info.chans, BASS_STREAM_DECODE | BASS_MIXER_NONSTOP);
    if (!mixer) {
        const uint32_t code = 0x80000000u + static_cast<uint32_t>(BASS_ErrorGetCode());
        BASS_StreamFree(stream);
        return MelodyLoadFailed(code);
    }
    BASS_Mixer_StreamAddChannel(mixer, stream, 0);
    const QWORD length = BASS_ChannelGetLength(stream, BASS_POS_BYTE);
    g.exportWindow = g.playWindow;
    const uint32_t written = WriteMixToFile(kMixFormatWav, path, mixer, length == static_cast<QWORD>(-1) ? 0 : length, false);
    BASS_StreamFree(mixer);
    BASS_StreamFree(stream);
    return written;
}

uint32_t LoadMidiMelody(HWND window, const char* path) {
    g.playWindow = window;
    StopSong();
    WaitForRecognition();
    ClearProject(true);
    gTake.recordStartBar = 0;
    gTake.recordEndBar = 0;

    std::vector<uint8_t> image;
    int error = 0;
    if (!ReadMelodyFile(path, image, &error)) {
        // Going on would render and merge whatever melody the library held
        // before: the open failure is the answer.
        LogLine("Melody file %s open failed. errno=%d\n", path ? path : "(null)", error);
        return MelodyLoadFailed(static_cast<uint32_t>(error));
    }
    if (!IsBound(DS_LoadMelody) || !IsBound(DS_GetMelodyNotes)) return MelodyLoadFailed(kAnalyserUnavailable);

    int meter = 0, tempo = 0;
    int r = DS_LoadMelody(image.empty() ? nullptr : image.data(), static_cast<int>(image.size()), &meter, &tempo);
    image.clear();
    image.shrink_to_fit();
    if (r != 0) return MelodyLoadFailed(static_cast<uint32_t>(r));

    std::vector<BYTE> pitches(kMidiMelodyNoteRoom);
    std::vector<WORD> durations(kMidiMelodyNoteRoom);
    int count = kMidiMelodyNoteRoom;
    r = DS_GetMelodyNotes(pitches.data(), durations.data(), &count);
    if (r != 0) return MelodyLoadFailed(static_cast<uint32_t>(r));
    // Its rendering lasts as long as the notes and rests: a few bytes of MIDI
    // with one huge gap would render for hours.
    uint64_t ticks = 0;
    for (int i = 0; i < count; ++i) ticks += durations[static_cast<size_t>(i)];
    const double seconds = static_cast<double>(ticks) / kMelodyTicksPerQuarter * 60.0 / (tempo > 0 ? tempo : static_cast<int>(g.tempo.load()));
    if (seconds > KE_MAX_RENDER_SECONDS) {
        LogLine("Melody of %.0f s refused: longer than %u s\n", seconds, KE_MAX_RENDER_SECONDS);
        return MelodyLoadFailed(EFBIG);
    }
    if (count > 0) {
        AnalyserCreate(tempo, meter, 0, 192);
        r = AnalyserMidi(count, pitches.data(), durations.data());
        if (r != 0) {
            AnalyserDestroy();
            return MelodyLoadFailed(static_cast<uint32_t>(r));
        }
        // A tempo of 0 from a file would stop the song's clock: not applied.
        if (tempo > 0) SetTempo(tempo);
        if (meter != g.meterCode) SetTimeSignature(meter);
        r = AnalyserMerge(0, 0);
        AnalyserDestroy();
        if (r != 0) return MelodyLoadFailed(static_cast<uint32_t>(r));
    }
    r = static_cast<int>(RenderMelodyToTake(g.takeFile));
    if (r != 0) return static_cast<uint32_t>(r);
    return MergerecordData(true);
}
