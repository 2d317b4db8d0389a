/*
 * Publish stores an instance at the low 16 bits of its handle; Lookup then compares the whole
 * handle, so a stale handle whose slot was reused finds null.
 */
#include "plugin_registry.h"

#include "halvor_internal.h"

#include <atomic>

namespace brakkel {
namespace {

std::atomic<Instance*> slots[65536];

}  // namespace

Instance* Lookup(DWORD handle) {
    if (!handle) return nullptr;
    Instance* inst = slots[handle & 0xFFFF].load(std::memory_order_acquire);
    return inst && inst->handle == handle ? inst : nullptr;
}

void Publish(Instance* inst) { slots[inst->handle & 0xFFFF].store(inst, std::memory_order_release); }

void Unpublish(Instance* inst) {
    // The exchange leaves the slot alone when another instance was published there meanwhile.
    Instance* expected = inst;
    slots[inst->handle & 0xFFFF].compare_exchange_strong(expected, nullptr);
    halvor_lock(TRUE);
    halvor_lock(FALSE);
}

}  // namespace brakkel
