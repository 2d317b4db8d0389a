/*
 * Keeps a track's effects as an ordered chain on its mixer, plus one separate render slot
 * addressed as position -1. Chain order is expressed through priorities that fall from the first
 * slot to the last, between kTopPriority and 0. ChainPriorityAt picks a value between two
 * neighbours and calls RespaceChainFx when they leave no room. AudioAddFx creates slots, and
 * AudioSetFxParam then switches them on, off or sets their values, with a built-in effect getting
 * its handle only there. Changes to a channel's effects are made while that channel is locked.
 */
#include "tracks/fx_chain.h"

#include "core/logging.h"
#include "core/module_state.h"
#include "core/runtime_api.h"
#include "tracks/fx_slot.h"
#include "vst/vst_host.h"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

constexpr int32_t kTopPriority = 0x7FFFFFFF;

// Floats taken by each built-in index and the float slot of the engine's
// record each lands in (the chorus's fifth float is fDelay, after lWaveform).
constexpr int kFloatsTaken[kBuiltinFxCount] = {4, 5, 1, 4, 5, 6, 5, 3, 6};
int RecordSlot(int index, int i) { return (index == 6 && i == 4) ? 5 : i; }

// The difference is taken in 64 bits so it cannot overflow. With bounds at least 2 apart the
// result lies strictly between them: 0 and 0x7FFFFFFF give 0x3FFFFFFF.
int32_t Midpoint(int32_t lower, int32_t upper) {
    return static_cast<int32_t>(lower + (static_cast<int64_t>(upper) - lower) / 2);
}

int ChainLength(const AudioTrack* t) { return static_cast<int>(t->fxChain.size()); }

// The slot a position names (-1 = the render slot), null when none.
FxSlot* SlotAt(AudioTrack* t, int32_t position, DWORD* channel) {
    if (position == -1) {
        *channel = t->renderChannel;
        return t->renderChannel ? t->renderFx : nullptr;
    }
    // This exit leaves *channel unwritten, so callers set it to 0 beforehand.
    if (position < 0 || position >= ChainLength(t)) return nullptr;
    *channel = t->mixer;
    return t->fxChain[static_cast<size_t>(position)];
}

void SetSlotPriority(FxSlot* slot, int32_t priority) {
    // The stored value is kept even without a handle, because later priorities are worked out from
    // the slots and not from BASS.
    slot->priority = priority;
    if (slot->handle) BASS_FXSetPriority(slot->handle, priority);  // success whatever it returns
}

}  // namespace

int BuiltinFxFloatCount(int index) { return index >= 0 && index < kBuiltinFxCount ? kFloatsTaken[index] : 0; }

// A null params removes the effect; otherwise it is created on first use and then updated. Returns
// 0 on success and 1 when BASS refuses, with an unknown index counting as success.
uint32_t ApplyBuiltinFx(DWORD channel, uint32_t* handle, int index, const float* params, int count) {
    LogLine("SetFx %s %d\n", params ? "Enable" : "Disable", index);
    if (index < 0 || index >= kBuiltinFxCount) return 0;
    const auto type = static_cast<DWORD>(g.effectTypeTable[index]);
    if (params && !*handle) {
        *handle = BASS_ChannelSetFX(channel, type, 0);
        if (!*handle) {
            LogLine("ChannelSetFx %d(%d) err = %d.\n", index, static_cast<int>(type), BASS_ErrorGetCode());
            return 1;
        }
        LogLine("ChannelSetFx %d(%d) ok.\n", index, static_cast<int>(type));
    }
    if (params) {
        float record[16] = {};  // every record is at most 7 fields of 4 bytes
        // The current record is read first so that fields the caller does not supply keep their
        // values.
        if (BASS_FXGetParameters(*handle, record)) {
            // A count of 0 or less, or one above the effect's own, means all its floats, so params
            // must then hold that many. For index 0, which takes 4, a count of 3 leaves the fourth
            // float as it was.
            const int taken = (count > 0 && count < kFloatsTaken[index]) ? count : kFloatsTaken[index];
            for (int i = 0; i < taken; ++i) record[RecordSlot(index, i)] = params[i];
            if (BASS_FXSetParameters(*handle, record)) {
                LogLine("Set fx %d param.\n", index);
                return 0;
            }
        }
        LogLine("Set fx %d param err = %d.\n", index, BASS_ErrorGetCode());
        return 1;
    }
    // Zeroing the handle lets a later call with parameters create the effect afresh; removing one
    // that is not there succeeds.
    if (*handle) {
        BASS_ChannelRemoveFX(channel, *handle);
        *handle = 0;
    }
    return 0;
}

