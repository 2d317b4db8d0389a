// The core's process state: per-thread error and device, configuration
// values, the no-sound device and the plug-in table.
#include "halvor.h"
#include "halvor_internal.h"
#include "halvor_plugin.h"

#include <atomic>
#include <mutex>

namespace {

thread_local int t_error = BASS_OK;
thread_local DWORD t_device = 0;

std::mutex g_mutex;
bool g_no_sound_ready = false;

struct Config {
    DWORD buffer = 500;
    DWORD update_period = 10;
    DWORD update_threads = 1;
    DWORD float_dsp = 0;
    DWORD dev_default = 0;
    DWORD ios_speaker = 0;
} g_config;

constexpr int kMaxPlugins = 16;
struct PluginSlot {
    HMODULE module = nullptr;
    const HalvorDecoder* decoder = nullptr;
    DWORD generation = 0;
} g_plugins[kMaxPlugins];

int Fail(int code) {
    t_error = code;
    return 0;
}

}  // namespace

extern "C" KP_EXPORT void WINAPI halvor_set_error(int code) { t_error = code; }

extern "C" KP_EXPORT DWORD WINAPI BASS_GetVersion(void) { return HALVOR_VERSION; }

extern "C" KP_EXPORT int WINAPI BASS_ErrorGetCode(void) { return t_error; }

extern "C" KP_EXPORT BOOL WINAPI BASS_Init(int device, DWORD freq, DWORD, HWND, const void*) {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (device != 0) return Fail(BASS_ERROR_DEVICE);  // output devices come with the device layer
    if (freq == 0 || freq > 384000) return Fail(BASS_ERROR_FREQ);
    if (g_no_sound_ready) return Fail(BASS_ERROR_ALREADY);
    g_no_sound_ready = true;
    t_device = 0;
    t_error = BASS_OK;
    return TRUE;
}

extern "C" KP_EXPORT BOOL WINAPI BASS_Free(void) {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (t_device != 0 || !g_no_sound_ready) return Fail(BASS_ERROR_INIT);
    g_no_sound_ready = false;
    t_error = BASS_OK;
    return TRUE;
}

extern "C" KP_EXPORT BOOL WINAPI BASS_SetDevice(DWORD device) {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (device != 0) return Fail(BASS_ERROR_DEVICE);
    if (!g_no_sound_ready) return Fail(BASS_ERROR_INIT);
    t_device = device;
    t_error = BASS_OK;
    return TRUE;
}

extern "C" KP_EXPORT DWORD WINAPI BASS_GetDevice(void) {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!g_no_sound_ready) {
        t_error = BASS_ERROR_INIT;
        return static_cast<DWORD>(-1);
    }
    t_error = BASS_OK;
    return t_device;
}

extern "C" KP_EXPORT BOOL WINAPI BASS_SetConfig(DWORD option, DWORD value) {
    std::lock_guard<std::mutex> lock(g_mutex);
    switch (option) {
        case BASS_CONFIG_BUFFER: g_config.buffer = value < 10 ? 10 : (value > 5000 ? 5000 : value); break;
        case BASS_CONFIG_UPDATEPERIOD: g_config.update_period = value > 100 ? 100 : value; break;
        case BASS_CONFIG_UPDATETHREADS: g_config.update_threads = value; break;
        case BASS_CONFIG_FLOATDSP: g_config.float_dsp = value ? 1 : 0; break;
        case BASS_CONFIG_DEV_DEFAULT: g_config.dev_default = value ? 1 : 0; break;
        case BASS_CONFIG_IOS_SPEAKER: g_config.ios_speaker = value; break;
        default: return Fail(BASS_ERROR_ILLPARAM);
    }
    t_error = BASS_OK;
    return TRUE;
}

extern "C" KP_EXPORT DWORD WINAPI BASS_GetConfig(DWORD option) {
    std::lock_guard<std::mutex> lock(g_mutex);
    t_error = BASS_OK;
    switch (option) {
        case BASS_CONFIG_BUFFER: return g_config.buffer;
        case BASS_CONFIG_UPDATEPERIOD: return g_config.update_period;
        case BASS_CONFIG_UPDATETHREADS: return g_config.update_threads;
        case BASS_CONFIG_FLOATDSP: return g_config.float_dsp;
        case BASS_CONFIG_DEV_DEFAULT: return g_config.dev_default;
        case BASS_CONFIG_IOS_SPEAKER: return g_config.ios_speaker;
        case BASS_CONFIG_FLOAT: return 1;
        default: t_error = BASS_ERROR_ILLPARAM; return static_cast<DWORD>(-1);
    }
}

// Plug-in handles carry their slot in the low byte and a generation above it,
// so a freed handle never matches a later plug-in in the same slot.
extern "C" KP_EXPORT HPLUGIN WINAPI BASS_PluginLoad(const char* file, DWORD) {
    if (!file || !*file) return Fail(BASS_ERROR_FILEOPEN);
    HMODULE module = LoadLibraryA(file);
    if (!module) return Fail(BASS_ERROR_FILEOPEN);
    auto entry = reinterpret_cast<halvor_plugin_decoder_fn>(GetProcAddress(module, HALVOR_PLUGIN_ENTRY));
    const HalvorDecoder* decoder = entry ? entry() : nullptr;
    if (!decoder) {
        FreeLibrary(module);
        return Fail(BASS_ERROR_FILEFORM);
    }
    std::lock_guard<std::mutex> lock(g_mutex);
    for (int i = 0; i < kMaxPlugins; ++i) {
        if (g_plugins[i].module == module) {  // already loaded: one reference is enough
            FreeLibrary(module);
            return Fail(BASS_ERROR_ALREADY);
        }
    }
    for (int i = 0; i < kMaxPlugins; ++i) {
        PluginSlot& s = g_plugins[i];
        if (s.module) continue;
        s.module = module;
        s.decoder = decoder;
        s.generation = (s.generation + 1) & 0xFFFFFF;
        if (s.generation == 0) s.generation = 1;
        t_error = BASS_OK;
        return (s.generation << 8) | static_cast<DWORD>(i + 1);
    }
    FreeLibrary(module);
    return Fail(BASS_ERROR_MEM);
}

extern "C" KP_EXPORT BOOL WINAPI BASS_PluginFree(HPLUGIN handle) {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (handle == 0) {  // all plug-ins
        for (auto& s : g_plugins) {
            if (s.module) FreeLibrary(s.module);
            s.module = nullptr;
            s.decoder = nullptr;
        }
        t_error = BASS_OK;
        return TRUE;
    }
    DWORD slot = (handle & 0xFF) - 1;
    if (slot >= static_cast<DWORD>(kMaxPlugins) || !g_plugins[slot].module ||
        g_plugins[slot].generation != (handle >> 8))
        return Fail(BASS_ERROR_HANDLE);
    FreeLibrary(g_plugins[slot].module);
    g_plugins[slot].module = nullptr;
    g_plugins[slot].decoder = nullptr;
    t_error = BASS_OK;
    return TRUE;
}
