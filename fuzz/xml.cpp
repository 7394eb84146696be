// XML documents from outside: load, look up, read attributes, decode, list and write. Also
// checks that one write settles a document: reading back what was written gives the same
// tree (decoded) and writing it again gives the same text.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/core.h"
#include "runtime/xml.h"

namespace {

std::string Decoded(const char* raw) {
    if (!raw) return "~";
    std::vector<char> out(std::strlen(raw) + 1);
    Xml_DecodeText(raw, out.data(), static_cast<int>(out.size()));
    return out.data();
}

// The tree with decoded texts, walked without recursion.
std::string Tree(XmlDocument* doc) {
    std::string out;
    XmlNode* node = Xml_GetRoot(doc);
    while (node) {
        out += std::to_string(node->kind);
        out += node->prefix ? node->prefix : "~";
        out += '|';
        out += node->name;
        out += '|';
        out += Decoded(node->attributes);
        out += '|';
        out += Decoded(node->value);
        if (node->child) {
            out += '{';
            node = node->child;
            continue;
        }
        while (node && !node->next) {
            node = node->parent;
            if (node) out += '}';
        }
        if (node) {
            out += ',';
            node = node->next;
        }
    }
    return out;
}

// False when the text does not fit the buffer.
bool Write(XmlDocument* doc, std::string* text) {
    static std::vector<char> buffer(1 << 22);
    int length = 0;
    if (!Xml_WriteBuffer(doc, buffer.data(), static_cast<int>(buffer.size()), &length)) return false;
    text->assign(buffer.data(), static_cast<size_t>(length));
    return true;
}

void Touch(XmlDocument* doc) {
    static const char* const kPaths[] = {"a", "a.b", "Application.User.SavePath", "root.device.serviceList",
                                         "s:Envelope", "Envelope.Body", "Base"};
    for (const char* path : kPaths) {
        Xml_FindPath(doc, path);
        Xml_FindPathChild(doc, path);
    }
    Xml_Find(doc, "b", 3, nullptr);
    char value[64];
    int visited = 0;
    for (XmlNode* node = Xml_GetRoot(doc); node && visited < 2000; ++visited) {
        Xml_GetAttribute(node, "id", value, sizeof value);
        Xml_GetAttribute(node, "b", value, sizeof value);
        if (node->value) Xml_DecodeText(node->value, value, sizeof value);
        if (node->child) {
            node = node->child;
            continue;
        }
        while (node && !node->next) node = node->parent;
        if (node) node = node->next;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1 << 20)) return 0;
    XmlDocument* doc = nullptr;
    Xml_Create(&doc);
    // The bytes as given, in a block of exactly their size: nothing past them is read.
    std::vector<uint8_t> bytes(data, data + size);
    if (Xml_LoadBytes(doc, bytes.data(), static_cast<int64_t>(bytes.size()))) {
        Touch(doc);
        Xml_List(doc);
        const std::string tree = Tree(doc);
        Xml_SetShortEmptyTags(doc, size & 1);
        Xml_SetIndent(doc, (size & 2) ? 0 : 4);
        std::string first, second;
        if (Write(doc, &first)) {
            if (Xml_LoadText(doc, first.c_str()) != 1 || Tree(doc) != tree) abort();
            if (!Write(doc, &second) || second != first) abort();
        }
    }
    Xml_Delete(&doc);
    return 0;
}
