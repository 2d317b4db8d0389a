#include "devices/capture_gaps.h"

#include <cmath>

namespace {

// Drops with frames kept between them each take an entry; once it is full
// the newest entry grows instead (the gap then sits a little early, but the
// frames after it keep their place).
constexpr int kMostGaps = 64;
constexpr double kTakeRate = 44100.0;  // the conversion's output rate

struct CaptureGaps {
    uint64_t at[kMostGaps] = {};
    uint64_t frames[kMostGaps] = {};
    int first = 0, count = 0;
    uint64_t keptFrames = 0;     // input frames that went on to the conversion
    uint64_t droppedFrames = 0;  // input frames dropped before it
    double rate = kTakeRate;     // the input's
    DWORD frameBytes = 8;
};
CaptureGaps gGaps;

uint64_t OnTakeCount(uint64_t inputFrames) { return static_cast<uint64_t>(std::llround(double(inputFrames) * kTakeRate / gGaps.rate)); }

}  // namespace

void ResetCaptureGaps(DWORD inputRate, DWORD inputFrameBytes) {
    gGaps = CaptureGaps{};
    if (inputRate) gGaps.rate = inputRate;
    if (inputFrameBytes) gGaps.frameBytes = inputFrameBytes;
}

void NoteCaptureBlock(DWORD kept, DWORD dropped) {
    CaptureGaps& g = gGaps;
    g.keptFrames += kept / g.frameBytes;
    if (dropped < g.frameBytes) return;
    // Lengths on the take's count as differences of rounded totals, so that
    // many short gaps add up to what was dropped.
    const uint64_t before = OnTakeCount(g.droppedFrames);
    g.droppedFrames += dropped / g.frameBytes;
    const uint64_t frames = OnTakeCount(g.droppedFrames) - before;
    const uint64_t at = OnTakeCount(g.keptFrames);
    const int last = (g.first + g.count - 1) % kMostGaps;
    if (g.count > 0 && (g.at[last] == at || g.count == kMostGaps)) {
        g.frames[last] += frames;
        return;
    }
    const int slot = (g.first + g.count) % kMostGaps;
    g.at[slot] = at;
    g.frames[slot] = frames;
    ++g.count;
}

bool NextCaptureGap(uint64_t* at, uint64_t* frames) {
    if (gGaps.count == 0) return false;
    *at = gGaps.at[gGaps.first];
    *frames = gGaps.frames[gGaps.first];
    return true;
}

void DropCaptureGap() {
    if (gGaps.count == 0) return;
    gGaps.first = (gGaps.first + 1) % kMostGaps;
    --gGaps.count;
}
