/*
 * Tests the skin layer end to end against fakes. SetUp packs a settings document, two image files
 * and an over-deep document into a sealed container, then opens it. It creates a skin on that
 * container and wires in a recording dialog layer, a program runner and a `Test` keyword that
 * reads `gValues`. Most tests load the document, build the `Main` dialog, then run scripts or
 * clicks. Queued GUI work is flushed with `Skin_Drain` or `Skin_Prepaint` before comparing
 * `Recorder::Take` with expected event lines and captured diagnostics. Script threads and the test
 * thread share the recorder and `gValues`, each guarded by its own mutex.
 */
#include "skin/skin.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/text.h"
#include "skin/ffs_fixture.h"
#include "support/test_support.h"

namespace {

using testsupport::DiagnosticCapture;
using testsupport::TempDir;

// --- A recording dialog layer, runner and command receiver -------------------------------

struct FakeControl {
    // Taken from the control's ID attribute; each event about this control is prefixed with it,
    // e.g. "Title text Hello world".
    std::string id;
    // Kind as the skin passes it, e.g. `SKIN_STATIC`; tests check it by position in `controls`.
    int kind;
    // Number the skin gave the control; tests pass it back to `Skin_Click` and
    // `Skin_ReportChecked` so the skin can find the control.
    int number;
};

// Shared sink for every fake callback. One mutex guards both vectors because script threads and
// the test thread add to them at the same time.
struct Recorder {
    std::mutex lock;
    std::vector<std::string> events;
    std::vector<std::unique_ptr<FakeControl>> controls;
    // Only its address matters: the create op returns it as the dialog handle, so tests pass
    // `&recorder_.dialog` wherever the skin expects the built dialog.
    std::string dialog = "dialog";

