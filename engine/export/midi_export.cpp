/*
 * Stores a MIDI image from memory as a file, or plays it through one instrument into an export
 * mixer that WriteMixToFile drains. SaveMidi sets the export window first, because the messages
 * posted here go to it, then picks the route by format. Both routes have BASS parse the image
 * before an output file is opened. The rendering lends its stream to demoCompose and borrows a
 * plug-in's channel from the output mixer until the end.
 */
#include "export/midi_export.h"

#include "core/logging.h"
#include "core/module_state.h"
#include "core/runtime_api.h"
#include "export/export_state.h"
#include "export/mix_writer.h"
#include "export/output_file.h"
#include "playback/compose.h"
#include "playback/device_link.h"
#include "playback/instruments.h"

#include <algorithm>
#include <cerrno>

namespace {

// Bytes of the image written between two progress messages.
constexpr uint32_t kImageChunkBytes = 88200;
// Export mixers: 44,100 Hz stereo 16-bit, ending when their sources end.
constexpr DWORD kExportMixerFlags = BASS_STREAM_DECODE | BASS_MIXER_END;

void PostExport(UINT msg, WPARAM wparam) { PostMessageA(g.exportWindow, msg, wparam, 0); }

// A decoding MIDI stream of the image, or 0 with the run-time's error code.
// Null data and sizes of 0 or less never reach the run-time as a length.
DWORD CreateImageStream(const void* image, int32_t size, DWORD flags, uint32_t* error) {
    BASS_SetDevice(0);
    if (!image || size <= 0) {
        *error = BASS_ERROR_ILLPARAM;
        return 0;
    }
    const DWORD stream = BASS_MIDI_StreamCreateFile(TRUE, image, 0, static_cast<QWORD>(size), flags, 0);
    if (!stream) *error = static_cast<uint32_t>(BASS_ErrorGetCode());
    return stream;
}

uint32_t Finish(OutputFile& out, uint32_t status) {
    DiscardOutput(out);
    PostExport(0x505, status);
    return status;
}

}  // namespace

uint32_t WriteMidiImage(const char* path, const void* image, int32_t size) {
    uint32_t code = 0;
    // Opened just to see whether BASS can parse the image; what gets written later is the image's
    // own bytes.
    const DWORD check = CreateImageStream(image, size, BASS_STREAM_DECODE | BASS_MIDI_DECAYEND | SampleFormatFlag(), &code);
    if (!check) {
        LogLine("KE_SaveMidi: the image is not a MIDI file (error %u)\n", code);
        PostExport(0x505, code);
        return code;
    }
    BASS_StreamFree(check);

    OutputFile out;
    if (!path || !OpenOutput(out, path)) {
        const int error = path ? ErrnoOr(EIO) : EINVAL;
        LogLine("KE_SaveMidi: %s cannot be opened, errno=%d\n", path ? path : "(null)", error);
        PostExport(0x505, static_cast<WPARAM>(error));
        return static_cast<uint32_t>(error);
    }
    const auto* bytes = static_cast<const uint8_t*>(image);
    const auto total = static_cast<uint32_t>(size);
    uint32_t written = 0;
    int error = 0;
    // From here RequestUserCancel accepts a cancel; with both flags at 0 it would ignore one.
    gExport.exportFlag.store(1);
    while (written < total && !CancelPending()) {
        const uint32_t chunk = std::min(kImageChunkBytes, total - written);
        errno = 0;
        // Flushed per chunk, so that a full disk shows at the chunk it hits.
        if (std::fwrite(bytes + written, 1, chunk, out.file) != chunk || std::fflush(out.file) != 0) {
            error = ErrnoOr(EIO);
            break;
        }
        written += chunk;
        // Multiplied in 64 bits, as written * 100 passes 32 bits from about 43 MB on. An image of
        // 200,000 bytes goes out in three chunks and posts 44, 88 and 100.
        PostExport(0x506, static_cast<WPARAM>(static_cast<uint64_t>(written) * 100 / total));
    }
    gExport.exportFlag.store(0);
    // Read and cleared in one step, since a cancel left set would stop the next export at once. It
    // counts while bytes are unwritten, even after a write error; once all are written the file is
    // kept.
    const bool canceled = gExport.cancelFlag.exchange(0) != 0;
    if (canceled && written < total) {
        LogLine("User canceled, delete file.\n");
        return Finish(out, kStatusCanceled);
    }
    // The close can still report a write failure, so the commit waits until it has succeeded.
    if (error == 0 && !CloseOutput(out)) error = ErrnoOr(EIO);
    if (error == 0) error = CommitOutput(out);
    if (error != 0) {
        LogLine("KE_SaveMidi: writing %s failed, errno=%d\n", out.writing.c_str(), error);
        return Finish(out, static_cast<uint32_t>(error));
    }
    return 0;
}

