// Modular exponentiation for the key exchange (768-bit prime, 160-bit private exponents)
// against Python's pow on the same inputs, timed in the same run by /usr/bin/python3 (the
// best of five timeit repeats, per call). Goal: under 1 ms per exponentiation, shown below
// the ratio table.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "ratio.h"
#include "swarm/bigint.h"
#include "swarm/mse.h"

namespace {

// The 64 pairs are cycled one per timed call, and the Python script loops over the same 64, so
// both sides average over identical inputs.
constexpr int kPairs = 64;
// The goal of one millisecond, held in nanoseconds to match the reporter's measurements; main
// divides by 1e3 to print microseconds, so 850000 ns prints as 850.0 us and "met".
constexpr double kGoalNs = 1e6;

// A pair is kept as hex text so that one string feeds BigInt_FromHex, the byte conversion for the
// shared-secret step, and Python's int(..., 16).
struct Input {
    std::string base;      // hexadecimal, below the prime
    std::string exponent;  // hexadecimal, 160 bits
};

// Builds `digits` hex characters from rng. With the leading digit forced nonzero, 40 digits give
// exactly a 160-bit exponent and 191 digits give a base of 761 to 764 bits.
std::string RandomHex(std::mt19937_64& rng, int digits) {
    static const char kDigits[] = "0123456789abcdef";
    std::string hex;
    for (int i = 0; i < digits; ++i) hex += kDigits[rng() % 16];
    // A leading '0' would drop four bits from the value. Only that case is changed, so other
    // leading digits keep their random value.
    if (hex[0] == '0') hex[0] = '1';
    return hex;
}

// Built on first use as a function-local static, so it is initialised once and every benchmark
// sees the same vector.
const std::vector<Input>& Inputs() {
    static const std::vector<Input> inputs = [] {
        // A fixed seed makes the pairs repeat exactly from run to run, so ours and Python's
        // timings can be compared across runs too.
        std::mt19937_64 rng(768160);
        std::vector<Input> v;
        // 191 digits stay below the prime, whose first digits are all f.
        for (int i = 0; i < kPairs; ++i) v.push_back({RandomHex(rng, 191), RandomHex(rng, 40)});
        return v;
    }();
    return inputs;
}

// The modulus as hexadecimal: the prime, or the prime + 1 for the path of even moduli.
std::string Modulus(bool even) {
    // MSE_PRIME_HEX comes from mse.h, the same modulus the key exchange uses.
    std::string m = MSE_PRIME_HEX;
    // Only the final character is bumped. The prime is odd, so this yields an even modulus for the
    // Even benchmarks.
    if (even) m.back() = static_cast<char>(m.back() + 1);   // ...63 -> ...64
    return m;
}

// The modulus and all pairs are converted to BigInt before the timed loop, and one result object
// is reused, so each iteration times only BigInt_ModExp.
void ModExpOurs(benchmark::State& state, bool even) {
    std::vector<BigInt*> bases(kPairs), exponents(kPairs);
    BigInt* modulus = nullptr;
    BigInt* result = nullptr;
    BigInt_Create(&modulus);
    BigInt_Create(&result);
    BigInt_FromHex(modulus, Modulus(even).c_str());
    for (int i = 0; i < kPairs; ++i) {
        BigInt_Create(&bases[i]);
        BigInt_Create(&exponents[i]);
        BigInt_FromHex(bases[i], Inputs()[i].base.c_str());
        BigInt_FromHex(exponents[i], Inputs()[i].exponent.c_str());
    }
    int i = 0;
    for (auto _ : state) {
        // A false return from ModExp turns the whole benchmark into an error entry rather than a
        // timing.
        if (!BigInt_ModExp(result, bases[i], exponents[i], modulus)) state.SkipWithError("ModExp failed");
        i = (i + 1) % kPairs;
    }
    for (int k = 0; k < kPairs; ++k) {
        BigInt_Delete(&bases[k]);
        BigInt_Delete(&exponents[k]);
    }
    BigInt_Delete(&result);
    BigInt_Delete(&modulus);
}

// The whole shared-secret step as the connection calls it: bytes in, check, power, bytes out.
void SharedSecretOurs(benchmark::State& state) {
    // Each pair becomes a public key of MSE_KEY_SIZE bytes and a private key of
    // MSE_PRIVATE_KEY_SIZE bytes, so the timed call starts from bytes just as the connection does.
    std::vector<std::vector<uint8_t>> keys(kPairs), privates(kPairs);
    for (int i = 0; i < kPairs; ++i) {
        // A single scratch BigInt serves both conversions of a pair and is deleted before the next
        // pair.
        BigInt* v = nullptr;
        BigInt_Create(&v);
        keys[i].resize(MSE_KEY_SIZE);
        privates[i].resize(MSE_PRIVATE_KEY_SIZE);
        BigInt_FromHex(v, Inputs()[i].base.c_str());
        // Padded output fills the whole buffer even when the value has fewer significant bytes, so
        // every key has the fixed length MSE_SharedSecret expects.
        BigInt_ToBytesPadded(v, keys[i].data(), MSE_KEY_SIZE);
        BigInt_FromHex(v, Inputs()[i].exponent.c_str());
        BigInt_ToBytesPadded(v, privates[i].data(), MSE_PRIVATE_KEY_SIZE);
        BigInt_Delete(&v);
    }
    // The secret buffer is reused across iterations. DoNotOptimize keeps the writes into it from
    // being discarded.
    uint8_t secret[MSE_KEY_SIZE];
    int i = 0;
    for (auto _ : state) {
        if (!MSE_SharedSecret(privates[i].data(), keys[i].data(), secret)) state.SkipWithError("refused");
        benchmark::DoNotOptimize(secret);
        i = (i + 1) % kPairs;
    }
}

// Python's pow on the same inputs; each iteration reports the per-call time of one run of
// the interpreter.
void ModExpPython(benchmark::State& state, bool even) {
    // Each iteration runs the interpreter once on a script written to a temporary file. The
    // seconds it prints become the manual iteration time, so interpreter start-up is not counted.
    const char* python = "/usr/bin/python3";
    if (access(python, X_OK) != 0) {
        state.SkipWithError("needs /usr/bin/python3");
        return;
    }
    const char* folder = std::getenv("TMPDIR");
    // TMPDIR is used when it is set and non-empty, otherwise /tmp.
    std::string pattern = std::string(folder && *folder ? folder : "/tmp") + "/bigint-bench-XXXXXX.py";
    char* path = pattern.data();
    // The suffix length 3 keeps ".py" at the end while mkstemps replaces the six X's. It writes
    // the final name into pattern's buffer, which path points at.
    const int fd = mkstemps(path, 3);
    if (fd < 0) {
        state.SkipWithError("no temporary file");
        return;
    }
    std::string program = "import timeit\nP = int('" + Modulus(even) + "', 16)\npairs = [\n";
    for (const Input& in : Inputs()) program += "  (int('" + in.base + "', 16), int('" + in.exponent + "', 16)),\n";
    // run() calls pow on all 64 pairs. timeit runs it 20 times per repeat over 5 repeats, and the
    // best repeat is divided by 20*64 = 1280; a best of 0.64 s prints 0.0005, that is 500 us per
    // call.
    program +=
        "]\n"
        "def run():\n"
        "    for b, e in pairs: pow(b, e, P)\n"
        "n = 20\n"
        "print(min(timeit.repeat(run, number=n, repeat=5)) / (n * len(pairs)))\n";
    // A short write sets written to false, so no interpreter is started and the loop reports the
    // error instead.
    const bool written = write(fd, program.data(), program.size()) == static_cast<ssize_t>(program.size());
    close(fd);
    const std::string command = std::string(python) + " " + path;
    for (auto _ : state) {
        double seconds = 0;
        FILE* pipe = written ? popen(command.c_str(), "r") : nullptr;
        // The script prints one float. A missing or non-positive value ends the benchmark with an
        // error after closing any open pipe.
        if (!pipe || std::fscanf(pipe, "%lf", &seconds) != 1 || seconds <= 0) {
            if (pipe) pclose(pipe);
            state.SkipWithError("python3 gave no time");
            break;
        }
        pclose(pipe);
        state.SetIterationTime(seconds);
    }
    // The temporary script is removed after the loop, including after an error break.
    unlink(path);
}

}  // namespace

