// Plug-in editors: an LV2 X11 editor (an LSP plug-in) opens inside a parent
// window of a private Xvfb server and closes again; without an X display, or
// for a plug-in without an editor, BK_EmbedEditor fails with its error.
#include "../halvor/fixtures.h"
#include "brakkel.h"
#include "halvor_internal.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <glob.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

// The editor's UI library (LSP's) and the X libraries under it keep caches
// that they never free; the test keeps the UI library mapped (see below) so
// that the leak checker can name it.  Only a sanitizer build reads this.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:lsp-plugins-lv2ui\nleak:libX11.so\nleak:libcairo.so\nleak:libfontconfig.so\nleak:libfreetype.so\n";
}

namespace {

constexpr const char* kLspBundle = "/usr/lib/lv2/lsp-plugins.lv2";
constexpr const char* kDelayWithEditor = "http://lsp-plug.in/plugins/lv2/comp_delay_mono";
constexpr const char* kAmp = "http://plugin.org.uk/swh-plugins/amp";

// Xvfb on a display it picks itself (-displayfd), stopped at the end.
struct Xvfb {
    pid_t pid = -1;
    std::string display;
    bool Start() {
        int fds[2];
        if (access("/usr/bin/Xvfb", X_OK) != 0 || pipe(fds) != 0) return false;
        const std::string fd = std::to_string(fds[1]);
        const char* argv[] = {"/usr/bin/Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", "-screen", "0", "640x480x24",
                              nullptr};
        if (posix_spawn(&pid, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ) != 0) pid = -1;
        close(fds[1]);
        char number[16] = {};
        const ssize_t n = pid > 0 ? read(fds[0], number, sizeof number - 1) : -1;  // blocks until the server is ready
        close(fds[0]);
        if (n <= 0) return false;
        char name[32];
        std::snprintf(name, sizeof name, ":%d", std::atoi(number));
        display.assign(name);
        return true;
    }
    ~Xvfb() {
        if (pid <= 0) return;
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
    }
};

std::atomic<int> timeRequests{0};

LPARAM WINAPI CountTime(DWORD, DWORD action, LPARAM a, LPARAM, LPARAM) {
    static uint8_t record[80] = {};
    if (action != 4 || !a) return 0;
    ++timeRequests;
    return reinterpret_cast<LPARAM>(record);
}

TEST(Editor, OpensInAnXvfbParentWindowAndCloses) {
    EnsureNoSound();
    if (access("/usr/bin/Xvfb", X_OK) != 0) GTEST_SKIP() << "no Xvfb binary";
    if (BK_CheckVSTFile(kLspBundle, nullptr) == 0 || BK_CheckVSTFile(kDelayWithEditor, nullptr) != BK_KIND_EFFECT)
        GTEST_SKIP() << "lsp-plugins-lv2 is not installed";
    // suil unloads the UI library when the editor closes; holding it keeps
    // its frames nameable for the leak checker's suppressions.
    glob_t ui{};
    if (glob((std::string(kLspBundle) + "/lsp-plugins-lv2ui-*.so").c_str(), 0, nullptr, &ui) == 0 && ui.gl_pathc)
        dlopen(ui.gl_pathv[0], RTLD_NOW | RTLD_LOCAL);
    globfree(&ui);
    HSTREAM s = BASS_StreamCreate(44100, 1, BASS_STREAM_DECODE | BASS_SAMPLE_FLOAT, STREAMPROC_DUMMY, nullptr);
    const DWORD dsp = BK_ChannelSetDSPEx(s, kDelayWithEditor, 0, 0, 0, 0, 0);
    ASSERT_NE(dsp, 0u);
    BK_PLUGININFO info{};
    ASSERT_TRUE(BK_GetInfo(dsp, &info));
    EXPECT_EQ(info.has_editor, 1);
    EXPECT_GT(info.editor_width, 0);

    // No X display: refused with the library's error.
    const char* saved = std::getenv("DISPLAY");
    const std::string before = saved ? saved : "";
    unsetenv("DISPLAY");
    EXPECT_FALSE(BK_EmbedEditor(dsp, reinterpret_cast<HWND>(uintptr_t(1))));
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_INIT);

    Xvfb server;
    ASSERT_TRUE(server.Start());
    setenv("DISPLAY", server.display.c_str(), 1);
    Display* x = XOpenDisplay(nullptr);
    ASSERT_NE(x, nullptr);
    const Window parent = XCreateSimpleWindow(x, DefaultRootWindow(x), 0, 0, 400, 300, 0, 0, 0);
    XMapWindow(x, parent);
    XSync(x, False);

    ASSERT_TRUE(BK_SetCallback(dsp, CountTime, nullptr, 2));
    ASSERT_TRUE(BK_EmbedEditor(dsp, reinterpret_cast<HWND>(uintptr_t(parent)))) << BASS_ErrorGetCode();
    EXPECT_FALSE(BK_EmbedEditor(dsp, reinterpret_cast<HWND>(uintptr_t(parent))));
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_ALREADY);
    // The editor's window is a child of the parent.
    Window root, up, *children = nullptr;
    unsigned count = 0;
    for (int i = 0; i < 200 && count == 0; ++i) {
        if (children) XFree(children);
        children = nullptr;
        XQueryTree(x, parent, &root, &up, &children, &count);
        if (!count) usleep(10000);
    }
    if (children) XFree(children);
    EXPECT_GT(count, 0u);
    // It asks the host for the time while open.
    for (int i = 0; i < 500 && timeRequests.load() == 0; ++i) usleep(10000);
    EXPECT_GT(timeRequests.load(), 0);

    EXPECT_TRUE(BK_SetCallback(dsp, nullptr, nullptr, 0));
    EXPECT_TRUE(BK_EmbedEditor(dsp, nullptr));
    EXPECT_TRUE(BK_ChannelRemoveDSP(s, dsp));
    XDestroyWindow(x, parent);
    XCloseDisplay(x);
    BASS_StreamFree(s);

    // A plug-in without an editor.
    s = BASS_StreamCreate(44100, 1, BASS_STREAM_DECODE | BASS_SAMPLE_FLOAT, STREAMPROC_DUMMY, nullptr);
    const DWORD amp = BK_ChannelSetDSPEx(s, kAmp, 0, 0, 0, 0, 0);
    if (amp) {
        EXPECT_FALSE(BK_EmbedEditor(amp, reinterpret_cast<HWND>(uintptr_t(parent))));
        EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_NOTAVAIL);
        BK_ChannelRemoveDSP(s, amp);
    }
    BASS_StreamFree(s);
    if (saved) setenv("DISPLAY", before.c_str(), 1);
}

}  // namespace
