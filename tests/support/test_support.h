// Helpers shared by the unit tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "runtime/core.h"
#include "runtime/memory.h"

namespace testsupport {

// A fresh folder under the build tree's temporary area, removed with its contents when the
// object goes away.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Whole file as bytes; empty when missing.
std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& bytes);
bool FileExists(const std::string& path);

// Collects every diagnostic text written while it lives (through the core's output hook,
// with the given log options, starting after they are set); then removes the hook and puts
// back the options that were in force. One at a time; the texts may come from any thread.
class DiagnosticCapture {
public:
    explicit DiagnosticCapture(uint32_t options = LOG_EXTERNAL);
    ~DiagnosticCapture();
    DiagnosticCapture(const DiagnosticCapture&) = delete;
    DiagnosticCapture& operator=(const DiagnosticCapture&) = delete;
    std::string text() const;
    void clear();

private:
    uint32_t previous_;
};

// A literal text as a POSIX extended regular expression, for matching reports.
std::string Lit(const std::string& text);
// An address as the reports print it ("%p": 16 upper-case hexadecimal digits), as a pattern.
inline const std::string kAddress = "[0-9A-F]{16}";

// Bytes as lower-case hexadecimal, the way published test vectors are written.
std::string HexOf(const void* bytes, size_t count);

// The reference interpreter for independent checks (installed by scripts/deps).
bool HavePython();
// Runs the program with it and returns the lines it printed; a failure is a test failure.
std::vector<std::string> RunPython(const std::string& program);

// The tracked memory in use now.
MemoryStats MemoryInUse();

}  // namespace testsupport