int main(int argc, char** argv) {
    // Real time is measured here so the ours rows use the same measure as the manually timed
    // Python rows and the reporter's kRealTime ratios.
    benchmark::RegisterBenchmark("ModExp768/ours", ModExpOurs, false)->UseRealTime()->Unit(benchmark::kMicrosecond);
    // Three iterations are enough because each one already carries Python's best-of-five average
    // over 1280 calls.
    benchmark::RegisterBenchmark("ModExp768/python", ModExpPython, false)
        ->UseManualTime()
        ->Iterations(3)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("SharedSecret/ours", SharedSecretOurs)->UseRealTime()->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("ModExp768Even/ours", ModExpOurs, true)->UseRealTime()->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("ModExp768Even/python", ModExpPython, true)
        ->UseManualTime()
        ->Iterations(3)
        ->Unit(benchmark::kMicrosecond);

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    // The shared-secret row divides the full byte-to-byte step by Python's bare pow, so its ratio
    // also counts parsing, the check and serialising.
    benchratio::Reporter reporter({benchratio::Measure::kRealTime,
                                   {
                                       {"ModExp 768/160", "ModExp768/ours", "ModExp768/python", 1.0},
                                       {"shared secret 768/160", "SharedSecret/ours", "ModExp768/python"},
                                       {"ModExp 768/160 even modulus", "ModExp768Even/ours", "ModExp768Even/python"},
                                   }});
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatios();
    double ours = 0;
    // The goal line is printed only when the reporter has a measurement for ModExp768/ours, for
    // example not when a filter skipped it.
    if (reporter.Measured("ModExp768/ours", &ours))
        std::printf("ModExp 768-bit modulus, 160-bit exponent: %.1f us per call, goal < %.0f us: %s\n", ours / 1e3,
                    kGoalNs / 1e3, ours < kGoalNs ? "met" : "MISSED");
    benchmark::Shutdown();
    return 0;
}