    void Add(const std::string& event) {
        std::lock_guard<std::mutex> guard(lock);
        events.push_back(event);
    }
    // Swaps the log out under the lock and leaves it empty, so each check sees only the events
    // since the previous `Take`.
    std::vector<std::string> Take() {
        std::lock_guard<std::mutex> guard(lock);
        std::vector<std::string> out;
        out.swap(events);
        return out;
    }
};

// Formats one double into a fixed 64-byte buffer, so numbers compare as text; e.g. 42.5 with
// "%.2f" gives "42.50".
std::string Fmt(const char* format, double value) {
    char text[64];
    Text_Format(text, sizeof text, format, value);
    return text;
}

// Renders a property as its kind plus only the fields that kind uses, which keeps the expected
// strings in the property table short. A null text prints as empty.
std::string Describe(const SkinProperty* p) {
    const std::string text = p->text ? p->text : "";
    auto n = [](int v) { return std::to_string(v); };
    // Prints "-" for a value the XML left out, e.g. `<Position X="5"/>` gives "Position 5 -".
    auto maybe = [&](int has, int v) { return has ? n(v) : std::string("-"); };
    switch (p->kind) {
        case SKIN_PROP_TITLE: return "Title " + text;
        case SKIN_PROP_NAME: return "Name " + text;
        case SKIN_PROP_CONTENTS: return "Contents " + text;
        case SKIN_PROP_REFRESH: return "Refresh " + n(p->value);
        case SKIN_PROP_DISABLED: return "Disabled " + n(p->value);
        case SKIN_PROP_VISIBLE: return "Visible " + n(p->value);
        case SKIN_PROP_FOCUSED: return "Focused " + n(p->value);
        case SKIN_PROP_CHECKED: return "Checked " + n(p->value);
        case SKIN_PROP_STYLE: return "Style " + n(p->value);
        case SKIN_PROP_BUTTON_TYPE: return "Type " + n(p->value);
        case SKIN_PROP_FOCUS: return "Focus " + Fmt("%.2f", p->rate) + " " + Fmt("%.2f", p->percent);
        case SKIN_PROP_POSITION: return "Position " + maybe(p->hasX, p->x) + " " + maybe(p->hasY, p->y);
        case SKIN_PROP_SIZE: return "Size " + maybe(p->hasWidth, p->width) + " " + maybe(p->hasHeight, p->height);
        case SKIN_PROP_EDGE: return "Edge " + maybe(p->hasWidth, p->width);
        case SKIN_PROP_COLOR: {
            char hex[16];
            // Prints the low six hex digits of the value. The table shows Foreground "0x123456"
            // arriving as 563412, with its byte order reversed.
            Text_Format(hex, sizeof hex, "%.6X", static_cast<unsigned>(p->value));
            return std::string("Color ") + hex;
        }
        case SKIN_PROP_FONT:
            return "Font " + text + " " + n(p->width) + "x" + n(p->height) + " align " + n(p->align) + " style " +
                   n(p->style);
        case SKIN_PROP_PULSE: return "Pulse " + Fmt("%.1f", p->rate) + " blend " + n(p->blend);
        case SKIN_PROP_SWITCH:
            return "Switch " + Fmt("%.1f", p->rate) + " reverse " + n(p->reverse) + " transition " + n(p->transition) +
                   " blend " + n(p->blend) + " mode " + n(p->mode) + " window " + Fmt("%.1f", p->window);
        case SKIN_PROP_ALPHA_INTERPOLATE: return "AlphaInterpolate " + n(p->value) + " window " + Fmt("%.0f", p->window);
        case SKIN_PROP_IMAGE:
            // Appends the loaded file's raw bytes, so a case can check which file was read, e.g.
            // "bytes bmpbytes"; the jpeg flag picks the trailing word.
            return "Image " + text + " mode " + n(p->mode) + " alpha " + n(p->alpha) + " frame " + n(p->frame) +
                   " start " + Fmt("%.1f", p->start) + " bytes " + std::string(reinterpret_cast<const char*>(p->data), p->size) +
                   (p->jpeg ? " jpeg" : " bitmap");
        // An unexpected kind prints "?" plus its number, so it shows up in a failed comparison
        // instead of vanishing.
        default: return "?" + n(p->kind);
    }
}

Recorder* R(void* context) { return static_cast<Recorder*>(context); }
// Control handles are the `FakeControl` pointers that the create-control op hands back.
const char* Id(void* control) { return static_cast<FakeControl*>(control)->id.c_str(); }

// Ops in `SkinDialogOps` order: create dialog, destroy, dialog property, create control, control
// property, set text, set value, set checked, push. Every op except create-control records exactly
// one line.
const SkinDialogOps kFakeDialog = {
    [](void* context, void*, const char* name) -> void* {
        R(context)->Add(std::string("create ") + name);
        return &R(context)->dialog;
    },
    [](void* context, void*) { R(context)->Add("destroy"); },
    [](void* context, void*, const SkinProperty* p) { R(context)->Add("dialog " + Describe(p)); },
    [](void* context, void*, int kind, int number, const char* id) -> void* {
        // Creating a control records no event. The recorder owns the control, so the raw pointer
        // returned as its handle stays valid until the fixture is destroyed.
        auto control = std::make_unique<FakeControl>(FakeControl{id, kind, number});
        FakeControl* raw = control.get();
        // Taken by hand because `controls` is pushed here rather than through `Add`.
        std::lock_guard<std::mutex> guard(R(context)->lock);
        R(context)->controls.push_back(std::move(control));
        return raw;
    },
    [](void* context, void* control, int, const SkinProperty* p) {
        R(context)->Add(std::string(Id(control)) + " " + Describe(p));
    },
    [](void* context, void* control, const char* text) { R(context)->Add(std::string(Id(control)) + " text " + text); },
    [](void* context, void* control, double value) {
        R(context)->Add(std::string(Id(control)) + " value " + Fmt("%.2f", value));
    },
    [](void* context, void* control, int checked) {
        R(context)->Add(std::string(Id(control)) + " checked " + std::to_string(checked));
    },
    [](void* context, void* control) { R(context)->Add(std::string("push ") + Id(control)); },
};

// Programs by name: what the fake runner answers.
struct Outcome {
    // What the run op returns, e.g. `RUNNER_RAN` or `RUNNER_NO_EXIT_CODE`.
    int result;
    int exitCode;
    int error;
    // Delay before returning, which lets a test catch a script while its program is still running.
    int sleepMs;
};

// Answers run requests by exact program name and logs into the shared recorder.
struct FakeRunner {
    std::map<std::string, Outcome> programs;
    Recorder* recorder;
};

// Runner ops: run a program, open or explore a target, delete a path, and a check that answers 0
// only for "refused".
const SkinRunner kFakeRunner = {
    [](void* context, const char* program, const char* const* arguments, int count, int wait, int* exitCode,
       int* error) {
        auto* runner = static_cast<FakeRunner*>(context);
        std::string line = std::string("run ") + program;
        // Each argument is bracketed, so an empty one shows as "[]" and one with spaces visibly
        // stays a single argument.
        for (int i = 0; i < count; ++i) line += std::string(" [") + arguments[i] + "]";
        // Marks runs where the script set WaitForClose="0".
        if (!wait) line += " nowait";
        auto found = runner->programs.find(program);
        // Unknown programs fail with error 2. ScriptCommands expects that error logged as
        // 0x00000002.
        if (found == runner->programs.end()) {
            *error = 2;
            runner->recorder->Add(line + " -> missing");
            return int{RUNNER_FAILED};
        }
        // Recorded before sleeping, so "run sleeper" is visible while the program is still
        // "running".
        runner->recorder->Add(line);
        std::this_thread::sleep_for(std::chrono::milliseconds(found->second.sleepMs));
        *exitCode = found->second.exitCode;
        *error = found->second.error;
        return found->second.result;
    },
    [](void* context, const char* target, int explore) {
        static_cast<FakeRunner*>(context)->recorder->Add(std::string(explore ? "explore " : "open ") + target);
        return 1;
    },
    [](void* context, const char* path, int onRestart) {
        static_cast<FakeRunner*>(context)->recorder->Add(std::string("delete ") + path + " " +
                                                         std::to_string(onRestart));
        return 1;
    },
    [](void*, const char* program) { return Text_Equal(program, "refused") ? 0 : 1; },
};

// Command receiver registered for Main. Tests see its lines only after `Skin_Drain` or
// `Skin_Prepaint`.
void Receive(void* data, const char* command) { static_cast<Recorder*>(data)->Add(std::string("command ") + command); }

// Values for {Test.<name>} references.
std::mutex gValuesLock;
// Read through `operator[]`, so a name never set reads as empty (and is inserted).
std::map<std::string, std::string> gValues;

// Handler for every `{Test.<name>}` reference: it copies the value under the lock, then formats it
// with the reference's argument into `out`. It always reports success, so `{Test.Missing}` expands
// to empty text, which shows up as "[]" in the Args case.
int TestValue(Script*, const ScriptMatch* match, const char* argument, void*, char* out, int room) {
    char name[SCRIPT_NAME_ROOM];
    Script_KeywordText(match, name, sizeof name);
    std::string value;
    {
        std::lock_guard<std::mutex> guard(gValuesLock);
        value = gValues[name];
    }
    Script_Format(value.c_str(), argument, out, room);
    return 1;
}

// With FailureScript, a failed Execute runs that script and stops (MainMissing never reaches its
// Command); without it, the script goes on (MainMissingGoesOn). Scripts are found as dialog name
// plus script name, e.g. `Main` + `Close`.
const char kSettings[] = R"(<?xml version="1.0"?>
<Application>
  <User><Name>Ann &amp; Bo</Name><Empty></Empty></User>
  <Option><Yes>yes</Yes><True>TRUE</True><On>on</On><One>1</One>
          <No>no</No><False>false</False><Off>OFF</Off><Zero>0</Zero><Maybe>maybe</Maybe></Option>
  <Language><US>
    <Title>Hello {Test.Who}</Title>
    <Percent>{Test.Percent}</Percent>
  </US></Language>
  <Script>
    <MainClose><Command>close</Command></MainClose>
    <MainMissing><Execute FailureScript="Failed">notepad.exe</Execute><Command>not reached</Command></MainMissing>
    <MainMissingGoesOn><Execute>notepad.exe</Execute><Command>next</Command></MainMissingGoesOn>
    <MainExit3><Execute SuccessScript="Done" FailureScript="Failed">exit3</Execute></MainExit3>
    <MainExit0><Execute SuccessScript="Done" FailureScript="Failed">exit0</Execute></MainExit0>
    <MainKilled><Execute SuccessScript="Done" FailureScript="Failed">killed</Execute></MainKilled>
    <MainRefused><Execute SuccessScript="Done" FailureScript="Failed">refused</Execute></MainRefused>
    <MainNoCode><Execute SuccessScript="Done" FailureScript="Failed">nocode</Execute></MainNoCode>
    <MainArgs><Execute Parameters="--dir {Test.OutputPath} &quot;two words&quot; {Test.Missing}" WaitForClose="0">{Test.Tool}</Execute></MainArgs>
    <MainTooLong><Execute FailureScript="Failed" Parameters="{Test.Long}">exit0</Execute></MainTooLong>
    <MainChecked><IsChecked ID="Agree" SuccessScript="Done" FailureScript="Failed"/></MainChecked>
    <MainUnknownChecked><IsChecked ID="Nobody" SuccessScript="Done"/></MainUnknownChecked>
    <MainQueue><Command>one</Command><Control><Static ID="Title"><Visible>0</Visible></Static></Control><Push>Close</Push><General><Title>New</Title></General><Command>two</Command></MainQueue>
    <MainNotBuilt><Control><Static ID="Ghost"><Visible>0</Visible></Static></Control></MainNotBuilt>
    <MainFiles><Delete>{Test.OutputPath}/x</Delete><Delete OnReboot="0">now</Delete><Open>https://example.invalid/</Open><Explore>/tmp</Explore></MainFiles>
    <MainSleep><Execute>sleeper</Execute></MainSleep>
    <MainFailed><Command>failed ran</Command></MainFailed>
    <MainDone><Command>done ran</Command></MainDone>
  </Script>
  <Dialog Name="Main">
    <General><Title>Main window</Title></General>
    <Control>
      <Static ID="Title"><Contents>Title</Contents></Static>
      <Button ID="Close"/>
      <Button ID="Agree"><Type>Checkbox</Type></Button>
      <Progress ID="Bar"><Contents>Percent</Contents></Progress>
      <Animation ID="Spin"><Contents>Percent</Contents></Animation>
      <Button ID="Quiet"><Contents>Title</Contents></Button>
    </Control>
  </Dialog>
</Application>
)";

