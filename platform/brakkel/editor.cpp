// Plug-in editors: an LV2 X11 UI embedded by suil into the host's parent
// window.  Each open editor has a thread of its own that instantiates the UI,
// idles it and asks the host for the song's time through the callback; the
// UI's port writes become parameter changes.  Nothing here touches the
// mixing thread.
#include "brakkel.h"
#include "halvor_internal.h"
#include "plugin_registry.h"

#include <X11/Xlib.h>
#include <lv2/instance-access/instance-access.h>
#include <lv2/ui/ui.h>
#include <suil/suil.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

namespace brakkel {

struct EditorState {
    Instance* inst = nullptr;
    HWND parent = nullptr;
    std::thread thread;
    std::mutex mutex;
    std::condition_variable changed;
    bool started = false, opened = false, quit = false;
    int error = BASS_OK;
    // The host's answer to the last time request.
    double tempo = 0;
    int numerator = 0, denominator = 0;
};

namespace {

std::mutex editorMutex;  // BK_SetCallback and BK_EmbedEditor against each other

void WriteFromUi(SuilController controller, uint32_t port, uint32_t size, uint32_t protocol, const void* buffer) {
    auto* inst = static_cast<Instance*>(controller);
    if (protocol != 0 || size != sizeof(float)) return;
    const auto& params = inst->desc->controlIn;
    for (size_t i = 0; i < params.size(); ++i)
        if (params[i] == port) {
            float v;
            std::memcpy(&v, buffer, sizeof v);
            SetParam(inst, static_cast<int>(i), v);
        }
}

uint32_t PortIndex(SuilController controller, const char* symbol) {
    auto* inst = static_cast<Instance*>(controller);
    for (const PortDesc& p : inst->desc->ports)
        if (p.symbol == symbol) return p.index;
    return LV2UI_INVALID_PORT_INDEX;
}

int Resize(LV2UI_Feature_Handle handle, int width, int height) {
    auto* inst = static_cast<Instance*>(handle);
    inst->editorWidth = width;
    inst->editorHeight = height;
    return 0;
}

// The request record of a time query: the opcode word at byte 4 is 7.
struct TimeRequest {
    int32_t index;
    int32_t opcode;
    int32_t value;
    int32_t pad;
    LPARAM ptr;
    int32_t result;  // byte 24: the host clears it
    int32_t pad2;
};
static_assert(offsetof(TimeRequest, result) == 24, "the host writes the word at byte 24");

void AskTime(EditorState* e) {
    BKEDITORPROC* proc = e->inst->callback.load();
    if (!proc) return;
    TimeRequest request{0, 7, 0, 0, 0, -1, 0};
    const LPARAM answer = proc(e->inst->handle, 4, reinterpret_cast<LPARAM>(&request), 0, 0);
    if (!answer) return;
    const auto* record = reinterpret_cast<const uint8_t*>(answer);
    std::lock_guard<std::mutex> lock(e->mutex);
    std::memcpy(&e->tempo, record + 32, sizeof e->tempo);
    std::memcpy(&e->numerator, record + 64, sizeof e->numerator);
    std::memcpy(&e->denominator, record + 68, sizeof e->denominator);
}

void Report(EditorState* e, bool opened, int error) {
    std::lock_guard<std::mutex> lock(e->mutex);
    e->started = true;
    e->opened = opened;
    e->error = error;
    e->changed.notify_all();
}

void EditorLoop(EditorState* e) {
    Instance* inst = e->inst;
    const PluginDesc* d = inst->desc;
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        Report(e, false, BASS_ERROR_INIT);  // no X display
        return;
    }
    XCloseDisplay(display);  // the UI opens its own connection
    SuilHost* host = suil_host_new(WriteFromUi, PortIndex, nullptr, nullptr);
    LV2_Feature map{LV2_URID__map, UridMap()}, unmap{LV2_URID__unmap, UridUnmap()};
    LV2_Feature parent{LV2_UI__parent, e->parent};
    LV2UI_Resize resize{inst, Resize};
    LV2_Feature resizeFeature{LV2_UI__resize, &resize};
    LV2_Feature access{LV2_INSTANCE_ACCESS_URI, lilv_instance_get_handle(inst->lilv[0])};
    LV2_Feature idle{LV2_UI__idleInterface, nullptr};
    const LV2_Feature* features[] = {&map, &unmap, &parent, &resizeFeature, &access, &idle, nullptr};
    SuilInstance* ui = suil_instance_new(host, inst, LV2_UI__X11UI, d->uri.c_str(), d->uiUri.c_str(), LV2_UI__X11UI,
                                         d->uiBundle.c_str(), d->uiBinary.c_str(), features);
    if (!ui) {
        suil_host_free(host);
        Report(e, false, BASS_ERROR_CREATE);
        return;
    }
    for (size_t i = 0; i < d->controlIn.size(); ++i) {
        const float v = GetParam(inst, static_cast<int>(i));
        suil_instance_port_event(ui, d->controlIn[i], sizeof v, 0, &v);
    }
    const auto* idler = static_cast<const LV2UI_Idle_Interface*>(suil_instance_extension_data(ui, LV2_UI__idleInterface));
    Report(e, true, BASS_OK);
    for (int tick = 0;; ++tick) {
        {
            std::unique_lock<std::mutex> lock(e->mutex);
            if (e->changed.wait_for(lock, std::chrono::milliseconds(30), [e] { return e->quit; })) break;
        }
        if (idler && idler->idle(suil_instance_get_handle(ui))) break;  // the UI closed itself
        if (tick % 4 == 0) AskTime(e);
    }
    suil_instance_free(ui);
    suil_host_free(host);
}

}  // namespace

