// Dynamic libraries: LoadLibraryA with the caller's directory first, like the
// application directory rule of the system the engine was born on.
#include "kplatform.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <link.h>
#include <stdlib.h>
#include <string>
#include <unistd.h>

namespace {
thread_local DWORD t_last_error = 0;
}

void KpSetLastError(DWORD code) { t_last_error = code; }

extern "C" DWORD WINAPI GetLastError(void) { return t_last_error; }

// Error numbers for loader failures, distinct from errno values.
enum : DWORD { kErrorModNotFound = 126, kErrorProcNotFound = 127 };

static HMODULE OpenAndReport(const char* path) {
    void* h = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!h) {
        t_last_error = kErrorModNotFound;
        const char* why = dlerror();
        std::string line = std::string("LoadLibraryA: ") + (why ? why : path) + "\n";
        OutputDebugStringA(line.c_str());
    }
    return h;
}

// Directory (with its trailing '/') of the loaded object that holds `address`.
static std::string DirectoryOf(const void* address) {
    Dl_info info;
    if (!address || !dladdr(address, &info) || !info.dli_fname) return {};
    std::string path(info.dli_fname);
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

__attribute__((noinline)) static HMODULE LoadFrom(const char* file, void* caller) {
    if (!file || !*file) {
        t_last_error = kErrorModNotFound;
        return nullptr;
    }
    if (!std::strchr(file, '/')) {
        // The caller's directory first, then this platform library's own
        // (installed beside the engine), so a bare name resolves the same way
        // whoever links the engine's code.  In each, the file itself (the
        // build tree keeps every library in one directory) and then its
        // kestrune/ folder (the installed run-time libraries live in
        // lib/kestrune/, out of the linker's search path).
        const std::string dirs[] = {DirectoryOf(caller), DirectoryOf(reinterpret_cast<const void*>(&DirectoryOf))};
        const char* const folders[] = {"", "kestrune/"};
        for (const std::string& dir : dirs) {
            if (dir.empty()) continue;
            for (const char* folder : folders) {
                std::string candidate = dir + folder + file;
                if (access(candidate.c_str(), F_OK) != 0) continue;
                HMODULE h = OpenAndReport(candidate.c_str());
                if (h) t_last_error = 0;
                return h;
            }
        }
    }
    HMODULE h = OpenAndReport(file);
    if (h) t_last_error = 0;
    return h;
}

extern "C" HMODULE WINAPI LoadLibraryA(const char* file) {
    return LoadFrom(file, __builtin_extract_return_addr(__builtin_return_address(0)));
}

extern "C" FARPROC WINAPI GetProcAddress(HMODULE module, const char* name) {
    if (!module || !name) {
        t_last_error = kErrorProcNotFound;
        return nullptr;
    }
    dlerror();
    void* p = dlsym(module, name);
    if (!p) {
        t_last_error = kErrorProcNotFound;
        return nullptr;
    }
    return reinterpret_cast<FARPROC>(p);
}

extern "C" BOOL WINAPI FreeLibrary(HMODULE module) {
    if (!module) return FALSE;
    return dlclose(module) == 0 ? TRUE : FALSE;
}

extern "C" DWORD WINAPI GetModuleFileNameA(HMODULE module, char* buffer, DWORD size) {
    if (!buffer || size == 0) return 0;
    std::string path;
    if (!module) {
        char tmp[PATH_MAX];
        ssize_t n = readlink("/proc/self/exe", tmp, sizeof tmp - 1);
        if (n <= 0) {
            t_last_error = static_cast<DWORD>(errno);
            return 0;
        }
        path.assign(tmp, static_cast<size_t>(n));
    } else {
        link_map* map = nullptr;
        if (dlinfo(module, RTLD_DI_LINKMAP, &map) != 0 || !map || !map->l_name) {
            t_last_error = kErrorModNotFound;
            return 0;
        }
        char resolved[PATH_MAX];
        path = realpath(map->l_name, resolved) ? resolved : map->l_name;
    }
    size_t n = path.size() < size - 1 ? path.size() : size - 1;
    std::memcpy(buffer, path.data(), n);
    buffer[n] = 0;
    return static_cast<DWORD>(n);
}
