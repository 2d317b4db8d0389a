// Undo family: brackets around track edits, undo and redo.
#include "api/export_guard.h"
#include "tracks/undo.h"

// Each export passes a lambda to ReadyExport with its own name, KE_NOT_READY and 1u, and returns
// what comes back. Count, track pointer and direction go on unchanged, so any check of them
// belongs in the undo functions.
KE_API uint32_t KE_CALL KE_AddUndoBefore(int32_t count, const int32_t* tracks) {
    return ReadyExport("KE_AddUndoBefore", KE_NOT_READY, 1u, [&] { return AddUndoBefore(count, tracks); });
}

KE_API uint32_t KE_CALL KE_AddUndoAfter(int32_t count, const int32_t* tracks) {
    return ReadyExport("KE_AddUndoAfter", KE_NOT_READY, 1u, [&] { return AddUndoAfter(count, tracks); });
}

KE_API uint32_t KE_CALL KE_CancelAddUndo(void) {
    return ReadyExport("KE_CancelAddUndo", KE_NOT_READY, 1u, [] { return CancelAddUndo(); });
}

KE_API uint32_t KE_CALL KE_Undo(uint8_t direction) {
    return ReadyExport("KE_Undo", KE_NOT_READY, 1u, [&] { return Undo(direction); });
}
