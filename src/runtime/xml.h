// XML documents: a small, forgiving tag parser that cuts the loaded text in place, dotted-path
// lookups and a writer.
//
// Texts handed out by the parser (names, attribute texts, values) are raw XML: entities are
// left as they stand and the caller decodes with Xml_DecodeText. Texts given to Xml_SetValue
// and Xml_SetAttributes are the program's own plain texts; the writer escapes them, so that a
// save and a load give back the same text after decoding. Parsed texts are written back as
// they were read, except where they would not read back the same.
//
// Input from outside is hostile: the parser reads only the bytes it was given, nests at most
// XML_MAX_DEPTH levels (a deeper document fails to load) and never recurses; the writer,
// the search and the listing walk the tree without recursion.
//
// A document has no lock: its owner serialises the calls. Node, name and value pointers stay
// valid until the next load, clear or delete (or until the node itself is deleted).
#pragma once

#include <cstdint>

#include "runtime/core.h"

// Module tag of XmlDocument.
extern const char XmlClass[];

struct XmlDocument;

enum : int { XML_ELEMENT = 1, XML_INSTRUCTION = 2, XML_DECLARATION = 3 };

// Open levels a loaded document may have; a deeper one fails to load.
inline constexpr int XML_MAX_DEPTH = 256;
// Largest file Xml_LoadFile reads.
inline constexpr int64_t XML_MAX_FILE = 256LL * 1024 * 1024;
inline constexpr int XML_INDENT_LIMIT = 80;   // a larger indentation becomes 70
inline constexpr int XML_NAME_ROOM = 320;     // room of one dotted-path component

struct XmlNode {
    char* prefix;          // text before ':' in the tag name, or null
    char* name;
    char* attributes;      // raw attribute text, or null
    uint32_t nameKey;      // Crc32_Text(name, 0)
    int nameLength;
    int kind;              // XML_ELEMENT, XML_INSTRUCTION or XML_DECLARATION
    char* value;           // raw text, or null
    int valueLength;
    XmlNode* child;
    XmlNode* parent;
    XmlNode* next;
    // Owned by the document: rooms of text buffers this node holds alone (0: the text lies in
    // the loaded text or in a buffer shared with others) and which texts are plain.
    int valueRoom;
    int attributesRoom;
    int nameRoom;
    int plainTexts;
};

// --- Objects ------------------------------------------------------------------------------
// Pretty 1, short empty tags 1, indentation 4.
int Xml_Create(XmlDocument** document) noexcept;
void Xml_Delete(XmlDocument** document) noexcept;
void Xml_Clear(XmlDocument* document) noexcept;

// --- Loading ------------------------------------------------------------------------------
// Reads the whole file (binary; CR LF and LF both end lines) and parses it. 0 when the file
// cannot be read or the document nests too deeply; the document is empty then.
int Xml_LoadFile(XmlDocument* document, const char* path) noexcept;
// Parses a copy of a zero-terminated text. 0 only when the document nests too deeply.
int Xml_LoadText(XmlDocument* document, const char* text) noexcept;
// Parses a copy of length bytes (no terminating zero needed; a zero byte ends the text).
int Xml_LoadBytes(XmlDocument* document, const void* bytes, int64_t length) noexcept;

// --- Writing ------------------------------------------------------------------------------
// Writes the tree into buffer (at most room bytes, with a terminating zero); length receives
// the characters written. 0 when the text does not fit (the buffer then holds a cut text).
int Xml_WriteBuffer(XmlDocument* document, char* buffer, int room, int* length) noexcept;
// Writes the tree to path through a temporary file in the same folder that replaces the old
// file only once complete and on disk; on failure the old file is unchanged.
int Xml_Save(XmlDocument* document, const char* path) noexcept;
void Xml_SetIndent(XmlDocument* document, int indent) noexcept;
void Xml_SetShortEmptyTags(XmlDocument* document, int on) noexcept;
void Xml_SetPretty(XmlDocument* document, int on) noexcept;
const char* Xml_GetPath(XmlDocument* document) noexcept;
int Xml_GetNodeCount(XmlDocument* document) noexcept;
XmlNode* Xml_GetRoot(XmlDocument* document) noexcept;

// --- Finding ------------------------------------------------------------------------------
// Each '.'-separated component is searched with a maximum depth of 1 from the node found for
// the one before (first: the root): that node and the nodes after it, and their children.
// Processing instructions are looked through. Null when a component is not found.
XmlNode* Xml_FindPath(XmlDocument* document, const char* path) noexcept;
// The same, but after each component the search goes on in the first child of the node
// found, and the result is the first child of the last one.
XmlNode* Xml_FindPathChild(XmlDocument* document, const char* path) noexcept;
// The shallowest node named name (letter case ignored) at most maxDepth levels below the
// start node's level (start null: the root); among equally deep ones the first met.
XmlNode* Xml_Find(XmlDocument* document, const char* name, int maxDepth, XmlNode* start) noexcept;
XmlNode* Xml_FindChild(XmlDocument* document, XmlNode* node, const char* name, int maxDepth) noexcept;

// --- Reading ------------------------------------------------------------------------------
XmlNode* Xml_GetFirstChild(XmlNode* node) noexcept;   // null when none
XmlNode* Xml_GetNext(XmlNode* node) noexcept;         // null when none
const char* Xml_GetName(XmlNode* node) noexcept;
const char* Xml_GetValue(XmlNode* node) noexcept;     // raw; null when none
int Xml_GetParts(XmlNode* node, const char** prefix, const char** name, const char** attributes,
                 const char** value) noexcept;
// Copies the raw value of attribute name (a whole name outside quotes, letter case ignored)
// into dst (at most room - 2 characters); quotes around it are dropped. 0 when the node has
// no attribute text or no such attribute with '='.
int Xml_GetAttribute(XmlNode* node, const char* name, char* dst, int room) noexcept;

// --- Editing ------------------------------------------------------------------------------
// A new element after `after` (when given), else as the last child of parent (when given),
// else as the root of an empty document or the last child of the root.
XmlNode* Xml_AddElement(XmlDocument* document, XmlNode* parent, XmlNode* after, const char* name) noexcept;
void Xml_SetKind(XmlNode* node, int kind) noexcept;
// Plain attribute text such as `Size="20"` (null or empty: none). '&', '<', '>' and a quote
// without a partner are escaped on writing; quotes inside a value are the caller's to escape.
void Xml_SetAttributes(XmlDocument* document, XmlNode* node, const char* text) noexcept;
// Plain text (null or empty: none); written escaped.
void Xml_SetValue(XmlDocument* document, XmlNode* node, const char* text) noexcept;
void Xml_DeleteNode(XmlDocument* document, XmlNode* node) noexcept;

// --- Decoding -----------------------------------------------------------------------------
// Raw text to plain text: the entities gt lt amp quot nbsp copy apos and &#NNN;, <br> as a
// newline, CDATA sections unwrapped, CR and LF dropped. At most room - 1 characters and a
// zero; 1 when complete, 0 when cut.
int Xml_DecodeText(const char* raw, char* dst, int room) noexcept;

// --- Diagnostics --------------------------------------------------------------------------
void Xml_List(XmlDocument* document) noexcept;
