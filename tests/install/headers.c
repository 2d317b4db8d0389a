/* Every public header at once, with a use of the macros that carry
 * arithmetic: compiled as C89 and C++, with and without _WIN32. */
#include <kestrune/kestrune.h>
#include <kestrune/kestrune_host.h>
#include <kestrune/kplatform.h>

int main(void) {
    uint32_t kind = KE_SAVE_TRACK(0);
    uint32_t format = KE_FORMAT_MELODY_MIDI | KE_FORMAT_MELODY_SNAP(16);
    /* The platform's types and its one call of a 64-bit argument. */
    DWORD timeout = INFINITE;
    int (*localtime_fn)(int64_t, struct tm*) = kp_localtime;
    return timeout == 0xFFFFFFFFu && localtime_fn && kind == 0x401u && format == 0x1000u && KE_PLAY_SINGLE_TRACK == 0x800u ? 0 : 1;
}
