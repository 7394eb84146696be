// Helpers shared by the benchmarks that move files: sizes and the folder from the
// environment, a data file written once outside any timing, and programs run as anchors.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <vector>

extern char** environ;

namespace benchfiles {

// The slice that peers and the content storage move.
constexpr int kSlice = 16384;

// A size in megabytes from an environment variable (the fallback when unset or not
// positive), in bytes.
inline int64_t Megabytes(const char* variable, long long fallback) {
    const char* text = std::getenv(variable);
    const long long value = text ? std::atoll(text) : fallback;
    return (value > 0 ? value : fallback) * 1024 * 1024;
}

// name in TORVA_BENCH_DIR (default the current folder).
// The folder the benchmark files live in (a save folder for the storage).
inline std::string BenchDir() {
    const char* dir = std::getenv("TORVA_BENCH_DIR");
    return dir && *dir ? dir : ".";
}

inline std::string BenchPath(const std::string& name) { return BenchDir() + "/" + name; }

inline std::vector<char>& Slice() {
    static std::vector<char> slice(kSlice, 'q');
    return slice;
}

// The file at path, total bytes of slices; written once per program, outside any timing
// (which leaves it in the page cache).
inline void EnsureData(const std::string& path, int64_t total) {
    static bool done = false;
    if (done) return;
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    for (int64_t at = 0; fd >= 0 && at < total; at += kSlice) {
        if (pwrite(fd, Slice().data(), kSlice, at) != kSlice) break;
    }
    if (fd >= 0) close(fd);
    done = true;
}

// Runs a program to its end (no shell), with the output streams named in quiet
// (STDOUT_FILENO, STDERR_FILENO) sent to /dev/null. True when it exits with status 0.
inline bool RunProgram(const std::vector<std::string>& words, std::initializer_list<int> quiet = {}) {
    std::vector<char*> argv;
    for (const std::string& w : words) argv.push_back(const_cast<char*>(w.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (const int stream : quiet) posix_spawn_file_actions_addopen(&actions, stream, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int started = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    return started == 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace benchfiles
