#include "tracks/clip_loading.h"

#include "core/logging.h"
#include "core/module_state.h"
#include "core/runtime_api.h"
#include "export/export_state.h"
#include "melody/recognition.h"
#include "playback/device_link.h"
#include "tracks/wave_file.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <system_error>

namespace {

constexpr uint32_t kLoadReadBytes = 2048;

}  // namespace

double AudioLoad(int32_t track, double startBars, double endBars, const char* file) {
    AudioTrack* t = TrackAt(track);
    if (!t || !file) {
        LogLine("Audio load: no track %d\n", track);
        return -1.0;
    }
    if (!(startBars > 0)) startBars = 0;
    if (endBars > 0 && endBars <= startBars) {
        LogLine("Audio load: empty range %.3f to %.3f\n", startBars, endBars);
        return -1.0;
    }
    const DWORD stream = BASS_StreamCreateFile(FALSE, file, 0, 0, SampleFormatFlag() | BASS_STREAM_PRESCAN | BASS_STREAM_DECODE);
    if (!stream) {
        LogLine("Audio load: cannot decode %s, error=%d\n", file, BASS_ErrorGetCode());
        return -1.0;
    }
    BASS_CHANNELINFO info{};
    BASS_ChannelGetInfo(stream, &info);
    const int channels = (track == 0 || info.chans == 1) ? 1 : 2;
    const DWORD mixer = BASS_Mixer_StreamCreate(44100, static_cast<DWORD>(channels), BASS_STREAM_DECODE);
    const char* sourcePath = channels == 1 ? g.monoSourceFile : g.stereoSourceFile;

    uint32_t oldSize = 0;
    bool created = false;
    std::FILE* out = std::fopen(sourcePath, "r+b");
    if (out) {
        unsigned char header[44] = {};
        if (std::fread(header, 1, sizeof header, out) == sizeof header)
            oldSize = uint32_t(header[40]) | uint32_t(header[41]) << 8 | uint32_t(header[42]) << 16 | uint32_t(header[43]) << 24;
        // A recorded size past the end of the file would leave a hole of
        // garbage in front of the new audio.
        std::fseek(out, 0, SEEK_END);
        const long end = std::ftell(out);
        if (end >= 44 && oldSize > static_cast<uint64_t>(end) - 44) oldSize = static_cast<uint32_t>(end - 44);
        std::fseek(out, static_cast<long>(44 + uint64_t(oldSize)), SEEK_SET);
    } else {
        created = true;
        out = std::fopen(sourcePath, "w+b");
        if (out && !WriteWaveHeader(out, channels, 0, 0)) {
            std::fclose(out);
            out = nullptr;
        }
    }
    if (!out) LogLine("Record file open failed. errno=%d\n", errno);
    if (!mixer) LogLine("Mixer create failed\n");
    if (!out || !mixer || !BASS_Mixer_StreamAddChannel(mixer, stream, BASS_MIXER_CHAN_BUFFER)) {
        if (out) std::fclose(out);
        if (out && created) std::remove(sourcePath);
        if (mixer) BASS_StreamFree(mixer);
        BASS_StreamFree(stream);
        return -1.0;
    }

    gExport.loadingFlag.store(1);
    const uint32_t startTick = static_cast<uint32_t>(startBars * g.ticksPerBar);
    uint64_t limit = 0;
    if (endBars > 0) {
        limit = 2 * static_cast<uint64_t>((endBars - startBars) * g.secondsPerBar * 44100.0 * channels);
    } else {
        limit = BASS_ChannelSeconds2Bytes(mixer, BASS_ChannelBytes2Seconds(stream, BASS_ChannelGetLength(stream, BASS_POS_BYTE)));
    }
    uint64_t copied = 0;
    bool ended = false, writeFailed = false, tooLarge = false;
    char block[kLoadReadBytes];
    DWORD state = BASS_ChannelIsActive(mixer);
    while (state == BASS_ACTIVE_PLAYING && !CancelPending()) {
        const DWORD got = BASS_ChannelGetData(mixer, block, kLoadReadBytes);
        if (got == 0xFFFFFFFFu) {
            // Only the end of the data ends a load; any other failure of the
            // read is the decoder's and fails it.
            ended = BASS_ErrorGetCode() == BASS_ERROR_ENDED;
            break;
        }
        if (got == 0) {
            ended = true;
            break;
        }
        // The source file's 32-bit size fields must not wrap: the load is
        // refused before a byte past them is written.
        if (!WaveDataFits(oldSize + copied + got)) {
            tooLarge = true;
            break;
        }
        if (std::fwrite(block, 1, got, out) != got) {
            writeFailed = true;
            break;
        }
        copied += got;
        if (copied >= limit) {
            ended = true;
            break;
        }
        state = BASS_ChannelIsActive(mixer);
    }
    if (!ended && state == BASS_ACTIVE_STOPPED && !writeFailed && !tooLarge) ended = true;

    bool ok = ended && !writeFailed && !tooLarge;
    if (!ok) {
        const bool canceled = gExport.cancelFlag.exchange(0) != 0;  // honoured: the load fails silently
        if (canceled) {
            LogLine("Audio load of %s canceled\n", file);
        } else if (tooLarge) {
            LogLine("Source file would pass the WAV size limit of %llu bytes, load refused\n",
                    static_cast<unsigned long long>(WaveDataLimit()));
        } else if (writeFailed) {
            LogLine("Record file write failed. errno=%d\n", errno);
        } else {
            LogLine("Error: The Decoder channle died!\n");
        }
    }
    const uint32_t newSize = oldSize + static_cast<uint32_t>(copied);
    if (ok && !PatchWaveSizes(out, newSize)) ok = false;
    std::fclose(out);
    // A failed load leaves the source file as it was: its bytes beyond the
    // recorded size go (a file this load created goes whole).
    if (!ok) {
        std::error_code ec;
        if (created) std::filesystem::remove(sourcePath, ec);
        else std::filesystem::resize_file(sourcePath, 44 + uint64_t(oldSize), ec);
    }
    gExport.loadingFlag.store(0);
    BASS_StreamFree(stream);
    BASS_StreamFree(mixer);
    if (!ok) return -1.0;

    const double lengthBars = static_cast<double>(copied) / (channels * 88200.0) / g.secondsPerBar;
    const int32_t source = channels - 1;
    auto* clip = new AudioClip;
    clip->source = source;
    clip->startTick = startTick;
    clip->endTick = startTick + static_cast<uint32_t>(lengthBars * g.ticksPerBar);
    clip->sourceStart = oldSize;
    clip->sourceEnd = newSize;
    // The list owns the clip from here: NormaliseClips frees it when it is
    // shorter than the minimum length or merges into the clip before it, so
    // nothing below reads it.
    InsertClip(&t->clips, clip, kClipOverwrite);
    clip = nullptr;
    DropTrackStream(t);
    NormaliseClips(&t->clips);
    DropSourceCache(source);
    // The vocal track's melody follows its audio; the analysis's result does
    // not change the load's.
    if (track == 0) AnalyseAudioFile(startBars, endBars, file);
    return lengthBars;
}
