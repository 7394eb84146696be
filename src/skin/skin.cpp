/*
 * Loads an XML skin document from a container, builds dialogs and their controls through a
 * host-supplied table of dialog operations, and runs the document's named scripts of commands on
 * detached threads. Skin_ReadFile parses the XML. Skin_CreateDialog then creates the window,
 * applies the dialog's General properties, creates and configures each control, and starts the
 * dialog's "Startup" script. Script commands that change the window (Control, General, Push,
 * Command) are only queued; they take effect when the host calls Skin_Drain or Skin_Prepaint, and
 * Skin_Prepaint also refreshes control contents from the language strings. One mutex in State
 * guards the dialog and control records, the receivers and the queue. An atomic count of running
 * script threads lets Skin_Delete wait for them before freeing anything.
 */
#include "skin/skin.h"

#include <atomic>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "runtime/memory.h"
#include "runtime/text.h"
#include "runtime/thread.h"

// Class tag that CORE_CHECK_CLASS compares on every public entry point.
const char SkinClass[] = "skin";
static const char* const kCoreSource = SkinClass;

namespace {

// Buffer size for raw attribute reads; Attribute treats a raw value of 1022 or more characters as
// possibly cut.
constexpr int kAttributeRoom = 1024;

// One record per control ID in a dialog. It outlives the dialog's window (only handle is cleared),
// so the control keeps its number and its font settings when the dialog is created again.
struct Control {
    char id[SKIN_NAME_ROOM];
    char contents[SKIN_CONTENTS_ROOM];
    // Given once from Dialog::nextNumber; passed to createControl and matched by Skin_Click and
    // Skin_ReportChecked.
    int number;
    int kind;
    // Null while the dialog is not on a window; property application and pushes skip such
    // controls.
    void* handle;
    // Atomic because script threads read it for IsChecked while the host thread stores user and
    // program changes.
    std::atomic<int> checked{0};
    XmlNode* contentsNode = nullptr;   // the language string, found once
    // Cleared whenever Contents changes, so the next Skin_Prepaint looks the language node up
    // again.
    bool contentsResolved = false;
    // The font as the document has set it so far (a Static's starting font).
    char face[SKIN_FACE_ROOM];
    int fontWidth, fontHeight, fontAlign, fontStyle;
};

// Record of one dialog named in the document, made on first use and never removed before the skin
// is deleted. handle is non-null only between Skin_CreateDialog and Skin_DestroyDialog.
struct Dialog {
    char name[SKIN_NAME_ROOM];
    void* handle = nullptr;
    void* window = nullptr;
    void* receiverData = nullptr;
    SkinCommandReceiver receiver = nullptr;
    std::vector<std::unique_ptr<Control>> controls;
    // Control numbers run 1, 2, 3... in the order the IDs were first created.
    int nextNumber = 1;
};

// Deferred window work. CONTROL and GENERAL carry the script's command node; PUSH and COMMAND
// carry already-filled text.
enum QueuedKind { QUEUED_CONTROL, QUEUED_GENERAL, QUEUED_PUSH, QUEUED_COMMAND };

struct Queued {
    QueuedKind kind;
    // Stays valid while queued because Dialog records live until State is deleted.
    Dialog* dialog;
    XmlNode* node;
    std::string text;
};

// Allocated apart from Skin and deleted in Skin_Delete only after every script thread has
// finished.
struct State {
    std::mutex lock;   // dialogs, their controls and receivers, and the queue
    std::vector<std::unique_ptr<Dialog>> dialogs;
    std::deque<Queued> queue;
};

// Maps a document word to a value; Lookup returns the first match, Bits ORs positive values.
struct Named {
    const char* text;
    int value;
};

constexpr Named kDialogModes[] = {{"Normal", 1}, {"Move", 2}, {"Pulse", 3}};
constexpr Named kButtonModes[] = {{"Normal", 1}, {"Checked", 2}, {"Clicked", 3}, {"Disabled", 4}, {"Hover", 5},
                                  {"HoverChecked", 6}, {"Focus", 7}, {"Pulse", 8}, {"Hit", 9}};
constexpr Named kProgressModes[] = {{"Empty", 1}, {"Full", 2}, {"Done", 3}, {"Flow", 4}, {"Edge", 5}, {"Pulse", 6}};
constexpr Named kButtonTypes[] = {{"Normal", 1}, {"Checkbox", 2}};
constexpr Named kTransitions[] = {{"Square", 1}, {"Sawtooth", 2}, {"Triangle", 3}, {"Random", 4}};
constexpr Named kSwitchModes[] = {{"Rate", 1}, {"Value", 2}, {"Manual", 3}};
constexpr Named kBlends[] = {{"None", 0},       {"Opacity", 2},  {"Lighten", 3},  {"Darken", 4},     {"Difference", 5},
                             {"Screen", 6},     {"Multiply", 7}, {"Exclusion", 8}, {"Color Dodge", 9}};
constexpr Named kControlKinds[] = {{"Static", SKIN_STATIC}, {"Button", SKIN_BUTTON}, {"Progress", SKIN_PROGRESS},
                                   {"Animation", SKIN_ANIMATION}};
// "Left" and "Down" map to 0, and Bits only ORs positive values, so they select the default by
// adding no bit.
constexpr Named kAlignments[] = {{"Left", 0},     {"Down", 0},     {"Right", SKIN_ALIGN_RIGHT},
                                 {"Up", SKIN_ALIGN_UP}, {"CenterX", SKIN_ALIGN_CENTER_X},
                                 {"CenterY", SKIN_ALIGN_CENTER_Y}, {"Multiline", SKIN_ALIGN_MULTILINE},
                                 {"Wordbreak", SKIN_ALIGN_WORDBREAK}};
constexpr Named kFontStyles[] = {{"Italic", SKIN_FONT_ITALIC}, {"Bold", SKIN_FONT_BOLD},
                                 {"Underline", SKIN_FONT_UNDERLINE}, {"Thin", SKIN_FONT_THIN}};
constexpr Named kDialogStyles[] = {{"MoveAll", SKIN_STYLE_MOVE_ALL}, {"AlwaysOnTop", SKIN_STYLE_ALWAYS_ON_TOP}};

// The value of a name (letter case ignored), or -1.
template <size_t N>
int Lookup(const Named (&table)[N], const char* text) {
    // Linear scan; the first entry whose name matches, ignoring case, wins.
    for (const Named& n : table) {
        if (Text_EqualNoCase(n.text, text)) return n.value;
    }
    return -1;
}

// The bits of a comma list; unknown words add nothing.
template <size_t N>
int Bits(const Named (&table)[N], const char* list) {
    // Example: "Bold, Italic" yields the word "Bold", stops at the comma, skips ", " on the next
    // pass and yields "Italic", giving SKIN_FONT_BOLD | SKIN_FONT_ITALIC.
    int bits = 0;
    const char* p = list;
    while (*p) {
        while (*p == ' ' || *p == '\t' || *p == ',') ++p;
        char word[SKIN_NAME_ROOM];
        int n = 0;
        while (*p && *p != ',') {
            // Characters beyond the buffer are read past but dropped, so an overlong word is cut
            // and then usually fails the lookup.
            if (n + 1 < static_cast<int>(sizeof word)) word[n++] = *p;
            ++p;
        }
        while (n > 0 && (word[n - 1] == ' ' || word[n - 1] == '\t')) --n;
        word[n] = 0;
        if (n > 0) {
            const int value = Lookup(table, word);
            // Unknown words (-1) and zero-valued entries leave bits unchanged.
            if (value > 0) bits |= value;
        }
    }
    return bits;
}

bool IsElement(XmlNode* node) { return node && node->kind == XML_ELEMENT && node->name; }

// Visits the elements among the nodes from first on. The parser gives an instruction or
// declaration the nodes after it as children, so those count as siblings here.
template <typename F>
bool EachElement(XmlNode* first, F&& visit, int depth = 0) {
    // A visitor returning false stops the whole walk, including enclosing recursion levels.
    // Children of elements themselves are never entered.
    for (XmlNode* n = first; n; n = Xml_GetNext(n)) {
        if (n->kind == XML_ELEMENT) {
            if (n->name && !visit(n)) return false;
        } else if (depth < XML_MAX_DEPTH && !EachElement(Xml_GetFirstChild(n), visit, depth + 1)) {
            return false;
        }
    }
    return true;
}

// Snapshot of the direct child elements; an empty vector for a null node or a node without
// children.
std::vector<XmlNode*> ChildElements(XmlNode* node) {
    std::vector<XmlNode*> out;
    if (node) EachElement(Xml_GetFirstChild(node), [&](XmlNode* n) { return out.push_back(n), true; });
    return out;
}

// The first element with the name, ignoring case; the walk stops as soon as it is found.
XmlNode* FindAmong(XmlNode* first, const char* name) {
    XmlNode* found = nullptr;
    EachElement(first, [&](XmlNode* n) {
        if (Text_EqualNoCase(n->name, name)) found = n;
        return found == nullptr;
    });
    return found;
}

// Null-tolerant, so chains such as Child(Child(Root(s), "Script"), name) give null at the first
// missing step.
XmlNode* Child(XmlNode* node, const char* name) { return node ? FindAmong(Xml_GetFirstChild(node), name) : nullptr; }

// The element's text decoded (empty when it has none); false when it was cut to fit.
bool TextOf(XmlNode* node, char* out, int room) {
    // Cleared first so a node with no value yields "" and true; room must be at least 1.
    out[0] = 0;
    if (const char* raw = Xml_GetValue(node)) return Xml_DecodeText(raw, out, room) != 0;
    return true;
}

// A decoded attribute; false (and "") when the element has none of that name. whole, when
// given, tells whether the value fitted uncut.
bool Attribute(XmlNode* node, const char* name, char* out, int room, bool* whole = nullptr) {
    char raw[kAttributeRoom];
    out[0] = 0;
    if (whole) *whole = true;
    // Absent attribute: out stays "" and whole stays true, so only the return value tells absence
    // apart.
    if (!Xml_GetAttribute(node, name, raw, sizeof raw)) return false;
    // The attribute reader keeps room - 2 characters: a value that long may have been cut.
    const bool fitted = Text_Length(raw) < kAttributeRoom - 2;
    // Decoding can also cut, so whole needs both the raw read and the decode to have fitted.
    const bool decoded = Xml_DecodeText(raw, out, room) != 0;
    if (whole) *whole = fitted && decoded;
    return true;
}

int BoolAttribute(XmlNode* node, const char* name, int defaultValue) {
    char text[64];
    // A missing attribute gives defaultValue without parsing; a present one is parsed with the
    // same default.
    return Attribute(node, name, text, sizeof text) ? Text_ToBool(text, defaultValue) : defaultValue;
}

double RealAttribute(XmlNode* node, const char* name, double defaultValue = 0) {
    char text[64];
    return Attribute(node, name, text, sizeof text) ? Text_ToDouble(text) : defaultValue;
}

int IntAttribute(XmlNode* node, const char* name, int* present = nullptr) {
    char text[64];
    const bool found = Attribute(node, name, text, sizeof text);
    // present lets callers tell an explicit 0 from a missing attribute, as Font and Size do.
    if (present) *present = found ? 1 : 0;
    return found ? Text_ToInt(text) : 0;
}

int BoolText(XmlNode* node, int defaultValue) {
    char text[64];
    TextOf(node, text, sizeof text);
    // An element with empty text passes null rather than "", so Text_ToBool falls back to the
    // default (1 for Visible, Disabled and similar).
    return Text_ToBool(text[0] ? text : nullptr, defaultValue);
}

}  // namespace

