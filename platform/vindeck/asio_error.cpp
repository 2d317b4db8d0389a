// The driver add-on keeps an error code of its own, per thread.
#include "vindeck.h"

namespace {
thread_local int t_error = BASS_ASIO_OK;
}

int VindeckSetError(int code) {
    t_error = code;
    return 0;
}

extern "C" KP_EXPORT int WINAPI BASS_ASIO_ErrorGetCode(void) { return t_error; }
