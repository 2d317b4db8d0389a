/*
 * Edits a track's linked list of clips, each tying a tick range to a byte range of a source file,
 * so audio is cut and moved without touching the samples. AudioMove first copies the wanted range
 * into detached pieces, hands them one by one to InsertClip, and for a move then lets CutClipRange
 * remove the original. Trims convert ticks to bytes through SpanBytes, which keeps both ranges in
 * step. After a change the stream is dropped and NormaliseClips tidies the list, which must be in
 * order of start tick.
 */
#include "tracks/clip_editing.h"

#include "core/logging.h"
#include "core/module_state.h"
#include "core/runtime_api.h"
#include "melody/analyser_interface.h"

#include <algorithm>
#include <vector>

namespace {

uint32_t BytesPerFrame(const AudioClip* c) { return c->source == 0 ? 2 : 4; }

// Source bytes of a tick span of a clip: frames rounded, then whole frames.
uint32_t SpanBytes(const AudioClip* c, uint32_t ticks) {
    // Adding 0.5 before the cast rounds to the nearest frame. Multiplying whole frames keeps
    // offsets on a frame boundary: a span of one second is 88200 bytes for source 0 and 176400 for
    // source 1.
    const double frames = static_cast<double>(ticks) / g.ticksPerBar * g.secondsPerBar * 44100.0 + 0.5;
    return static_cast<uint32_t>(frames) * BytesPerFrame(c);
}

// Ticks of a bar position; negative positions (and NaN) count as 0.
uint32_t TicksOf(double bars) {
    const double t = bars * g.ticksPerBar;
    // Written as a negated test because NaN fails every comparison and so lands here too.
    if (!(t > 0)) return 0;
    // Saturates, since casting a double beyond the 32-bit range is undefined.
    return t >= 4294967295.0 ? 0xFFFFFFFFu : static_cast<uint32_t>(t);
}

// A clip for [from, n.end) of n.
AudioClip* SplitTail(AudioClip* n, uint32_t from) {
    // The copy also takes over n's next pointer, so the caller has to link the tail itself. n is
    // left whole: call this before ShortenTo, which moves the end tick and end byte read here.
    auto* tail = new AudioClip(*n);
    tail->startTick = from;
    tail->sourceStart = n->sourceEnd - SpanBytes(n, n->endTick - from);
    return tail;
}

void ShortenTo(AudioClip* n, uint32_t end) {
    // The bytes go first because the span is measured from the old end tick. `end` must not lie
    // past that tick, or the unsigned difference wraps.
    n->sourceEnd -= SpanBytes(n, n->endTick - end);
    n->endTick = end;
}

void CutHeadTo(AudioClip* n, uint32_t start) {
    n->sourceStart += SpanBytes(n, start - n->startTick);
    n->startTick = start;
}

void Relink(AudioClip** list, const std::vector<AudioClip*>& clips) {
    AudioClip** at = list;
    for (AudioClip* c : clips) {
        *at = c;
        at = &c->next;
    }
    *at = nullptr;
}

// The pieces of [s, e) of a clip list, placed from d on: copies of the parts
// of the clips in the range, with cut markers standing for the gaps.
std::vector<AudioClip*> CopyPieces(const AudioClip* clips, uint32_t s, uint32_t e, uint32_t d) {
    // Here c is the position reached in the source and d the matching position in the destination.
    // Clips [10, 20) and [30, 40) copied over [15, 35) to 100 give a piece [100, 105), a marker
    // [105, 115) and a piece [115, 120).
    std::vector<AudioClip*> pieces;
    uint32_t c = s;
    auto marker = [&](uint32_t span) {
        auto* m = new AudioClip;
        m->source = -1;
        m->startTick = d;
        m->endTick = d + span;
        pieces.push_back(m);
        d += span;
    };
    for (const AudioClip* n = clips; n; n = n->next) {
        if (n->startTick >= e) break;
        if (n->endTick <= c) continue;
        if (n->startTick > c) {
            marker(n->startTick - c);
            c = n->startTick;
        }
        const uint32_t x = std::min(n->endTick, e);
        if (x <= c) break;
        auto* p = new AudioClip;
        p->source = n->source;
        p->startTick = d;
        p->endTick = d + (x - c);
        // Each side is trimmed from its own end of the clip, so a side that is not cut has a span
        // of 0 and keeps its exact byte offset.
        p->sourceStart = n->sourceStart + SpanBytes(n, c - n->startTick);
        p->sourceEnd = n->sourceEnd - SpanBytes(n, n->endTick - x);
        pieces.push_back(p);
        d += x - c;
        c = x;
        if (n->endTick >= e) break;
    }
    // Silence after the last clip counts as well; an empty list yields one marker for the whole
    // range.
    if (c < e) marker(e - c);
    return pieces;
}

}  // namespace

void DropTrackStream(AudioTrack* t) {
    if (t && t->stream) {
        BASS_StreamFree(t->stream);
        t->stream = 0;
    }
}

