// The skin document: `settings.xml` from the data container. It answers setting lookups
// ("Application.User.<name>", "Application.Option.<name>"), fills language strings through
// the script engine, builds dialogs and their controls from the document's sections, fills
// the controls before each paint and runs the document's scripts, each on a thread of its own.
//
// Every property is parsed here into a typed SkinProperty and handed to the dialog layer
// through SkinDialogOps; programs, documents and deletions go through a SkinRunner.
//
// Threads: dialogs are built, painted and changed on the GUI thread only. Script threads
// never touch a dialog: `Control`, `General`, `Push` and `Command` are queued and applied by
// the GUI thread in Skin_Prepaint (or Skin_Drain) before it composes. The document is only
// read after loading; the dialog and control lists have one lock; the count of running
// script threads is atomic, and Skin_Delete waits for it to reach 0.
#pragma once

#include <cstdint>

#include "runtime/core.h"
#include "runtime/xml.h"
#include "skin/ffscntnr.h"
#include "skin/runner.h"
#include "skin/script.h"

extern const char SkinClass[];

struct Skin;

inline constexpr int SKIN_NAME_ROOM = 80;
inline constexpr int SKIN_CONTENTS_ROOM = 320;
inline constexpr int SKIN_FACE_ROOM = 80;
inline constexpr int SKIN_TEXT_ROOM = 2048;   // a processed language string or command text
inline constexpr int SKIN_DEFAULT_REFRESH = 50;
// Largest member the document loads (settings.xml, images, rules).
inline constexpr uint32_t SKIN_MAX_FILE = uint32_t{64} << 20;

enum SkinControlKind : int { SKIN_STATIC = 1, SKIN_BUTTON = 2, SKIN_PROGRESS = 3, SKIN_ANIMATION = 4 };

// Property kinds; the fields of SkinProperty each one sets are listed with it.
enum SkinPropertyKind : int {
    SKIN_PROP_TITLE = 1,        // text
    SKIN_PROP_REFRESH,          // value (milliseconds)
    SKIN_PROP_FOCUS,            // rate (seconds), percent
    SKIN_PROP_DISABLED,         // value (boolean)
    SKIN_PROP_STYLE,            // value: SKIN_STYLE_* bits
    SKIN_PROP_IMAGE,            // text (file name), mode, alpha, frame, start, data/size/jpeg
    SKIN_PROP_NAME,             // text
    SKIN_PROP_CONTENTS,         // text (language string ID)
    SKIN_PROP_VISIBLE,          // value (boolean)
    SKIN_PROP_POSITION,         // x/hasX, y/hasY: a missing coordinate keeps its value
    SKIN_PROP_COLOR,            // value: 0x00BBGGRR
    SKIN_PROP_FONT,             // text (face), width, height, align, style: the whole font
    SKIN_PROP_SIZE,             // width/hasWidth, height/hasHeight
    SKIN_PROP_FOCUSED,          // value (boolean)
    SKIN_PROP_CHECKED,          // value (boolean)
    SKIN_PROP_BUTTON_TYPE,      // value: 1 Normal, 2 Checkbox (0 unknown)
    SKIN_PROP_PULSE,            // rate, blend
    SKIN_PROP_SWITCH,           // rate, reverse, transition, blend; animation: mode, window
    SKIN_PROP_ALPHA_INTERPOLATE,// value (boolean), window (integer)
    SKIN_PROP_EDGE,             // width
};

enum : int { SKIN_STYLE_MOVE_ALL = 0x1, SKIN_STYLE_ALWAYS_ON_TOP = 0x2 };
enum : int {
    SKIN_ALIGN_RIGHT = 1, SKIN_ALIGN_UP = 2, SKIN_ALIGN_CENTER_X = 4, SKIN_ALIGN_CENTER_Y = 8,
    SKIN_ALIGN_MULTILINE = 16, SKIN_ALIGN_WORDBREAK = 32,
};
enum : int { SKIN_FONT_ITALIC = 1, SKIN_FONT_BOLD = 2, SKIN_FONT_UNDERLINE = 4, SKIN_FONT_THIN = 8 };

