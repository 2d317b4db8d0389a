#include "export/mixdown.h"

#include "core/logging.h"
#include "core/module_state.h"
#include "core/runtime_api.h"
#include "export/export_state.h"
#include "export/mix_writer.h"

namespace {

void PostExport(UINT msg, WPARAM wparam) { PostMessageA(g.exportWindow, msg, wparam, 0); }

uint32_t NoCompose() {
    PostExport(0x505, 0);
    return 1;
}

}  // namespace

uint32_t ExportComposeMix(uint32_t format, const char* path) {
    (void)format;
    (void)path;
    if (g.composes.empty()) return NoCompose();
    return NoCompose();
}

uint32_t ExportFullMix(uint32_t format, const char* path) {
    (void)format;
    (void)path;
    if (g.composes.empty()) return NoCompose();
    return NoCompose();
}

uint32_t ExportTrackMelodyMidi(int32_t track, uint32_t option, const char* path) {
    (void)option;
    (void)path;
    if (track < 0) return 1;
    LogLine("Melody MIDI export is not available in this build\n");
    PostExport(0x505, kStatusMelodyExportUnavailable);
    return kStatusMelodyExportUnavailable;
}

uint32_t ExportTrackMix(int32_t track, uint32_t format, const char* path) {
    if ((format & 0xFF) == 0) return ExportTrackMelodyMidi(track, (format >> 8) & 0xFF, path);
    if (g.composes.empty()) return NoCompose();
    return NoCompose();
}

uint32_t SaveExport(uint32_t kind, const char* path, uint32_t format) {
    switch (kind & 0xFF00) {
        case 0x400:
            return ExportTrackMix(static_cast<int32_t>(kind & 0xFF) - 1, format, path);
        case 0x200:
            return ExportComposeMix(format, path);
        default:
            return ExportFullMix(format, path);
    }
}