// Nested deeper than any document may be.
std::string Deep() {
    // The loop runs `XML_MAX_DEPTH` + 1 times and never closes a tag; e.g. with a limit of 3 it
    // emits four `<a>` opens.
    std::string xml;
    for (int i = 0; i <= XML_MAX_DEPTH; ++i) xml += "<a>";
    return xml;
}

// Fixture that gives each test a fresh container, skin, recorder and runner. `gValues` is reset in
// SetUp because it is a global.
class SkinTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Files are stored under upper-case names, while tests ask for "Back.bmp" or
        // "settings.xml", so lookups ignore case.
        const ffsfix::Built built = ffsfix::Make({{"SETTINGS.XML", kSettings},
                                                  {"LOGO.JPG", "jpegbytes"},
                                                  {"BACK.BMP", "bmpbytes"},
                                                  {"DEEP.XML", Deep()}});
        std::string container = built.bytes;
        // Sealed before it is written to disk and opened.
        ffsfix::Seal(&container);
        host_ = dir_.file("host.ffs");
        testsupport::WriteFile(host_, container);
        ASSERT_TRUE(Ffs_Create(&ffs_));
        ASSERT_TRUE(Ffs_Open(ffs_, host_.c_str(), 0, 1));
        ASSERT_TRUE(Skin_Create(&skin_, ffs_));
        // Ops are set before any dialog is built, because building calls them.
        Skin_SetDialogOps(skin_, &kFakeDialog, &recorder_);
        runner_.recorder = &recorder_;
        // "nocode" answers `RUNNER_NO_EXIT_CODE` with error 10, which the log shows as "(10)
        // (0x0000000A)". "sleeper" sleeps 1.5 s, long enough that deleting the skin has to wait
        // past one second.
        runner_.programs = {{"exit0", {RUNNER_RAN, 0, 0, 0}},       {"exit3", {RUNNER_RAN, 3, 0, 0}},
                            {"killed", {RUNNER_RAN, 137, 0, 0}},    {"nocode", {RUNNER_NO_EXIT_CODE, 0, 10, 0}},
                            {"/usr/bin/tool", {RUNNER_RAN, 0, 0, 0}}, {"sleeper", {RUNNER_RAN, 0, 0, 1500}},
                            {"refused", {RUNNER_RAN, 0, 0, 0}}};
        Skin_SetRunner(skin_, &kFakeRunner, &runner_);
        // Registers `TestValue` for any name under Test.
        ASSERT_TRUE(Script_Register(Skin_GetScript(skin_), "Test", "*", SCRIPT_KEYWORD, TestValue));
        std::lock_guard<std::mutex> guard(gValuesLock);
        // OutputPath holds a space and a quote, to show an expanded value stays one argument and
        // one path.
        gValues = {{"Who", "world"}, {"Percent", "42.5"}, {"OutputPath", "/tmp/a b\"c"}, {"Tool", "/usr/bin/tool"}};
    }
    // Script threads are waited out before deletion. A test that already deleted the skin leaves
    // `skin_` null, because `Skin_Delete` clears the pointer. The container goes last because the
    // skin was created on it.
    void TearDown() override {
        if (skin_) {
            WaitIdle();
            Skin_Delete(&skin_);
        }
        Ffs_Delete(&ffs_);
    }

    // A failed ASSERT in this helper only returns from the helper, so the calling test keeps going
    // after the failure.
    void Load(const char* text = nullptr) {
        if (text) {
            ASSERT_TRUE(Xml_LoadText(Skin_GetDocument(skin_), text));
        } else {
            ASSERT_TRUE(Skin_ReadFile(skin_, nullptr, "settings.xml"));
        }
    }

    // Polls about 10 s in 1 ms steps until no skin thread is left, then asserts that none is.
    void WaitIdle() {
        for (int i = 0; i < 10000 && Skin_GetThreadCount(skin_) > 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_EQ(0, Skin_GetThreadCount(skin_));
    }

    // Builds Main (its Startup script is missing) and forgets what that recorded.
    void BuildMain() {
        // `Main` has no Startup script, so building it only logs that lookup.
        ASSERT_TRUE(Skin_CreateDialog(skin_, &window_, "Main"));
        // Registered after creation, and only for `Main`.
        Skin_SetCommandReceiver(skin_, "Main", &recorder_, Receive);
        WaitIdle();
        // Discards the build events, so tests compare only what they cause.
        recorder_.Take();
    }

    // Runs a script of Main to its end (and the scripts it starts); returns its log.
    std::string Run(const char* script) {
        // The capture covers just this run. Waiting first means the log also holds any success or
        // failure script the run started.
        DiagnosticCapture capture;
        Skin_RunScript(skin_, &window_, "Main", script);
        WaitIdle();
        return capture.text();
    }

    TempDir dir_;
    std::string host_;
    // Deleted in TearDown after the skin.
    Ffs* ffs_ = nullptr;
    Skin* skin_ = nullptr;
    Recorder recorder_;
    FakeRunner runner_;
    // Its address is passed where the skin wants a window. It is not the dialog handle, which is
    // why the Click test can use it to show an unknown dialog.
    int window_ = 0;
};