// One parsed property. Texts and image bytes are valid during the apply call only. Unknown
// enumeration texts give 0 with their message.
struct SkinProperty {
    int kind;
    const char* text;
    int value;
    int x, y, hasX, hasY;
    int width, height, hasWidth, hasHeight;
    int align, style;
    double rate, percent, window, start;
    int mode, alpha, frame, reverse, transition, blend;
    const uint8_t* data;   // image file bytes
    uint32_t size;
    int jpeg;              // the name ends in ".jpg" (any letter case)
};

// The dialog layer. `dialog` and `control` are its own handles.
struct SkinDialogOps {
    void* (*createDialog)(void* context, void* window, const char* name);
    void (*destroyDialog)(void* context, void* dialog);
    void (*applyDialog)(void* context, void* dialog, const SkinProperty* property);
    // number: unique in the dialog, given back to Skin_Click.
    void* (*createControl)(void* context, void* dialog, int kind, int number, const char* id);
    void (*applyControl)(void* context, void* control, int kind, const SkinProperty* property);
    void (*setText)(void* context, void* control, const char* text);
    void (*setValue)(void* context, void* control, double value);
    void (*setChecked)(void* context, void* control, int checked);
    // Clicks a button as if by the user (the layer then calls Skin_Click).
    void (*push)(void* context, void* control);
};

// Commands a dialog's scripts send to the application.
typedef void (*SkinCommandReceiver)(void* data, const char* command);

// `container` is where files are read from (null: none, every read fails). The language is
// "US". Scripts: the engine uses "{" "}" and reports unknown keywords only.
int Skin_Create(Skin** skin, Ffs* container) noexcept;
// Waits (logging each second) for the running script threads, then frees everything.
void Skin_Delete(Skin** skin) noexcept;
void Skin_SetDialogOps(Skin* skin, const SkinDialogOps* ops, void* context) noexcept;
void Skin_SetRunner(Skin* skin, const SkinRunner* runner, void* context) noexcept;
// The engine, for the application to register its keyword handlers.
Script* Skin_GetScript(Skin* skin) noexcept;
XmlDocument* Skin_GetDocument(Skin* skin) noexcept;

// Loads a file of the container (null: the skin's own) into the document. An unparsable
// document ends the process.
int Skin_ReadFile(Skin* skin, Ffs* container, const char* name) noexcept;
// The bytes of a container file in a tracked block (free with Skin_FreeFile).
int Skin_LoadFile(Skin* skin, const char* name, uint8_t** data, uint32_t* size) noexcept;
void Skin_FreeFile(uint8_t** data, uint32_t size) noexcept;

int Skin_GetUserSetting(Skin* skin, const char* name, char* out, int room) noexcept;
int Skin_GetOption(Skin* skin, const char* name, char* out, int room) noexcept;
int Skin_GetOptionFlag(Skin* skin, const char* name, int defaultValue) noexcept;
// The language string, processed with the dialog's receiver data. An unknown dialog ends
// the process.
int Skin_GetString(Skin* skin, const char* dialog, const char* id, char* out, int room) noexcept;
int Skin_ProcessText(Skin* skin, const char* dialog, const char* text, char* out, int room) noexcept;

// GUI thread.
int Skin_CreateDialog(Skin* skin, void* window, const char* name) noexcept;
int Skin_DestroyDialog(Skin* skin, void* window, const char* name) noexcept;
void Skin_SetCommandReceiver(Skin* skin, const char* dialog, void* data, SkinCommandReceiver receiver) noexcept;
int Skin_PushControl(Skin* skin, const char* dialog, const char* id) noexcept;
int Skin_SetChecked(Skin* skin, const char* dialog, const char* id, int checked) noexcept;
// Applies what scripts queued, then fills the dialog's controls from their language strings.
void Skin_Prepaint(Skin* skin, void* dialog) noexcept;
// Applies what scripts queued.
void Skin_Drain(Skin* skin) noexcept;
// The dialog layer's click callback: runs the script "<dialog name><control ID>".
void Skin_Click(Skin* skin, void* dialog, int number) noexcept;
// The dialog layer reports a button's checked state as the user changed it.
void Skin_ReportChecked(Skin* skin, void* dialog, int number, int checked) noexcept;

// Any thread: starts the script "<dialog><script>" on a thread of its own.
int Skin_RunScript(Skin* skin, void* window, const char* dialog, const char* script) noexcept;
int Skin_GetThreadCount(Skin* skin) noexcept;