struct Skin {
    ClassHandle classHandle;
    Ffs* container;
    Script* script;
    // Number of running script threads. Skin_RunScript increments it before a thread starts, and
    // ScriptThread decrements it as its last step.
    int threads;   // atomic through std::atomic_ref
    // Key under Application.Language; set to "US" by Skin_Create.
    char language[8];
    XmlDocument* document;
    State* state;
    const SkinDialogOps* ops;
    void* opsContext;
    const SkinRunner* runner;
    void* runnerContext;
};
CORE_TAG_FIRST(Skin);

namespace {

// Gives atomic access to the plain int field, so Skin keeps a plain layout.
std::atomic_ref<int> Threads(Skin* s) { return std::atomic_ref<int>(s->threads); }

XmlNode* Root(Skin* s) {
    // The first top-level "Application" element, including one nested under a declaration or
    // instruction node.
    return FindAmong(Xml_GetRoot(s->document), "Application");
}

// Matches a "Dialog" child of Application by its Name attribute, ignoring case; the first match
// wins.
XmlNode* DialogSection(Skin* s, const char* name) {
    XmlNode* root = Root(s);
    if (!root) return nullptr;
    char attribute[SKIN_NAME_ROOM];
    for (XmlNode* c : ChildElements(root)) {
        if (Text_EqualNoCase(c->name, "Dialog") && Attribute(c, "Name", attribute, sizeof attribute) &&
            Text_EqualNoCase(attribute, name))
            return c;
    }
    return nullptr;
}

// The dialog's record, made on first use for a dialog the document has. Lock held.
Dialog* FindDialogLocked(Skin* s, const char* name) {
    for (auto& d : s->state->dialogs) {
        if (Text_EqualNoCase(d->name, name)) return d.get();
    }
    // Only names the document has get a record, so a typo never creates an empty dialog.
    if (!DialogSection(s, name)) return nullptr;
    auto d = std::make_unique<Dialog>();
    // Stores the document's spelling: asking for "main" when the document says "Main" records
    // "Main", and script names are then built from "Main".
    Attribute(DialogSection(s, name), "Name", d->name, sizeof d->name);   // the document's spelling
    s->state->dialogs.push_back(std::move(d));
    return s->state->dialogs.back().get();
}

Dialog* FindDialog(Skin* s, const char* name) {
    std::lock_guard<std::mutex> guard(s->state->lock);
    return FindDialogLocked(s, name);
}

// An unknown dialog ends the process.
Dialog* RequireDialog(Skin* s, const char* name) {
    // Used by every public entry point that names a dialog, so an unknown name aborts instead of
    // returning an error.
    Dialog* d = FindDialog(s, name);
    if (!d) CORE_ABORT("Unable to find dialog [%s]\n", name);
    return d;
}

Control* FindControlLocked(Dialog* d, const char* id) {
    // Linear scan by ID, ignoring case; the caller holds the lock.
    for (auto& c : d->controls) {
        if (Text_EqualNoCase(c->id, id)) return c.get();
    }
    return nullptr;
}

Control* FindControl(Skin* s, Dialog* d, const char* id) {
    std::lock_guard<std::mutex> guard(s->state->lock);
    return FindControlLocked(d, id);
}

void* ReceiverData(Skin* s, Dialog* d) {
    // Read under the lock because Skin_SetCommandReceiver may change it from another thread.
    std::lock_guard<std::mutex> guard(s->state->lock);
    return d->receiverData;
}

XmlNode* LanguageNode(Skin* s, const char* id) {
    // Resolves Application.Language.<language>.<id>; any missing level yields null.
    return Child(Child(Child(Root(s), "Language"), s->language), id);
}

// Fills a template with the dialog's receiver data; 0 when it was cut or stopped.
int Fill(Skin* s, Dialog* d, const char* text, char* out, int room) {
    // The receiver data becomes the data argument every script handler receives; a null end means
    // the template is read up to its zero.
    return Script_Process(s->script, ReceiverData(s, d), text, nullptr, out, room, nullptr, nullptr);
}

// The processed language string of a node.
int StringOf(Skin* s, Dialog* d, XmlNode* node, const char* id, char* out, int room) {
    char raw[SKIN_TEXT_ROOM];
    // A language string longer than SKIN_TEXT_ROOM is cut here without notice; only a failed fill
    // is reported.
    TextOf(node, raw, sizeof raw);
    if (!Fill(s, d, raw, out, room)) {
        Debug_Print("Unable to script process [%s][%s]\n", s->language, id);
        return 0;
    }
    return 1;
}

// Reads a container file into a tracked block with a zero after it.
int LoadMember(Skin* s, Ffs* container, const char* name, uint8_t** data, uint32_t* size) {
    *data = nullptr;
    *size = 0;
    uint32_t length = 0;
    // A member that is missing, cannot be sized or exceeds SKIN_MAX_FILE fails without allocating
    // anything.
    if (!container || !Ffs_MemberSize(container, name, &length) || length > SKIN_MAX_FILE) {
        Debug_Print("Unable to get size [%s]\n", name);
        return 0;
    }
    // One extra byte so the block always ends in a zero; Skin_FreeFile frees size + 1 to match
    // this allocation.
    uint8_t* block = static_cast<uint8_t*>(MEMORY_ALLOC(int64_t{length} + 1));
    if (!Ffs_ReadMember(container, name, block, length)) {
        Debug_Print("Unable to load [%s]\n", name);
        MEMORY_FREE(block, int64_t{length} + 1);
        return 0;
    }
    block[length] = 0;
    (void)s;
    *data = block;
    *size = length;
    return 1;
}

// An image property: the mode by the table of its owner, the file's bytes from the container.
// false when the element names no file.
template <size_t N>
bool ParseImage(Skin* s, XmlNode* node, const Named (&modes)[N], bool hasModes, SkinProperty* p, char* name,
                int room, uint8_t** bytes) {
    // name is the caller's buffer, and p->text points into it, so the property is only valid
    // inside the caller's frame.
    TextOf(node, name, room);
    p->kind = SKIN_PROP_IMAGE;
    p->text = name;
    p->alpha = BoolAttribute(node, "Alpha", 0);
    char mode[SKIN_NAME_ROOM];
    if (hasModes && Attribute(node, "Mode", mode, sizeof mode)) {
        p->mode = Lookup(modes, mode);
        if (p->mode < 0) {
            // The table's address selects the message; an unknown mode is logged and sent as 0.
            if (&modes[0] == &kDialogModes[0]) Debug_Print("Unknown dialog mode [%s]\n", mode);
            else if (&modes[0] == &kProgressModes[0]) Debug_Print("Unknown progress mode [%s]\n", mode);
            else Debug_Print("Unknown button mode [%s]\n", mode);
            p->mode = 0;
        }
    }
    if (!name[0]) {
        Debug_Print("No image found for [%d/%s]\n", p->mode, name);
        return false;
    }
    // A named image that cannot be loaded ends the process; only an element naming no file is
    // skipped.
    if (!LoadMember(s, s->container, name, bytes, &p->size)) CORE_ABORT("Failed to load required object [%s]\n", name);
    p->data = *bytes;
    // Set only for names ending in ".jpg", in any letter case.
    p->jpeg = Text_EndsWithNoCase(name, ".jpg");
    return true;
}

int Blend(XmlNode* node, bool switchMessage) {
    char text[SKIN_NAME_ROOM];
    // No Blend attribute gives 0 silently; an unknown name gives 0 with a message whose wording
    // switchMessage selects.
    if (!Attribute(node, "Blend", text, sizeof text)) return 0;
    const int value = Lookup(kBlends, text);
    if (value >= 0) return value;
    if (switchMessage) Debug_Print("Unknown switch blend mode [%s]\n", text);
    else Debug_Print("Unknown pulse blend mode [%s]\n", text);
    return 0;
}

// Applies one dialog property element (unknown elements are ignored).
void ApplyDialogProperty(Skin* s, Dialog* d, XmlNode* node) {
    // Ignored when no dialog operations are set or the dialog is not on a window.
    if (!IsElement(node) || !s->ops || !d->handle) return;
    SkinProperty p{};
    char text[SKIN_TEXT_ROOM];
    uint8_t* bytes = nullptr;
    const char* name = node->name;
    if (Text_EqualNoCase(name, "Title")) {
        TextOf(node, text, sizeof text);
        p.kind = SKIN_PROP_TITLE;
        p.text = text;
    } else if (Text_EqualNoCase(name, "Refresh")) {
        TextOf(node, text, sizeof text);
        p.kind = SKIN_PROP_REFRESH;
        p.value = Text_ToInt(text);
    } else if (Text_EqualNoCase(name, "Focus")) {
        p.kind = SKIN_PROP_FOCUS;
        p.rate = RealAttribute(node, "Rate");
        p.percent = RealAttribute(node, "Percent");
    } else if (Text_EqualNoCase(name, "Disabled")) {
        p.kind = SKIN_PROP_DISABLED;
        // An empty <Disabled/> disables, since BoolText defaults to 1.
        p.value = BoolText(node, 1);
        Debug_Print("Disable [%d]\n", p.value);
    } else if (Text_EqualNoCase(name, "Style")) {
        TextOf(node, text, sizeof text);
        p.kind = SKIN_PROP_STYLE;
        p.value = Bits(kDialogStyles, text);
    } else if (Text_EqualNoCase(name, "Image")) {
        if (!ParseImage(s, node, kDialogModes, true, &p, text, sizeof text, &bytes)) return;
    } else {
        return;
    }
    // p.text and p.data point into this frame and into bytes, which are freed right after the
    // call.
    s->ops->applyDialog(s->opsContext, d->handle, &p);
    if (bytes) Skin_FreeFile(&bytes, p.size);
}

// Applies one control property element for the control's kind (unknown ones are ignored).
void ApplyControlProperty(Skin* s, Dialog* d, Control* c, XmlNode* node) {
    // Elements are matched by name and by the control's kind, so the same element name (Switch,
    // Image) means different properties for buttons and animations.
    if (!IsElement(node) || !s->ops || !c->handle) return;
    SkinProperty p{};
    char text[SKIN_TEXT_ROOM];
    uint8_t* bytes = nullptr;
    const char* name = node->name;
    const int kind = c->kind;
    if (Text_EqualNoCase(name, "Name")) {
        TextOf(node, text, sizeof text);
        p.kind = SKIN_PROP_NAME;
        p.text = text;
    } else if (Text_EqualNoCase(name, "Contents")) {
        TextOf(node, text, sizeof text);
        {
            // Stored under the lock because Skin_Prepaint reads contents from the host thread.
            std::lock_guard<std::mutex> guard(s->state->lock);
            Text_Copy(c->contents, text, sizeof c->contents);
            // Makes the next Skin_Prepaint look the language node up again for the new ID.
            c->contentsResolved = false;
        }
        p.kind = SKIN_PROP_CONTENTS;
        p.text = c->contents;
    } else if (Text_EqualNoCase(name, "Visible")) {
        p.kind = SKIN_PROP_VISIBLE;
        p.value = BoolText(node, 1);
    } else if (Text_EqualNoCase(name, "Disabled")) {
        p.kind = SKIN_PROP_DISABLED;
        p.value = BoolText(node, 1);
    } else if (Text_EqualNoCase(name, "Position")) {
        p.kind = SKIN_PROP_POSITION;
        p.x = IntAttribute(node, "X", &p.hasX);
        p.y = IntAttribute(node, "Y", &p.hasY);
    } else if (kind == SKIN_STATIC && Text_EqualNoCase(name, "Color")) {
        // A missing Foreground attribute gives 0.
        const uint32_t rgb = static_cast<uint32_t>(IntAttribute(node, "Foreground"));
        p.kind = SKIN_PROP_COLOR;
        // Swaps the lowest and third bytes: 0x112233 becomes 0x332211.
        p.value = static_cast<int>(((rgb >> 16) & 0xFF) | (rgb & 0xFF00) | ((rgb & 0xFF) << 16));
    } else if (kind == SKIN_STATIC && Text_EqualNoCase(name, "Font")) {
        // Present attributes update the control's stored font and absent ones keep earlier values.
        // For example, after Name="Tahoma" Height="12" and then Width="8", the control has Tahoma,
        // 8, 12, starting from Arial 6 by 14. Style is the exception: when absent it resets to 0.
        int has = 0;
        if (Attribute(node, "Name", text, SKIN_FACE_ROOM)) Text_Copy(c->face, text, sizeof c->face);
        const int width = IntAttribute(node, "Width", &has);
        if (has) c->fontWidth = width;
        const int height = IntAttribute(node, "Height", &has);
        if (has) c->fontHeight = height;
        // Align replaces the stored bits only when present, and is rebuilt from the whole list
        // each time.
        if (Attribute(node, "Align", text, sizeof text)) c->fontAlign = Bits(kAlignments, text);
        c->fontStyle = Attribute(node, "Style", text, sizeof text) ? Bits(kFontStyles, text) : 0;
        p.kind = SKIN_PROP_FONT;
        p.text = c->face;
        p.width = c->fontWidth;
        p.height = c->fontHeight;
        p.align = c->fontAlign;
        p.style = c->fontStyle;
    } else if (kind == SKIN_STATIC && Text_EqualNoCase(name, "Size")) {
        p.kind = SKIN_PROP_SIZE;
        p.width = IntAttribute(node, "Width", &p.hasWidth);
        p.height = IntAttribute(node, "Height", &p.hasHeight);
    } else if (kind == SKIN_BUTTON && Text_EqualNoCase(name, "Focused")) {
        p.kind = SKIN_PROP_FOCUSED;
        p.value = BoolText(node, 1);
    } else if (kind == SKIN_BUTTON && Text_EqualNoCase(name, "Checked")) {
        p.kind = SKIN_PROP_CHECKED;
        p.value = BoolText(node, 1);
        // Mirrored into the record so IsChecked commands see the value set by the document.
        c->checked.store(p.value);
    } else if (kind == SKIN_BUTTON && Text_EqualNoCase(name, "Type")) {
        TextOf(node, text, sizeof text);
        p.kind = SKIN_PROP_BUTTON_TYPE;
        // An unknown type is logged and sent as 0.
        p.value = Lookup(kButtonTypes, text);
        if (p.value < 0) {
            Debug_Print("Unknown button type mode [%s]\n", text);
            p.value = 0;
        }
    } else if (kind == SKIN_BUTTON && Text_EqualNoCase(name, "Pulse")) {
        p.kind = SKIN_PROP_PULSE;
        p.rate = RealAttribute(node, "Rate");
        p.blend = Blend(node, false);
    } else if (kind == SKIN_BUTTON && Text_EqualNoCase(name, "Switch")) {
        p.kind = SKIN_PROP_SWITCH;
        p.rate = RealAttribute(node, "Rate");
        p.reverse = BoolAttribute(node, "Reverse", 0);
        if (Attribute(node, "Transition", text, sizeof text)) {
            // An unknown transition is logged and sent as 0; an absent Transition leaves it 0.
            p.transition = Lookup(kTransitions, text);
            if (p.transition < 0) {
                Debug_Print("Unknown transition mode [%s]\n", text);
                p.transition = 0;
            }
        }
        p.blend = Blend(node, true);
    } else if (kind == SKIN_BUTTON && Text_EqualNoCase(name, "Image")) {
        if (!ParseImage(s, node, kButtonModes, true, &p, text, sizeof text, &bytes)) return;
    } else if (kind == SKIN_PROGRESS && Text_EqualNoCase(name, "AlphaInterpolate")) {
        p.kind = SKIN_PROP_ALPHA_INTERPOLATE;
        p.value = BoolText(node, 1);
        p.window = IntAttribute(node, "Window");
    } else if (kind == SKIN_PROGRESS && Text_EqualNoCase(name, "Edge")) {
        p.kind = SKIN_PROP_EDGE;
        p.width = IntAttribute(node, "Width", &p.hasWidth);
    } else if (kind == SKIN_PROGRESS && Text_EqualNoCase(name, "Image")) {
        if (!ParseImage(s, node, kProgressModes, true, &p, text, sizeof text, &bytes)) return;
    } else if (kind == SKIN_ANIMATION && Text_EqualNoCase(name, "Switch")) {
        p.kind = SKIN_PROP_SWITCH;
        p.rate = RealAttribute(node, "Rate");
        if (Attribute(node, "Mode", text, sizeof text)) {
            p.mode = Lookup(kSwitchModes, text);
            if (p.mode < 0) {
                Debug_Print("Unknown switch mode [%s]\n", text);
                p.mode = 0;
            }
        }
        p.reverse = BoolAttribute(node, "Reverse", 0);
        p.window = RealAttribute(node, "Window");
        p.blend = Blend(node, false);
    } else if (kind == SKIN_ANIMATION && Text_EqualNoCase(name, "Image")) {
        // hasModes is false, so Mode is never read for animation images and the table passed is
        // not used.
        if (!ParseImage(s, node, kDialogModes, false, &p, text, sizeof text, &bytes)) return;
        p.frame = IntAttribute(node, "Frame");
        p.start = RealAttribute(node, "Start");
    } else {
        return;
    }
    (void)d;
    s->ops->applyControl(s->opsContext, c->handle, kind, &p);
    if (bytes) Skin_FreeFile(&bytes, p.size);
}

void ApplyControlDefinition(Skin* s, Dialog* d, Control* c, XmlNode* definition) {
    // Properties apply in document order, so a later element of the same name overrides an earlier
    // one.
    for (XmlNode* n : ChildElements(definition)) ApplyControlProperty(s, d, c, n);
}

void Drain(Skin* s, bool apply) {
    std::deque<Queued> work;
    {
        std::lock_guard<std::mutex> guard(s->state->lock);
        // Takes the whole queue under the lock and works without it. The handlers below call
        // FindControl, which locks the same non-recursive mutex.
        work.swap(s->state->queue);
    }
    // Without apply, the queued work is discarded; Skin_Delete uses this.
    if (!apply) return;
    char id[SKIN_NAME_ROOM];
    for (Queued& q : work) {
        Dialog* d = q.dialog;
        // Work queued for a dialog taken off its window is skipped, not kept for a later window.
        if (!d->handle) continue;   // taken off its window meanwhile
        switch (q.kind) {
            case QUEUED_CONTROL:
                for (XmlNode* n : ChildElements(q.node)) {
                    // Children without an ID, or whose ID has no control record, are skipped
                    // silently.
                    if (!IsElement(n) || !Attribute(n, "ID", id, sizeof id)) continue;
                    if (Control* c = FindControl(s, d, id)) ApplyControlDefinition(s, d, c, n);
                }
                break;
            case QUEUED_GENERAL:
                for (XmlNode* n : ChildElements(q.node)) ApplyDialogProperty(s, d, n);
                break;
            case QUEUED_PUSH:
                // The control is looked up now, so a Push queued before the control existed still
                // works if it exists by the time of the drain.
                if (Control* c = FindControl(s, d, q.text.c_str()); c && c->handle && s->ops) {
                    s->ops->push(s->opsContext, c->handle);
                } else {
                    Debug_Print("Unable to find control [%s:%s]\n", d->name, q.text.c_str());
                }
                break;
            case QUEUED_COMMAND: {
                SkinCommandReceiver receiver;
                void* data;
                {
                    std::lock_guard<std::mutex> guard(s->state->lock);
                    // The receiver and its data are copied under the lock and called without it,
                    // so the receiver may call back into the skin.
                    receiver = d->receiver;
                    data = d->receiverData;
                }
                if (receiver) receiver(data, q.text.c_str());
                break;
            }
        }
    }
}

void Enqueue(Skin* s, Queued item) {
    // Work runs in queue order at the next drain.
    std::lock_guard<std::mutex> guard(s->state->lock);
    s->state->queue.push_back(std::move(item));
}

// Owns copies of the dialog and script names, so the caller's strings may go away at once;
// ScriptThread frees it.
struct ScriptStart {
    Skin* skin;
    void* window;
    std::string dialog;
    std::string script;
};

// What a command that chooses a next script does: starts it (and this script ends) when the
// command names one.
bool FollowUp(Skin* s, const ScriptStart& run, XmlNode* command, bool success) {
    char next[SKIN_NAME_ROOM];
    // Returning true tells the caller to end the current script. Example: IsChecked with the box
    // checked and SuccessScript="Install" starts the dialog's "Install" script on a new thread.
    if (!Attribute(command, success ? "SuccessScript" : "FailureScript", next, sizeof next)) return false;
    if (success) Debug_Print("%s success script [%s]\n", command->name, next);
    else Debug_Print("%s failure script [%s]\n", command->name, next);
    Skin_RunScript(s, run.window, run.dialog.c_str(), next);
    return true;
}

// Program and arguments, each field of Parameters filled on its own: a value never adds or
// splits arguments. false when a template did not fit.
bool BuildCommand(Skin* s, Dialog* d, XmlNode* command, const char* text, std::string* program,
                  std::vector<std::string>* arguments, std::string* parameters) {
    std::vector<char> out(SKIN_TEXT_ROOM);
    // The program comes from the command's text, filled with the dialog's receiver data.
    if (!Fill(s, d, text, out.data(), SKIN_TEXT_ROOM)) return false;
    *program = out.data();
    char line[kAttributeRoom];
    bool whole = true;
    Attribute(command, "Parameters", line, sizeof line, &whole);
    *parameters = line;
    // A cut Parameters line is refused, not split, because a cut field could name something else.
    if (!whole) return false;
    // Fields are taken from the unfilled line, so filled text cannot change how many arguments
    // there are.
    const int count = CommandLine_CountFields(line);
    for (int i = 0; i < count; ++i) {
        char field[kAttributeRoom];
        if (!CommandLine_GetField(line, i, field, sizeof field)) return false;
        if (!Fill(s, d, field, out.data(), SKIN_TEXT_ROOM)) return false;
        arguments->push_back(out.data());
    }
    return true;
}

// false when the script ends here.
bool Execute(Skin* s, const ScriptStart& run, Dialog* d, XmlNode* command, const char* text, bool whole) {
    std::string program;
    std::string parameters;
    std::vector<std::string> arguments;
    int error = 0;
    int exitCode = 0;
    // Starts as failed, so every early exit below counts as failure for FollowUp.
    int result = RUNNER_FAILED;
    if (!whole || !BuildCommand(s, d, command, text, &program, &arguments, &parameters)) {
        Debug_Print("Command text does not fit [%s] [%s]\n", text, parameters.c_str());
        error = -1;
    } else if (!s->runner || !s->runner->run ||
               (s->runner->prepare && !s->runner->prepare(s->runnerContext, program.c_str()))) {
        error = -1;
    } else {
        std::vector<const char*> argv;
        for (const std::string& a : arguments) argv.push_back(a.c_str());
        // argv ends in a null, but the count passed to the runner excludes it.
        argv.push_back(nullptr);
        // Waits for the program to close unless WaitForClose says otherwise.
        const int wait = BoolAttribute(command, "WaitForClose", 1);
        result = s->runner->run(s->runnerContext, program.c_str(), argv.data(), static_cast<int>(arguments.size()), wait,
                                &exitCode, &error);
    }
    if (result == RUNNER_FAILED) {
        Debug_Print("Unable to execute '%s' '%s' 0x%.8X\n", program.empty() ? text : program.c_str(),
                    parameters.c_str(), static_cast<unsigned>(error));
    } else if (result == RUNNER_NO_EXIT_CODE) {
        Debug_Print("Failed to get exit code (%d) (0x%.8X)\n", error, static_cast<unsigned>(error));
        // A program whose exit code cannot be read counts as success.
        exitCode = 0;
    }
    const bool success = result != RUNNER_FAILED && exitCode == 0;
    // Example: exit code 3 with FailureScript="Retry" starts Retry and returns false, ending this
    // script; without a FailureScript, the script goes on.
    return !FollowUp(s, run, command, success);
}

void RunCommands(const ScriptStart& run) {
    Skin* s = run.skin;
    // Script elements are named by the dialog name followed by the script name: "Main" and
    // "Startup" give "MainStartup" under Application.Script, and a click on control "Next" gives
    // "MainNext".
    std::string joined = run.dialog + run.script;
    Debug_Print("Locating script [%s]\n", joined.c_str());
    // Aborts for an unknown dialog before looking for the script; a missing script only logs.
    Dialog* d = RequireDialog(s, run.dialog.c_str());
    XmlNode* script = Child(Child(Root(s), "Script"), joined.c_str());
    if (!script) {
        Debug_Print("Unable to find script [%s]\n", joined.c_str());
        return;
    }
    std::vector<char> raw(SKIN_TEXT_ROOM);
    std::vector<char> text(SKIN_TEXT_ROOM);
    char id[SKIN_NAME_ROOM];
    // Commands run in document order on this thread; only the queued kinds wait for the host.
    for (XmlNode* command : ChildElements(script)) {
        if (!IsElement(command)) continue;
        const char* name = command->name;
        // A command text cut to fit fills nothing: a shortened path may name another file.
        const bool whole = TextOf(command, raw.data(), SKIN_TEXT_ROOM);
        Debug_Print("Perform [%s][%s]\n", name, raw.data());
        if (Text_EqualNoCase(name, "Execute")) {
            if (!Execute(s, run, d, command, raw.data(), whole)) return;
        } else if (Text_EqualNoCase(name, "Delete")) {
            if (!whole || !Fill(s, d, raw.data(), text.data(), SKIN_TEXT_ROOM)) {
                Debug_Print("Command text does not fit [%s]\n", raw.data());
            } else if (s->runner && s->runner->remove) {
                // Removal happens on reboot unless OnReboot says otherwise.
                s->runner->remove(s->runnerContext, text.data(), BoolAttribute(command, "OnReboot", 1));
            }
        } else if (Text_EqualNoCase(name, "IsChecked")) {
            Attribute(command, "ID", id, sizeof id);
            Control* c = FindControl(s, d, id);
            // An IsChecked naming no known control ends the process; without the outcome's script
            // attribute, the script goes on.
            if (!c) CORE_ABORT("Unable to find control [%s:%s]\n", d->name, id);
            if (FollowUp(s, run, command, c->checked.load() != 0)) return;
        } else if (Text_EqualNoCase(name, "Push") || Text_EqualNoCase(name, "Command")) {
            // The filled text is queued whatever Fill returns.
            Fill(s, d, raw.data(), text.data(), SKIN_TEXT_ROOM);
            const QueuedKind kind = Text_EqualNoCase(name, "Push") ? QUEUED_PUSH : QUEUED_COMMAND;
            Enqueue(s, {kind, d, nullptr, std::string(text.data())});
        } else if (Text_EqualNoCase(name, "Open") || Text_EqualNoCase(name, "Explore")) {
            if (!whole || !Fill(s, d, raw.data(), text.data(), SKIN_TEXT_ROOM)) {
                Debug_Print("Command text does not fit [%s]\n", raw.data());
            } else if (s->runner && s->runner->open) {
                s->runner->open(s->runnerContext, text.data(), Text_EqualNoCase(name, "Explore"));
            }
        } else if (Text_EqualNoCase(name, "Control")) {
            // Every child must name a control already built; this is checked now, on the script
            // thread, although the properties apply later at the drain.
            for (XmlNode* n : ChildElements(command)) {
                if (!IsElement(n)) continue;
                Attribute(n, "ID", id, sizeof id);
                bool built = false;
                {
                    std::lock_guard<std::mutex> guard(s->state->lock);
                    Control* c = FindControlLocked(d, id);
                    built = c && c->handle;
                }
                if (!built) CORE_ABORT("Control hasn't been initialized [%s:%s]\n", d->name, id);
            }
            Enqueue(s, {QUEUED_CONTROL, d, command, {}});
        } else if (Text_EqualNoCase(name, "General")) {
            Enqueue(s, {QUEUED_GENERAL, d, command, {}});
        } else {
            Debug_Print("Unknown script command [%s]\n", name);
        }
    }
}

void ScriptThread(ScriptStart* start) {
    // Owns start, so it is freed however RunCommands returns.
    std::unique_ptr<ScriptStart> run(start);
    Skin* s = run->skin;
    RunCommands(*run);
    // The run's strings are released before the count drops, so no work of this thread follows
    // that drop.
    run.reset();
    // The last touch of the skin: destroy may free it as soon as the count is 0.
    Threads(s).fetch_sub(1);
}

}  // namespace

