// The shared part of placing the punch-in, and the normal devices' part.
#include "recording/punch_placement.h"

#include "core/runtime_api.h"
#include "devices/device_codes.h"
#include "devices/device_state.h"
#include "recording/take_state.h"

#include <algorithm>
#include <cmath>

namespace {

double FrameBytes(const BASS_CHANNELINFO& info) { return (info.flags & BASS_SAMPLE_FLOAT ? 4.0 : 2.0) * info.chans; }

}  // namespace

bool PunchIntoBlock(DWORD channel, double* frames) {
    const DWORD mixer = gDevices.outputMixer;
    BASS_CHANNELINFO info{}, mix{};
    if (!mixer || gTake.punchBytes < 0 || !BASS_ChannelGetInfo(channel, &info) || !info.chans ||
        !BASS_ChannelGetInfo(mixer, &mix) || !mix.chans)
        return false;
    const QWORD now = BASS_ChannelGetPosition(channel, BASS_POS_BYTE);
    const QWORD mixed = BASS_ChannelGetPosition(mixer, BASS_POS_BYTE);
    if (now == QWORD(-1) || mixed == QWORD(-1)) return false;
    // A sync inside a piece (a resampled source) fires past its point.
    const double overshoot = std::max(0.0, (double(now) - double(gTake.punchBytes)) / FrameBytes(info));
    const double into = mixed >= gDevices.outputBlockStart ? double(mixed - gDevices.outputBlockStart) / FrameBytes(mix) : 0;
    *frames = std::max(0.0, into - overshoot);
    return true;
}

int64_t PunchCaptureFrame(DWORD channel) {
    const DeviceKind out = OutputKind(gDevices.outputDevice), in = InputKind(gDevices.inputDevice);
    if (out == DeviceKind::Normal && in == DeviceKind::Normal) return PlaceNormalPunch(channel);
    if (out == DeviceKind::Wasapi && in == DeviceKind::Wasapi) return PlaceEndpointPunch(channel);
    if (out == DeviceKind::Asio && in == DeviceKind::Asio) return PlaceDriverPunch(channel);
    return -1;
}

// The pull stream holds `ahead` (its buffer and the device's latency) before
// the block being pulled; the recording's position counts what its device
// took in so far, and its available data is the input latency.
int64_t PlaceNormalPunch(DWORD channel) {
    const DWORD pull = gDevices.outputPullStream, record = gTake.recordHandle;
    BASS_CHANNELINFO out{};
    double into = 0;
    if (!pull || !record || !BASS_ChannelGetInfo(pull, &out) || !out.freq || !PunchIntoBlock(channel, &into)) return -1;
    const double recordFrame = 2.0 * (gDevices.recordChannels == 2 ? 2 : 1);
    const DWORD ahead = BASS_ChannelGetData(pull, nullptr, BASS_DATA_AVAILABLE);
    const QWORD recorded = BASS_ChannelGetPosition(record, BASS_POS_BYTE);
    const DWORD arriving = BASS_ChannelGetData(record, nullptr, BASS_DATA_AVAILABLE);
    if (ahead == 0xFFFFFFFFu || recorded == QWORD(-1) || arriving == 0xFFFFFFFFu) return -1;
    const double untilHeard = (ahead / FrameBytes(out) + into) / out.freq;  // seconds
    const double inputLatency = arriving / recordFrame / gDevices.recordRate;
    gDevices.recordLatency = static_cast<float>((untilHeard + inputLatency) * 1000.0);
    return std::llround(double(recorded) / recordFrame + (untilHeard + inputLatency) * gDevices.recordRate);
}
