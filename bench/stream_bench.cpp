// One connection's block throughput through Stream over loopback TCP, against a raw socket
// copy of the same bytes, in the same run.
//   Blocks/raw:   the same 16 KiB Piece frames sent with blocking send() of whole frames
//                 and received with blocking recv() into a buffer as large as the stream's.
//   Blocks/plain: Stream_WritePiece on one thread, Stream_Read + Stream_HasMessage +
//                 Stream_ConsumeMessage on the other, non-blocking, waiting in a select set
//                 only when a side can do nothing.
//   Blocks/rc4:   the same with both directions' cipher on (encrypted on append, decrypted on
//                 arrival, in place).
//   Rc4/alone:    RC4 over 16 KiB in memory, the cipher's own ceiling for the line above.
//   Drain/ours:   a full input buffer of 9-byte Have messages taken out one by one (what a
//                 flood of small messages costs the engine thread per pass); the anchor
//                 walks the same bytes' length fields in a plain loop.
// Size: TORVA_BENCH_MB (default 512) per stream run. Prints ours/anchor speed ratios.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "bench_files.h"
#include "bench_sockets.h"
#include "ratio.h"
#include "runtime/rc4.h"
#include "swarm/bufferio.h"
#include "swarm/stream.h"
#include "transport/transport.h"