// Defaults: language "US", only unknown keywords reported, and delimiters "{" "}", so templates
// read like "{User.Name}".
int Skin_Create(Skin** skin, Ffs* container) noexcept {
    CORE_CHECK_POINTER(skin);
    Skin* s = MEMORY_NEW(Skin, SkinClass);
    s->container = container;
    Text_Copy(s->language, "US", sizeof s->language);
    Script_Create(&s->script);
    Script_SetReporting(s->script, 0, 1);
    Script_SetDelimiters(s->script, '{', '}');
    Xml_Create(&s->document);
    // State is made without exceptions, and a failed allocation is caught by the pointer check.
    s->state = new (std::nothrow) State;
    CORE_CHECK_POINTER(s->state);
    *skin = s;
    return 1;
}

void Skin_Delete(Skin** skin) noexcept {
    CORE_CHECK_POINTER(skin);
    Skin* s = *skin;
    if (!s) return;
    CORE_CHECK_CLASS(s, SkinClass);
    // One line a second while scripts run; their queued changes are dropped, as no dialog
    // is left to take them.
    for (int step = 0, running; (running = Threads(s).load()) > 0; ++step) {
        if (step % 100 == 0) Debug_Print("Waiting for skin threads to clear (%d)\n", running);
        Drain(s, false);
        Thread_SleepPlain(10);
    }
    // A last drain after the count reaches 0 drops anything queued by the final scripts.
    Drain(s, false);
    delete s->state;
    Script_Delete(&s->script);
    Xml_Delete(&s->document);
    s->classHandle = nullptr;
    MEMORY_FREE(*skin, sizeof(Skin));
}