using Events = std::vector<std::string>;

// `Skin_LoadFile` returns bytes that must be freed with their size. A missing document logs and
// returns false, while one that cannot be parsed ends the process with code 1; EXPECT_EXIT runs
// that in a child process.
TEST_F(SkinTest, FilesComeFromTheContainerAndAnUnreadableDocumentEndsTheProcess) {
    uint8_t* data = nullptr;
    uint32_t size = 0;
    ASSERT_TRUE(Skin_LoadFile(skin_, "Back.bmp", &data, &size));
    EXPECT_EQ("bmpbytes", std::string(reinterpret_cast<char*>(data), size));
    Skin_FreeFile(&data, size);
    {
        DiagnosticCapture capture;
        EXPECT_FALSE(Skin_ReadFile(skin_, nullptr, "missing.xml"));
        EXPECT_NE(std::string::npos, capture.text().find("Unable to get size [missing.xml]\n"));
    }
    EXPECT_EXIT(Skin_ReadFile(skin_, ffs_, "deep.xml"), ::testing::ExitedWithCode(1), "Unable to read XML \\[deep.xml\\]");
}

// Setting names match ignoring case and the entity is decoded. In the flag table, the listed words
// and 1/0 always give 1 or 0, while "maybe" and a missing option fall back to the default passed
// in.
TEST_F(SkinTest, SettingsAndOptionsAreFoundByNameWithDefaults) {
    Load();
    char text[64];
    EXPECT_TRUE(Skin_GetUserSetting(skin_, "name", text, sizeof text));
    EXPECT_STREQ("Ann & Bo", text);
    EXPECT_TRUE(Skin_GetUserSetting(skin_, "Empty", text, sizeof text));
    EXPECT_STREQ("", text);
    {
        DiagnosticCapture capture;
        EXPECT_FALSE(Skin_GetUserSetting(skin_, "Nope", text, sizeof text));
        EXPECT_FALSE(Skin_GetOption(skin_, "Nope", text, sizeof text));
        EXPECT_NE(std::string::npos, capture.text().find("Unable to find setting [Nope]\n"));
        EXPECT_NE(std::string::npos, capture.text().find("Unable to find option [Nope]\n"));
    }
    const struct {
        const char* name;
        int whenDefault0;
        int whenDefault1;
    } flags[] = {{"Yes", 1, 1},  {"True", 1, 1},  {"On", 1, 1},  {"One", 1, 1},   {"No", 0, 0},
                 {"False", 0, 0}, {"Off", 0, 0},  {"Zero", 0, 0}, {"Maybe", 0, 1}, {"Missing", 0, 1}};
    for (const auto& f : flags) {
        EXPECT_EQ(f.whenDefault0, Skin_GetOptionFlag(skin_, f.name, 0)) << f.name;
        EXPECT_EQ(f.whenDefault1, Skin_GetOptionFlag(skin_, f.name, 1)) << f.name;
    }
}

