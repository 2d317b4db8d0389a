// What a render may cost, checked before it starts: a WAV against the size
// fields' limit, its length against
// KE_MAX_RENDER_SECONDS and its file against the free space where it goes.
#pragma once

#include "core/platform.h"

#include <cstdint>

// 0 when a render of `length` bytes of `mix` (plus the five-second tail when
// `tail`) to `path` as `format` may start; EFBIG when a WAV of it passes the
// size limit or it lasts longer than
// KE_MAX_RENDER_SECONDS; ENOSPC when its file would not fit in the free space
// of the file system that holds `path` (a device written in place is not
// measured).  Each refusal is logged.
uint32_t CheckRenderBounds(uint32_t format, const char* path, DWORD mix, uint64_t length, bool tail);