void Skin_SetDialogOps(Skin* skin, const SkinDialogOps* ops, void* context) noexcept {
    CORE_CHECK_CLASS(skin, SkinClass);
    // Read without the lock by every apply path, so it is set before dialogs are created.
    skin->ops = ops;
    skin->opsContext = context;
}

void Skin_SetRunner(Skin* skin, const SkinRunner* runner, void* context) noexcept {
    CORE_CHECK_CLASS(skin, SkinClass);
    skin->runner = runner;
    skin->runnerContext = context;
}

Script* Skin_GetScript(Skin* skin) noexcept {
    CORE_CHECK_CLASS(skin, SkinClass);
    return skin->script;
}

XmlDocument* Skin_GetDocument(Skin* skin) noexcept {
    CORE_CHECK_CLASS(skin, SkinClass);
    return skin->document;
}

int Skin_ReadFile(Skin* skin, Ffs* container, const char* name) noexcept {
    CORE_CHECK_CLASS(skin, SkinClass);
    CORE_CHECK_POINTER(name);
    uint8_t* data = nullptr;
    uint32_t size = 0;
    // A null container falls back to the skin's own. A missing file returns 0, but unparsable XML
    // ends the process.
    if (!LoadMember(skin, container ? container : skin->container, name, &data, &size)) return 0;
    Debug_Print("Loading File [%s] [%d]\n", name, static_cast<int>(size));
    const int ok = Xml_LoadBytes(skin->document, data, size);
    // The bytes are freed once parsed, so the document does not depend on them.
    Skin_FreeFile(&data, size);
    if (!ok) CORE_ABORT("Unable to read XML [%s]\n", name);
    return 1;
}