// The dialog name matches ignoring case. A 5-byte buffer cannot hold "Hello world", so that call
// fails with the script-process message.
TEST_F(SkinTest, LanguageStringsAreFilledAndControlsShowThemBeforeEachPaint) {
    Load();
    char text[64];
    EXPECT_TRUE(Skin_GetString(skin_, "main", "title", text, sizeof text));
    EXPECT_STREQ("Hello world", text);
    {
        DiagnosticCapture capture;
        EXPECT_FALSE(Skin_GetString(skin_, "Main", "Nope", text, sizeof text));
        EXPECT_NE(std::string::npos, capture.text().find("Unable to find string [US][Nope]\n"));
        EXPECT_FALSE(Skin_GetString(skin_, "Main", "Title", text, 5));
        EXPECT_NE(std::string::npos, capture.text().find("Unable to script process [US][Title]\n"));
    }
    BuildMain();
    // Prepaint fills controls whose Contents names a string: Title gets text and Bar and Spin get
    // 42.5 as a value. Quiet, a button, gets no event.
    Skin_Prepaint(skin_, &recorder_.dialog);
    EXPECT_EQ((Events{"Title text Hello world", "Bar value 42.50", "Spin value 42.50"}), recorder_.Take());
    {
        std::lock_guard<std::mutex> guard(gValuesLock);
        gValues["Who"] = "again";
    }
    // References are expanded again on each paint, so the changed value shows.
    Skin_Prepaint(skin_, &recorder_.dialog);
    EXPECT_EQ("Title text Hello again", recorder_.Take().at(0));
    EXPECT_EXIT(Skin_GetString(skin_, "Nowhere", "Title", text, sizeof text), ::testing::ExitedWithCode(1),
                "Unable to find dialog \\[Nowhere\\]");
}

// Building emits create, the General properties, then each control's properties in document order.
// Checkbox arrives as Type 2, and each control gets its own number.
TEST_F(SkinTest, BuildingADialogAppliesItsSectionsAndRunsItsStartupScript) {
    Load();
    DiagnosticCapture capture;
    ASSERT_TRUE(Skin_CreateDialog(skin_, &window_, "MAIN"));
    WaitIdle();
    EXPECT_EQ((Events{"create Main", "dialog Title Main window", "Title Contents Title", "Agree Type 2",
                      "Bar Contents Percent", "Spin Contents Percent", "Quiet Contents Title"}),
              recorder_.Take());
    EXPECT_NE(std::string::npos, capture.text().find("Unable to find ID for control [Title] - allocating\n"));
    EXPECT_NE(std::string::npos, capture.text().find("Locating script [MainStartup]\n"));
    EXPECT_NE(std::string::npos, capture.text().find("Unable to find script [MainStartup]\n"));
    ASSERT_EQ(6u, recorder_.controls.size());
    EXPECT_EQ(SKIN_STATIC, recorder_.controls[0]->kind);
    // Index 4 is Spin, the fifth control in the document.
    EXPECT_EQ(SKIN_ANIMATION, recorder_.controls[4]->kind);
    EXPECT_NE(recorder_.controls[0]->number, recorder_.controls[1]->number);

    capture.clear();
    // Destroying records "destroy" and looks for `MainShutdown`.
    EXPECT_TRUE(Skin_DestroyDialog(skin_, &window_, "Main"));
    WaitIdle();
    EXPECT_EQ((Events{"destroy"}), recorder_.Take());
    EXPECT_NE(std::string::npos, capture.text().find("Locating script [MainShutdown]\n"));
}

