#include "export/render_bounds.h"

#include "core/logging.h"
#include "core/runtime_api.h"
#include "export/mix_writer.h"
#include "kestrune.h"
#include "tracks/wave_file.h"

#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>

namespace {

// A constant-bit-rate MP3 of 320 kbit/s, with room for the tag and the
// encoder's last frames.
constexpr double kMp3BytesPerSecond = 320000.0 / 8.0;
constexpr uint64_t kFileOverhead = 64u << 10;

// The directory whose file system takes the file.
std::string TargetDirectory(const std::string& path) {
    const std::filesystem::path parent = std::filesystem::path(path).parent_path();
    return parent.empty() ? std::string(".") : parent.string();
}

}  // namespace

uint32_t CheckRenderBounds(uint32_t format, const char* path, DWORD mix, uint64_t length, bool tail) {
    // A mix that by its measured length alone passes what a WAV can describe.
    if (format == kMixFormatWav && path && !WaveDataFits(length)) {
        LogLine("WAV export of %llu bytes refused: a WAV file holds at most %llu\n",
                static_cast<unsigned long long>(length), static_cast<unsigned long long>(WaveDataLimit()));
        return EFBIG;
    }
    BASS_CHANNELINFO info{};
    if (!path || !BASS_ChannelGetInfo(mix, &info) || info.chans == 0 || info.freq == 0) return 0;  // the writer reports it
    const uint32_t bytesPerSecond = info.freq * info.chans * ((info.flags & BASS_SAMPLE_8BITS) ? 1u : 2u);
    const double seconds = static_cast<double>(length) / bytesPerSecond;
    if (seconds > KE_MAX_RENDER_SECONDS) {
        LogLine("Render of %.0f s refused: longer than %u s\n", seconds, KE_MAX_RENDER_SECONDS);
        return EFBIG;
    }
    std::error_code ec;
    const auto status = std::filesystem::status(path, ec);
    if (!ec && std::filesystem::exists(status) && !std::filesystem::is_regular_file(status)) return 0;  // a device
    const double total = seconds + (tail ? static_cast<double>(TailBytes(info.freq, info.chans)) / bytesPerSecond : 0.0);
    uint64_t need = 0;
    if (format == kMixFormatWav) need = static_cast<uint64_t>(total * bytesPerSecond) + kFileOverhead;
    if (format == kMixFormatMp3) need = static_cast<uint64_t>(total * kMp3BytesPerSecond) + kFileOverhead;
    uint64_t free = 0;
    const std::string dir = TargetDirectory(path);
    if (need == 0 || kp_free_space(dir.c_str(), &free) != 0) return 0;  // unknown: the writes tell
    if (free >= need) return 0;
    LogLine("Render to %s refused: it needs %llu bytes, %llu are free\n", path, static_cast<unsigned long long>(need),
            static_cast<unsigned long long>(free));
    return ENOSPC;
}
