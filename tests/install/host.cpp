// A C++ host: the engine's version, a call refused before initialisation
// (KE_NOT_READY), a start and an end, and the host helper's answer for a
// file that is not there.  Prints "version 2.2 refused 1 init 0 midi 1 destroy 0".
#include <kestrune/kestrune.h>
#include <kestrune/kestrune_host.h>

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    const uint32_t version = KE_GetVersion();
    const bool refused = KE_Save(nullptr, KE_SAVE_ACCOMPANIMENT, "never.wav", KE_FORMAT_WAV) == KE_NOT_READY;
    void* window = kh_window_create();
    const uint32_t init = KE_InitialObjects(window, argv[1]);
    double bpm = 0;
    const int midi = kh_midi_file_tempo((std::string(argv[1]) + "absent.mid").c_str(), &bpm, nullptr, nullptr);
    const uint32_t destroy = KE_DestroyObjects();
    kh_window_destroy(window);
    std::printf("version %u.%u refused %d init %u midi %d destroy %u\n", version >> 16, version & 0xFFFF, refused ? 1 : 0,
                init, midi, destroy);
    return version == KE_VERSION && init == KE_OK ? 0 : 1;
}
