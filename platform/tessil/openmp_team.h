// FluidSynth's OpenMP regions on a team of one thread (see openmp_team.cpp).
#pragma once

namespace tessil {

// For its lifetime, the OpenMP regions the calling thread opens (FluidSynth's)
// run on that thread alone; the team size it had comes back at the end.
// Nothing to do where FluidSynth brought no OpenMP runtime into the process.
struct OneOpenMpThread {
    OneOpenMpThread();
    ~OneOpenMpThread();
    OneOpenMpThread(const OneOpenMpThread&) = delete;
    OneOpenMpThread& operator=(const OneOpenMpThread&) = delete;
    int team = 0;  // the team size to give back (0: none was changed)
};

}  // namespace tessil
