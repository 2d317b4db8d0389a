#include "devices/push_backlog.h"

#include <cstring>

namespace {

// The stream could not take the block now but may later: busy core, full queue.
bool TakeLater() {
    const int code = BASS_ErrorGetCode();
    return code == BASS_ERROR_BUSY || code == BASS_ERROR_MEM;
}

// 0, or `length` when the block was dropped.
DWORD Keep(PushBacklog& b, const void* buffer, DWORD length) {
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
        b.fill = 0;
    }
    if (b.fill > 0) {
        if (BASS_StreamPutData(push, b.data, b.fill) == static_cast<DWORD>(-1))
            return TakeLater() ? Keep(b, buffer, length) : length;
        b.fill = 0;
    }
    if (BASS_StreamPutData(push, buffer, length) != static_cast<DWORD>(-1)) return 0;
    return TakeLater() ? Keep(b, buffer, length) : length;
}
