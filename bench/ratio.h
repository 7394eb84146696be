// The ratio table shared by the benchmark programs: each program registers its benchmarks
// (ours and an anchor measured in the same run), names the pairs to compare and hands over
// to benchratio::Run, which runs what the command line selects with the usual console
// output and prints ours/anchor for every pair whose two sides both ran.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace benchratio {

// What a ratio compares. Times: lower is better, a goal is met at or below it. Speed (the
// "bytes_per_second" counter that SetBytesProcessed fills): higher is better, a goal is met
// at or above it.
enum class Measure { kCpuTime, kRealTime, kBytesPerSecond };

// ours and anchor name benchmarks: the whole name as printed ("Recount/ours/100000") or,
// where it is not ambiguous, the name given at registration ("Write/ours" for
// "Write/ours/iterations:3/real_time"). goal 0 means none.
struct Pair {
    Pair(std::string label_, std::string ours_, std::string anchor_, double goal_ = 0)
        : label(std::move(label_)), ours(std::move(ours_)), anchor(std::move(anchor_)), goal(goal_) {}
    std::string label;
    std::string ours;
    std::string anchor;
    double goal;
};

struct Table {
    Measure measure = Measure::kCpuTime;
    std::vector<Pair> pairs;
};

// Keeps the console output and remembers each run's measure. With --benchmark_repetitions
// the median stands for the benchmark.
class Reporter : public benchmark::ConsoleReporter {
public:
    explicit Reporter(Table table) : table_(std::move(table)) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (run.error_occurred || (!median && (run.run_type != Run::RT_Iteration || run.iterations == 0))) continue;
            double value = 0;
            if (table_.measure == Measure::kBytesPerSecond) {
                const auto it = run.counters.find("bytes_per_second");
                if (it == run.counters.end()) continue;
                value = it->second.value;
            } else {
                const double time =
                    table_.measure == Measure::kCpuTime ? run.GetAdjustedCPUTime() : run.GetAdjustedRealTime();
                value = time / benchmark::GetTimeUnitMultiplier(run.time_unit) * 1e9;  // in ns
            }
            // The full name without the aggregate's suffix, so that the median takes its place.
            const std::string full = run.run_name.str();
            const std::string& registered = run.run_name.function_name;
            Keep(&full_, full, value, median);
            Keep(&registered_, registered, value, median);
            // The same registered name with other arguments: that short name is ambiguous.
            const auto owner = owners_.emplace(registered, full).first;
            if (owner->second != full) ambiguous_[registered] = true;
        }
    }

    void PrintRatios() const {
        const bool speed = table_.measure == Measure::kBytesPerSecond;
        const char* const title = table_.measure == Measure::kCpuTime    ? "ours/anchor (CPU time)"
                                  : table_.measure == Measure::kRealTime ? "ours/anchor (wall time)"
                                                                         : "ours/anchor (speed)";
        size_t width = std::string(title).size();
        bool goals = false;
        for (const Pair& p : table_.pairs) {
            if (p.label.size() > width) width = p.label.size();
            if (p.goal > 0) goals = true;
        }
        const int w = static_cast<int>(width);
        std::printf("\n%-*s %14s %14s %8s%s\n", w, title, "ours", "anchor", "ratio", goals ? "    goal" : "");
        for (const Pair& p : table_.pairs) {
            double ours = 0;
            double anchor = 0;
            if (!Find(p.ours, &ours) || !Find(p.anchor, &anchor) || anchor <= 0) continue;
            const double ratio = ours / anchor;
            std::printf("%-*s %14s %14s %8.2f", w, p.label.c_str(), Shown(ours).c_str(), Shown(anchor).c_str(),
                        ratio);
            if (p.goal > 0) {
                const bool met = speed ? ratio >= p.goal : ratio <= p.goal;
                std::printf("  %s %.2f %s", speed ? ">=" : "<=", p.goal, met ? "met" : "MISSED");
            }
            std::printf("\n");
        }
        std::printf("(%s)\n", speed ? "higher ours/anchor is faster" : "lower ours/anchor is faster");
    }

    // A benchmark's measure (ns, or bytes per second), named as in a Pair; false when it did
    // not run. For lines a program prints beyond the table.
    bool Measured(const std::string& name, double* value) const { return Find(name, value); }

private:
    struct Value {
        double value;
        bool median;
    };

    typedef std::map<std::string, Value> Values;

    static void Keep(Values* values, const std::string& name, double value, bool median) {
        const auto it = values->find(name);
        if (it == values->end()) values->emplace(name, Value{value, median});
        else if (median || !it->second.median) it->second = Value{value, median};
    }

    // The full name first; the registered name only where it stands for one benchmark.
    bool Find(const std::string& name, double* value) const {
        auto it = full_.find(name);
        if (it == full_.end()) {
            it = registered_.find(name);
            if (it == registered_.end() || ambiguous_.count(name)) return false;
        }
        *value = it->second.value;
        return true;
    }

    // A speed in MB/s; a time in the largest unit that keeps it at 1 or more.
    std::string Shown(double value) const {
        char text[32];
        if (table_.measure == Measure::kBytesPerSecond) {
            std::snprintf(text, sizeof text, "%.0f MB/s", value / 1e6);
        } else if (value >= 1e9) {
            std::snprintf(text, sizeof text, "%.2f s", value / 1e9);
        } else if (value >= 1e6) {
            std::snprintf(text, sizeof text, "%.1f ms", value / 1e6);
        } else if (value >= 1e4) {
            std::snprintf(text, sizeof text, "%.1f us", value / 1e3);
        } else {
            std::snprintf(text, sizeof text, "%.1f ns", value);
        }
        return text;
    }

    Table table_;
    Values full_;
    Values registered_;
    std::map<std::string, std::string> owners_;   // short name -> the first full name seen
    std::map<std::string, bool> ambiguous_;
};

// Runs the registered benchmarks that the command line selects (registers none itself) and
// prints the ratio table. Returns main's exit code: 1 for an unknown argument.
inline int Run(int argc, char** argv, Table table) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    Reporter reporter(std::move(table));
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatios();
    benchmark::Shutdown();
    return 0;
}

}  // namespace benchratio
