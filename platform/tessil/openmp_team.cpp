// FluidSynth built with OpenMP (Debian's build is) opens OpenMP regions in
// two places we call, each on a team as large as the cores this process may
// use: its font load checks and trims every sample in a task of its own, and
// every block it renders forks its effects over the team.  Neither gains
// from the team here.  The load's tasks are small: on four cores TimGM6mb
// loaded in 18 to 24 ms on one thread against 37 to 62 ms on the team (its
// hand-offs, and its threads spinning for work once done), FluidR3_GM in 114
// to 131 ms against 118 to 149 ms.  The render forks a team per block to run
// one effects unit: the demo song took 0.31 to 0.33 s of CPU on one thread
// against 0.43 to 0.58 s with the team woken (thousands of futex wake-ups).  The samples are the
// same either way (the work does not depend on the thread that does it).
//
// The team size is per thread in OpenMP, so a scope sets it on the calling
// thread and gives the old one back; the runtime is the one FluidSynth
// loaded (looked up, not linked: without it there is nothing to do).  The
// first change on a thread allocates the thread's settings, so the reads of
// device threads (real-time) are left alone: only a load and an export's
// reads on its own thread use the scope.
#include "openmp_team.h"

#include <dlfcn.h>

namespace tessil {

namespace {

using GetThreads = int (*)();
using SetThreads = void (*)(int);

struct OpenMpRuntime {
    GetThreads get = nullptr;
    SetThreads set = nullptr;
};

const OpenMpRuntime& Runtime() {
    static const OpenMpRuntime runtime = [] {
        OpenMpRuntime r;
        if (void* lib = dlopen("libgomp.so.1", RTLD_LAZY | RTLD_NOLOAD)) {
            r.get = reinterpret_cast<GetThreads>(dlsym(lib, "omp_get_max_threads"));
            r.set = reinterpret_cast<SetThreads>(dlsym(lib, "omp_set_num_threads"));
            if (!r.get || !r.set) r = OpenMpRuntime{};
            dlclose(lib);  // NOLOAD took a reference of its own; FluidSynth keeps the library loaded
        }
        return r;
    }();
    return runtime;
}

}  // namespace

OneOpenMpThread::OneOpenMpThread() {
    const OpenMpRuntime& r = Runtime();
    if (!r.get) return;
    const int now = r.get();
    if (now <= 1) return;
    team = now;
    r.set(1);
}

OneOpenMpThread::~OneOpenMpThread() {
    if (team > 1) Runtime().set(team);
}

}  // namespace tessil
