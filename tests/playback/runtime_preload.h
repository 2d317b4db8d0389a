// The engine binds its run-time libraries by bare file name, looked for beside
// the calling module and then on the search path.  Under the sanitizers the
// loader call comes from the sanitizer's interceptor, whose search path does
// not hold build/lib; loading each library once by its path first lets the
// bare names resolve to the loaded objects.
#pragma once

#include "test_support.h"

#include <dlfcn.h>

inline void PreloadRuntimeLibraries() {
    static bool done = false;
    if (done) return;
    done = true;
    for (const char* lib : {"halvor.bin", "tessil.bin", "quamber.bin", "drovenn.bin", "saltrup.bin", "vindeck.bin",
                            "yelbrin.bin", "morrant.bin", "Nolvari.dll", "Dastrel.dll", "Brakkel.dll", "Zelpho.dll"})
        dlopen((BuildLibDir() + "/" + lib).c_str(), RTLD_NOW | RTLD_LOCAL);
}