// Moves slot i up or down in priority, without changing the order, so that its old value becomes
// free. With 10, 5, 4, raising the last finds no room below 5, so the middle one first goes to 7
// and the last takes 5, which frees 4.
bool RespaceChainFx(AudioTrack* t, int i, bool upward) {
    const int n = ChainLength(t);
    if (i < 0 || i >= n) return false;
    FxSlot* slot = t->fxChain[static_cast<size_t>(i)];
    int32_t hi, lo;
    if (upward) {
        hi = i == 0 ? kTopPriority : t->fxChain[static_cast<size_t>(i - 1)]->priority;
        lo = slot->priority;
    } else {
        hi = slot->priority;
        lo = i == n - 1 ? 0 : t->fxChain[static_cast<size_t>(i + 1)]->priority;
    }
    int32_t priority;
    if (static_cast<int64_t>(hi) - lo >= 2) {
        priority = Midpoint(lo, hi);
    } else {
        const int neighbour = upward ? i - 1 : i + 1;
        // The neighbour has to move away before its old value can be taken. If the recursion
        // reaches the end of the chain without finding room, it fails before any priority has been
        // set.
        if (neighbour < 0 || neighbour >= n || !RespaceChainFx(t, neighbour, upward)) return false;
        priority = upward ? hi : lo;
    }
    SetSlotPriority(slot, priority);
    return true;
}

// The priority for a slot about to be inserted before position p, where a negative p or one past
// the end appends. The chain must not yet contain that slot. Appending to an empty chain gives
// 0x3FFFFFFF, then 0x1FFFFFFF, roughly halving until the 30th append gets 1 and the next needs
// respacing.
int32_t ChainPriorityAt(AudioTrack* t, int p) {
    const int n = ChainLength(t);
    if (p < 0) p = n;
    int32_t upper, lower;
    if (p < n) {
        upper = p == 0 ? kTopPriority : t->fxChain[static_cast<size_t>(p - 1)]->priority;
        lower = t->fxChain[static_cast<size_t>(p)]->priority;
    } else {
        upper = n == 0 ? kTopPriority : t->fxChain.back()->priority;
        lower = 0;
    }
    if (static_cast<int64_t>(upper) - lower >= 2) return Midpoint(lower, upper);
    // Raising the slot before p frees its old value, `upper`, for the new slot. Failing that, the
    // slot at p is lowered and `lower` is used; -1 means neither side had room.
    if (p > 0 && RespaceChainFx(t, p - 1, true)) return upper;
    if (p < n) return RespaceChainFx(t, p, false) ? lower : -1;
    return -1;
}

void RemoveChainFx(AudioTrack* t, int i) {
    if (i < 0 || i >= ChainLength(t)) return;
    FxSlot* slot = t->fxChain[static_cast<size_t>(i)];
    // The effect comes off the mixer while its slot still exists, as the handle is read from the
    // slot. AudioMoveFx holds the mixer's lock around this.
    TakeFxOff(t->mixer, slot);
    delete slot;
    t->fxChain.erase(t->fxChain.begin() + i);
}

