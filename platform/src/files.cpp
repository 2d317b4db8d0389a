// Files for the engine and the run-time libraries: opening inputs without
// waiting on them, free space, and the advisory lock of a workspace.
#include "kplatform.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

extern "C" FILE* kp_open_regular_file(const char* path) {
    if (!path || !*path) {
        errno = ENOENT;
        return nullptr;
    }
    // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer
    // for ever; the type is known only once it is open.
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return nullptr;
    struct stat st;
    const bool known = fstat(fd, &st) == 0;
    if (!known || !S_ISREG(st.st_mode)) {
        const int error = !known ? errno : S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        close(fd);
        errno = error;
        return nullptr;
    }
    const int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    FILE* f = fdopen(fd, "rb");
    if (!f) {
        const int error = errno;
        close(fd);
        errno = error;
    }
    return f;
}

extern "C" int kp_free_space(const char* path, uint64_t* bytes) {
    struct statvfs vfs;
    if (!path || !bytes) {
        errno = EINVAL;
        return -1;
    }
    if (statvfs(path, &vfs) != 0) return -1;
    *bytes = static_cast<uint64_t>(vfs.f_bavail) * static_cast<uint64_t>(vfs.f_frsize);
    return 0;
}

extern "C" int kp_lock_file(const char* path) {
    if (!path || !*path) {
        errno = ENOENT;
        return -1;
    }
    // flock, not fcntl: its lock belongs to this open file, so another open
    // and close of the same file in the process cannot drop it by accident.
    const int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0644);
    if (fd < 0) return -1;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

extern "C" void kp_unlock_file(int handle) {
    if (handle >= 0) close(handle);  // drops the lock
}