namespace {

constexpr int kBlock = 16384;
// The bytes one block takes on the wire, payload plus piece header. Both the raw copy and the
// stream runs count throughput in these whole frames.
constexpr int kFrame = kBlock + STREAM_PIECE_HEADER;

// The number of whole 16 KiB blocks in the byte total from Megabytes; the division drops any
// remainder. A total of 512 MiB gives 536,870,912 / 16384 = 32768 blocks.
int64_t Blocks() { return benchfiles::Megabytes("TORVA_BENCH_MB", 512) / kBlock; }

// --- Raw descriptors ---------------------------------------------------------------------------

using benchsockets::RawPair;

// RawCopyBlocks returns the bytes that arrived. Anything other than blocks × kFrame is reported as
// a short stream.
void RawBlocks(benchmark::State& state) {
    const int64_t blocks = Blocks();
    const int64_t total = blocks * kFrame;
    for (auto _ : state) {
        // The receive buffer is BUFFERIO_MAX_CAPACITY, the size the stream's own buffer uses.
        if (benchsockets::RawCopyBlocks(blocks, kBlock, BUFFERIO_MAX_CAPACITY) != total) {
            state.SkipWithError("short stream");
        }
    }
    state.SetBytesProcessed(state.iterations() * total);
}

// --- Stream ------------------------------------------------------------------------------------

// Waits until the Transport is ready in one direction (or 100 ms passed).
class Waiter {
public:
    // The select set is made once per waiter and reused by every Wait.
    Waiter(Transport* t, bool write) : t_(t), write_(write) {
        TransportSelect_Create(&set_);
        TransportSelect_SetType(set_, TRANSPORT_TYPE_NORMAL);
    }
    ~Waiter() { TransportSelect_Delete(&set_); }
    // The set is rebuilt on each call, so a wait never depends on what the previous one left in
    // it. The transport goes in the write set or the read set as chosen at construction. The ready
    // count is ignored: a time-out just returns, and the caller tries again.
    void Wait() {
        TransportSelect_Clear(set_);
        TransportSelect_Add(set_, t_);
        int ready = 0;
        TransportSelect_Wait(write_ ? nullptr : set_, write_ ? set_ : nullptr, nullptr, nullptr, 100, &ready);
    }

private:
    Transport* t_;
    bool write_;
    TransportSelect* set_ = nullptr;
};

// Gives the writer's output buffer and the reader's input buffer the same 20-byte key. That keeps
// the two RC4 keystreams aligned; 20 is the literal's length without its terminator.
void Keyed(Stream* stream, bool output) {
    static const char kKey[] = "0123456789abcdefghij";
    BufferIO* io = output ? Stream_GetOutputBuffer(stream) : Stream_GetInputBuffer(stream);
    BufferIO_SetKey(io, kKey, 20);
    BufferIO_SetCipher(io, 1);
}

// Each iteration gets a fresh connection and fresh streams. Without a server side, the iteration
// reports an error and the loop stops.
void StreamBlocks(benchmark::State& state, bool rc4) {
    const int64_t blocks = Blocks();
    for (auto _ : state) {
        benchsockets::TransportPair c;
        if (!c.server) {
            state.SkipWithError("no connection");
            break;
        }
        Stream* writer = nullptr;
        Stream* reader = nullptr;
        Stream_Create(&writer);
        Stream_Create(&reader);
        Stream_SetTransport(writer, c.client);
        Stream_SetTransport(reader, c.server);
        if (rc4) {
            Keyed(writer, true);
            Keyed(reader, false);
        }
        // The failure flag is shared by both threads, and either side setting it ends both loops.
        std::atomic<bool> failed{false};
        std::thread sender([&] {
            Waiter writable(c.client, true);
            std::vector<uint8_t> block(kBlock, 'q');
            for (int64_t i = 0; i < blocks && !failed; ++i) {
                for (;;) {
                    int taken = 0;
                    // False is a hard failure. A zero in taken means the output buffer could not
                    // take the frame yet, so the same block is retried once the transport is
                    // writable.
                    if (!Stream_WritePiece(writer, static_cast<int>(i), 0, block.data(), kBlock, &taken)) {
                        failed = true;
                        break;
                    }
                    if (taken) break;
                    writable.Wait();
                }
            }
            // After the last block is handed over, bytes may still sit in the output buffer. These
            // are flushed, with a wait only when a flush leaves some behind.
            while (!failed && Stream_OutputPending(writer)) {
                if (!Stream_Flush(writer)) failed = true;
                else if (Stream_OutputPending(writer)) writable.Wait();
            }
        });
        Waiter readable(c.server, false);
        int64_t got = 0;
        while (got < blocks && !failed) {
            if (!Stream_Read(reader, 0)) {
                failed = true;
                break;
            }
            bool progressed = false;
            int complete = 0;
            // Every complete message is taken out after each read before reading again, so one
            // read that brought several frames is fully used.
            while (Stream_HasMessage(reader, &complete) && complete) {
                const uint8_t* data = nullptr;
                int length = 0;
                Stream_GetInput(reader, &data, &length);
                // Byte 4, just after the 4-byte length, holds the message type. Anything but a
                // piece counts as failure.
                if (data[4] != STREAM_PIECE) failed = true;
                Stream_ConsumeMessage(reader);
                ++got;
                progressed = true;
            }
            // The reader waits only when a pass produced no message, so a read that brought data
            // keeps the loop going without sleeping.
            if (!progressed) readable.Wait();
        }
        sender.join();
        Stream_Close(writer);
        Stream_Close(reader);
        Stream_Delete(&writer);
        Stream_Delete(&reader);
        // An iteration fails if either side flagged an error or the block count differs.
        if (failed || got != blocks) state.SkipWithError("stream failed");
    }
    state.SetBytesProcessed(state.iterations() * blocks * kFrame);
}

void PlainBlocks(benchmark::State& state) { StreamBlocks(state, false); }
void Rc4Blocks(benchmark::State& state) { StreamBlocks(state, true); }

// Encrypts the same buffer in place on every iteration. The keystream carries on across
// iterations, and only the cipher itself is timed.
void Rc4Alone(benchmark::State& state) {
    Rc4* rc4 = nullptr;
    Rc4_Create(&rc4);
    Rc4_SetKey(rc4, "0123456789abcdefghij", 20);
    std::vector<uint8_t> block(kBlock, 'q');
    for (auto _ : state) {
        Rc4_Crypt(rc4, block.data(), block.size());
        benchmark::DoNotOptimize(block.data());
    }
    Rc4_Delete(&rc4);
    state.SetBytesProcessed(state.iterations() * kBlock);
}

// --- Small messages ----------------------------------------------------------------------------
// A wire that hands out one prepared buffer again and again, registered as the UDT kind.

struct MemoryWire {
    // The prepared bytes, borrowed and not owned; length is their size, and at is the read
    // position.
    const uint8_t* bytes = nullptr;
    int length = 0;
    int at = 0;
};

// The template takes its signature from whichever function-pointer field it fills. One definition
// thus serves every operation this wire leaves unimplemented, returning a value-initialized
// result: zero, null, or nothing for void.
template <typename Result, typename... Args>
Result Unused(Args...) noexcept {
    return Result();
}

// Turns the native handle back into the wire that create allocated.
MemoryWire* Of(TransportNative* native) { return reinterpret_cast<MemoryWire*>(native); }

constexpr TransportOperations kMemoryWire = {
    .selectCapacity = []() noexcept { return 1; },
    .selectClear = Unused,
    .selectAdd = Unused,
    .selectIsSet = Unused,
    .selectWait = Unused,
    .selectCreate = [](TransportNativeSet** set) noexcept {
        *set = nullptr;
        return 0;
    },
    .selectDestroy = [](TransportNativeSet** set) noexcept { *set = nullptr; },
    .open = Unused,
    .isOpen = Unused,
    .isConnected = Unused,
    .bind = Unused,
    .connect = Unused,
    .listen = Unused,
    .accept = [](TransportNative*, TransportNative** accepted) noexcept {
        *accepted = nullptr;
        return 0;
    },
    .close = Unused,
    .send = Unused,
    .receive = [](TransportNative* s, void* buffer, int length, int* received) noexcept {
        // Hands out at most what remains from at and advances it, always returning 1. With 100
        // bytes left and 4096 asked for, it copies 100; the next call copies 0.
        MemoryWire* w = Of(s);
        const int n = w->length - w->at < length ? w->length - w->at : length;
        std::memcpy(buffer, w->bytes + w->at, static_cast<size_t>(n));
        w->at += n;
        *received = n;
        return 1;
    },
    .getPeerAddress = Unused,
    .getLocalAddress = Unused,
    .getRemoteAddress = Unused,
    .formatRemoteAddress = Unused,
    .setBlocking = Unused,
    .setReuseAddress = Unused,
    .setBacklog = Unused,
    .resetStatistics = Unused,
    .getAverageRates = Unused,
    .getPeakRates = Unused,
    .getCurrentRates = Unused,
    .setRateLimits = Unused,
    .getReceiveWait = Unused,
    .getSendWait = Unused,
    .getLastError = [](TransportNative*) noexcept { return 0; },
    .getLastErrorText = [](TransportNative*) noexcept { return ""; },
    .create = [](TransportNative** s) noexcept {
        *s = reinterpret_cast<TransportNative*>(new MemoryWire);
        // The wire is allocated here and freed only by destroy.
        return 1;
    },
    .destroy = [](TransportNative** s) noexcept {
        delete Of(*s);
        *s = nullptr;
    },
    .pollConnect = Unused,
    .startup = []() noexcept { return 1; },
    .cleanup = []() noexcept { return 1; },
};

// As many Have messages as a full input buffer holds.
const std::vector<uint8_t>& Haves() {
    // Built once on first use and shared by both drain benchmarks, so both walk identical bytes.
    static std::vector<uint8_t> bytes;
    if (bytes.empty()) {
        // Frames are appended while another 9 bytes still fit in BUFFERIO_MAX_CAPACITY, so the
        // total is the largest multiple of 9 not above it. A capacity of 100 would hold 11 frames,
        // 99 bytes.
        for (uint32_t i = 0; bytes.size() + 9 <= static_cast<size_t>(BUFFERIO_MAX_CAPACITY); ++i) {
            // A 4-byte length of 5 (type byte plus 4-byte index), then the type, then the index.
            uint8_t frame[9] = {0, 0, 0, 5, STREAM_HAVE};
            // The index goes in network byte order, as the length is.
            const uint32_t index = htonl(i);
            std::memcpy(frame + 5, &index, 4);
            bytes.insert(bytes.end(), frame, frame + 9);
        }
    }
    return bytes;
}

// The transport is given the UDT kind, whose operations are the memory wire's once main has
// registered it. Its native handle is therefore a MemoryWire, pointed here at the Have bytes.
void OursDrain(benchmark::State& state) {
    const std::vector<uint8_t>& haves = Haves();
    Transport* t = nullptr;
    Transport_Create(&t);
    Transport_SetType(t, TRANSPORT_TYPE_UDT);
    TransportNative* native = nullptr;
    Transport_GetUDTSocket(t, &native);
    MemoryWire* wire = Of(native);
    wire->bytes = haves.data();
    wire->length = static_cast<int>(haves.size());
    Stream* stream = nullptr;
    Stream_Create(&stream);
    Stream_SetTransport(stream, t);
    // Grown to its limit once, outside the timing, as on a busy connection.
    Stream_Read(stream, 0);
    // Discards what the first read brought, so every timed pass starts from an empty input.
    Stream_Consume(stream, static_cast<int>(haves.size()));
    int64_t messages = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // Rewinding the wire and reading happen outside the timing. Only taking the messages out
        // is measured.
        wire->at = 0;
        Stream_Read(stream, 0);
        state.ResumeTiming();
        int complete = 0;
        while (Stream_HasMessage(stream, &complete) && complete) {
            Stream_ConsumeMessage(stream);
            ++messages;
        }
    }
    Stream_Delete(&stream);
    Transport_Delete(&t);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(haves.size()));
    // kIsRate divides the total by elapsed time, giving messages taken out per second.
    state.counters["messages"] = benchmark::Counter(static_cast<double>(messages), benchmark::Counter::kIsRate);
}

