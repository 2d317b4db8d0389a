// The core's process state: per-thread error and devices, configuration
// values and the plug-in table.
#include "core.h"

namespace halvor {
namespace {

// Initial-exec: in static TLS, so that the first call a device thread makes
// (its error code is set on every call) does not allocate the library's
// dynamic TLS block on that real-time thread.  A few bytes of the loader's
// reserve for libraries opened later.
#define HALVOR_STATIC_TLS __attribute__((tls_model("initial-exec")))
thread_local int t_error HALVOR_STATIC_TLS = BASS_OK;
thread_local DWORD t_device HALVOR_STATIC_TLS = 0;
thread_local DWORD t_record_device HALVOR_STATIC_TLS = 0;

Config g_config;

constexpr int kMaxPlugins = 16;
struct Plugin {
    HMODULE module = nullptr;
    const HalvorDecoder* decoder = nullptr;
    HPLUGIN handle = 0;
};
Plugin* g_plugins[kMaxPlugins] = {};

}  // namespace

void SetError(int code) { t_error = code; }
int Fail(int code) {
    t_error = code;
    return 0;
}
DWORD ThreadDevice() { return t_device; }
void SetThreadDevice(DWORD device) { t_device = device; }
DWORD ThreadRecordDevice() { return t_record_device; }
void SetThreadRecordDevice(DWORD device) { t_record_device = device; }

Config CurrentConfig() {
    Guard guard;
    return g_config;
}

int LoadedDecoders(const HalvorDecoder** decoders, HPLUGIN* handles, int max) {
    Guard guard;
    int n = 0;
    for (Plugin* p : g_plugins)
        if (p && n < max) {
            decoders[n] = p->decoder;
            handles[n] = p->handle;
            ++n;
        }
    return n;
}

}  // namespace halvor

using namespace halvor;

extern "C" KP_EXPORT void WINAPI halvor_set_error(int code) { t_error = code; }

extern "C" KP_EXPORT DWORD WINAPI BASS_GetVersion(void) { return HALVOR_VERSION; }

extern "C" KP_EXPORT int WINAPI BASS_ErrorGetCode(void) { return t_error; }

extern "C" KP_EXPORT BOOL WINAPI BASS_SetConfig(DWORD option, DWORD value) {
    Guard guard;
    switch (option) {
        case BASS_CONFIG_BUFFER: g_config.buffer = value < 10 ? 10 : (value > 5000 ? 5000 : value); break;
        case BASS_CONFIG_UPDATEPERIOD:
            g_config.update_period = value == 0 ? 0 : (value < 5 ? 5 : (value > 100 ? 100 : value));
            break;
        case BASS_CONFIG_UPDATETHREADS: g_config.update_threads = value > 4 ? 4 : value; break;
        case BASS_CONFIG_FLOATDSP: g_config.float_dsp = value ? 1 : 0; break;
        case BASS_CONFIG_DEV_DEFAULT: g_config.dev_default = value ? 1 : 0; break;
        case BASS_CONFIG_IOS_SPEAKER: g_config.ios_speaker = value; break;
        default: return Fail(BASS_ERROR_ILLPARAM);
    }
    t_error = BASS_OK;
    return TRUE;
}

extern "C" KP_EXPORT DWORD WINAPI BASS_GetConfig(DWORD option) {
    Guard guard;
    t_error = BASS_OK;
    switch (option) {
        case BASS_CONFIG_BUFFER: return g_config.buffer;
        case BASS_CONFIG_UPDATEPERIOD: return g_config.update_period;
        case BASS_CONFIG_UPDATETHREADS: return g_config.update_threads;
        case BASS_CONFIG_FLOATDSP: return g_config.float_dsp;
        case BASS_CONFIG_DEV_DEFAULT: return g_config.dev_default;
        case BASS_CONFIG_IOS_SPEAKER: return g_config.ios_speaker;
        case BASS_CONFIG_FLOAT: return 1;
        case HALVOR_CONFIG_UNDERRUN_FRAMES: return NullOutputUnderrunFrames();
        case HALVOR_CONFIG_CAPTURE_LOST_FRAMES: return CaptureLostFrames();
        default: t_error = BASS_ERROR_ILLPARAM; return static_cast<DWORD>(-1);
    }
}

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
    Guard guard;
    for (Plugin* p : g_plugins) {
        if (p && p->module == module) {  // already loaded: one reference is enough
            FreeLibrary(module);
            return Fail(BASS_ERROR_ALREADY);
        }
    }
    for (Plugin*& slot : g_plugins) {
        if (slot) continue;
        auto* p = new Plugin{module, decoder, 0};
        p->handle = NewHandle(Kind::Plugin, p);
        if (!p->handle) {
            delete p;
            break;
        }
        slot = p;
        t_error = BASS_OK;
        return p->handle;
    }
    FreeLibrary(module);
    return Fail(BASS_ERROR_MEM);
}

// Freeing a plug-in unlists its decoder and releases its handle; its module
// stays mapped for the life of the process, so that streams it opened keep
// decoding (and closing) safely.
extern "C" KP_EXPORT BOOL WINAPI BASS_PluginFree(HPLUGIN handle) {
    Guard guard;
    bool any = false;
    for (Plugin*& slot : g_plugins) {
        if (!slot || (handle != 0 && slot->handle != handle)) continue;
        ReleaseHandle(slot->handle);
        delete slot;
        slot = nullptr;
        any = true;
    }
    if (handle != 0 && !any) return Fail(BASS_ERROR_HANDLE);
    t_error = BASS_OK;
    return TRUE;
}
