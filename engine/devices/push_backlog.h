// Pushing a device thread's blocks into a push stream without waiting or
// allocating there: a block the stream cannot take at once (the core is busy,
// or its queue is full) waits in a fixed backlog, in order, and goes in first
// at the next call, as far as the stream's queue has room; a block that would
// pass the backlog is dropped and its bytes counted.  One backlog per producer
// thread.
#pragma once

#include "core/runtime_api.h"

#include <atomic>
#include <cstdint>

struct PushBacklog {
    uint8_t* data;
    DWORD capacity;
    std::atomic<uint64_t>* dropped;  // bytes lost to a full backlog
    DWORD start = 0;  // bytes of it already pushed (the rest, up to fill, waits)
    DWORD fill = 0;
    DWORD stream = 0;  // the push stream the backlog belongs to
};

// Pushes `length` bytes behind what the backlog holds for `push`; returns 0,
// or `length` when the block went neither into the stream nor the backlog.
DWORD PushWithBacklog(PushBacklog& b, DWORD push, const void* buffer, DWORD length);