void RawDrain(benchmark::State& state) {
    const std::vector<uint8_t>& haves = Haves();
    for (auto _ : state) {
        size_t at = 0;
        int64_t messages = 0;
        // Reads each frame's big-endian length and jumps past it. With 9-byte frames every step is
        // 4 + 5 = 9 bytes.
        while (at + 4 <= haves.size()) {
            uint32_t length = 0;
            std::memcpy(&length, haves.data() + at, 4);
            at += 4 + ntohl(length);
            ++messages;
        }
        benchmark::DoNotOptimize(messages);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(haves.size()));
}

}  // namespace

// The memory wire must be registered as the UDT kind before startup so OursDrain's transport uses
// it. It is unregistered only after cleanup.
int main(int argc, char** argv) {
    Transport_RegisterUdt(&kMemoryWire);
    Transport_Startup();
    const auto stream = [](const char* name, void (*body)(benchmark::State&)) {
        benchmark::RegisterBenchmark(name, body)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);
    };
    stream("Blocks/raw", RawBlocks);
    stream("Blocks/plain", PlainBlocks);
    stream("Blocks/rc4", Rc4Blocks);
    // Rc4 and the drains get no fixed iteration count, so the library picks how many to run.
    benchmark::RegisterBenchmark("Rc4/alone", Rc4Alone);
    benchmark::RegisterBenchmark("Drain/raw", RawDrain)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("Drain/ours", OursDrain)->Unit(benchmark::kMicrosecond);
    // Prints each pair's speed ratio by bytes per second; the last row compares draining through
    // the stream with the plain walk.
    const int code = benchratio::Run(argc, argv,
                                     {benchratio::Measure::kBytesPerSecond,
                                      {
                                          {"16 KiB blocks, plain vs raw", "Blocks/plain", "Blocks/raw"},
                                          {"16 KiB blocks, RC4 vs raw", "Blocks/rc4", "Blocks/raw"},
                                          {"16 KiB blocks, RC4 vs RC4 alone", "Blocks/rc4", "Rc4/alone"},
                                          {"Have flood drain vs plain walk", "Drain/ours", "Drain/raw"},
                                      }});
    Transport_Cleanup();
    Transport_RegisterUdt(nullptr);
    return code;
}
