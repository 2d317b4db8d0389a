#include "export/mix_writer.h"

#include "core/logging.h"
#include "core/module_state.h"
#include "core/runtime_api.h"
#include "export/export_state.h"
#include "export/mp3_encoder.h"
#include "export/output_file.h"
#include "export/render_bounds.h"
#include "export/wav_file.h"
#include "tracks/wave_file.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace {

void PostExport(UINT msg, WPARAM wparam) { PostMessageA(g.exportWindow, msg, wparam, 0); }

}  // namespace

uint64_t TailBytes(uint32_t rate, uint32_t channels) { return 10ull * rate * channels; }

uint32_t WriteMixToFile(uint32_t format, const char* path, DWORD mix, uint64_t length, bool tail) {
    if (const uint32_t refused = CheckRenderBounds(format, path, mix, length, tail)) {
        PostExport(0x505, refused);
        return refused;
    }
    OutputFile out;
    if (!path || !OpenOutput(out, path)) {
        const int error = path ? ErrnoOr(EIO) : EINVAL;
        PostExport(0x505, static_cast<WPARAM>(error));
        return 1;
    }
    BASS_CHANNELINFO info{};
    if (!BASS_ChannelGetInfo(mix, &info) || info.chans == 0 || info.freq == 0) {
        const uint32_t status = 0x80000000u + static_cast<uint32_t>(BASS_ErrorGetCode());
        DiscardOutput(out);
        PostExport(0x505, status);
        return status;
    }
    const uint16_t bits = (info.flags & BASS_SAMPLE_8BITS) ? 8 : 16;

    Mp3Encoder enc;
    uint32_t result = 0;
    int writeError = 0;
    if (format == kMixFormatWav) {
        LogLine("writing to WAV file...\n");
        // A device or pipe cannot be patched afterwards: it is told "to the end".
        if (!WriteWavHeader(out.file, info.freq, static_cast<uint16_t>(info.chans), bits, out.inPlace))
            writeError = ErrnoOr(EIO);
    } else if (format == kMixFormatMp3) {
        LogLine("writing to MP3 file...\n");
        if (!OpenMp3Encoder(enc, path, info.freq, static_cast<int>(info.chans))) {
            if (!CancelPending()) {
                DiscardOutput(out);
                PostExport(0x505, kStatusEncoderFailed);
                return kStatusEncoderFailed;
            }
            result = kStatusEncoderFailed;  // ends as a cancel below
        }
    }

    // Progress runs over the measured length: the tail is rendered only as
    // long as something still sounds, so a share for it would leave the
    // count short of the end and jump to 100 there.
    const uint64_t measured = length;
    if (tail) length += TailBytes(info.freq, info.chans);
    const uint32_t blockAlign = bits / 8u * info.chans;

    gExport.exportFlag.store(1);
    std::vector<short> block(kMixReadBytes / sizeof(short));
    uint64_t read = 0;
    int posted = 0;
    PostExport(0x506, 0);
    bool complete = false;
    DWORD state = BASS_ChannelIsActive(mix);
    while (result == 0 && writeError == 0 && state == BASS_ACTIVE_PLAYING && !CancelPending()) {
        // Whole blocks of at most 8,192 bytes; the last is cut at the length
        // so that the file holds exactly the length asked for.
        uint64_t want = length > read ? length - read : 0;
        if (want > kMixReadBytes) want = kMixReadBytes;
        want -= want % blockAlign;
        DWORD got = want ? BASS_ChannelGetData(mix, block.data(), static_cast<DWORD>(want)) : 0;
        if (got == 0xFFFFFFFFu) got = 0;  // an error reads as "no data", never as 4 GiB
        if (got > want) got = static_cast<DWORD>(want);
        if (got > 0) {
            read += got;
            if (format == kMixFormatWav) {
                // The tail (or a mix longer than measured) may still reach the
                // limit: the export fails there rather than wrap the sizes.
                if (!WaveDataFits(read)) writeError = EFBIG;
                else if (std::fwrite(block.data(), 1, got, out.file) != got) writeError = ErrnoOr(EIO);
            } else if (format == kMixFormatMp3) {
                if (!EncodeMp3Block(enc, block.data(), got, out.file)) writeError = ErrnoOr(EIO);
            }
        }
        if (writeError) break;
        QWORD position = BASS_ChannelGetPosition(mix, BASS_POS_BYTE);
        if (position == static_cast<QWORD>(-1)) position = read;
        if (got == 0 || position >= length) {
            complete = true;
            break;
        }
        const int percent = measured ? static_cast<int>(std::min<uint64_t>(99, position * 100 / measured))
                                     : static_cast<int>(position * 100 / length);
        if (percent > posted) {
            posted = percent;
            PostExport(0x506, static_cast<WPARAM>(percent));
        }
        state = BASS_ChannelIsActive(mix);
    }
    if (!complete && result == 0 && writeError == 0 && state == BASS_ACTIVE_STOPPED) complete = true;

    if (complete) {
        if (format == kMixFormatWav && !out.inPlace) {
            if (!PatchWavSizes(out.file, true)) writeError = ErrnoOr(EIO);
        } else if (format == kMixFormatMp3) {
            if (!FlushMp3Encoder(enc, out.file)) writeError = ErrnoOr(EIO);
        }
        if (writeError == 0 && !CloseOutput(out)) writeError = ErrnoOr(EIO);
    } else if (result == 0 && writeError == 0) {
        if (CancelPending()) {
            result = kStatusCanceled;
        } else {
            LogLine("Error: The Decoder channle died!\n");
            PostExport(0x505, kStatusDecoderDied);
            result = kStatusDecoderDied;
        }
    }
    CloseMp3Encoder(enc);
    gExport.exportFlag.store(0);

    if (result == 0 && writeError == 0) writeError = CommitOutput(out);

    // A cancel that came after the writing finished is dropped: it must not
    // cancel the next operation.
    const bool canceled = gExport.cancelFlag.exchange(0) != 0;
    if (result != 0 && canceled) {
        LogLine("User canceled, delete file.\n");
        DiscardOutput(out);
        PostExport(0x505, kStatusCanceled);
        return kStatusCanceled;
    }
    if (writeError != 0) {
        LogLine("Export write to %s failed, errno=%d\n", out.writing.c_str(), writeError);
        DiscardOutput(out);
        PostExport(0x505, static_cast<WPARAM>(writeError));
        return static_cast<uint32_t>(writeError);
    }
    if (result != 0) {
        DiscardOutput(out);
        return result;
    }
    if (posted < 100) PostExport(0x506, 100);
    if (g.exportWindow != g.playWindow) PostExport(0x507, 0);
    return 0;
}