int Skin_LoadFile(Skin* skin, const char* name, uint8_t** data, uint32_t* size) noexcept {
    CORE_CHECK_CLASS(skin, SkinClass);
    CORE_CHECK_POINTER(name);
    CORE_CHECK_POINTER(data);
    CORE_CHECK_POINTER(size);
    // The caller frees the block with Skin_FreeFile, passing the size received here.
    return LoadMember(skin, skin->container, name, data, size);
}

void Skin_FreeFile(uint8_t** data, uint32_t size) noexcept {
    CORE_CHECK_POINTER(data);
    // Frees size + 1 bytes to match the zero LoadMember adds.
    if (*data) MEMORY_FREE(*data, int64_t{size} + 1);
}

namespace {

// The text of "Application.<section>.<name>"; false (and "") when missing.
bool SectionValue(Skin* s, const char* section, const char* name, char* out, int room) {
    // Resolves Application.<section>.<name>; any missing level gives "" and false.
    XmlNode* node = Child(Child(Root(s), section), name);
    if (!node) {
        if (room > 0) out[0] = 0;
        return false;
    }
    TextOf(node, out, room);
    return true;
}

}  // namespace

int Skin_GetUserSetting(Skin* skin, const char* name, char* out, int room) noexcept {
    CORE_CHECK_CLASS(skin, SkinClass);
    CORE_CHECK_POINTER(out);
    if (SectionValue(skin, "User", name, out, room)) return 1;
    Debug_Print("Unable to find setting [%s]\n", name);
    return 0;
}

