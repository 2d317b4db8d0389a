// engine_probe LIBDIR WORKDIR: a minimal host that loads LIBDIR/libkestrune.so
// by path (so the engine binds its run-time libraries from LIBDIR), runs
// KE_InitialObjects and KE_DestroyObjects, and prints what happened:
//   log: <each debug line>
//   init: <result>
//   destroy: <result>
#include <cstdint>
#include <cstdio>
#include <dlfcn.h>
#include <string>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: engine_probe LIBDIR WORKDIR\n");
        return 2;
    }
    std::string dir = argv[1];
    void* platform = dlopen((dir + "/libkplatform.so").c_str(), RTLD_NOW | RTLD_GLOBAL);
    void* engine = platform ? dlopen((dir + "/libkestrune.so").c_str(), RTLD_NOW | RTLD_LOCAL) : nullptr;
    if (!engine) {
        std::printf("load failed: %s\n", dlerror());
        return 3;
    }
    using Listener = void (*)(void (*)(const char*, void*), void*);
    using Init = uint32_t (*)(void*, const char*);
    using Destroy = uint32_t (*)();
    auto set_listener = reinterpret_cast<Listener>(dlsym(platform, "kh_set_debug_listener"));
    auto init = reinterpret_cast<Init>(dlsym(engine, "KE_InitialObjects"));
    auto destroy = reinterpret_cast<Destroy>(dlsym(engine, "KE_DestroyObjects"));
    if (!set_listener || !init || !destroy) {
        std::printf("missing exports\n");
        return 4;
    }
    set_listener([](const char* text, void*) { std::printf("log: %s", text); }, nullptr);
    std::printf("init: %u\n", init(nullptr, argv[2]));
    std::printf("destroy: %u\n", destroy());
    std::fflush(stdout);
    return 0;
}
