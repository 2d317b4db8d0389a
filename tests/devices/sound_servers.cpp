#include "sound_servers.h"

#include <jack/jack.h>
#include <pulse/simple.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

pid_t Spawn(const std::vector<std::string>& args, const std::string& log) {
    pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGTERM);  // never outlive the test
        FILE* f = std::fopen(log.c_str(), "w");
        if (f) {
            dup2(fileno(f), 1);
            dup2(fileno(f), 2);
        }
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

void Stop(pid_t& pid, int sig) {
    if (pid <= 0) return;
    kill(pid, sig);
    for (int i = 0; i < 300; ++i) {  // up to 3 s, then force
        if (waitpid(pid, nullptr, WNOHANG) == pid) {
            pid = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    pid = -1;
}

template <class Probe>
bool WaitFor(Probe probe, pid_t pid) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(8);
    while (std::chrono::steady_clock::now() < deadline) {
        if (waitpid(pid, nullptr, WNOHANG) == pid) return false;  // it died
        if (probe()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

void Quiet(const char*) {}

}  // namespace

void IsolateFromSystemServers() {
    std::string none = "kestrune-none-" + std::to_string(getpid());
    setenv("JACK_DEFAULT_SERVER", none.c_str(), 0);
    setenv("PULSE_SERVER", ("unix:/nonexistent/" + none).c_str(), 0);
}

// Server names come from a small fixed pool: JACK's shared registry has eight
// slots and reclaims a dead server's slot only for a server of the same name,
// so unique names would use the registry up for good after a few crashes.  A
// name whose server is alive (another test's) makes jackd exit at once; then
// the next name is tried.
JackServer::JackServer(int rate, int period) {
    setenv("JACK_NO_AUDIO_RESERVATION", "1", 1);
    jack_set_error_function(Quiet);
    jack_set_info_function(Quiet);
    for (int k = 0; k < 6 && !up; ++k) {
        name = "kestrune-test-" + std::to_string(k);
        setenv("JACK_DEFAULT_SERVER", name.c_str(), 1);
        std::string log = std::filesystem::temp_directory_path().string() + "/" + name + "-" +
                          std::to_string(getpid()) + ".log";
        // A long client timeout: a sanitizer build on a busy machine is slow, and
        // JACK would otherwise drop a late client from the graph.
        pid = Spawn({"jackd", "-n", name, "-r", "-t", "5000", "-d", "dummy", "-r", std::to_string(rate), "-p",
                     std::to_string(period)},
                    log);
        up = WaitFor(
            [] {
                jack_status_t status;
                jack_client_t* c = jack_client_open("kestrune-probe", JackNoStartServer, &status);
                if (!c) return false;
                jack_client_close(c);
                return true;
            },
            pid);
        // The probe may have reached another test's server of this name while
        // ours was still refusing the name: ours must still be running.
        if (up) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            up = waitpid(pid, nullptr, WNOHANG) == 0;
        }
        if (!up) Stop(pid, SIGTERM);
    }
}

// SIGTERM, not SIGKILL: the clients lose the server just as abruptly, and the
// server still gives its registry slot back.
void JackServer::Kill() {
    Stop(pid, SIGTERM);
    up = false;
}

// Leftover semaphores of clients that outlived the server keep their names and
// are reused by the next server of the same name.
JackServer::~JackServer() { Stop(pid, SIGTERM); }

PulseServer::PulseServer(const std::string& sink, int rate) {
    dir = std::filesystem::temp_directory_path().string() + "/kestrune-pulse-" + std::to_string(getpid());
    std::filesystem::create_directories(dir);
    socket = dir + "/native";
    std::string server = "unix:" + socket;
    setenv("PULSE_SERVER", server.c_str(), 1);
    // Clients of this process never start a server of their own.
    std::string conf = dir + "/client.conf";
    if (FILE* f = std::fopen(conf.c_str(), "w")) {
        std::fputs("autospawn = no\n", f);
        std::fclose(f);
    }
    setenv("PULSE_CLIENTCONFIG", conf.c_str(), 1);
    pid = Spawn({"env", "HOME=" + dir, "XDG_RUNTIME_DIR=" + dir, "pulseaudio", "-n", "--daemonize=no",
                 "--exit-idle-time=-1", "--disable-shm=yes", "--use-pid-file=no", "-L",
                 "module-native-protocol-unix socket=" + socket + " auth-anonymous=1", "-L",
                 "module-null-sink sink_name=" + sink + " rate=" + std::to_string(rate)},
                dir + "/log");
    up = WaitFor(
        [] {
            pa_sample_spec spec{PA_SAMPLE_S16LE, 44100, 2};
            int err = 0;
            pa_simple* s = pa_simple_new(nullptr, "probe", PA_STREAM_PLAYBACK, nullptr, "probe", &spec, nullptr,
                                         nullptr, &err);
            if (!s) return false;
            pa_simple_free(s);
            return true;
        },
        pid);
}

PulseServer::~PulseServer() {
    Stop(pid, SIGTERM);
    unsetenv("PULSE_SERVER");
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}