int Skin_GetOption(Skin* skin, const char* name, char* out, int room) noexcept {
    CORE_CHECK_CLASS(skin, SkinClass);
    CORE_CHECK_POINTER(out);
    if (SectionValue(skin, "Option", name, out, room)) return 1;
    Debug_Print("Unable to find option [%s]\n", name);
    return 0;
}

int Skin_GetOptionFlag(Skin* skin, const char* name, int defaultValue) noexcept {
    CORE_CHECK_CLASS(skin, SkinClass);
    char text[64];
    // A missing option returns defaultValue; a present one is parsed with the same default.
    if (!Skin_GetOption(skin, name, text, sizeof text)) return defaultValue;
    return Text_ToBool(text, defaultValue);
}

int Skin_GetString(Skin* skin, const char* dialog, const char* id, char* out, int room) noexcept {
    CORE_CHECK_CLASS(skin, SkinClass);
    CORE_CHECK_POINTER(out);
    // Aborts for an unknown dialog; the dialog is needed for the receiver data that fills the
    // string.
    Dialog* d = RequireDialog(skin, dialog);
    if (room > 0) out[0] = 0;
    XmlNode* node = LanguageNode(skin, id);
    if (!node) {
        Debug_Print("Unable to find string [%s][%s]\n", skin->language, id);
        return 0;
    }
    // Returns 0 when the fill was cut or stopped; out is still zero-terminated.
    return StringOf(skin, d, node, id, out, room);
}

