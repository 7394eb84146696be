// A 1 GiB download from nginx on loopback, into memory and into a file, by our HTTP client
// and by curl in the same run (curl writes to /dev/null for the memory cases). "Memory"
// reuses one object, whose body buffer is kept between requests; "MemoryFresh" makes a new
// object for every download, so the first touch of the gigabyte is timed too. nginx is
// started here on a free port with its own configuration and a sparse file as content.
// Size: TORVA_BENCH_MB (default 1024); folder: TORVA_BENCH_DIR (default the current one).
// Prints ours/anchor speed ratios at the end; the goal is 0.9 or better.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "../tests/support/nginx.h"
#include "bench_files.h"
#include "net/webget.h"
#include "ratio.h"
#include "runtime/file.h"

namespace {

int64_t TotalBytes() { return benchfiles::Megabytes("TORVA_BENCH_MB", 1024); }

std::string BenchFolder() { return std::filesystem::absolute(benchfiles::BenchPath("http_bench.d")).string(); }

struct Server {
    pid_t pid = 0;
    int port = 0;
    std::string url;

    Server() {
        const std::string dir = BenchFolder();
        std::filesystem::create_directories(dir + "/www");
        std::filesystem::create_directories(dir + "/tmp");
        const int fd = ::open((dir + "/www/large.bin").c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
        if (fd >= 0) {
            if (ftruncate(fd, TotalBytes()) != 0) std::perror("ftruncate");
            ::close(fd);
        }
        port = testsupport::FreeLoopbackPort();
        testsupport::WriteNginxConfig(dir, port, "  sendfile on;\n", "");
        pid = testsupport::StartNginx(dir, port);
        url = "http://127.0.0.1:" + std::to_string(port) + "/large.bin";
    }
    ~Server() {
        testsupport::StopNginx(pid);
        std::error_code ignored;
        std::filesystem::remove_all(BenchFolder(), ignored);
    }
};

Server& TheServer() {
    static Server server;
    return server;
}

void Finish(benchmark::State& state) { state.SetBytesProcessed(state.iterations() * TotalBytes()); }

void Curl(benchmark::State& state, const std::string& output) {
    Server& server = TheServer();
    for (auto _ : state) {
        if (!benchfiles::RunProgram({"curl", "-s", "-f", "-o", output, server.url})) {
            state.SkipWithError("curl failed");
            break;
        }
    }
    Finish(state);
}

void OursMemory(benchmark::State& state) {
    Server& server = TheServer();
    WebGet* w = nullptr;
    WebGet_Create(&w);
    // One untimed fetch first: the object keeps its body buffer between requests, so the
    // timed ones measure the transfer, not the first touch of a fresh gigabyte.
    WebGet_Fetch(w, server.url.c_str(), TotalBytes());
    for (auto _ : state) {
        if (!WebGet_Fetch(w, server.url.c_str(), TotalBytes())) {
            state.SkipWithError("fetch failed");
            break;
        }
        const char* data = nullptr;
        int64_t length = 0;
        WebGet_GetBody(w, &data, &length);
        if (length != TotalBytes()) state.SkipWithError("short body");
    }
    WebGet_Delete(&w);
    Finish(state);
}

// A new object per download: the body buffer is allocated (and zero-filled by the tracked
// allocator) inside the timing, as for a one-off fetch.
void OursMemoryFresh(benchmark::State& state) {
    Server& server = TheServer();
    for (auto _ : state) {
        WebGet* w = nullptr;
        WebGet_Create(&w);
        const int ok = WebGet_Fetch(w, server.url.c_str(), TotalBytes());
        const char* data = nullptr;
        int64_t length = 0;
        WebGet_GetBody(w, &data, &length);
        WebGet_Delete(&w);
        if (!ok || length != TotalBytes()) {
            state.SkipWithError("fetch failed");
            break;
        }
    }
    Finish(state);
}

void OursFile(benchmark::State& state) {
    Server& server = TheServer();
    const std::string path = BenchFolder() + "/ours.out";
    WebGet* w = nullptr;
    WebGet_Create(&w);
    File* file = nullptr;
    File_Create(&file);
    WebGet_SetDataCallback(w, file, [](WebGet*, void* user, const char* data, int length, int*) {
        int count = 0;
        return File_Write(static_cast<File*>(user), data, length, &count) && count == length ? 1 : 0;
    });
    for (auto _ : state) {
        if (!File_Open(file, path.c_str(), FILE_WRITE)) {
            state.SkipWithError("open");
            break;
        }
        WebGet_SetUrl(w, server.url.c_str());
        int result = 0;
        WebGet_Process(w, &result);
        File_Close(file);
        if (!result || WebGet_GetBodyReceived(w) != TotalBytes()) {
            state.SkipWithError("download failed");
            break;
        }
    }
    File_Delete(&file);
    WebGet_Delete(&w);
    Finish(state);
}

}  // namespace

int main(int argc, char** argv) {
    const auto add = [](const char* name, auto body) {
        benchmark::RegisterBenchmark(name, body)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);
    };
    add("Memory/curl", [](benchmark::State& s) { Curl(s, "/dev/null"); });
    add("Memory/ours", OursMemory);
    add("MemoryFresh/ours", OursMemoryFresh);
    add("File/curl", [](benchmark::State& s) { Curl(s, BenchFolder() + "/curl.out"); });
    add("File/ours", OursFile);
    TheServer();
    const int code = benchratio::Run(argc, argv,
                                     {benchratio::Measure::kBytesPerSecond,
                                      {
                                          {"into memory vs curl", "Memory/ours", "Memory/curl", 0.9},
                                          {"into fresh memory vs curl", "MemoryFresh/ours", "Memory/curl", 0.9},
                                          {"into a file vs curl", "File/ours", "File/curl", 0.9},
                                      }});
    return code;
}