void PluginSettingsPath(char* out, size_t size, uint32_t uniqueId) {
    // No separator is put between directory and name. The id is padded to eight upper-case hex
    // digits, so 0x1A2B becomes 00001A2B.
    std::snprintf(out, size, "%s%08lX", g.workspaceDir, static_cast<unsigned long>(uniqueId));
}

namespace {

// The plug-in effect of a new slot at that priority, with the settings the
// workspace holds for it; 0 when the plug-in host refuses it.
uint32_t AttachPluginFx(DWORD channel, const void* plugin, int32_t option, int32_t priority) {
    if (!IsBound(BK_ChannelSetDSPEx)) return 0;
    const DWORD handle = BK_ChannelSetDSPEx(channel, plugin, 0, priority, 0, 0, static_cast<DWORD>(option));
    if (!handle) return 0;
    BK_PLUGININFO info{};
    // Only the settings depend on this query: when it fails, the plug-in stays attached without
    // the stored preset.
    if (BK_GetInfo(handle, &info)) {
        char settings[kPathSize + 16];
        PluginSettingsPath(settings, sizeof settings, info.unique_id);
        BK_HandlePreset(handle, settings, 1);
    }
    SendHostTime(handle);
    return handle;
}

}  // namespace

// Type 0x100 without the render flag is refused: wrapping the track mixer in
// a tempo stream that nothing keeps or plays would only take the mixer away
// from playback.
uint32_t AudioAddFx(int32_t track, int32_t type, const void* plugin, int32_t option, uint8_t toRender) {
    AudioTrack* t = TrackAt(track);
    if (!t) return 1;
    if (!t->stream) BuildTrackStream(track);
    if (!t->stream || !t->mixer) return 1;
    if (type < 0) return 1;
    if (type == kPitchShiftFxType && !toRender) return 1;
    DWORD channel = t->mixer;
    int32_t priority = 0;
    DWORD mixer = 0;
    if (toRender) {
        // A render effect gets a mixer of its own and keeps priority 0, since it shares that
        // channel with no other slot.
        mixer = BASS_Mixer_StreamCreate(44100, 2, BASS_STREAM_DECODE);
        channel = mixer;
    } else {
        priority = ChainPriorityAt(t, -1);
    }
    if (!channel) return 1;
    BASS_ChannelLock(channel, TRUE);
    uint32_t handle = 0;
    if (type >= kFirstVstFxType) {
        handle = AttachPluginFx(channel, plugin, option, priority);
        if (!handle) {
            // Unlocked before the mixer is freed. `mixer` is nonzero only for the render slot, so
            // the track's own mixer is never freed here.
            BASS_ChannelLock(channel, FALSE);
            if (mixer) BASS_StreamFree(mixer);
            return 1;
        }
    }
    if (type == kPitchShiftFxType) {
        // BASS_FX_FREESOURCE makes the tempo stream own the mixer, so keeping the tempo channel
        // alone is enough. When no tempo stream is made, the mixer has to be freed here.
        channel = IsBound(BASS_FX_TempoCreate) ? BASS_FX_TempoCreate(mixer, BASS_STREAM_DECODE | BASS_FX_FREESOURCE) : 0;
        if (!channel) BASS_StreamFree(mixer);
    }
    // `channel` may be the tempo stream by now, so the unlock names the mixer that was locked.
    BASS_ChannelLock(toRender ? mixer : t->mixer, FALSE);
    if (!channel) return 1;
    auto* slot = new FxSlot{type, handle, priority};
    if (toRender) {
        // The previous render effect goes only once its replacement is complete, so a failed call
        // leaves it in place.
        DiscardRenderSlot(t);
        t->renderChannel = channel;
        t->renderFx = slot;
    } else {
        t->fxChain.push_back(slot);
    }
    return 0;
}