// Every property, as the dialog layer receives it.
TEST_F(SkinTest, PropertiesAreParsedIntoTypedValues) {
    // Worked values from the rows: MoveAll plus AlwaysOnTop gives style 3 and AlwaysOnTop alone
    // gives 2, so style names combine as bits and match ignoring case. An unknown name logs and
    // falls back to 0. A Font that gives no name or size is reported as Arial 6x14.
    struct Case {
        const char* type;       // "General" for a dialog property
        const char* xml;
        const char* expected;   // "" when nothing reaches the dialog
        const char* log;
    } cases[] = {
        {"General", "<Title>A &amp; B</Title>", "dialog Title A & B", ""},
        {"General", "<Refresh>40</Refresh>", "dialog Refresh 40", ""},
        {"General", "<Focus Rate=\"1.5\" Percent=\"40\"/>", "dialog Focus 1.50 40.00", ""},
        {"General", "<Disabled/>", "dialog Disabled 1", "Disable [1]\n"},
        {"General", "<Disabled>no</Disabled>", "dialog Disabled 0", "Disable [0]\n"},
        {"General", "<Style>MoveAll, AlwaysOnTop</Style>", "dialog Style 3", ""},
        {"General", "<Style>alwaysontop</Style>", "dialog Style 2", ""},
        {"General", "<Image Mode=\"Pulse\" Alpha=\"1\">back.bmp</Image>",
         "dialog Image back.bmp mode 3 alpha 1 frame 0 start 0.0 bytes bmpbytes bitmap", ""},
        {"General", "<Image Mode=\"Spin\">Logo.JPG</Image>",
         "dialog Image Logo.JPG mode 0 alpha 0 frame 0 start 0.0 bytes jpegbytes jpeg", "Unknown dialog mode [Spin]\n"},
        {"General", "<Image Mode=\"Move\"></Image>", "", "No image found for [2/]\n"},
        {"General", "<Bogus>1</Bogus>", "", ""},
        {"Static", "<Name>n</Name>", "C Name n", ""},
        {"Static", "<Visible>0</Visible>", "C Visible 0", ""},
        {"Static", "<Disabled></Disabled>", "C Disabled 1", ""},
        {"Static", "<Position X=\"5\"/>", "C Position 5 -", ""},
        {"Static", "<Position X=\"-3\" Y=\"7\"/>", "C Position -3 7", ""},
        {"Static", "<Color Foreground=\"0x123456\"/>", "C Color 563412", ""},
        {"Static", "<Size Width=\"10\" Height=\"20\"/>", "C Size 10 20", ""},
        {"Static", "<Font Name=\"Sans\" Align=\"CenterX, Up,Wordbreak\" Style=\"Bold,Italic\" Height=\"20\"/>",
         "C Font Sans 6x20 align 38 style 3", ""},
        // A later Font keeps what it does not name, replaces the alignment only when given,
        // and clears the style when it has none.
        {"Static", "<Font Style=\"Thin\" Align=\"Left\"/><Font Width=\"9\"/>",
         "C Font Arial 6x14 align 0 style 8|C Font Arial 9x14 align 0 style 0", ""},
        {"Static", "<Font Align=\"Right,Down,CenterY,Multiline\"/><Font/>",
         "C Font Arial 6x14 align 25 style 0|C Font Arial 6x14 align 25 style 0", ""},
        {"Static", "<Checked/>", "", ""},   // a button's property on a Static: ignored
        {"Button", "<Focused/><Checked>0</Checked>", "C Focused 1|C Checked 0", ""},
        {"Button", "<Type>Normal</Type>", "C Type 1", ""},
        {"Button", "<Type>Radio</Type>", "C Type 0", "Unknown button type mode [Radio]\n"},
        {"Button", "<Pulse Rate=\"0.5\" Blend=\"Color Dodge\"/>", "C Pulse 0.5 blend 9", ""},
        {"Button", "<Pulse Blend=\"Glow\"/>", "C Pulse 0.0 blend 0", "Unknown pulse blend mode [Glow]\n"},
        {"Button", "<Switch Rate=\"2\" Reverse=\"1\" Transition=\"Triangle\" Blend=\"Screen\"/>",
         "C Switch 2.0 reverse 1 transition 3 blend 6 mode 0 window 0.0", ""},
        {"Button", "<Switch Transition=\"Wave\" Blend=\"Glow\"/>",
         "C Switch 0.0 reverse 0 transition 0 blend 0 mode 0 window 0.0",
         "Unknown transition mode [Wave]\nUnknown switch blend mode [Glow]\n"},
        {"Button", "<Image Mode=\"HoverChecked\">logo.jpg</Image>",
         "C Image logo.jpg mode 6 alpha 0 frame 0 start 0.0 bytes jpegbytes jpeg", ""},
        {"Button", "<Image Mode=\"Hit\" Alpha=\"yes\">back.bmp</Image><Image>back.bmp</Image>",
         "C Image back.bmp mode 9 alpha 1 frame 0 start 0.0 bytes bmpbytes bitmap|"
         "C Image back.bmp mode 0 alpha 0 frame 0 start 0.0 bytes bmpbytes bitmap", ""},
        {"Button", "<Image Mode=\"Glow\">back.bmp</Image>",
         "C Image back.bmp mode 0 alpha 0 frame 0 start 0.0 bytes bmpbytes bitmap", "Unknown button mode [Glow]\n"},
        {"Progress", "<AlphaInterpolate Window=\"12\"/>", "C AlphaInterpolate 1 window 12", ""},
        {"Progress", "<Edge Width=\"4\"/>", "C Edge 4", ""},
        {"Progress", "<Image Mode=\"Flow\">back.bmp</Image>",
         "C Image back.bmp mode 4 alpha 0 frame 0 start 0.0 bytes bmpbytes bitmap", ""},
        {"Progress", "<Image Mode=\"Hover\">back.bmp</Image>",
         "C Image back.bmp mode 0 alpha 0 frame 0 start 0.0 bytes bmpbytes bitmap", "Unknown progress mode [Hover]\n"},
        {"Animation", "<Switch Rate=\"3\" Mode=\"Manual\" Reverse=\"1\" Window=\"0.5\" Blend=\"Multiply\"/>",
         "C Switch 3.0 reverse 1 transition 0 blend 7 mode 3 window 0.5", ""},
        {"Animation", "<Switch Mode=\"Spin\"/>", "C Switch 0.0 reverse 0 transition 0 blend 0 mode 0 window 0.0",
         "Unknown switch mode [Spin]\n"},
        {"Animation", "<Image Frame=\"3\" Start=\"0.25\" Alpha=\"1\">back.bmp</Image>",
         "C Image back.bmp mode 0 alpha 1 frame 3 start 0.3 bytes bmpbytes bitmap", ""},
        {"Slider", "<Visible/>", "", "Unknown control type [Slider]\n"},
    };
    // Each case gets its own skin and document, so no property carries over. Dialog cases use a
    // bare Static; control cases replace the fixed Title.
    for (const Case& c : cases) {
        const bool general = Text_Equal(c.type, "General");
        const std::string xml = std::string("<Application><Dialog Name=\"P\"><General>") +
                                (general ? c.xml : "<Title>t</Title>") + "</General><Control>" +
                                (general ? "<Static ID=\"C\"/>" : std::string("<") + c.type + " ID=\"C\">" + c.xml + "</" +
                                                                      c.type + ">") +
                                "</Control></Dialog></Application>";
        Skin* skin = nullptr;
        ASSERT_TRUE(Skin_Create(&skin, ffs_));
        Skin_SetDialogOps(skin, &kFakeDialog, &recorder_);
        ASSERT_TRUE(Xml_LoadText(Skin_GetDocument(skin), xml.c_str()));
        DiagnosticCapture capture;
        ASSERT_TRUE(Skin_CreateDialog(skin, &window_, "P"));
        Skin_Delete(&skin);   // waits for the Startup script
        std::string seen;
        for (const std::string& e : recorder_.Take()) {
            // Drops "create" and, for control cases, the dialog's own Title line; what is left is
            // joined with "|" in arrival order.
            if (e.rfind("create ", 0) == 0 || (!general && e.rfind("dialog ", 0) == 0)) continue;
            seen += (seen.empty() ? "" : "|") + e;
        }
        EXPECT_EQ(c.expected, seen) << c.type << " " << c.xml;
        if (c.log[0]) {
            EXPECT_NE(std::string::npos, capture.text().find(c.log)) << c.xml << "\n" << capture.text();
        }
    }
}

