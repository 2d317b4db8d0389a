// Every export runs its body through GuardExport, so that no C++ exception
// crosses the C boundary: an escaped exception is logged and the export
// returns its failure value.  RequireReady refuses calls made before
// KE_InitialObjects succeeded.
#pragma once

#include "core/lifecycle.h"
#include "core/logging.h"
#include "kestrune.h"

#include <exception>
#include <new>

template <class Result, class Body>
Result GuardExport(const char* name, Result failure, Body&& body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        LogLine("%s: out of memory\n", name);
    } catch (const std::exception& e) {
        LogLine("%s: %s\n", name, e.what());
    } catch (...) {
        LogLine("%s: unexpected failure\n", name);
    }
    return failure;
}

// For exports that need the ready state: runs the body when ready, otherwise
// logs and returns `notReady`.
template <class Result, class Body>
Result ReadyExport(const char* name, Result notReady, Result failure, Body&& body) noexcept {
    if (!ModuleReady()) {
        LogLine("%s called before KE_InitialObjects\n", name);
        return notReady;
    }
    return GuardExport(name, failure, static_cast<Body&&>(body));
}
