// The live recognition worker and the MIDI-input take's analysis.
//
// ScoreRecognition runs on its own thread beside the host's thread and the
// take writer.  They share the take file (the writer appends a batch a
// second and patches its header; the worker reopens it read-only after every
// wake-up, since it grows in between), the take data length and the flags;
// the take semaphore orders them.  The worker allocates and does file I/O:
// it is not a real-time thread, and nothing real-time waits for it.
//
// Nor may it take the processor from one.  The writer releases the
// semaphore while the devices run, and the wake-up starts a burst of a
// batch's worth of frames (some 80 a second, several milliseconds of work);
// where the device thread has no real-time priority (a JACK server run
// without it, as on CI) the woken worker took its processor in mid-cycle
// and held it for the whole burst, an xrun at nearly every batch.  So the
// worker gives the processor up after its wake-up and after every frame: a
// device thread waiting for it waits one frame's work at most.
#include "melody/recognition.h"

#include "core/logging.h"
#include "core/module_state.h"
#include "core/runtime_api.h"
#include "melody/analyser_interface.h"
#include "melody/analysis_grid.h"
#include "melody/melody_queries.h"
#include "melody/take_merge.h"
#include "recording/take_recorder.h"
#include "recording/take_state.h"

#include <atomic>
#include <thread>
#include <vector>

namespace {

// Set by FinishRecognition after the take's last batch is in the file: the
// wake-up that sees it is the last, and the length it reads is final.
std::atomic<int> takeEnded{0};
// Set once FinishRecognition has released the semaphore: only then may the
// worker close it.
std::atomic<int> endSignalled{0};
std::atomic<int> workerRunning{0};

// Analyses the frames of [position, length) of the take file; false when the
// file could not be opened as a stream (the worker then leaves its loop).
bool AnalyseNewTakeData(const AnalysisGrid& grid, GridCursor& at, uint64_t length, float* spectrum) {
    if (GridPosition(grid, at) + kFrameBytes >= length) return true;
    const DWORD stream = BASS_StreamCreateFile(FALSE, g.takeFile, 0, 0, BASS_STREAM_DECODE);
    if (!stream) {
        LogLine("Create analysis stream err %d\n", BASS_ErrorGetCode());
        return false;
    }
    for (uint64_t pos = GridPosition(grid, at); pos + kFrameBytes < length; pos = GridPosition(grid, at)) {
        const uint32_t got = ReadFrameSpectrum(stream, pos, spectrum);
        if (got < kFrameBytes) {
            LogLine("Get FFT %d data\n", static_cast<int>(got));
            break;
        }
        AnalyserFrame(-1, spectrum);
        AdvanceGrid(grid, at);
        std::this_thread::yield();
    }
    BASS_StreamFree(stream);
    return true;
}

DWORD WINAPI ScoreRecognition(void*) {
    // The semaphore of this take: a take armed after this one ended gets its
    // own, which this worker must neither wait on nor close.
    HANDLE semaphore = gTake.takeSemaphore;
    const int tempo = static_cast<int>(g.tempo), meter = g.meterCode;
    AnalysisGrid grid;
    const bool created = StartFrameAnalysis(tempo, meter, &grid);
    std::vector<float> spectrum(kSpectrumBins);
    GridCursor at;
    // Even without an analyser, or after the take file failed to open, the
    // worker follows the take to its end: the writer still releases the
    // semaphore, which must stay open until the writer has stopped, and
    // the take may not be merged while it is still being written.
    bool analysing = created;
    // The take's bars only: the capture runs on past the punch-out by the
    // latency and some slack (and a free take until the stop), and the
    // melody of those bytes is no part of the take.
    const uint32_t range = TakeRangeBytes();
    while (semaphore) {
        WaitForSingleObject(semaphore, INFINITE);
        std::this_thread::yield();  // the device threads run first
        const bool last = takeEnded.load(std::memory_order_acquire) != 0;
        const uint32_t written = gTake.takeDataLength.load(std::memory_order_acquire);
        const uint32_t length = written < range ? written : range;
        if (analysing) {
            if (length == 0)
                LogLine("process sema error.\n");
            else if (!AnalyseNewTakeData(grid, at, length, spectrum.data()))
                analysing = false;
        }
        if (last) break;
    }
    if (created) {
        if (GridPosition(grid, at) != 0 && AnalyserMerge(gTake.recordStartBar, gTake.recordEndBar) == 0) MergerecordData(true);
        AnalyserDestroy();
    } else {
        // Without an analyser there is no melody, but the take is still what
        // was sung: it becomes a clip of the track as a take without
        // recognition does, rather than being lost with the take file.
        MergerecordData(false);
    }
    FlushRealtimeLog();  // the take's lines are in the log before its end is announced
    PostMessageA(g.playWindow, 0x509, 0, 0);
    LogLine("Recognition thread exit.\n");
    if (semaphore) {
        while (!endSignalled.load(std::memory_order_acquire)) Sleep(1);
        HANDLE ours = semaphore;
        gTake.takeSemaphore.compare_exchange_strong(ours, nullptr);
        CloseHandle(semaphore);
    }
    workerRunning.store(0, std::memory_order_release);
    return 0;
}

}  // namespace

