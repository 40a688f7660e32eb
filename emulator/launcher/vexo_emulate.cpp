// vexo-emulate: runs a command with emulated detectors attached.
//
//   vexo-emulate [--device PROFILE]... [--] command [args...]
//
// PROFILE is a device profile ("type=5,serial=ABC123,boot=1,stream=0x81"; see emulator.hpp); without
// --device one detector of type 5 is attached. The launcher must run under umockdev-wrapper; when it does
// not, it re-executes itself under it. The emulated devices are served by this process while
// the command runs; the command finds them through $UMOCKDEV_DIR, which it inherits. The exit
// status is the command's (128 + signal number when a signal ended it).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "vexo_emu/emulator.hpp"

namespace {

volatile sig_atomic_t g_child = 0;

void Forward(int signal_number) {
    if (g_child > 0) kill(g_child, signal_number);
}

int Usage(const char* self) {
    std::fprintf(stderr, "usage: %s [--device PROFILE]... [--] command [args...]\n", self);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (!vexo_emu::Emulator::InMockEnvironment()) {
        std::vector<char*> args;
        args.push_back(const_cast<char*>("umockdev-wrapper"));
        for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
        args.push_back(nullptr);
        execvp("umockdev-wrapper", args.data());
        std::fprintf(stderr, "vexo-emulate: cannot run umockdev-wrapper: %s\n", std::strerror(errno));
        return 127;
    }

    std::vector<std::string> profiles;
    int i = 1;
    for (; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--") {
            ++i;
            break;
        }
        if (arg == "--device" && i + 1 < argc) {
            profiles.push_back(argv[++i]);
        } else if (arg.rfind("--device=", 0) == 0) {
            profiles.push_back(arg.substr(9));
        } else if (arg == "-h" || arg == "--help") {
            return Usage(argv[0]);
        } else if (arg.rfind("-", 0) == 0) {
            return Usage(argv[0]);
        } else {
            break;
        }
    }
    if (i >= argc) return Usage(argv[0]);
    if (profiles.empty()) profiles.push_back("type=5");

    try {
        // The command lives in another process: its buffers always travel through umockdev.
        vexo_emu::Emulator emulator(vexo_emu::EmulatorOptions{.same_process_fast_path = false});
        for (const std::string& profile : profiles) emulator.Attach(vexo_emu::ParseDeviceProfile(profile));

        struct sigaction action {};
        action.sa_handler = Forward;
        sigemptyset(&action.sa_mask);
        for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaction(sig, &action, nullptr);

        const pid_t child = fork();
        if (child < 0) {
            std::perror("vexo-emulate: fork");
            return 127;
        }
        if (child == 0) {
            execvp(argv[i], argv + i);
            std::fprintf(stderr, "vexo-emulate: cannot run %s: %s\n", argv[i], std::strerror(errno));
            _exit(127);
        }
        g_child = child;
        int status = 0;
        while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        if (WIFEXITED(status)) return WEXITSTATUS(status);
        if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
        return 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vexo-emulate: %s\n", e.what());
        return 127;
    }
}
