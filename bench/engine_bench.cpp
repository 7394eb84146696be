// The engine thread at rest and its wake-up: the CPU an idle engine takes (with no connection
// and with 60 idle inbound connections, each from its own loopback address), and the time
// from a connection arriving to the engine holding it. Goals: under 1% of a core at rest,
// well under a millisecond to wake.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "net/socket.h"
#include "swarm/base.h"
#include "swarm/manager.h"

namespace {

double CpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

int Dial(int port, uint8_t last) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(0x7F000000u | 0x010000u | last);   // 127.1.0.<last>: one address each
    ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

struct Engine {
    Manager* manager = nullptr;
    ManagerMember* member = nullptr;
    Engine() {
        Manager_Create(&manager);
        Manager_AddBase(manager, &member);
        Manager_SetActive(manager, 1);
        while (Manager_GetListenPort(manager) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~Engine() {
        Manager_ReleaseBase(manager, &member);
        Manager_Delete(&manager);
    }
};

// CPU of the whole process (the engine thread; this one sleeps) as a share of one core.
// Arguments: idle connections, seconds, whether the transfer runs.
void Idle(benchmark::State& state) {
    Engine e;
    if (state.range(2)) Base_SetActive(Manager_GetMemberBase(e.member), 1);
    std::vector<int> fds;
    for (int i = 0; i < state.range(0); ++i) fds.push_back(Dial(Manager_GetListenPort(e.manager), static_cast<uint8_t>(i + 1)));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const int seconds = static_cast<int>(state.range(1));
    double share = 0;
    int64_t passes = 0;
    for (auto _ : state) {
        const double cpu = CpuSeconds();
        const int64_t before = Manager_GetPassCount(e.manager);
        const auto start = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        share = (CpuSeconds() - cpu) / wall * 100;
        passes = Manager_GetPassCount(e.manager) - before;
        state.SetIterationTime(wall);
    }
    state.counters["cpu_percent"] = share;
    state.counters["passes_per_s"] = static_cast<double>(passes) / seconds;
    state.counters["pending"] = Manager_GetPendingCount(e.manager);
    for (int fd : fds) ::close(fd);
}

// From connect() returning to the engine holding the connection.
void WakeUp(benchmark::State& state) {
    Engine e;
    const int port = Manager_GetListenPort(e.manager);
    std::vector<double> micros;
    int next = 1;
    for (auto _ : state) {
        const int before = Manager_GetPendingCount(e.manager);
        const auto start = std::chrono::steady_clock::now();
        const int fd = Dial(port, static_cast<uint8_t>(next++ % 250 + 1));
        while (Manager_GetPendingCount(e.manager) == before) {
        }
        const double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(us / 1e6);
        micros.push_back(us);
        ::close(fd);
        // Let the pending slot go again (the engine drops it after its time-out only).
        if (Manager_GetPendingCount(e.manager) >= MANAGER_PENDING_LIMIT - 1) break;
    }
    std::sort(micros.begin(), micros.end());
    if (!micros.empty()) {
        state.counters["median_us"] = micros[micros.size() / 2];
        state.counters["max_us"] = micros.back();
    }
}

}  // namespace

BENCHMARK(Idle)->Args({0, 5, 0})->Args({60, 5, 0})->Args({0, 5, 1})->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(WakeUp)->Iterations(60)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