uint32_t StartRecognition() {
    // A worker of the previous take may still be merging it: the flags below
    // are its until it ends.
    WaitForRecognition();
    takeEnded.store(0, std::memory_order_release);
    endSignalled.store(0, std::memory_order_release);
    workerRunning.store(1, std::memory_order_release);
    HANDLE thread = CreateThread(nullptr, 0, ScoreRecognition, nullptr, 0, nullptr);
    if (!thread) {
        workerRunning.store(0, std::memory_order_release);
        const DWORD code = GetLastError();
        LogLine("create ScoreRecognition thread error, code=%d.\n", static_cast<int>(code));
        // A 0 here would let the take run with nobody to merge it.
        return code ? static_cast<uint32_t>(code) : 1u;
    }
    CloseHandle(thread);  // detached: the worker ends by itself
    return 0;
}

void FinishRecognition() {
    if (!RecognitionRunning()) {
        CloseTakeSemaphore();  // no worker was started to close it
        return;
    }
    // The worker cannot end before it sees takeEnded, so the handle is still
    // open here; it closes it only after endSignalled.
    takeEnded.store(1, std::memory_order_release);
    if (HANDLE semaphore = gTake.takeSemaphore.load()) ReleaseSemaphore(semaphore, 1, nullptr);
    endSignalled.store(1, std::memory_order_release);
}

bool RecognitionRunning() { return workerRunning.load(std::memory_order_acquire) != 0; }

void WaitForRecognition() {
    while (RecognitionRunning() && takeEnded.load(std::memory_order_acquire)) Sleep(1);
}

uint32_t AnalyseMidiTake() {
    uint32_t r = 0;
    if (IsBound(DS_GetMelodyNotes)) {
        // The count first: a take may hold far more notes than any fixed array.
        int count = 0;
        if (DS_GetMelodyNotes(nullptr, nullptr, &count) == 0 && count > 0) {
            std::vector<BYTE> pitches(static_cast<size_t>(count));
            std::vector<WORD> durations(static_cast<size_t>(count));
            int got = count;
            if (DS_GetMelodyNotes(pitches.data(), durations.data(), &got) == 0 && got > 0) {
                if (AnalyserCreate(static_cast<int>(g.tempo), g.meterCode, 0, 192) == 0) {
                    if (AnalyserMidi(got, pitches.data(), durations.data()) == 0)
                        AnalyserMerge(gTake.recordStartBar, gTake.recordEndBar);
                    AnalyserDestroy();
                }
                if (RenderMelodyToTake(g.takeFile) == 0) r = MergerecordData(true);
            }
        }
    }
    FlushRealtimeLog();  // the take's lines are in the log before its end is announced
    PostMessageA(g.playWindow, 0x509, 0, 0);
    return r;
}
