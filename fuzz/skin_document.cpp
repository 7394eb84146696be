// A skin's settings.xml from outside: setting lookups, language strings and script texts
// filled through the template engine (every formatting argument is reachable from the
// text), and every dialog built with its typed properties and painted once. What the
// document defines as fatal (a control without ID, an image the container lacks, a script
// naming a control that was never built) is taken out before building: those end the
// process on purpose.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/core.h"
#include "runtime/text.h"
#include "runtime/xml.h"
#include "skin/skin.h"

namespace {

int gDialog;
int gControls[4096];
int gControlCount;

void* CreateDialog(void*, void*, const char*) { return &gDialog; }
void DestroyDialog(void*, void*) {}
void Apply(void*, void*, const SkinProperty* p) {
    if (p->text) (void)strlen(p->text);
}
void* CreateControl(void*, void*, int, int, const char*) {
    return &gControls[gControlCount < 4095 ? gControlCount++ : 4095];
}
void ApplyControl(void*, void*, int, const SkinProperty* p) {
    if (p->text) (void)strlen(p->text);
}
void SetText(void*, void*, const char* text) { (void)strlen(text); }
void SetValue(void*, void*, double) {}
void SetChecked(void*, void*, int) {}
void Push(void*, void*) {}

const SkinDialogOps kOps = {CreateDialog, DestroyDialog, Apply, CreateControl, ApplyControl,
                            SetText,      SetValue,      SetChecked, Push};

// Echoes the keyword through the argument, so "{Any.Thing-Clip3}" exercises the formats.
int Echo(Script*, const ScriptMatch* match, const char* argument, void*, char* out, int room) {
    char name[SCRIPT_NAME_ROOM];
    Script_KeywordText(match, name, sizeof name);
    Script_Format(name, argument, out, room);
    return name[0] != 'Q';   // a keyword starting with Q stops the template
}

bool Named(XmlNode* node, const char* name) {
    return node->kind == XML_ELEMENT && node->name && Text_EqualNoCase(node->name, name);
}

// All element nodes, walked without recursion.
std::vector<XmlNode*> AllNodes(XmlDocument* doc) {
    std::vector<XmlNode*> out;
    XmlNode* node = Xml_GetRoot(doc);
    while (node) {
        out.push_back(node);
        if (node->child) {
            node = node->child;
            continue;
        }
        while (node && !node->next) node = node->parent;
        if (node) node = node->next;
    }
    return out;
}

// The nearest ancestor that is an element: instructions and declarations hold the nodes after
// them as children, but the document reads through them.
XmlNode* ElementParent(XmlNode* node) {
    XmlNode* p = node->parent;
    while (p && p->kind != XML_ELEMENT) p = p->parent;
    return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Skin* skin = nullptr;
    Skin_Create(&skin, nullptr);
    Skin_SetDialogOps(skin, &kOps, nullptr);
    Script* script = Skin_GetScript(skin);
    Script_Register(script, "Transfer", "Speed", SCRIPT_KEYWORD, Echo);
    Script_Register(script, "Clock", "Now", SCRIPT_TIME_FAMILY, Echo);
    Script_Register(script, "Language", "*", SCRIPT_KEYWORD, Echo);
    XmlDocument* doc = Skin_GetDocument(skin);
    if (!Xml_LoadBytes(doc, data, static_cast<int64_t>(size))) {
        Skin_Delete(&skin);
        return 0;
    }
    char out[SKIN_TEXT_ROOM];
    char name[SKIN_NAME_ROOM];
    std::vector<XmlNode*> doomed;
    for (XmlNode* node : AllNodes(doc)) {
        if (node->kind != XML_ELEMENT || !node->name) continue;
        Skin_GetUserSetting(skin, node->name, out, sizeof out);
        Skin_GetOptionFlag(skin, node->name, 1);
        if (const char* raw = Xml_GetValue(node)) {
            std::vector<char> text(strlen(raw) + 1);
            Xml_DecodeText(raw, text.data(), static_cast<int>(text.size()));
            Script_Process(script, nullptr, text.data(), nullptr, out, sizeof out, nullptr, nullptr);
        }
        char raw[1024];
        XmlNode* parent = ElementParent(node);
        bool controlWithoutId = false;
        if (parent && Named(parent, "Control")) {
            name[0] = 0;
            if (Xml_GetAttribute(node, "ID", raw, sizeof raw)) Xml_DecodeText(raw, name, sizeof name);
            controlWithoutId = name[0] == 0;
        }
        if (Named(node, "Image") || Named(node, "Script") || controlWithoutId) doomed.push_back(node);
    }
    // Parents come before children in walk order: delete from the end so no node goes twice.
    for (auto it = doomed.rbegin(); it != doomed.rend(); ++it) Xml_DeleteNode(doc, *it);
    // The dialogs the document can find: children of the first top-level Application.
    std::vector<std::string> dialogs;
    XmlNode* application = nullptr;
    for (XmlNode* node : AllNodes(doc)) {
        if (!application && Named(node, "Application") && !ElementParent(node)) application = node;
        char raw[1024];
        if (application && Named(node, "Dialog") && ElementParent(node) == application &&
            Xml_GetAttribute(node, "Name", raw, sizeof raw)) {
            Xml_DecodeText(raw, name, sizeof name);
            dialogs.push_back(name);
        }
    }
    for (const std::string& dialog : dialogs) {
        Skin_GetString(skin, dialog.c_str(), "Title", out, sizeof out);
        Skin_ProcessText(skin, dialog.c_str(), "{Transfer.Speed-Approx}", out, sizeof out);
        gControlCount = 0;
        if (!Skin_CreateDialog(skin, &gDialog, dialog.c_str())) continue;
        Skin_Prepaint(skin, &gDialog);
        Skin_DestroyDialog(skin, &gDialog, dialog.c_str());
    }
    Skin_Delete(&skin);
    return 0;
}
