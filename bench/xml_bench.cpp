// XML documents: parsing a generated 1 MB skin document, as a whole process against
// `xmllint --noout` on the same file (both spawned and waited for, wall time), and in process;
// Xml_FindPath lookups on a tree of 10k nodes against an ideal index (a hash map of the
// whole lower-case paths), and on the 1 MB document. Ratios are printed at the end.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench_files.h"
#include "ratio.h"
#include "runtime/xml.h"

namespace {

// Makes this same executable parse one file and exit, so the process benchmark can spawn it as it
// spawns xmllint.
constexpr const char* kParseOnly = "--parse-only";

// Path of the running executable, spawned by ProcessOurs.
std::string g_self;
std::string g_documentPath;
// Kept in memory for the in-process parse and for byte counts, and written once to g_documentPath
// for the spawned parsers.
std::string g_document;

// A skin-like settings document of about 1 MB: options, strings with entities, dialogs with
// controls and attributes, comments, a CDATA script, and the user settings last.
std::string MakeDocument() {
    std::ostringstream out;
    out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Application>\n";
    out << "    <Options>\n        <AllowKickStart>1</AllowKickStart>\n        <Port>6881</Port>\n    </Options>\n";
    out << "    <Strings>\n";
    // 4500 strings, each with named entities and a numeric character reference to decode.
    for (int i = 0; i < 4500; ++i) {
        out << "        <String ID=\"S" << i << "\" Lang=\"US\">Text number " << i
            << " &amp; more &lt;b&gt;bold&lt;/b&gt; with &quot;quotes&quot; and &#169; signs</String>\n";
    }
    out << "    </Strings>\n    <!-- dialogs follow: each control names its images -->\n    <Dialogs>\n";
    // 120 dialogs of 25 controls each, so 3000 controls with six attributes apiece.
    for (int d = 0; d < 120; ++d) {
        out << "        <Dialog ID=\"D" << d << "\" Width=\"640\" Height=\"480\" Background=\"bg" << d
            << ".jpg\">\n";
        for (int c = 0; c < 25; ++c) {
            out << "            <Control ID=\"C" << d << "_" << c << "\" Type=\"Button\" X=\"" << c * 10
                << "\" Y=\"" << d << "\" Image=\"button" << c << ".bmp\" Hover=\"hover" << c
                << ".bmp\">{Label" << c << "}</Control>\n";
        }
        out << "        </Dialog>\n";
    }
    out << "    </Dialogs>\n    <Script ID=\"DownloadComplete\"><![CDATA[if (a < b) run(\"setup.exe\");]]></Script>\n";
    out << "    <User>\n        <SavePath>/home/user/Downloads</SavePath>\n    </User>\n</Application>\n";
    return out.str();
}

// Spawns argv (field by field, no shell) with its output discarded; true when it exited 0.
bool Run(const std::vector<std::string>& args) { return benchfiles::RunProgram(args, {STDOUT_FILENO, STDERR_FILENO}); }

void ProcessOurs(benchmark::State& state) {
    for (auto _ : state) {
        // Each iteration is one whole child process; a non-zero exit ends the benchmark with an
        // error instead of timing a failure.
        if (!Run({g_self, kParseOnly, g_documentPath})) {
            state.SkipWithError("the parse process failed");
            return;
        }
    }
    // Bytes per iteration are the document size, so the report shows a throughput comparable with
    // xmllint's.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(g_document.size()));
}

void ProcessXmllint(benchmark::State& state) {
    for (auto _ : state) {
        // The same file as ProcessOurs, so both sides parse identical bytes.
        if (!Run({"xmllint", "--noout", g_documentPath})) {
            state.SkipWithError("xmllint is missing or rejected the document (scripts/deps installs libxml2-utils)");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(g_document.size()));
}

// Process start-up alone, to read the two above.
void ProcessTrue(benchmark::State& state) {
    for (auto _ : state) {
        if (!Run({"true"})) {
            state.SkipWithError("cannot spawn true");
            return;
        }
    }
}

void ParseInProcess(benchmark::State& state) {
    XmlDocument* doc = nullptr;
    // One document object is reused: each iteration loads the whole text into it again, while its
    // create and delete stay outside the timed loop.
    Xml_Create(&doc);
    for (auto _ : state) {
        Xml_LoadText(doc, g_document.c_str());
        benchmark::DoNotOptimize(Xml_GetRoot(doc));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(g_document.size()));
    // The node count comes from the last load.
    state.counters["nodes"] = Xml_GetNodeCount(doc);
    Xml_Delete(&doc);
}

// --- Lookups ------------------------------------------------------------------------------

struct Tree {
    XmlDocument* doc = nullptr;
    std::vector<std::string> paths;  // in a scattered order
    // Maps each lower-cased path to the node Xml_FindPath returned for it, so both lookup
    // benchmarks reach the same nodes.
    std::unordered_map<std::string, XmlNode*> index;
};

// Application with 100 sections of 99 items: 10,001 nodes.
Tree& TenThousand() {
    static Tree tree;
    // Built on the first call and shared by both lookup benchmarks; a set doc marks it built, so
    // later runs of a benchmark function do not rebuild it.
    if (tree.doc) return tree;
    std::ostringstream out;
    out << "<Application>";
    for (int s = 0; s < 100; ++s) {
        out << "<Section" << s << ">";
        for (int i = 0; i < 99; ++i) out << "<Item" << i << ">" << s * 100 + i << "</Item" << i << ">";
        out << "</Section" << s << ">";
    }
    out << "</Application>";
    Xml_Create(&tree.doc);
    Xml_LoadText(tree.doc, out.str().c_str());
    for (int k = 0; k < 9900; ++k) {
        // 7919 and 9900 share no factor, so n takes each value from 0 to 9899 once; for k = 1, n =
        // 7919 names Section79.item98.
        const int n = (k * 7919) % 9900;
        // Sections are n / 99 and items n % 99, which matches the 100 by 99 layout.
        const std::string path = "Application.Section" + std::to_string(n / 99) + ".item" + std::to_string(n % 99);
        tree.paths.push_back(path);
        std::string key = path;
        for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        tree.index[key] = Xml_FindPath(tree.doc, path.c_str());
    }
    return tree;
}

void LookupFindPath(benchmark::State& state) {
    Tree& tree = TenThousand();
    size_t k = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(Xml_FindPath(tree.doc, tree.paths[k].c_str()));
        // k wraps after all 9900 paths, so every path is looked up equally often.
        if (++k == tree.paths.size()) k = 0;
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    state.counters["nodes"] = Xml_GetNodeCount(tree.doc);
}

void LookupIndex(benchmark::State& state) {
    Tree& tree = TenThousand();
    size_t k = 0;
    std::string key;
    for (auto _ : state) {
        // The key is copied and lower-cased inside the loop, so the index side pays for building
        // its key on every lookup, not only for the hash find.
        key = tree.paths[k];
        for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        benchmark::DoNotOptimize(tree.index.find(key));
        if (++k == tree.paths.size()) k = 0;
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// A user setting in the 1 MB skin, as the session reads it.
void LookupSkinSetting(benchmark::State& state) {
    XmlDocument* doc = nullptr;
    Xml_Create(&doc);
    Xml_LoadText(doc, g_document.c_str());
    // The same path is looked up each iteration, in the document parsed once before the loop.
    for (auto _ : state) benchmark::DoNotOptimize(Xml_FindPath(doc, "Application.User.SavePath"));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    Xml_Delete(&doc);
}

// Beyond the ratio table: the parse with the cost of starting a process taken off both
// sides, and what a lookup's time means for a skin.
void PrintExtras(const benchratio::Reporter& reporter) {
    double start = 0;
    double ours = 0;
    double anchor = 0;
    // The values are nanoseconds per iteration, as the divisions by 1e6 and 1e9 show; with start 1
    // ms, ours 9 ms and anchor 21 ms it prints 8.0, 20.0 and ratio 0.40, and anchor > start keeps
    // the divisor positive.
    if (reporter.Measured("Process/true", &start) && reporter.Measured("Parse/process/ours", &ours) &&
        reporter.Measured("Parse/process/xmllint", &anchor) && anchor > start) {
        std::printf("parse 1 MB, less process start: ours %.1f ms, anchor %.1f ms, ratio %.2f\n", (ours - start) / 1e6,
                    (anchor - start) / 1e6, (ours - start) / (anchor - start));
    }
    double lookup = 0;
    // At 200 ns a lookup this prints 5000000 lookups/s and 250000 within 50 ms.
    if (reporter.Measured("Lookup/FindPath", &lookup) && lookup > 0) {
        std::printf("\nFindPath on 10k nodes: %.0f lookups/s, %.0f within one 50 ms paint\n", 1e9 / lookup,
                    50e6 / lookup);
    }
}

int ParseOnly(const char* path) {
    XmlDocument* doc = nullptr;
    Xml_Create(&doc);
    // A non-zero result from Xml_LoadFile counts as success and becomes exit code 0, which Run
    // checks.
    const int ok = Xml_LoadFile(doc, path);
    Xml_Delete(&doc);
    return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    // The child mode is checked first, so a spawned parse skips building the document and the
    // benchmarks.
    if (argc == 3 && std::strcmp(argv[1], kParseOnly) == 0) return ParseOnly(argv[2]);

    // The Linux link to the running binary, so the child runs this same build.
    g_self = std::filesystem::read_symlink("/proc/self/exe").string();
    g_document = MakeDocument();
    char folder[] = "xml_bench.XXXXXX";
    const std::string base = (std::filesystem::temp_directory_path() / folder).string();
    // mkdtemp rewrites the trailing XXXXXX in place, so it needs a writable, NUL-terminated copy
    // of the full path.
    std::vector<char> name(base.begin(), base.end());
    name.push_back(0);
    if (!mkdtemp(name.data())) {
        std::perror("mkdtemp");
        return 1;
    }
    g_documentPath = std::string(name.data()) + "/settings.xml";
    // The temporary stream flushes and closes at the end of this statement, so the file is
    // complete before any child reads it.
    std::ofstream(g_documentPath, std::ios::binary) << g_document;
    std::printf("document: %zu bytes\n", g_document.size());

    // Real time, since the parsing happens in child processes whose CPU time this process does not
    // count.
    benchmark::RegisterBenchmark("Parse/process/ours", ProcessOurs)->UseRealTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("Parse/process/xmllint", ProcessXmllint)->UseRealTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("Process/true", ProcessTrue)->UseRealTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("Parse/in-process", ParseInProcess)->UseRealTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("Lookup/FindPath", LookupFindPath)->UseRealTime();
    benchmark::RegisterBenchmark("Lookup/index", LookupIndex)->UseRealTime();
    benchmark::RegisterBenchmark("Lookup/skin setting", LookupSkinSetting)->UseRealTime();
    // Initialize takes out the library's own flags; anything left is unrecognized and ends the
    // run, removing the temporary folder first.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        std::filesystem::remove_all(name.data());
        return 1;
    }
    // Passing this reporter to the run lets PrintRatios and PrintExtras read the measurements
    // afterwards.
    benchratio::Reporter reporter({benchratio::Measure::kRealTime,
                                   {
                                       {"parse 1 MB, process", "Parse/process/ours", "Parse/process/xmllint"},
                                       {"FindPath, 10k nodes", "Lookup/FindPath", "Lookup/index"},
                                   }});
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatios();
    PrintExtras(reporter);
    benchmark::Shutdown();
    // The temporary folder and its document are removed on the normal path too.
    std::filesystem::remove_all(name.data());
    return 0;
}