void CloseEditor(Instance* inst) {
    std::lock_guard<std::mutex> lock(editorMutex);
    EditorState* e = inst->editor;
    if (!e) return;
    {
        std::lock_guard<std::mutex> stateLock(e->mutex);
        e->quit = true;
        e->changed.notify_all();
    }
    e->thread.join();
    inst->editor = nullptr;
    delete e;
}

}  // namespace brakkel

using namespace brakkel;

extern "C" KP_EXPORT BOOL WINAPI BK_SetCallback(DWORD handle, BKEDITORPROC* proc, void* user, DWORD) {
    Instance* inst = Lookup(handle);
    if (!inst) {
        halvor_set_error(BASS_ERROR_HANDLE);
        return FALSE;
    }
    std::lock_guard<std::mutex> lock(editorMutex);
    // An open editor's thread loads the callback once per request.
    inst->callback.store(proc);
    inst->callbackUser = user;
    halvor_set_error(BASS_OK);
    return TRUE;
}

// parent 0 closes the editor (TRUE).  Otherwise TRUE when the editor is open
// in the parent window; FALSE with BASS_ERROR_NOTAVAIL for a plug-in without
// an X11 editor, BASS_ERROR_INIT without an X display, BASS_ERROR_CREATE when
// the UI fails, BASS_ERROR_ALREADY when one is open.
extern "C" KP_EXPORT DWORD WINAPI BK_EmbedEditor(DWORD handle, HWND parent) {
    Instance* inst = Lookup(handle);
    if (!inst) {
        halvor_set_error(BASS_ERROR_HANDLE);
        return FALSE;
    }
    if (!parent) {
        CloseEditor(inst);
        halvor_set_error(BASS_OK);
        return TRUE;
    }
    if (!inst->desc->hasEditor) {
        halvor_set_error(BASS_ERROR_NOTAVAIL);
        return FALSE;
    }
    std::unique_lock<std::mutex> lock(editorMutex);
    if (inst->editor) {
        halvor_set_error(BASS_ERROR_ALREADY);
        return FALSE;
    }
    auto* e = new EditorState;
    e->inst = inst;
    e->parent = parent;
    e->thread = std::thread(EditorLoop, e);
    bool opened;
    int error;
    {
        std::unique_lock<std::mutex> stateLock(e->mutex);
        e->changed.wait(stateLock, [e] { return e->started; });
        opened = e->opened;
        error = e->error;
    }
    if (!opened) {
        e->thread.join();
        delete e;
        halvor_set_error(error);
        return FALSE;
    }
    inst->editor = e;
    halvor_set_error(BASS_OK);
    return TRUE;
}
