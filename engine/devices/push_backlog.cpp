#include "devices/push_backlog.h"

#include <algorithm>
#include <cstring>

namespace {

// A stream refuses a block that passes its queue's room whole, so a backlog
// longer than the room (a busy core while a device catches up) goes in piece
// by piece, as far as the room goes, and the rest waits for the next call.
constexpr DWORD kPieceBytes = 64 * 1024;

// Whole blocks of the producer's size where one is known (a device hands
// over whole frames), so that no piece ends inside a frame.
DWORD PieceBytes(DWORD block) {
    if (block == 0) return kPieceBytes;
    return block >= kPieceBytes ? block : kPieceBytes / block * block;
}

// The stream could not take the block now but may later: busy core, full queue.
bool TakeLater() {
    const int code = BASS_ErrorGetCode();
    return code == BASS_ERROR_BUSY || code == BASS_ERROR_MEM;
}

// 0, or `length` when the block was dropped.
DWORD Keep(PushBacklog& b, const void* buffer, DWORD length) {
    if (length > b.capacity - b.fill && b.start > 0) {  // what went in makes room at the front
        std::memmove(b.data, b.data + b.start, b.fill - b.start);
        b.fill -= b.start;
        b.start = 0;
    }
    if (length > b.capacity - b.fill) {
        b.dropped->fetch_add(length, std::memory_order_relaxed);
        return length;
    }
    std::memcpy(b.data + b.fill, buffer, length);
    b.fill += length;
    return 0;
}

}  // namespace

DWORD PushWithBacklog(PushBacklog& b, DWORD push, const void* buffer, DWORD length) {
    if (b.stream != push) {  // a new stream: an old backlog is not its audio
        b.stream = push;
        b.start = b.fill = 0;
    }
    while (b.start < b.fill) {
        const DWORD piece = std::min(b.fill - b.start, PieceBytes(length));
        if (BASS_StreamPutData(push, b.data + b.start, piece) == static_cast<DWORD>(-1))
            return TakeLater() ? Keep(b, buffer, length) : length;  // behind what still waits
        b.start += piece;
    }
    b.start = b.fill = 0;
    if (BASS_StreamPutData(push, buffer, length) != static_cast<DWORD>(-1)) return 0;
    return TakeLater() ? Keep(b, buffer, length) : length;
}
