/*
 * Implements the shared test helpers. These are a scratch folder made with mkdtemp and removed
 * with its contents on destruction, whole-file read and write, a regex escaper and a hex
 * formatter, and a memory-stats snapshot. A runner writes a Python program into a scratch folder
 * and returns its printed lines. DiagnosticCapture points the core's output hook at one function
 * that appends to a single process-wide string under a mutex, so texts from any thread land in the
 * same buffer.
 */
#include "support/test_support.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>

namespace testsupport {

TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    // mkdtemp replaces the six X's in place, which is why the pattern is a writable std::string.
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/torva-test-XXXXXX";
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path_, ignored);
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    // A file that cannot be opened yields nothing to copy, so "" comes back.
    out << in.rdbuf();
    return out.str();
}

void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

bool FileExists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// The output hook is a plain function, so the collected texts live here.
namespace {
// These are function-local statics, so the lock and the text exist on first use whatever the order
// of static setup.
std::mutex& CapturedLock() {
    static std::mutex lock;
    return lock;
}
std::string& Captured() {
    static std::string text;
    return text;
}
void CaptureHook(const char* text) {
    std::lock_guard<std::mutex> hold(CapturedLock());
    Captured() += text;
}
}  // namespace

// Cleared once the options are in force: what setting them prints is not collected.
DiagnosticCapture::DiagnosticCapture(uint32_t options) : previous_(Debug_GetOptions()) {
    // previous_ is read in the initializer list before any change, so the destructor restores
    // exactly the earlier options.
    Debug_SetOutputHook(CaptureHook);
    Debug_SetOptions(nullptr, options);
    clear();
}

DiagnosticCapture::~DiagnosticCapture() {
    // The collected text stays in the shared buffer until the next capture's constructor clears
    // it.
    Debug_SetOptions(nullptr, previous_);
    Debug_SetOutputHook(nullptr);
}

std::string DiagnosticCapture::text() const {
    std::lock_guard<std::mutex> hold(CapturedLock());
    return Captured();
}

void DiagnosticCapture::clear() {
    std::lock_guard<std::mutex> hold(CapturedLock());
    Captured().clear();
}

std::string Lit(const std::string& text) {
    std::string out;
    for (char c : text) {
        // For example, "a.b(1)" becomes "a\.b\(1\)".
        if (std::strchr("()[]{}.*+?^$|\\", c)) out += '\\';
        out += c;
    }
    return out;
}

std::string HexOf(const void* bytes, size_t count) {
    static const char kDigits[] = "0123456789abcdef";
    const auto* b = static_cast<const unsigned char*>(bytes);
    std::string text;
    text.reserve(2 * count);
    for (size_t i = 0; i < count; ++i) {
        // The high nibble comes first, so byte 0x3A gives "3a".
        text += kDigits[b[i] >> 4];
        text += kDigits[b[i] & 15];
    }
    return text;
}

MemoryStats MemoryInUse() {
    MemoryStats stats{};
    Memory_GetStats(&stats);
    return stats;
}

namespace {
const char kPython[] = "/usr/bin/python3";
}  // namespace

bool HavePython() { return access(kPython, X_OK) == 0; }

std::vector<std::string> RunPython(const std::string& program) {
    TempDir dir;
    const std::string path = dir.file("reference.py");
    WriteFile(path, program);
    std::vector<std::string> lines;
    // The path is single-quoted so a temporary folder with spaces reaches python3 as one argument.
    FILE* pipe = popen((std::string(kPython) + " '" + path + "'").c_str(), "r");
    if (!pipe) {
        ADD_FAILURE() << "popen failed";
        return lines;
    }
    std::string out;
    char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, pipe)) > 0) out.append(chunk, n);
    // A non-zero exit status is a test failure, but the lines already read are still returned.
    EXPECT_EQ(pclose(pipe), 0) << "python3 failed";
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

}  // namespace testsupport