uint32_t SaveMidi(HWND window, const void* image, int32_t size, int32_t instrumentId, const char* path,
                  uint32_t format) {
    g.exportWindow = window;
    if (format == kMidiSaveImage) return WriteMidiImage(path, image, size);

    uint32_t code = 0;
    const DWORD stream =
        CreateImageStream(image, size, BASS_STREAM_DECODE | BASS_MIDI_NOCROP | SampleFormatFlag(), &code);
    const DWORD mixer = stream ? BASS_Mixer_StreamCreate(44100, 2, kExportMixerFlags) : 0;
    // Without a stream no mixer is tried and code keeps the stream's error: a null image gives 20,
    // hence the status 0x80000014.
    if (stream && !mixer) code = static_cast<uint32_t>(BASS_ErrorGetCode());
    if (!mixer) {
        if (stream) BASS_StreamFree(stream);
        const uint32_t status = 0x80000000u + code;
        LogLine("KE_SaveMidi: the rendering cannot start (error %u)\n", code);
        PostExport(0x505, status);
        return status;
    }
    BASS_Mixer_StreamAddChannel(mixer, stream, BASS_MIXER_CHAN_BUFFER);
    g.demoProgram = -1;
    g.demoChannel = -1;
    // Released before the new stream goes in, or the loaded demo's handle would be overwritten.
    ReleaseCompose(&demoCompose);
    demoCompose.stream = stream;

    InstrumentEntry* entry = FindOrCreateInstrument(instrumentId, 0, nullptr);
    DWORD movedVst = 0;
    if (entry) {
        AttachStream(entry, stream);
        demoCompose.instrument = entry;
        if (const DWORD vst = VstChannelOf(entry)) {
            // The stream is silent; its events go to the plug-in through the
            // demo's event syncs, and the plug-in sounds in the export.
            SetMidiEventSyncs(stream, true);
            BASS_Mixer_ChannelRemove(vst);
            BASS_Mixer_StreamAddChannel(mixer, vst, BASS_MIXER_CHAN_BUFFER);
            movedVst = vst;
        }
    } else {
        LogLine("KE_SaveMidi: instrument %d is not loaded; the default fonts play\n", instrumentId);
    }

    // An unknown length becomes 0, which leaves the writer its tail alone as the limit. Float
    // samples take four bytes, the export mixer's two, so 3,528,000 bytes count as 1,764,000.
    QWORD length = BASS_ChannelGetLength(stream, BASS_POS_BYTE);
    if (length == static_cast<QWORD>(-1)) length = 0;
    if (SampleFormatFlag() & BASS_SAMPLE_FLOAT) length /= 2;
    const uint32_t r = WriteMixToFile(format, path, mixer, length, true);

    // The plug-in's channel goes back once the export mixer is freed; without an output mixer it
    // stays unplugged.
    BASS_StreamFree(mixer);
    ReleaseCompose(&demoCompose);
    if (movedVst && OutputMixer()) BASS_Mixer_StreamAddChannel(OutputMixer(), movedVst, BASS_MIXER_CHAN_BUFFER);
    return r;
}
