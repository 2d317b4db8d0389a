// The sound server's endpoints, asked once per rescan on a private main loop.
#include "endpoints.h"

#include <pulse/pulseaudio.h>

#include <chrono>
#include <cstring>

namespace {

// Shared by the loop and its callbacks through the user pointer. The callbacks run inside
// pa_mainloop_dispatch on the same thread, so nothing here needs a lock. pending counts the
// replies still awaited.
struct Scan {
    void (*add)(const Endpoint&);
    std::string defaultSink, defaultSource;
    int pending = 0;
    bool failed = false;
};

// A template because sink and source ports are distinct struct types with the same available
// field. A null port or an unknown state counts as plugged in.
template <class Port>
DWORD PortFlags(const Port* active) {
    return active && active->available == PA_PORT_AVAILABLE_NO ? BASS_DEVICE_UNPLUGGED : 0;
}

void OnServer(pa_context*, const pa_server_info* info, void* user) {
    auto* s = static_cast<Scan*>(user);
    if (info) {
        if (info->default_sink_name) s->defaultSink = info->default_sink_name;
        if (info->default_source_name) s->defaultSource = info->default_source_name;
    }
    // Counted down even when info is null, so that a failed query still lets the lists be asked
    // for.
    --s->pending;
}

void OnSink(pa_context*, const pa_sink_info* info, int eol, void* user) {
    auto* s = static_cast<Scan*>(user);
    // The last call for a list carries a nonzero eol and no usable info, so this test must come
    // before info is read.
    if (eol) {
        --s->pending;
        return;
    }
    DWORD flags = BASS_DEVICE_ENABLED | PortFlags(info->active_port);
    if (s->defaultSink == info->name) flags |= BASS_DEVICE_DEFAULT;
    s->add({EndpointKind::PulseSink, InternName(info->description ? info->description : info->name),
            InternName(info->name), flags, info->sample_spec.rate, info->sample_spec.channels, info->name});
}

void OnSource(pa_context*, const pa_source_info* info, int eol, void* user) {
    auto* s = static_cast<Scan*>(user);
    if (eol) {
        --s->pending;
        return;
    }
    DWORD flags = BASS_DEVICE_ENABLED | BASS_DEVICE_INPUT | PortFlags(info->active_port);
    if (info->monitor_of_sink != PA_INVALID_INDEX) flags |= BASS_DEVICE_LOOPBACK;  // a sink's monitor
    if (s->defaultSource == info->name) flags |= BASS_DEVICE_DEFAULT;
    s->add({EndpointKind::PulseSource, InternName(info->description ? info->description : info->name),
            InternName(info->name), flags, info->sample_spec.rate, info->sample_spec.channels, info->name});
}

}  // namespace

bool ScanPulseEndpoints(void (*add)(const Endpoint&)) {
    pa_mainloop* loop = pa_mainloop_new();
    if (!loop) return false;
    pa_context* ctx = pa_context_new(pa_mainloop_get_api(loop), "drovenn");
    bool ok = false;
    if (ctx && pa_context_connect(ctx, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
        Scan scan{add, {}, {}, 0, false};
        bool asked = false, haveServer = false;
        while (std::chrono::steady_clock::now() < deadline) {
            pa_context_state_t st = pa_context_get_state(ctx);
            if (!PA_CONTEXT_IS_GOOD(st)) break;
            if (st == PA_CONTEXT_READY && !asked) {
                asked = true;
                scan.pending = 1;
                if (pa_operation* op = pa_context_get_server_info(ctx, OnServer, &scan)) pa_operation_unref(op);
                else break;
            }
            // pending runs 1, 0, 2, 0: one reply for the server info, then one end of list each
            // for sinks and sources.
            if (asked && scan.pending == 0 && !haveServer) {
                haveServer = true;  // the defaults are known before the lists are read
                scan.pending = 2;
                pa_operation* a = pa_context_get_sink_info_list(ctx, OnSink, &scan);
                pa_operation* b = pa_context_get_source_info_list(ctx, OnSource, &scan);
                if (a) pa_operation_unref(a);
                if (b) pa_operation_unref(b);
                if (!a || !b) break;
            }
            if (haveServer && scan.pending == 0) {
                ok = true;
                break;
            }
            // Waits at most 20000 microseconds (20 ms) for events, so that a silent server cannot
            // keep the loop from checking its deadline.
            if (pa_mainloop_prepare(loop, 20000) >= 0 && pa_mainloop_poll(loop) >= 0) pa_mainloop_dispatch(loop);
        }
        // Cancels outstanding requests while scan, which their callbacks point to, is still in
        // scope.
        pa_context_disconnect(ctx);
    }
    // The context uses the loop's API, so its reference is dropped before the loop is freed.
    if (ctx) pa_context_unref(ctx);
    pa_mainloop_free(loop);
    return ok;
}
