// The export state: what a running export shares with the threads around it.
//
// The export runs on the host's thread inside KE_Save; a cancel comes from
// another host thread (KE_UserCanceled), and the segment syncs of the audio
// tracks read the export flag and the export mixer on the thread that pulls
// the mix (during an export: the exporting thread itself).  Hence plain
// atomics, no lock: every reader polls once per block.
#pragma once

#include "core/platform.h"

#include <atomic>

struct ExportState {
    // Set while WriteMixToFile (or an offline render of another subsystem)
    // writes; with loadingFlag it is what makes a cancel acceptable.
    std::atomic<int> exportFlag{0};
    // Set while a file is being loaded into a track or analysed (clip loading,
    // file analysis); those operations poll the cancel flag too.
    std::atomic<int> loadingFlag{0};
    // Set by KE_UserCanceled; the running operation honours and clears it.
    std::atomic<int> cancelFlag{0};
    // While a mixdown that includes audio tracks runs: the mixer the segment
    // syncs plug track channels into instead of the output mixer.  0 otherwise.
    std::atomic<DWORD> exportMixer{0};
};

extern ExportState gExport;

// KE_UserCanceled's body: accepts a cancel only while an export or a load
// runs (logs "User canceled." without a line end and sets the cancel flag).
// Any thread; never blocks.
void RequestUserCancel();
// True when a cancel is pending.
inline bool CancelPending() { return gExport.cancelFlag.load(std::memory_order_acquire) != 0; }
