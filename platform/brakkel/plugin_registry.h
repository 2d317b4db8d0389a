// Handles of hosted plug-ins: a lock-free table indexed by the low 16 bits of
// the core handle (its slot), so that BK_ProcessEvent can find an instrument
// from a sync callback on the mixing thread without a lock.
#pragma once

#include "plugin_instance.h"

namespace brakkel {

Instance* Lookup(DWORD handle);
void Publish(Instance* inst);
// Takes the handle out of the table and waits out any render or sync that
// may still hold it (they run under the core lock).
void Unpublish(Instance* inst);

// The editor of an instance, closed before the instance goes (editor.cpp).
void CloseEditor(Instance* inst);

}  // namespace brakkel
