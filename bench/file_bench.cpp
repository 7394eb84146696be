// Sequential 16 KB slices through File (a seek and a write or read per slice, as the content
// storage does) against raw pwrite/pread loops and against dd bs=16k, in the same run.
// Size: TORVA_BENCH_MB (default 1024); folder: TORVA_BENCH_DIR (default the current one).
// Prints ours/anchor wall-time ratios at the end.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "bench_files.h"
#include "ratio.h"
#include "runtime/file.h"

namespace {

using benchfiles::kSlice;
using benchfiles::Slice;

// Reads TORVA_BENCH_MB and gives the size in bytes. The default of 1024 gives 1073741824 bytes,
// which is 65536 slices of 16 KB.
int64_t TotalBytes() { return benchfiles::Megabytes("TORVA_BENCH_MB", 1024); }

// The write benchmarks unlink and rewrite the same path that the read benchmarks read from.
std::string DataPath() { return benchfiles::BenchPath("file_bench.data"); }

// The file to read: written once, outside any timing.
void EnsureData() { benchfiles::EnsureData(DataPath(), TotalBytes()); }

// The byte count is iterations times the size, so three iterations at the default size count as 3
// GiB for the rate.
void Finish(benchmark::State& state) { state.SetBytesProcessed(state.iterations() * TotalBytes()); }

void OursWrite(benchmark::State& state, bool flush) {
    File* file = nullptr;
    File_Create(&file);
    for (auto _ : state) {
        // Unlinking first makes every iteration create a fresh file instead of overwriting the
        // previous run's blocks. The unlink sits inside the timed loop for all three writers
        // alike.
        unlink(DataPath().c_str());
        if (!File_Open(file, DataPath().c_str(), 0x3)) state.SkipWithError("open");
        int count = 0;
        for (int64_t at = 0; at < TotalBytes(); at += kSlice) {
            // The explicit seek before each write mirrors the content storage's pattern. The
            // pwrite anchor instead passes the offset in the call itself.
            File_Seek(file, at, FILE_FROM_START);
            if (!File_Write(file, Slice().data(), kSlice, &count)) {
                state.SkipWithError("write");
                break;
            }
        }
        // When flush is set, the sync is timed too. This matches fdatasync in RawWrite and
        // conv=fdatasync in DdWrite.
        if (flush) File_Flush(file);
        File_Close(file);
    }
    File_Delete(&file);
    Finish(state);
}

void RawWrite(benchmark::State& state, bool flush) {
    for (auto _ : state) {
        unlink(DataPath().c_str());
        const int fd = open(DataPath().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        for (int64_t at = 0; at < TotalBytes(); at += kSlice) {
            if (pwrite(fd, Slice().data(), kSlice, at) != kSlice) {
                state.SkipWithError("pwrite");
                break;
            }
        }
        // fdatasync waits until the written data reaches the disk before the iteration ends.
        if (flush) fdatasync(fd);
        close(fd);
    }
    Finish(state);
}

void OursRead(benchmark::State& state) {
    EnsureData();
    File* file = nullptr;
    File_Create(&file);
    std::vector<char> buffer(kSlice);
    for (auto _ : state) {
        // Reopening on every iteration keeps the open and close inside the timing, as the raw and
        // dd readers also do.
        if (!File_Open(file, DataPath().c_str(), 0x41)) state.SkipWithError("open");
        int count = 0;
        for (int64_t at = 0; at < TotalBytes(); at += kSlice) {
            File_Seek(file, at, FILE_FROM_START);
            File_Read(file, buffer.data(), kSlice, &count);
        }
        File_Close(file);
        // Passing the buffer to DoNotOptimize stops the reads from being treated as unused work.
        benchmark::DoNotOptimize(buffer.data());
    }
    File_Delete(&file);
    Finish(state);
}

void RawRead(benchmark::State& state) {
    EnsureData();
    std::vector<char> buffer(kSlice);
    for (auto _ : state) {
        const int fd = open(DataPath().c_str(), O_RDONLY | O_CLOEXEC);
        for (int64_t at = 0; at < TotalBytes(); at += kSlice) {
            if (pread(fd, buffer.data(), kSlice, at) != kSlice) {
                state.SkipWithError("pread");
                break;
            }
        }
        close(fd);
        benchmark::DoNotOptimize(buffer.data());
    }
    Finish(state);
}

// dd as a whole process: exit status 0 or the benchmark is skipped.
bool RunDd(const std::vector<std::string>& words) { return benchfiles::RunProgram(words, {STDERR_FILENO}); }

// dd copies whole blocks of bs=16k, matching kSlice, so its count is the size divided by 16 KB:
// 65536 at the default size.
std::string Count() { return "count=" + std::to_string(TotalBytes() / kSlice); }

void DdWrite(benchmark::State& state, bool flush) {
    for (auto _ : state) {
        unlink(DataPath().c_str());
        std::vector<std::string> words = {"dd", "if=/dev/zero", "of=" + DataPath(), "bs=16k", Count()};
        // conv=fdatasync makes dd sync its output before exiting, which is the counterpart of the
        // flush flag.
        if (flush) words.push_back("conv=fdatasync");
        if (!RunDd(words)) state.SkipWithError("dd");
    }
    Finish(state);
}

void DdRead(benchmark::State& state) {
    EnsureData();
    for (auto _ : state) {
        if (!RunDd({"dd", "if=" + DataPath(), "of=/dev/null", "bs=16k", Count()})) state.SkipWithError("dd");
    }
    Finish(state);
}

}  // namespace

int main(int argc, char** argv) {
    const auto add = [](const char* name, auto body) {
        // Real time is used because dd does its work in a child process, so wall time is the
        // measure that covers it. Three fixed iterations give each benchmark exactly three passes
        // over the file.
        benchmark::RegisterBenchmark(name, body)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);
    };
    // Anchor and ours alternate, so that the disk's state changes evenly between them.
    add("Write/pwrite", [](benchmark::State& s) { RawWrite(s, false); });
    add("Write/ours", [](benchmark::State& s) { OursWrite(s, false); });
    add("Write/dd", [](benchmark::State& s) { DdWrite(s, false); });
    add("WriteFlush/pwrite", [](benchmark::State& s) { RawWrite(s, true); });
    add("WriteFlush/ours", [](benchmark::State& s) { OursWrite(s, true); });
    add("WriteFlush/dd", [](benchmark::State& s) { DdWrite(s, true); });
    add("Read/pread", RawRead);
    add("Read/ours", OursRead);
    add("Read/dd", DdRead);
    // Each pair names a row label, then ours, then the anchor; the table compares their real
    // times.
    const int code = benchratio::Run(argc, argv,
                                     {benchratio::Measure::kRealTime,
                                      {
                                          {"write vs pwrite", "Write/ours", "Write/pwrite"},
                                          {"write vs dd", "Write/ours", "Write/dd"},
                                          {"write+flush vs pwrite", "WriteFlush/ours", "WriteFlush/pwrite"},
                                          {"write+flush vs dd", "WriteFlush/ours", "WriteFlush/dd"},
                                          {"read vs pread", "Read/ours", "Read/pread"},
                                          {"read vs dd", "Read/ours", "Read/dd"},
                                      }});
    // The data file is still there after the last read benchmarks, so it is removed before the
    // run's exit code is returned.
    unlink(DataPath().c_str());
    return code;
}