// Each case reloads the same skin's document. EXPECT_EXIT builds in a child process, so the parent
// skin is untouched for the next case.
TEST_F(SkinTest, BrokenDialogSectionsEndTheProcessWithTheirMessage) {
    const struct {
        const char* xml;
        const char* message;
    } cases[] = {
        {"<Application><Dialog Name=\"P\"><General><Title>t</Title></General><Control><Static><Visible/></Static>"
         "</Control></Dialog></Application>",
         "Control needs an ID \\[P:Static\\]"},
        {"<Application><Dialog Name=\"P\"><General><Title>t</Title></General><Control><Button ID=\"B\">"
         "<Image>gone.bmp</Image></Button></Control></Dialog></Application>",
         "Failed to load required object \\[gone.bmp\\]"},
        {"<Application/>", "Unable to find dialog \\[P\\]"},
    };
    for (const auto& c : cases) {
        Load(c.xml);
        EXPECT_EXIT(Skin_CreateDialog(skin_, &window_, "P"), ::testing::ExitedWithCode(1), c.message);
    }
}

// A click maps the control number to its ID and runs dialog name plus ID, here `MainClose`.
TEST_F(SkinTest, ClickingAButtonRunsTheScriptNamedByDialogAndButton) {
    Load();
    BuildMain();
    // The number is looked up by ID, because the skin assigned it while building.
    int close = 0;
    for (auto& control : recorder_.controls) {
        if (control->id == "Close") close = control->number;
    }
    DiagnosticCapture capture;
    Skin_Click(skin_, &recorder_.dialog, close);
    WaitIdle();
    EXPECT_NE(std::string::npos, capture.text().find("Locating script [MainClose]\n"));
    EXPECT_NE(std::string::npos, capture.text().find("Perform [Command][close]\n"));
    EXPECT_EQ(Events{}, recorder_.Take()) << "the command waits for the GUI thread";
    // Drain delivers the queued command on the calling thread.
    Skin_Drain(skin_);
    EXPECT_EQ((Events{"command close"}), recorder_.Take());

    // An unknown number and a handle that is not the built dialog are each logged, and nothing
    // runs.
    Skin_Click(skin_, &recorder_.dialog, 999);
    Skin_Click(skin_, &window_, close);
    EXPECT_NE(std::string::npos, capture.text().find("Unable to find control for callback (999)\n"));
    EXPECT_NE(std::string::npos, capture.text().find("Unable to find dialog for callback ("));
}

TEST_F(SkinTest, ScriptCommands) {
    Load();
    BuildMain();
    // Checked first so the Checked case succeeds; the following `Take` drops the "Agree checked 1"
    // event.
    Skin_SetChecked(skin_, "Main", "Agree", 1);
    recorder_.Take();
    struct Case {
        const char* script;
        Events events;          // runner and dialog events, after a drain
        const char* log;
    } cases[] = {
        {"Missing", {"run notepad.exe -> missing", "command failed ran"},
         "Unable to execute 'notepad.exe' '' 0x00000002\n"},
        {"Missing", {"run notepad.exe -> missing", "command failed ran"}, "Execute failure script [Failed]\n"},
        {"MissingGoesOn", {"run notepad.exe -> missing", "command next"}, "Unable to execute"},
        {"Exit3", {"run exit3", "command failed ran"}, "Execute failure script [Failed]\n"},
        {"Exit0", {"run exit0", "command done ran"}, "Execute success script [Done]\n"},
        {"Killed", {"run killed", "command failed ran"}, ""},
        {"Refused", {"command failed ran"}, "Unable to execute 'refused' '' 0xFFFFFFFF\n"},
        {"NoCode", {"run nocode", "command done ran"}, "Failed to get exit code (10) (0x0000000A)\n"},
        {"Args", {"run /usr/bin/tool [--dir] [/tmp/a b\"c] [two words] [] nowait"}, ""},
        {"TooLong", {"command failed ran"}, "Command text does not fit"},
        {"Checked", {"command done ran"}, "IsChecked success script [Done]\n"},
        {"Files", {"delete /tmp/a b\"c/x 1", "delete now 0", "open https://example.invalid/", "explore /tmp"}, ""},
    };
    {
        std::lock_guard<std::mutex> guard(gValuesLock);
        // `SKIN_TEXT_ROOM` characters leave no space for the terminator, so the expanded
        // Parameters cannot fit. TooLong runs nothing and goes to its failure script.
        gValues["Long"] = std::string(SKIN_TEXT_ROOM, 'x');
    }
    // Missing is listed twice so that each of its two log lines is checked.
    for (const Case& c : cases) {
        const std::string log = Run(c.script);
        Skin_Drain(skin_);
        EXPECT_EQ(c.events, recorder_.Take()) << c.script << "\n" << log;
        if (c.log[0]) {
            EXPECT_NE(std::string::npos, log.find(c.log)) << c.script << "\n" << log;
        }
    }
    // The user unchecks the box: the script sees it.
    for (auto& control : recorder_.controls) {
        // Reporting the uncheck updates the skin's own state, so IsChecked now takes the failure
        // branch.
        if (control->id == "Agree") Skin_ReportChecked(skin_, &recorder_.dialog, control->number, 0);
    }
    Run("Checked");
    Skin_Drain(skin_);
    EXPECT_EQ((Events{"command failed ran"}), recorder_.Take());
}