void InsertClip(AudioClip** list, AudioClip* clip, int32_t mode) {
    const bool marker = clip->source == -1;
    if (!*list) {
        // A marker only removes or shifts existing clips, so in an empty list it has nothing to
        // do.
        if (marker) {
            delete clip;
        } else {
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
            // Overwriting [40, 60) inside a clip [0, 100) leaves [0, 40) and the tail [60, 100).
            if (overwrite && n->endTick > e) after.push_back(SplitTail(n, e));
            if (n->endTick > s) {
                // Inserting [40, 60) into a clip [0, 100) splits it at 40; the tail becomes [60,
                // 120) once the shift below has run.
                if (insert) after.push_back(SplitTail(n, s));
                ShortenTo(n, s);
            }
            before.push_back(n);
        } else if (overwrite && n->endTick <= e) {
            delete n;  // wholly covered by the new clip
        } else {
            if (overwrite && n->startTick < e) CutHeadTo(n, e);
            after.push_back(n);
        }
        n = next;
    }
    // Shifted only after the walk, so that the comparisons above see the original positions.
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
            // On an overlap the later clip wins. The max stops the earlier one at length 0 instead
            // of letting its end pass before its start.
            if (m->startTick < n->endTick) ShortenTo(n, std::max(m->startTick, n->startTick));
            // Signed 64-bit, so that a clip whose source lies further back gives a negative gap
            // rather than a huge unsigned one.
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
        // Tested after merging, so short fragments that continue each other can survive together:
        // with a minimum of 10, two touching 6-tick clips become one of 12.
        if (n->endTick < n->startTick || n->endTick - n->startTick < g.minimumLength) {
            *link = n->next;
            delete n;
        } else {
            link = &n->next;
        }
    }
}

void CutClipRange(int32_t track, double startBars, double endBars, int32_t mode) {
    AudioTrack* t = TrackAt(track);
    if (!t || !t->clips) return;
    const uint32_t s = TicksOf(startBars);
    uint32_t e = 0;
    if (endBars < 0) {
        for (const AudioClip* n = t->clips; n; n = n->next) e = n->endTick;
    } else {
        e = TicksOf(endBars);
    }
    if (!(s < e)) return;
    bool changed = false;
    AudioClip** link = &t->clips;
    while (AudioClip* n = *link) {
        if (n->startTick < s) {
            if (n->endTick > s) {
                // The range lies inside this clip. The tail is linked in behind it, so the next
                // turn of the loop meets it as the first clip after the range and shifts it if the
                // gap is to close.
                if (n->endTick > e) {
                    AudioClip* tail = SplitTail(n, e);
                    tail->next = n->next;
                    n->next = tail;
                }
                ShortenTo(n, s);
                changed = true;
            }
            link = &n->next;
            continue;
        }
        if (n->endTick <= e) {
            *link = n->next;
            delete n;
            changed = true;
            continue;
        }
        if (n->startTick < e) {
            CutHeadTo(n, e);
            changed = true;
        }
        // This is the first clip reaching past the range, now starting at e or later, so
        // subtracting e - s cannot take it below s. It and its followers shift once, then the loop
        // ends.
        if (mode == kClipDeleteClose) {
            for (AudioClip* m = n; m; m = m->next) m->startTick -= e - s, m->endTick -= e - s;
            changed = true;
        }
        break;
    }
    if (!changed) return;
    DropTrackStream(t);
    if (t->clips) NormaliseClips(&t->clips);
}

uint32_t AudioMove(int32_t dst, double dstPos, int32_t src, double srcStart, double srcEnd, int32_t mode) {
    AudioTrack* to = TrackAt(dst);
    AudioTrack* from = TrackAt(src);
    if ((dst >= 0 && !to) || (src >= 0 && !from)) {
        LogLine("Audio move: no track %d\n", dst >= 0 && !to ? dst : src);
        return 1;
    }
    const bool copyMode = mode == kClipInsert || mode == kClipMove || mode == kClipOverwrite;
    // Returning before the cut matters for a move: without a destination the source range stays
    // where it is.
    if (copyMode && !to) return 0;  // nowhere to copy to: no change
    const bool cutMode = copyMode ? mode == kClipMove : (mode == kClipDeleteClose || mode == kClipDeleteGap);
    if (!copyMode && !cutMode) return 0;

    if (copyMode) {
        const uint32_t d = TicksOf(dstPos), s = TicksOf(srcStart), e = TicksOf(srcEnd);
        std::vector<AudioClip*> pieces;
        // The pieces are complete before the first insertion, because source and destination may
        // be the same list. Without a source track the range becomes one marker, which inserts or
        // overwrites with silence.
        if (from && s < e) pieces = CopyPieces(from->clips, s, e, d);
        else if (s < e) pieces = CopyPieces(nullptr, s, e, d);
        for (AudioClip* p : pieces) InsertClip(&to->clips, p, mode);
        if (!pieces.empty()) {
            DropTrackStream(to);
            if (to->clips) NormaliseClips(&to->clips);
        }
    }
    if (cutMode) {
        double cutStart = srcStart, cutEnd = srcEnd;
        // Within one track the cut must spare what was just placed. Moving bars 4 to 8 to bar 2
        // fills 2 to 6, so only 6 to 8 is cut; moving them to bar 6 cuts only 4 to 6.
        if (mode == kClipMove && src == dst) {
            const double dstEnd = dstPos + srcEnd - srcStart;
            if (dstPos <= srcStart) {
                if (dstEnd > srcStart) cutStart = dstEnd;
            } else if (srcEnd > dstPos) {
                cutEnd = dstPos;
            }
        }
        // A move passes its own mode, not kClipDeleteClose, so the vacated range stays open as a
        // gap.
        CutClipRange(src, cutStart, cutEnd, mode);
    }
    if (dst == 0 || (dst < 0 && src == 0)) AnalyserMove(srcStart, srcEnd, dstPos, mode);
    return 0;
}