int Skin_ProcessText(Skin* skin, const char* dialog, const char* text, char* out, int room) noexcept {
    CORE_CHECK_CLASS(skin, SkinClass);
    Dialog* d = RequireDialog(skin, dialog);
    // The text is a template, filled with the dialog's receiver data.
    if (!Fill(skin, d, text, out, room)) {
        Debug_Print("Unable to process string [%s]\n", text);
        return 0;
    }
    return 1;
}

int Skin_CreateDialog(Skin* skin, void* window, const char* name) noexcept {
    CORE_CHECK_CLASS(skin, SkinClass);
    CORE_CHECK_POINTER(name);
    XmlNode* section = DialogSection(skin, name);
    if (!section) CORE_ABORT("Unable to find dialog [%s]\n", name);
    XmlNode* parts[2] = {Child(section, "General"), Child(section, "Control")};
    const char* partNames[2] = {"General", "Control"};
    for (int i = 0; i < 2; ++i) {
        if (!parts[i]) {
            Debug_Print("Unable to find section [%s] for dialog [%s]\n", partNames[i], name);
        } else if (ChildElements(parts[i]).empty()) {
            Debug_Print("Unable to get child section [%s] for dialog [%s]\n", partNames[i], name);
            parts[i] = nullptr;
        }
    }
    Dialog* d = RequireDialog(skin, name);
    // Without dialog operations, or when the host refuses, nothing is created and 0 is returned.
    void* handle = skin->ops ? skin->ops->createDialog(skin->opsContext, window, d->name) : nullptr;
    if (!handle) return 0;
    {
        std::lock_guard<std::mutex> guard(skin->state->lock);
        // Set before any properties are applied, since ApplyDialogProperty and
        // ApplyControlProperty skip a dialog or control without a handle.
        d->handle = handle;
        d->window = window;
    }
    for (XmlNode* n : ChildElements(parts[0])) ApplyDialogProperty(skin, d, n);
    char id[SKIN_NAME_ROOM];
    for (XmlNode* n : ChildElements(parts[1])) {
        if (!IsElement(n)) continue;
        // A control without a non-empty ID ends the process.
        if (!Attribute(n, "ID", id, sizeof id) || !id[0]) CORE_ABORT("Control needs an ID [%s:%s]\n", d->name, n->name);
        // The element name picks the kind ("Static", "Button", "Progress", "Animation"); other
        // names are skipped.
        const int kind = Lookup(kControlKinds, n->name);
        if (kind < 0) {
            Debug_Print("Unknown control type [%s]\n", n->name);
            continue;
        }
        // A record from an earlier window of this dialog is reused, keeping its number, contents
        // and font.
        Control* c = FindControl(skin, d, id);
        if (!c) {
            Debug_Print("Unable to find ID for control [%s] - allocating\n", id);
            auto made = std::make_unique<Control>();
            Text_Copy(made->id, id, sizeof made->id);
            made->contents[0] = 0;
            Text_Copy(made->face, "Arial", sizeof made->face);
            made->fontWidth = 6;
            made->fontHeight = 14;
            made->fontAlign = 0;
            made->fontStyle = 0;
            c = made.get();
            std::lock_guard<std::mutex> guard(skin->state->lock);
            // Numbered under the lock, so the counter and the list change together.
            c->number = d->nextNumber++;
            d->controls.push_back(std::move(made));
        }
        // ops is non-null here, since the dialog handle came from it.
        void* control = skin->ops->createControl(skin->opsContext, handle, kind, c->number, c->id);
        {
            std::lock_guard<std::mutex> guard(skin->state->lock);
            c->kind = kind;
            c->handle = control;
        }
        // Applied only after handle is set, since the apply path skips controls without one.
        ApplyControlDefinition(skin, d, c, n);
    }
    // Startup runs on its own thread once every control exists; this call does not wait for it.
    Skin_RunScript(skin, window, d->name, "Startup");
    return 1;
}