uint32_t AudioSetFxParam(int32_t track, int32_t position, const float* values, int32_t count) {
    AudioTrack* t = TrackAt(track);
    if (!t) return 1;
    DWORD channel = 0;
    FxSlot* slot = SlotAt(t, position, &channel);
    if (!slot) return 1;
    // A slot without a channel is accepted as success, with nothing to apply the values to.
    if (!channel) return 0;
    BASS_ChannelLock(channel, TRUE);
    uint32_t result = 0;
    if (slot->type == kPitchShiftFxType) {
        // whole semitones, truncated toward zero (2.7 -> 2, -2.7 -> -2)
        const float v = values ? values[0] : 0.0f;
        const float semitones = std::isfinite(v) ? std::trunc(v) : 0.0f;
        BASS_ChannelSetAttribute(channel, BASS_ATTRIB_TEMPO_PITCH, semitones);
    } else if (slot->type < kFirstVstFxType) {
        // The handle is passed by address because switching the effect on or off creates or clears
        // it.
        result = ApplyBuiltinFx(channel, &slot->handle, slot->type, values, count);
    } else if (IsBound(BK_SetBypass)) {
        // count 0: a null array bypasses the plug-in, any other re-enables it;
        // only the parameters that differ are sent.
        if (count == 0) {
            BK_SetBypass(slot->handle, values == nullptr);
        } else {
            // Sending values also ends a bypass; a null array with a nonzero count does only that.
            BK_SetBypass(slot->handle, FALSE);
            for (int32_t i = 0; values && i < count; ++i)
                if (BK_GetParam(slot->handle, i) != values[i]) BK_SetParam(slot->handle, i, values[i]);
        }
    }
    BASS_ChannelLock(channel, FALSE);
    return result;
}

// Built-in effects and the pitch slot have no parameters to read back.
int32_t AudioGetFxParam(int32_t track, int32_t position, float* values, int32_t capacity) {
    AudioTrack* t = TrackAt(track);
    if (!t) return 0;
    DWORD channel = 0;
    FxSlot* slot = SlotAt(t, position, &channel);
    if (!slot || slot->type < kFirstVstFxType || !IsBound(BK_GetParamCount)) return 0;
    const int n = BK_GetParamCount(slot->handle);
    // When the array is too small nothing is written and the needed count is returned, so a caller
    // can ask with capacity 0 first and then allocate.
    if (n > capacity || n <= 0 || !values) return n;
    for (int i = 0; i < n; ++i) values[i] = BK_GetParam(slot->handle, i);
    return n;
}

uint32_t AudioMoveFx(int32_t track, int32_t from, int32_t to) {
    AudioTrack* t = TrackAt(track);
    if (!t) return 1;
    if (from < 0) {
        DiscardRenderSlot(t);  // nothing when the slot is empty
        return 0;
    }
    if (from >= ChainLength(t)) return 1;
    if (to < 0) {
        BASS_ChannelLock(t->mixer, TRUE);
        RemoveChainFx(t, from);
        BASS_ChannelLock(t->mixer, FALSE);
        return 0;
    }
    FxSlot* slot = t->fxChain[static_cast<size_t>(from)];
    // Taken out first, so `to` counts positions in the chain without this slot and its own
    // priority does not get in the way. With A, B, C, moving 0 to 1 gives B, A, C, and moving 0 to
    // 2 gives B, C, A.
    t->fxChain.erase(t->fxChain.begin() + from);
    to = std::min(to, ChainLength(t));
    BASS_ChannelLock(t->mixer, TRUE);
    // Choosing the priority may also change those of the neighbours, hence the lock around both
    // calls.
    SetSlotPriority(slot, ChainPriorityAt(t, to));
    BASS_ChannelLock(t->mixer, FALSE);
    // Must use the same position the priority was chosen for, or the chain and the priorities
    // would disagree on the order.
    t->fxChain.insert(t->fxChain.begin() + to, slot);
    return 0;
}

uint32_t AudioFx(int32_t track, int32_t type, const void* params) {
    if (!TrackAt(track)) return 1;
    if ((type < 9 || type == 0x102) && params) LogLine("Set audio effect lite...");
    return 0;
}