// A command whose own text or Parameters had to be cut to fit runs nothing: a shortened path
// can name another program or file.
TEST_F(SkinTest, CommandTextsCutToFitRunNothing) {
    // The path is longer than `SKIN_TEXT_ROOM`, so it cannot fit whole.
    const std::string longPath = "/tmp/" + std::string(SKIN_TEXT_ROOM + 100, 'a');
    const std::string longParameters(1100, 'p');
    const std::string xml =
        "<Application><Script>"
        "<MainLongProgram><Execute FailureScript=\"Failed\">" + longPath + "</Execute></MainLongProgram>"
        "<MainLongParameters><Execute FailureScript=\"Failed\" Parameters=\"" + longParameters +
        "\">exit0</Execute></MainLongParameters>"
        "<MainLongDelete><Delete>" + longPath + "</Delete><Open>" + longPath + "</Open><Command>after</Command>"
        "</MainLongDelete>"
        "<MainFailed><Command>failed ran</Command></MainFailed>"
        "</Script><Dialog Name=\"Main\"><General><Title>t</Title></General><Control><Button ID=\"B\"/></Control>"
        "</Dialog></Application>";
    // In LongDelete, the Delete and Open are skipped while the following Command still runs: a cut
    // text skips only its own command.
    Load(xml.c_str());
    BuildMain();
    const struct {
        const char* script;
        Events events;
    } cases[] = {
        {"LongProgram", {"command failed ran"}},
        {"LongParameters", {"command failed ran"}},
        {"LongDelete", {"command after"}},
    };
    for (const auto& c : cases) {
        const std::string log = Run(c.script);
        Skin_Drain(skin_);
        EXPECT_EQ(c.events, recorder_.Take()) << c.script;
        EXPECT_NE(std::string::npos, log.find("Command text does not fit")) << c.script;
    }
}

TEST_F(SkinTest, ScriptsQueueDialogChangesForTheGuiThreadInOrder) {
    Load();
    BuildMain();
    // `Run` waits for the script thread, so everything it queued is waiting when the first check
    // runs.
    Run("Queue");
    EXPECT_EQ(Events{}, recorder_.Take()) << "nothing touches the dialog from the script thread";
    Skin_Prepaint(skin_, &recorder_.dialog);
    const Events events = recorder_.Take();
    // Commands, control changes, pushes and General changes come out in script order on the paint
    // thread, and the paint's own fill follows them.
    const Events expected = {"command one", "Title Visible 0", "push Close", "dialog Title New", "command two"};
    ASSERT_GE(events.size(), expected.size());
    EXPECT_EQ(expected, Events(events.begin(), events.begin() + static_cast<long>(expected.size())));
    EXPECT_EQ("Title text Hello world", events.at(expected.size())) << "then the paint fills the controls";
}

TEST_F(SkinTest, ScriptsNamingUnknownControlsEndTheProcess) {
    Load();
    BuildMain();
    // An unknown ID and an ID the built dialog does not have each end the process; both run in a
    // child process.
    EXPECT_EXIT(Run("UnknownChecked"), ::testing::ExitedWithCode(1), "Unable to find control \\[Main:Nobody\\]");
    EXPECT_EXIT(Run("NotBuilt"), ::testing::ExitedWithCode(1), "Control hasn't been initialized \\[Main:Ghost\\]");
}

TEST_F(SkinTest, DestroyWaitsForRunningScriptsAndLogsEachSecond) {
    Load();
    BuildMain();
    DiagnosticCapture capture;
    // Sleep blocks its thread in the 1.5 s runner call while Queue runs alongside it.
    Skin_RunScript(skin_, &window_, "Main", "Sleep");
    Skin_RunScript(skin_, &window_, "Main", "Queue");
    // Waits until the sleeper is really being performed, so the delete overlaps it.
    while (capture.text().find("Perform [Execute][sleeper]") == std::string::npos)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Blocks until both threads end, logging while it waits, then clears the pointer so TearDown
    // skips the skin.
    Skin_Delete(&skin_);
    EXPECT_EQ(nullptr, skin_);
    EXPECT_NE(std::string::npos, capture.text().find("Waiting for skin threads to clear ("));
    const Events events = recorder_.Take();
    // Queue's commands and control changes were only queued and never drained, so the sleeper's
    // run is the only event.
    EXPECT_EQ("run sleeper", events.at(0));
    EXPECT_EQ(1u, events.size()) << "queued changes are dropped, never applied after the dialog is gone";
}

}  // namespace
