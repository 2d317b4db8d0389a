#include "tracks/clip_loading.h"

#include "core/logging.h"
#include "core/module_state.h"
#include "core/runtime_api.h"
#include "export/export_state.h"
#include "playback/device_link.h"
#include "tracks/wave_file.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <algorithm>
#include <vector>

namespace {

constexpr uint32_t kLoadReadBytes = 2048;
// The source files' size fields are 32-bit.
constexpr uint64_t kMaxSourceBytes = 0xFFFFFFFFull - 44;

uint32_t BytesPerFrame(const AudioClip* c) { return c->source == 0 ? 2 : 4; }

// Source bytes of a tick span of a clip.
uint32_t SpanBytes(const AudioClip* c, uint32_t ticks) {
    const double frames = static_cast<double>(ticks) / g.ticksPerBar * g.secondsPerBar * 44100.0 + 0.5;
    return static_cast<uint32_t>(frames) * BytesPerFrame(c);
}

// A clip for [from, n.end) of n.
AudioClip* SplitTail(AudioClip* n, uint32_t from) {
    auto* tail = new AudioClip(*n);
    tail->startTick = from;
    tail->sourceStart = n->sourceEnd - SpanBytes(n, n->endTick - from);
    return tail;
}

void ShortenTo(AudioClip* n, uint32_t end) {
    n->sourceEnd -= SpanBytes(n, n->endTick - end);
    n->endTick = end;
}

void Relink(AudioClip** list, const std::vector<AudioClip*>& clips) {
    *list = nullptr;
    AudioClip** at = list;
    for (AudioClip* c : clips) {
        *at = c;
        at = &c->next;
    }
    *at = nullptr;
}

}  // namespace

void InsertClip(AudioClip** list, AudioClip* clip, int32_t mode) {
    const bool marker = clip->source == -1;
    if (!*list) {
        if (marker) delete clip;
        else {
            clip->next = nullptr;
            *list = clip;
        }
        return;
    }
    const bool overwrite = mode == kClipOverwrite || mode == kClipMove;
    const bool insert = mode == kClipInsert;
    const uint32_t s = clip->startTick, e = clip->endTick;
    std::vector<AudioClip*> before, after;
    for (AudioClip* n = *list; n;) {
        AudioClip* next = n->next;
        if (n->startTick < s) {
            if (overwrite && n->endTick > e) after.push_back(SplitTail(n, e));
            if (n->endTick > s) {
                if (insert) after.push_back(SplitTail(n, s));
                ShortenTo(n, s);
            }
            before.push_back(n);
        } else if (overwrite && n->endTick <= e) {
            delete n;  // wholly covered by the new clip
        } else {
            if (overwrite && n->startTick < e) {
                n->sourceStart += SpanBytes(n, e - n->startTick);
                n->startTick = e;
            }
            after.push_back(n);
        }
        n = next;
    }
    if (insert)
        for (AudioClip* n : after) n->startTick += e - s, n->endTick += e - s;
    std::vector<AudioClip*> all = before;
    if (!marker) all.push_back(clip);
    else delete clip;
    // Split tails were collected before the clips that follow them: keep the
    // list in order of start tick.
    std::stable_sort(after.begin(), after.end(),
                     [](const AudioClip* a, const AudioClip* b) { return a->startTick < b->startTick; });
    all.insert(all.end(), after.begin(), after.end());
    Relink(list, all);
}

void NormaliseClips(AudioClip** list) {
    AudioClip** link = list;
    while (AudioClip* n = *link) {
        while (AudioClip* m = n->next) {
            if (m->startTick < n->endTick) ShortenTo(n, m->startTick);
            const int64_t byteGap = int64_t(m->sourceStart) - int64_t(n->sourceEnd);
            if (m->source == n->source && m->startTick - n->endTick <= 7 && byteGap >= 0 && byteGap <= 999) {
                n->endTick = m->endTick;
                n->sourceEnd = m->sourceEnd;
                n->next = m->next;
                delete m;
            } else {
                break;
            }
        }
        if (n->endTick - n->startTick < g.minimumLength || n->endTick < n->startTick) {
            *link = n->next;
            delete n;
        } else {
            link = &n->next;
        }
    }
}

double AudioLoad(int32_t track, double startBars, double endBars, const char* file) {
    AudioTrack* t = TrackAt(track);
    if (!t || !file) return -1.0;
    const DWORD stream = BASS_StreamCreateFile(FALSE, file, 0, 0, SampleFormatFlag() | BASS_STREAM_PRESCAN | BASS_STREAM_DECODE);
    if (!stream) return -1.0;
    BASS_CHANNELINFO info{};
    BASS_ChannelGetInfo(stream, &info);
    const int channels = (track == 0 || info.chans == 1) ? 1 : 2;
    const DWORD mixer = BASS_Mixer_StreamCreate(44100, static_cast<DWORD>(channels), BASS_STREAM_DECODE);
    const char* sourcePath = channels == 1 ? g.monoSourceFile : g.stereoSourceFile;

    uint32_t oldSize = 0;
    std::FILE* out = std::fopen(sourcePath, "r+b");
    if (out) {
        unsigned char header[44] = {};
        if (std::fread(header, 1, sizeof header, out) == sizeof header)
            oldSize = uint32_t(header[40]) | uint32_t(header[41]) << 8 | uint32_t(header[42]) << 16 | uint32_t(header[43]) << 24;
        std::fseek(out, static_cast<long>(44 + uint64_t(oldSize)), SEEK_SET);
    } else {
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
        if (got == 0 || got == 0xFFFFFFFFu) {
            ended = true;
            break;
        }
        if (oldSize + copied + got > kMaxSourceBytes) {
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
            LogLine("Source file would exceed 4 GiB, load refused\n");
        } else if (writeFailed) {
            LogLine("Record file write failed. errno=%d\n", errno);
        } else {
            LogLine("Error: The Decoder channle died!\n");
        }
    }
    const uint32_t newSize = oldSize + static_cast<uint32_t>(copied);
    if (ok && !PatchWaveSizes(out, newSize)) ok = false;
    std::fclose(out);
    gExport.loadingFlag.store(0);
    BASS_StreamFree(stream);
    BASS_StreamFree(mixer);
    if (!ok) return -1.0;

    const double lengthBars = static_cast<double>(copied) / (channels * 88200.0) / g.secondsPerBar;
    auto* clip = new AudioClip;
    clip->source = channels - 1;
    clip->startTick = startTick;
    clip->endTick = startTick + static_cast<uint32_t>(lengthBars * g.ticksPerBar);
    clip->sourceStart = oldSize;
    clip->sourceEnd = newSize;
    InsertClip(&t->clips, clip, kClipOverwrite);
    if (t->stream) {
        BASS_StreamFree(t->stream);
        t->stream = 0;
    }
    NormaliseClips(&t->clips);
    DropSourceCache(clip->source == 0 ? 0 : 1);
    return lengthBars;
}