int Skin_DestroyDialog(Skin* skin, void* window, const char* name) noexcept {
    CORE_CHECK_CLASS(skin, SkinClass);
    Dialog* d = RequireDialog(skin, name);
    // Shutdown starts before the handles are cleared; its queued window work is then skipped by
    // Drain because the handle is null.
    Skin_RunScript(skin, window, d->name, "Shutdown");
    void* handle;
    {
        std::lock_guard<std::mutex> guard(skin->state->lock);
        handle = d->handle;
        d->handle = nullptr;
        // Records stay, so a later Skin_CreateDialog finds the same IDs and numbers.
        for (auto& c : d->controls) c->handle = nullptr;
    }
    if (handle && skin->ops) skin->ops->destroyDialog(skin->opsContext, handle);
    // 0 when the dialog was not on a window.
    return handle != nullptr;
}

void Skin_SetCommandReceiver(Skin* skin, const char* dialog, void* data, SkinCommandReceiver receiver) noexcept {
    CORE_CHECK_CLASS(skin, SkinClass);
    Dialog* d = RequireDialog(skin, dialog);
    std::lock_guard<std::mutex> guard(skin->state->lock);
    d->receiverData = data;
    d->receiver = receiver;
}

int Skin_PushControl(Skin* skin, const char* dialog, const char* id) noexcept {
    CORE_CHECK_CLASS(skin, SkinClass);
    Dialog* d = RequireDialog(skin, dialog);
    Control* c = FindControl(skin, d, id);
    if (!c || !c->handle || !skin->ops) return 0;
    // Acts at once on the calling thread, unlike a script's Push, which is queued.
    skin->ops->push(skin->opsContext, c->handle);
    return 1;
}

int Skin_SetChecked(Skin* skin, const char* dialog, const char* id, int checked) noexcept {
    CORE_CHECK_CLASS(skin, SkinClass);
    Dialog* d = RequireDialog(skin, dialog);
    Control* c = FindControl(skin, d, id);
    if (!c || !c->handle) return 0;
    // Stored before the host call, so IsChecked sees the new state.
    c->checked.store(checked ? 1 : 0);
    if (skin->ops) skin->ops->setChecked(skin->opsContext, c->handle, checked ? 1 : 0);
    return 1;
}

void Skin_Drain(Skin* skin) noexcept {
    CORE_CHECK_CLASS(skin, SkinClass);
    Drain(skin, true);
}

void Skin_Prepaint(Skin* skin, void* dialog) noexcept {
    CORE_CHECK_CLASS(skin, SkinClass);
    // Queued changes are applied first, so contents set by a script's Control command show in this
    // paint.
    Drain(skin, true);
    Dialog* d = nullptr;
    std::vector<Control*> controls;
    {
        std::lock_guard<std::mutex> guard(skin->state->lock);
        for (auto& each : skin->state->dialogs) {
            // The dialog is found by its window handle; a null handle matches none, and the call
            // returns.
            if (dialog && each->handle == dialog) d = each.get();
        }
        if (!d) return;
        for (auto& c : d->controls) {
            // Pointers taken under the lock stay valid, since control records are never removed
            // while the skin lives.
            if (c->handle && c->contents[0]) controls.push_back(c.get());
        }
    }
    std::vector<char> text(SKIN_TEXT_ROOM);
    for (Control* c : controls) {
        // The language node is looked up once per Contents change; a missing one is logged once
        // and the control is then skipped.
        if (!c->contentsResolved) {
            c->contentsNode = LanguageNode(skin, c->contents);
            c->contentsResolved = true;
            if (!c->contentsNode) Debug_Print("Unable to find string [%s][%s]\n", skin->language, c->contents);
        }
        if (!c->contentsNode) continue;
        // The text is shown even when the fill was cut or stopped.
        StringOf(skin, d, c->contentsNode, c->contents, text.data(), SKIN_TEXT_ROOM);
        switch (c->kind) {
            case SKIN_STATIC: skin->ops->setText(skin->opsContext, c->handle, text.data()); break;
            case SKIN_PROGRESS:
            // Progress and animation controls take the string as a number: "50" gives 50.0.
            case SKIN_ANIMATION: skin->ops->setValue(skin->opsContext, c->handle, Text_ToDouble(text.data())); break;
            case SKIN_BUTTON: break;
            default: Debug_Print("Unknown control type for prepaint (%d:%s:%s)\n", c->kind, d->name, c->id);
        }
    }
}

void Skin_Click(Skin* skin, void* dialog, int number) noexcept {
    CORE_CHECK_CLASS(skin, SkinClass);
    std::string name;
    std::string id;
    void* window = nullptr;
    {
        // Names are copied under the lock and the script is started after it is released.
        std::lock_guard<std::mutex> guard(skin->state->lock);
        Dialog* d = nullptr;
        for (auto& each : skin->state->dialogs) {
            if (dialog && each->handle == dialog) d = each.get();
        }
        if (!d) {
            Debug_Print("Unable to find dialog for callback (%d)\n", number);
            return;
        }
        for (auto& c : d->controls) {
            // The control is matched by its number; if several match, the last one wins.
            if (c->number == number) id = c->id;
        }
        if (id.empty()) {
            Debug_Print("Unable to find control for callback (%d)\n", number);
            return;
        }
        name = d->name;
        window = d->window;
    }
    // The control's ID names the script, as in "MainNext".
    Skin_RunScript(skin, window, name.c_str(), id.c_str());
}

void Skin_ReportChecked(Skin* skin, void* dialog, int number, int checked) noexcept {
    CORE_CHECK_CLASS(skin, SkinClass);
    // Records a state change the host saw, for later IsChecked commands; no host operation is
    // called.
    std::lock_guard<std::mutex> guard(skin->state->lock);
    for (auto& d : skin->state->dialogs) {
        if (!dialog || d->handle != dialog) continue;
        for (auto& c : d->controls) {
            if (c->number == number) c->checked.store(checked ? 1 : 0);
        }
    }
}

int Skin_RunScript(Skin* skin, void* window, const char* dialog, const char* script) noexcept {
    CORE_CHECK_CLASS(skin, SkinClass);
    CORE_CHECK_POINTER(dialog);
    CORE_CHECK_POINTER(script);
    // Copies of the names, so the caller's strings need not outlive the thread.
    auto* start = new (std::nothrow) ScriptStart{skin, window, dialog, script};
    CORE_CHECK_POINTER(start);
    // Counted before the thread exists, so Skin_Delete cannot see 0 while a script is still to
    // start.
    Threads(skin).fetch_add(1);
    try {
        // Detached: the thread owns start, and only the count tracks it.
        std::thread(ScriptThread, start).detach();
    } catch (const std::system_error&) {
        CORE_ABORT("Unable to create script thread\n");
    }
    // Returns 1 when the thread started; failure ends the process instead.
    return 1;
}

int Skin_GetThreadCount(Skin* skin) noexcept {
    CORE_CHECK_CLASS(skin, SkinClass);
    // A snapshot only; scripts may start or end right after it is read.
    return Threads(skin).load();
}
