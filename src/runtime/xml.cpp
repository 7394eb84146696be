/*
 * Reads XML text into a tree of pool-allocated nodes, writes the tree back out, and searches,
 * reads and edits it. A load clears the document, copies the bytes into a text buffer the document
 * owns, folds line ends, and lets Parser cut that copy in place. Each node's name, attributes and
 * value then point into this copy, ended by zeros the parser writes. Texts set later by editing go
 * into separate buffers, which a node holds alone and records through its Room fields; all buffers
 * sit on one list so Xml_Clear can free them together. Writer walks the tree without recursion
 * into an Output that counts what does not fit, so Xml_Save can size its buffer with a dry run
 * first.
 */
#include "runtime/xml.h"

#include <cstring>

#include "runtime/crc32.h"
#include "runtime/file.h"
#include "runtime/memory.h"
#include "runtime/text.h"
#include "runtime/thread.h"

// The class tag that CORE_CHECK_CLASS compares on each document entry point; kCoreSource passes
// the same text to the pool as the source name for reports.
extern const char XmlClass[] = "xml";
static const char* const kCoreSource = XmlClass;

namespace {

// Node pool chunk size; Xml_Create and Xml_Clear both set it.
constexpr int kNodesPerChunk = 100;
// Bytes allocated past a loaded text, so the text can be ended with a zero and the parser has room
// to write at its end.
constexpr int kSpareZeros = 10;
// Bits in node->plainTexts, set by Xml_SetValue and Xml_SetAttributes. They make the writer escape
// those texts fully instead of writing them back as they were parsed.
constexpr int kPlainValue = 1;
constexpr int kPlainAttributes = 2;

// A text buffer owned by the document: this header, then the bytes. Doubly linked so a
// buffer that one node held alone can go back as soon as the node lets go of it.
struct TextBuffer {
    // Neighbours in the document's buffer list; doc->buffers is the head.
    TextBuffer* previous;
    TextBuffer* next;
    // Header plus room, as passed to MEMORY_ALLOC; FreeBuffer hands it back to MEMORY_FREE.
    int64_t blockSize;
    // Never read; it helps keep the header a multiple of 16 bytes.
    int64_t spare;
};
// The text starts right after the header, so the header's size decides the text's alignment.
static_assert(sizeof(TextBuffer) % 16 == 0, "texts start aligned");

}  // namespace

struct XmlDocument {
    ClassHandle classHandle;
    // Only newlines depend on this: Writer puts "\n" after lines when set and nothing when clear.
    // Indentation is written either way.
    int pretty;
    // An element with no value and no children is written as "<a />" when set, and as "<a></a>"
    // when clear.
    int shortEmptyTags;
    // indentText holds indent spaces and a zero; the writer and Xml_List repeat it once per depth
    // level.
    int indent;
    char indentText[XML_INDENT_LIMIT + 1];
    // Used for both loading and saving, and closed after each.
    File* file;
    // The path of the last load, recorded even when the load fails, or of the last successful
    // save.
    char path[FILE_PATH_ROOM];
    // Raised by NewNode and lowered by ReleaseNode; Xml_Clear sets it to 0.
    int nodeCount;
    // The first top-level node; further top-level nodes follow through next.
    XmlNode* root;
    TextBuffer* buffers;
    Pool* nodePool;
};
CORE_TAG_FIRST(XmlDocument);

namespace {

// Any byte below '!' counts as blank, so control characters do too. The unsigned cast keeps bytes
// of 128 and above out.
inline bool IsBlank(char c) { return static_cast<unsigned char>(c) < '!'; }

// ASCII only; other bytes compare exactly.
inline char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c; }

// Equal in the first n characters without regard to ASCII case; b holds n characters, a may
// end earlier (its zero then differs).
bool EqualNoCaseN(const char* a, const char* b, int n) {
    for (int i = 0; i < n; ++i) {
        if (Lower(a[i]) != Lower(b[i])) return false;
    }
    return true;
}

// --- Text buffers ---------------------------------------------------------------------------

char* NewBuffer(XmlDocument* doc, int64_t room) {
    // The header comes first and the caller gets the room just past it. FreeBuffer finds the
    // header again by stepping back one header.
    const int64_t blockSize = static_cast<int64_t>(sizeof(TextBuffer)) + room;
    auto* buffer = static_cast<TextBuffer*>(MEMORY_ALLOC(blockSize));
    buffer->blockSize = blockSize;
    // New buffers go to the head of the list.
    buffer->next = doc->buffers;
    if (doc->buffers) doc->buffers->previous = buffer;
    doc->buffers = buffer;
    return reinterpret_cast<char*>(buffer + 1);
}

void FreeBuffer(XmlDocument* doc, char* text) {
    // text must be a pointer NewBuffer returned, never one into the middle of a buffer, or the
    // header found here is wrong.
    TextBuffer* buffer = reinterpret_cast<TextBuffer*>(text) - 1;
    // A buffer without a previous one is the head, so the head moves on.
    if (buffer->previous) buffer->previous->next = buffer->next;
    else doc->buffers = buffer->next;
    if (buffer->next) buffer->next->previous = buffer->previous;
    MEMORY_FREE(buffer, buffer->blockSize);
}

char* CopyText(XmlDocument* doc, const char* text, int length) {
    // One more byte than the text for its zero.
    char* copy = NewBuffer(doc, int64_t{length} + 1);
    std::memcpy(copy, text, static_cast<size_t>(length));
    copy[length] = 0;
    return copy;
}

// --- Nodes --------------------------------------------------------------------------------

XmlNode* NewNode(XmlDocument* doc, int kind) {
    auto* node = static_cast<XmlNode*>(POOL_ALLOC(doc->nodePool, static_cast<int>(sizeof(XmlNode))));
    node->kind = kind;
    // nodeCount rises with every NewNode and falls with every ReleaseNode.
    ++doc->nodeCount;
    return node;
}

void SetName(XmlNode* node, char* name) {
    node->name = name;
    node->nameLength = Text_Length(name);
    // The CRC key and the length let Search reject most names before comparing characters.
    node->nameKey = Crc32_Text(name, 0);
}

void ReleaseNode(XmlDocument* doc, XmlNode* node) {
    // Only buffers the node holds alone (Room above 0) are freed here. Texts that point into the
    // loaded document stay until Xml_Clear frees that buffer.
    if (node->valueRoom) FreeBuffer(doc, node->value);
    if (node->attributesRoom) FreeBuffer(doc, node->attributes);
    if (node->nameRoom) FreeBuffer(doc, node->name);
    POOL_FREE(doc->nodePool, node, static_cast<int>(sizeof(XmlNode)));
    --doc->nodeCount;
}

// Child depth: processing instructions do not add a level.
inline int Step(const XmlNode* node) { return node->kind == XML_INSTRUCTION ? 0 : 1; }

bool NameMatches(const XmlNode* node, uint32_t key, const char* name, int length) {
    // Key and length first, the characters only when both agree.
    return node->nameKey == key && node->nameLength == length && EqualNoCaseN(node->name, name, length);
}

// A '\' before a quote inside quotes escapes it, unless that quote ends the value (the end
// of the text or a blank follows it), as in Path="C:\dir\".
bool EscapedQuote(const char* p, char quote) {
    // In "a\"b" the \" is escaped. In Path="C:\dir\" the last quote is followed by the end or a
    // blank, so the \" closes the value.
    return p[0] == '\\' && p[1] == quote && p[2] != 0 && !IsBlank(p[2]);
}

// --- Parsing ------------------------------------------------------------------------------

const char* FindBytes(const char* from, const char* end, const char* pattern, size_t length) {
    // A range shorter than the pattern cannot hold it; otherwise memmem gives the first occurrence
    // or null.
    if (end - from < static_cast<ptrdiff_t>(length)) return nullptr;
    return static_cast<const char*>(memmem(from, static_cast<size_t>(end - from), pattern, length));
}

// At a '<' that is not a tag: the bytes of a line break tag or a whole CDATA section, which
// stay in the text. 0: something else; -1: a CDATA section without its end.
int64_t NotATag(const char* lt, const char* end) {
    // "<br>" returns 4 and "<![CDATA[x]]>" returns 13. Blanks may come before "![CDATA[" but not
    // inside "br>", and the b and r match in either case.
    const char* q = lt + 1;
    if (end - q >= 3 && Lower(q[0]) == 'b' && Lower(q[1]) == 'r' && q[2] == '>') return 4;
    while (q < end && IsBlank(*q)) ++q;
    if (end - q >= 8 && std::memcmp(q, "![CDATA[", 8) == 0) {
        const char* close = FindBytes(q + 8, end, "]]>", 3);
        // The count runs from the '<' through the "]]>".
        return close ? close + 3 - lt : -1;
    }
    return 0;
}

// Pointers into the text that NextTag fills and Parser::Handle cuts up.
struct Tag {
    char* open;      // the '<'
    char* body;      // first character after '<' and its blanks
    char* bodyEnd;   // the '>' (for a comment, the "-->")
    char* after;     // first character after the tag
    bool comment;
};

// The next tag at or after from; false when the rest of the text holds none.
bool NextTag(char* from, char* end, Tag* tag) {
    char* s = from;
    for (;;) {
        // A '<' inside skipped line break tags or CDATA sections is never looked at, because the
        // search restarts past them.
        char* lt = static_cast<char*>(std::memchr(s, '<', static_cast<size_t>(end - s)));
        if (!lt) return false;
        const int64_t skip = NotATag(lt, end);
        // A CDATA section without its end ends the scan: the rest of the text has no tags.
        if (skip < 0) return false;
        if (skip > 0) {
            s = lt + skip;
            continue;
        }
        char* q = lt + 1;
        while (q < end && IsBlank(*q)) ++q;
        if (end - q >= 3 && std::memcmp(q, "!--", 3) == 0) {
            const char* close = FindBytes(q + 3, end, "-->", 3);
            // A comment without "-->" also ends the scan.
            if (!close) return false;
            *tag = {lt, q, const_cast<char*>(close), const_cast<char*>(close) + 3, true};
            return true;
        }
        // Inside quotes neither '<' nor '>' counts, so <a t="x>y"> ends at the last '>'.
        char quote = 0;
        char* r = q;
        for (; r < end; ++r) {
            const char c = *r;
            if (quote) {
                if (c == quote) quote = 0;
            } else if (c == '"' || c == '\'') {
                quote = c;
            } else if (c == '<') {
                break;
            } else if (c == '>') {
                *tag = {lt, q, r, r + 1, false};
                return true;
            }
        }
        // The text ended inside the tag, so there is no tag.
        if (r >= end) return false;
        // The search restarts at the new '<', which is then tried as a tag.
        s = r;  // another '<' came first: this one was text
    }
}

char* SkipBlanks(char* p, const char* end) {
    while (p < end && IsBlank(*p)) ++p;
    return p;
}

// Builds the tree from the document's own text and cuts it in place with zeros. levels_ is the
// stack of open nodes and pending_ the node whose text runs up to the next tag. Run feeds each tag
// to Handle and closes pending text before it.
class Parser {
public:
    Parser(XmlDocument* doc, char* text, char* end) : doc_(doc), text_(text), end_(end) {}

    // 0 when the document nests too deeply.
    int Run() {
        // Level 0 is the top level; its nodes chain from doc->root.
        levels_[0] = {nullptr, nullptr};
        char* p = text_;
        Tag tag;
        while (NextTag(p, end_, &tag)) {
            p = tag.after;
            if (tag.comment) {
                // A comment before any text leaves the text to come to the open node.
                if (pending_ && pendingStart_ == tag.open) pendingStart_ = SkipBlanks(tag.after, end_);
                else FinishValue(tag.open);
                continue;
            }
            // Every tag, closing ones included, ends the pending text, so "<a>x</a>" gives a the
            // value "x".
            FinishValue(tag.open);
            if (!Handle(tag)) return 0;
        }
        // Text after the last tag goes to the node still pending.
        FinishValue(end_);
        return 1;
    }

private:
    struct Level {
        XmlNode* node;  // null: top level
        XmlNode* last;  // its last child so far
    };

    // The text of the node before a tag ends at the tag's '<'.
    void FinishValue(char* cut) {
        if (!pending_) return;
        XmlNode* node = pending_;
        pending_ = nullptr;
        char* s = pendingStart_;
        char* e = cut;
        while (e > s && IsBlank(e[-1])) --e;
        if (e <= s) return;
        *e = 0;
        node->value = s;
        node->valueLength = static_cast<int>(e - s);
    }

    int Handle(const Tag& tag) {
        char* b = tag.body;
        char* e = tag.bodyEnd;
        while (e > b && IsBlank(e[-1])) --e;
        *e = 0;
        // "<>" and "< >" make no node.
        if (b == e) return 1;
        const bool closing = *b == '/';
        if (closing) b = SkipBlanks(b + 1, e);
        // Name and attribute text.
        char* name = b;
        char* attributes = nullptr;
        char* split = name;
        while (split < e && !IsBlank(*split)) ++split;
        if (split < e) {
            *split = 0;
            attributes = SkipBlanks(split + 1, e);
            if (attributes == e) attributes = nullptr;
        }
        // A name with a quote in it is no name: such a tag cannot be written back.
        if (std::memchr(name, '"', static_cast<size_t>(split - name)) ||
            std::memchr(name, '\'', static_cast<size_t>(split - name))) {
            // A dropped tag opens no level, so what follows it attaches to the enclosing node.
            return 1;
        }
        char* nameEnd = split;
        int kind = XML_ELEMENT;
        // "<?xml version="1.0"?>" gives the name "xml" and the attributes version="1.0" with the
        // '?' cut off. "<?pi?>" has no attributes, so the '?' comes off the name.
        if (!closing && *name == '?') {
            kind = XML_INSTRUCTION;
            ++name;
            if (attributes) {
                // Trim also returns the new end, which the '/' check below reads.
                if (e[-1] == '?') e = Trim(attributes, e - 1, &attributes);
            } else if (nameEnd > name && nameEnd[-1] == '?') {
                *--nameEnd = 0;
            }
        } else if (!closing && *name == '!') {
            // "<!DOCTYPE html>" gives the name "DOCTYPE" with "html" as attribute text.
            kind = XML_DECLARATION;
            ++name;
        }
        // A '/' at the end marks a tag that holds nothing. Slashes never end a name: it could
        // not be written back.
        bool selfClosing = false;
        // In "<a />" the attribute text is just "/", so the tag holds nothing and Trim leaves no
        // attributes.
        if (attributes && e[-1] == '/') {
            selfClosing = true;
            Trim(attributes, e - 1, &attributes);
        }
        if (nameEnd > name && nameEnd[-1] == '/') {
            // "<a/>" is self-closing. With attributes after the name, slashes are cut from the
            // name but the tag stays open.
            if (!attributes) selfClosing = true;
            while (nameEnd > name && nameEnd[-1] == '/') *--nameEnd = 0;
        }
        char* prefix = nullptr;
        // The size is 0 when the name part is empty, as in "<?>".
        const size_t nameSize = nameEnd > name ? static_cast<size_t>(nameEnd - name) : 0;
        // Only the first colon splits: "<ns:item>" gives the prefix "ns" and the name "item".
        if (char* colon = static_cast<char*>(std::memchr(name, ':', nameSize))) {
            *colon = 0;
            prefix = name;
            name = colon + 1;
        }
        if (closing) {
            // Closes the nearest open element (instructions and declarations are looked through).
            int k = top_;
            while (k > 0 && levels_[k].node->kind != XML_ELEMENT) --k;
            const int length = static_cast<int>(nameEnd - name);
            // Only the nearest open element is tried, and its prefix is not compared. A match pops
            // it and every instruction or declaration level above it.
            if (k > 0 && levels_[k].node->nameLength == length && EqualNoCaseN(levels_[k].node->name, name, length)) {
                top_ = k - 1;
                return 1;
            }
            // Otherwise the start of an element of that name; one that would not read back as
            // an element is dropped.
            if (b == nameEnd || *b == '/' || *b == '?' || *b == '!') return 1;
        }
        // The bound is on the depth of nodes, not of open tags, so that a document that loads
        // also loads again after writing (where "<a/>" may become "<a></a>").
        if (top_ == XML_MAX_DEPTH) {
            Debug_Print("XML nested deeper than %d levels\n", XML_MAX_DEPTH);
            // Run returns 0 and ParseOwned clears the whole document.
            return 0;
        }
        XmlNode* node = NewNode(doc_, kind);
        node->prefix = prefix;
        SetName(node, name);
        // Still points into the loaded text, so attributesRoom stays 0.
        node->attributes = attributes;
        Level& level = levels_[top_];
        node->parent = level.node;
        if (level.last) level.last->next = node;
        else if (level.node) level.node->child = node;
        else doc_->root = node;
        level.last = node;
        // This also happens after a self-closing tag, so "<b/>tail" gives b the value "tail",
        // which writes back as "<b>tail</b>".
        pending_ = node;
        pendingStart_ = SkipBlanks(tag.after, end_);
        // Instructions and declarations that are not self-closing open a level too, which is why
        // the nodes after "<?xml ...?>" become its children.
        if (!selfClosing) levels_[++top_] = {node, nullptr};
        return 1;
    }

    // Cuts [start, end) after its last non-blank; *text becomes null when nothing is left.
    static char* Trim(char* start, char* end, char** text) {
        while (end > start && IsBlank(end[-1])) --end;
        *end = 0;
        // For example, an attribute text that was only "/" becomes null.
        if (end == start) *text = nullptr;
        return end;
    }

    XmlDocument* doc_;
    char* text_;
    char* end_;
    // Index 0 is the top level; top_ indexes the innermost open level.
    Level levels_[XML_MAX_DEPTH + 1];
    int top_ = 0;
    // The node whose text starts at pendingStart_ and runs to the next tag.
    XmlNode* pending_ = nullptr;
    char* pendingStart_ = nullptr;
};

// CR LF (and any run of CRs before a LF) becomes LF, in place; returns the new length.
int64_t FoldLineEnds(char* text, int64_t length) {
    char* end = text + length;
    char* cr = static_cast<char*>(std::memchr(text, '\r', static_cast<size_t>(length)));
    // Without any CR nothing is written, not even a zero.
    if (!cr) return length;
    char* out = cr;
    for (char* in = cr; in < end; ++in) {
        if (*in == '\r') {
            char* run = in;
            while (run < end && *run == '\r') ++run;
            // A run of CRs followed by something other than LF is copied as it is.
            if (run == end || *run != '\n') {
                // CRs without a LF stay.
                while (in < run) *out++ = *in++;
                // Makes up for the ++in at the end of the loop, so the character after the run is
                // copied normally.
                --in;
                continue;
            }
            in = run;
        }
        *out++ = *in;
    }
    *out = 0;
    return out - text;
}

// Parses the document's own copy of the text (length bytes followed by zeros).
int ParseOwned(XmlDocument* doc, char* text, int64_t length) {
    length = FoldLineEnds(text, length);
    Parser parser(doc, text, text + length);
    if (parser.Run()) return 1;
    // A failed parse leaves an empty document; its text buffer and any nodes already made go too.
    Xml_Clear(doc);
    return 0;
}

// --- Writing ------------------------------------------------------------------------------

// Appends within the room (keeping one byte for the zero) and counts what it could not
// write, so the length always tells what the whole text needs.
class Output {
public:
    Output(char* buffer, int64_t room) : buffer_(buffer), room_(room) {}

    void Put(const char* text, int64_t n) {
        // room_ - 1 keeps one byte free for Finish's zero.
        if (buffer_ && length_ < room_ - 1) {
            const int64_t fits = room_ - 1 - length_ < n ? room_ - 1 - length_ : n;
            std::memcpy(buffer_ + length_, text, static_cast<size_t>(fits));
        }
        length_ += n;
    }
    void Put(const char* text) { Put(text, static_cast<int64_t>(std::strlen(text))); }
    void Put(char c) { Put(&c, 1); }
    // Writes a decimal character reference such as "&#10;".
    void Number(int value) {
        char digits[16];
        Put(digits, Text_Format(digits, sizeof digits, "&#%d;", value));
    }
    int64_t Length() const { return length_; }
    void Finish() {
        // The zero goes after the last byte copied: at length, or at room - 1 when the text did
        // not fit.
        if (buffer_ && room_ >= 1) buffer_[length_ < room_ - 1 ? length_ : room_ - 1] = 0;
    }

private:
    char* buffer_;
    int64_t room_;
    int64_t length_ = 0;
};

void PutEntity(Output& out, char c) {
    switch (c) {
        case '&': out.Put("&amp;"); break;
        case '<': out.Put("&lt;"); break;
        case '>': out.Put("&gt;"); break;
        case '"': out.Put("&quot;"); break;
        case '\'': out.Put("&apos;"); break;
        // Any other byte becomes a decimal reference, so a line feed gives "&#10;" and an outer
        // space gives "&#32;".
        default: out.Number(static_cast<unsigned char>(c)); break;
    }
}

// A plain value: markup characters as entities, line ends and the blanks at either end
// (which reading drops) as character references.
void PutPlainValue(Output& out, const char* text) {
    const char* end = text + std::strlen(text);
    const char* first = text;
    while (first < end && IsBlank(*first)) ++first;
    const char* last = end;
    while (last > first && IsBlank(last[-1])) --last;
    const char* run = text;
    for (const char* p = text; p < end; ++p) {
        const char c = *p;
        const bool edge = p < first || p >= last;
        if (!edge && c != '&' && c != '<' && c != '>' && c != '"' && c != '\r' && c != '\n') continue;
        out.Put(run, p - run);
        PutEntity(out, c);
        run = p + 1;
    }
    out.Put(run, end - run);
}

// A parsed value goes back as it was read; only a '<' that would now start a tag (anything
// but a line break tag or a whole CDATA section) becomes an entity.
void PutRawValue(Output& out, const char* text) {
    const char* end = text + std::strlen(text);
    const char* run = text;
    const char* p = text;
    while (p < end) {
        const char* lt = static_cast<const char*>(std::memchr(p, '<', static_cast<size_t>(end - p)));
        if (!lt) break;
        const int64_t skip = NotATag(lt, end);
        // An unterminated CDATA section gives -1 from NotATag, so its '<' is escaped too.
        if (skip > 0) {
            p = lt + skip;
            continue;
        }
        out.Put(run, lt - run);
        out.Put("&lt;");
        run = p = lt + 1;
    }
    out.Put(run, end - run);
}

// Attribute text without its outer blanks. Plain texts get '&', '<', '>', apostrophes, line
// ends and a double quote without a partner escaped (the caller's double quotes are the
// syntax); any
// text ending in '/' gets that '/' escaped, since reading would take it for an empty tag.
void PutAttributes(Output& out, const char* text, bool plain) {
    const char* start = text;
    while (IsBlank(*start) && *start) ++start;
    const char* end = start + std::strlen(start);
    while (end > start && IsBlank(end[-1])) --end;
    if (end == start) return;
    out.Put(' ');
    const char* lone = nullptr;
    if (plain) {
        int quotes = 0;
        for (const char* p = start; p < end; ++p) {
            if (*p == '"') {
                ++quotes;
                lone = p;
            }
        }
        // An even count means the quotes pair up. With an odd count the last '"' alone becomes
        // &quot;, as in a="1" b="2.
        if (quotes % 2 == 0) lone = nullptr;
    }
    const char* run = start;
    for (const char* p = start; p < end; ++p) {
        const char c = *p;
        // href=/x/ ends in "&#47;".
        bool escape = p == lone || (c == '/' && p + 1 == end);
        if (plain && (c == '&' || c == '<' || c == '>' || c == '\'' || c == '\r' || c == '\n')) escape = true;
        if (!escape) continue;
        out.Put(run, p - run);
        PutEntity(out, c);
        run = p + 1;
    }
    out.Put(run, end - run);
}

// Writes the tree depth-first without recursion. depth counts only element levels, so the children
// of instructions and declarations are not indented, matching how they read back.
class Writer {
public:
    Writer(const XmlDocument* doc, Output& out, int64_t room) : doc_(doc), out_(out), room_(room) {
        newline_ = doc->pretty ? "\n" : "";
    }

    int Run() {
        XmlNode* node = doc_->root;
        int depth = 0;
        while (node) {
            // Stops with 0 once the output passes room - 10, so a room below 10 fails at once.
            // Xml_Save's dry run passes INT64_MAX and never stops.
            if (out_.Length() > room_ - 10) return Hit(1);
            Open(node, depth);
            if (node->child) {
                // Elements indent their children; instructions and declarations do not.
                depth += node->kind == XML_ELEMENT ? 1 : 0;
                node = node->child;
                continue;
            }
            Close(node, depth);
            if (out_.Length() > room_ - 10) return Hit(2);
            // Climbs and closes each parent that has no next sibling; reaching the top ends the
            // walk.
            while (!node->next) {
                node = node->parent;
                if (!node) return 1;
                depth -= node->kind == XML_ELEMENT ? 1 : 0;
                Close(node, depth);
                if (out_.Length() > room_ - 10) return Hit(2);
            }
            node = node->next;
        }
        return 1;
    }

private:
    // which tells where the limit was passed: 1 before opening a node, 2 after a close.
    int Hit(int which) {
        const int64_t length = out_.Length();
        Debug_Print("Buffer boundary hit %d (%d vs %d)\n", which, length > INT32_MAX ? INT32_MAX : static_cast<int>(length),
                    static_cast<int>(room_ - 10));
        return 0;
    }

    void Indent(int depth) {
        for (int i = 0; i < depth; ++i) out_.Put(doc_->indentText, doc_->indent);
    }

    void Name(const XmlNode* node) {
        if (node->prefix) {
            out_.Put(node->prefix);
            out_.Put(':');
        }
        out_.Put(node->name);
    }

    void Value(const XmlNode* node) {
        if (node->plainTexts & kPlainValue) PutPlainValue(out_, node->value);
        else PutRawValue(out_, node->value);
    }

    void Attributes(const XmlNode* node) {
        if (node->attributes) PutAttributes(out_, node->attributes, (node->plainTexts & kPlainAttributes) != 0);
    }

    void Open(const XmlNode* node, int depth) {
        Indent(depth);
        if (node->kind == XML_INSTRUCTION || node->kind == XML_DECLARATION) {
            const bool instruction = node->kind == XML_INSTRUCTION;
            out_.Put(instruction ? "<?" : "<!");
            Name(node);
            Attributes(node);
            // Without children but with nodes after it, it must read back as holding nothing.
            if (!node->child && node->next) out_.Put(" /");
            out_.Put(instruction ? "?>" : ">");
            if (node->value) Value(node);
            out_.Put(newline_);
            return;
        }
        out_.Put('<');
        Name(node);
        // The length before the attributes lets TagEnd tell whether any attribute text was
        // written.
        const int64_t before = out_.Length();
        Attributes(node);
        // An empty element is finished here, and Close writes nothing for it.
        if (!node->value && !node->child) {
            if (doc_->shortEmptyTags) {
                out_.Put(" />");
            } else {
                TagEnd(node, before);
                out_.Put("</");
                Name(node);
                out_.Put('>');
            }
            out_.Put(newline_);
            return;
        }
        // With a value the closing tag follows it on the same line; without one the children start
        // on the next line.
        TagEnd(node, before);
        if (node->value) Value(node);
        else out_.Put(newline_);
    }

    // "<BR>" would read back as a line break in the text.
    void TagEnd(const XmlNode* node, int64_t before) {
        if (out_.Length() == before && !node->prefix && node->nameLength == 2 && EqualNoCaseN(node->name, "br", 2)) {
            out_.Put(' ');
        }
        out_.Put('>');
    }

    void Close(const XmlNode* node, int depth) {
        if (node->kind == XML_INSTRUCTION || node->kind == XML_DECLARATION) return;
        // These cases were finished in Open.
        if (!node->value && !node->child) return;
        // Only a closing tag that follows children starts a line of its own and is indented.
        if (!node->value) Indent(depth);
        out_.Put("</");
        Name(node);
        out_.Put('>');
        out_.Put(newline_);
    }

    const XmlDocument* doc_;
    Output& out_;
    // The limit Run checks against. It is kept apart from Output's own room because the dry run
    // passes INT64_MAX.
    int64_t room_;
    const char* newline_;
};

// --- Searching ----------------------------------------------------------------------------

// The shallowest match at most maxDepth below start's level, among equally deep ones the
// first; walks start and the nodes after it with their subtrees, without recursion.
XmlNode* Search(XmlNode* start, const char* name, int maxDepth) {
    if (!start || maxDepth < 0) return nullptr;
    const int length = Text_Length(name);
    const uint32_t key = Crc32_Text(name, 0);
    // The walk ends when it would climb above start's level.
    const XmlNode* stop = start->parent;
    XmlNode* found = nullptr;
    // Before a match, names up to maxDepth are accepted; after one, only strictly shallower ones.
    int best = maxDepth;
    XmlNode* node = start;
    int depth = 0;
    for (;;) {
        if (((!found && depth <= best) || depth < best) && NameMatches(node, key, name, length)) {
            found = node;
            best = depth;
            // A match ends the walk of its level.
        } else {
            const int childDepth = depth + Step(node);
            // A subtree is entered only if its children could still give a better match.
            if (node->child && (childDepth < best || (!found && childDepth <= best))) {
                node = node->child;
                depth = childDepth;
                continue;
            }
            if (node->next) {
                node = node->next;
                continue;
            }
        }
        // Climbs until a parent has a next sibling. Climbing out of start's level returns the best
        // match so far, which may be null.
        for (;;) {
            XmlNode* parent = node->parent;
            if (parent == stop) return found;
            depth -= Step(parent);
            node = parent;
            if (node->next) {
                node = node->next;
                break;
            }
        }
    }
}

// For "config.window", config is searched among the root and its siblings, then window from config
// down one level. With intoChild, each match's first child becomes the starting point, and the
// result is the last match's first child, which may be null.
XmlNode* FindPath(XmlDocument* doc, const char* path, bool intoChild) {
    CORE_CHECK_CLASS(doc, XmlClass);
    CORE_CHECK_POINTER(path);
    XmlNode* current = doc->root;
    const char* p = path;
    for (;;) {
        if (!current) return nullptr;
        const char* dot = Text_FindChar(p, '.');
        const int length = dot ? static_cast<int>(dot - p) : Text_Length(p);
        // An empty component, as in "a..b", or one too long for component ends the search with
        // null.
        if (length < 1 || length >= XML_NAME_ROOM) return nullptr;
        char component[XML_NAME_ROOM];
        std::memcpy(component, p, static_cast<size_t>(length));
        component[length] = 0;
        XmlNode* node = Search(current, component, 1);
        if (!node) return nullptr;
        if (intoChild) node = node->child;
        current = node;
        if (!dot) return current;
        p = dot + 1;
    }
}

void Unlink(XmlDocument* doc, XmlNode* node) {
    // Walks the sibling chain from the parent's first child, or from the root at the top level.
    XmlNode** link = node->parent ? &node->parent->child : &doc->root;
    while (*link && *link != node) link = &(*link)->next;
    CORE_ASSERT(*link == node, "XML node 0x%p is not in its document\n", static_cast<void*>(node));
    *link = node->next;
    node->next = nullptr;
}

// Copies text into a buffer the node holds alone, reusing the old one when it is big enough.
char* StoreText(XmlDocument* doc, char* old, int* room, const char* text) {
    const int length = text ? Text_Length(text) : 0;
    // A null or empty text removes it and frees the node's own buffer.
    if (length == 0) {
        if (*room) FreeBuffer(doc, old);
        *room = 0;
        return nullptr;
    }
    // Reuse needs length + 1 bytes. memmove allows text to overlap the old buffer.
    if (*room > length) {
        std::memmove(old, text, static_cast<size_t>(length) + 1);
        return old;
    }
    // The copy is made before the old buffer goes, so a text taken from that buffer is still
    // readable while it is copied.
    char* copy = CopyText(doc, text, length);
    if (*room) FreeBuffer(doc, old);
    *room = length + 1;
    return copy;
}

int LoadOwnedCopy(XmlDocument* doc, const char* bytes, int64_t length) {
    // The bytes get their own buffer on the document's list, so Xml_Clear frees them with
    // everything else.
    char* text = NewBuffer(doc, length + kSpareZeros);
    if (length) std::memcpy(text, bytes, static_cast<size_t>(length));
    return ParseOwned(doc, text, length);
}

}  // namespace

// --- Objects ------------------------------------------------------------------------------

int Xml_Create(XmlDocument** document) noexcept {
    CORE_CHECK_POINTER(document);
    XmlDocument* doc = MEMORY_NEW(XmlDocument, XmlClass);
    // Defaults: newlines on, empty elements as "<a />", 4 spaces per level.
    doc->pretty = 1;
    doc->shortEmptyTags = 1;
    File_Create(&doc->file);
    Pool_Create(&doc->nodePool, kCoreSource, __LINE__);
    Pool_SetMemberSize(doc->nodePool, static_cast<int>(sizeof(XmlNode)));
    Pool_SetChunkCount(doc->nodePool, kNodesPerChunk);
    Xml_SetIndent(doc, 4);
    *document = doc;
    return 1;
}

void Xml_Delete(XmlDocument** document) noexcept {
    CORE_CHECK_POINTER(document);
    XmlDocument* doc = *document;
    CORE_CHECK_CLASS(doc, XmlClass);
    // Clearing first frees every text buffer and the pool's nodes before the pool itself goes.
    Xml_Clear(doc);
    File_Close(doc->file);
    File_Delete(&doc->file);
    Pool_Delete(&doc->nodePool);
    MEMORY_FREE(doc, static_cast<int64_t>(sizeof(XmlDocument)));
    *document = nullptr;
}

void Xml_Clear(XmlDocument* doc) noexcept {
    CORE_CHECK_CLASS(doc, XmlClass);
    while (doc->buffers) FreeBuffer(doc, reinterpret_cast<char*>(doc->buffers + 1));
    // A new pool gives the memory of a large document back instead of keeping its chunks.
    Pool_Reset(doc->nodePool);
    Pool_Delete(&doc->nodePool);
    Pool_Create(&doc->nodePool, kCoreSource, __LINE__);
    Pool_SetMemberSize(doc->nodePool, static_cast<int>(sizeof(XmlNode)));
    Pool_SetChunkCount(doc->nodePool, kNodesPerChunk);
    doc->root = nullptr;
    doc->nodeCount = 0;
}

// --- Loading ------------------------------------------------------------------------------

int Xml_LoadFile(XmlDocument* doc, const char* path) noexcept {
    CORE_CHECK_CLASS(doc, XmlClass);
    CORE_CHECK_POINTER(path);
    const double started = Clock_Precise();
    // Cleared before anything else, so a failed load leaves an empty document; the path is
    // recorded even then.
    Xml_Clear(doc);
    Text_Copy(doc->path, path, FILE_PATH_ROOM);
    if (!File_Open(doc->file, path, FILE_READ)) return 0;
    const int64_t size = File_GetSize(doc->file);
    // The size must fit XML_MAX_FILE, and File_Read's int count takes what is left.
    if (size < 0 || size > XML_MAX_FILE) {
        Debug_Print("XML file too large [%s] (%lld bytes)\n", path, static_cast<long long>(size));
        File_Close(doc->file);
        return 0;
    }
    char* text = NewBuffer(doc, size + kSpareZeros);
    int64_t got = 0;
    while (got < size) {
        int count = 0;
        if (!File_Read(doc->file, text + got, static_cast<int>(size - got), &count) || count <= 0) {
            // The end came early (the file shrank): parse what is there.
            break;
        }
        got += count;
    }
    File_Close(doc->file);
    text[got] = 0;
    // Bytes after the first zero are ignored, as Xml_LoadBytes does.
    const int ok = ParseOwned(doc, text, static_cast<int64_t>(strnlen(text, static_cast<size_t>(got))));
    Debug_Print("XML-overall [%.4f secs]\n", Clock_Precise() - started);
    return ok;
}

int Xml_LoadText(XmlDocument* doc, const char* text) noexcept {
    CORE_CHECK_CLASS(doc, XmlClass);
    CORE_CHECK_POINTER(text);
    Xml_Clear(doc);
    return LoadOwnedCopy(doc, text, static_cast<int64_t>(std::strlen(text)));
}

int Xml_LoadBytes(XmlDocument* doc, const void* bytes, int64_t length) noexcept {
    CORE_CHECK_CLASS(doc, XmlClass);
    CORE_ASSERT(length >= 0 && (bytes || length == 0), "Xml_LoadBytes: %lld bytes at 0x%p\n",
                static_cast<long long>(length), bytes);
    Xml_Clear(doc);
    const char* data = static_cast<const char*>(bytes);
    // The text stops at the first zero byte, if there is one.
    const void* zero = length ? std::memchr(data, 0, static_cast<size_t>(length)) : nullptr;
    if (zero) length = static_cast<const char*>(zero) - data;
    return LoadOwnedCopy(doc, data, length);
}

// --- Writing ------------------------------------------------------------------------------

int Xml_WriteBuffer(XmlDocument* doc, char* buffer, int room, int* length) noexcept {
    CORE_CHECK_CLASS(doc, XmlClass);
    CORE_CHECK_POINTER(buffer);
    CORE_CHECK_POINTER(length);
    Output out(buffer, room);
    Writer writer(doc, out, room);
    const int ok = writer.Run();
    out.Finish();
    // The reported length is what went into the buffer, at most room - 1. When the text outgrows
    // the room the result is 0 with a cut text.
    const int64_t written = out.Length() < room ? out.Length() : (room > 0 ? room - 1 : 0);
    *length = static_cast<int>(written);
    return ok;
}

int Xml_Save(XmlDocument* doc, const char* path) noexcept {
    CORE_CHECK_CLASS(doc, XmlClass);
    CORE_CHECK_POINTER(path);
    // A dry run tells the size the text needs.
    Output counter(nullptr, INT64_MAX);
    Writer(doc, counter, INT64_MAX).Run();
    // Twenty bytes past the counted size keep the output below room - 10, so the real write never
    // hits the limit.
    const int64_t size = counter.Length() + 20;
    // Xml_WriteBuffer takes an int room.
    if (size > INT32_MAX) {
        Debug_Print("Unable to estimate buffer size!\n");
        return 0;
    }
    char* buffer = static_cast<char*>(MEMORY_ALLOC(size));
    int length = 0;
    int ok = Xml_WriteBuffer(doc, buffer, static_cast<int>(size), &length);
    if (ok) ok = File_OpenReplacing(doc->file, path, FILE_WRITE);
    if (ok) {
        int count = 0;
        ok = File_Write(doc->file, buffer, length, &count);
        // Commits on a full write; after a failed write it closes the file and reports 0.
        ok = ok ? File_Commit(doc->file) : (File_Close(doc->file), 0);
    }
    MEMORY_FREE(buffer, size);
    // The path changes only on success.
    if (ok) Text_Copy(doc->path, path, FILE_PATH_ROOM);
    return ok;
}

void Xml_SetIndent(XmlDocument* doc, int indent) noexcept {
    CORE_CHECK_CLASS(doc, XmlClass);
    // Negative counts become 0.
    if (indent < 0) indent = 0;
    if (indent > XML_INDENT_LIMIT) indent = 70;
    doc->indent = indent;
    std::memset(doc->indentText, ' ', static_cast<size_t>(indent));
    doc->indentText[indent] = 0;
}

void Xml_SetShortEmptyTags(XmlDocument* doc, int on) noexcept {
    CORE_CHECK_CLASS(doc, XmlClass);
    doc->shortEmptyTags = on ? 1 : 0;
}

void Xml_SetPretty(XmlDocument* doc, int on) noexcept {
    CORE_CHECK_CLASS(doc, XmlClass);
    doc->pretty = on ? 1 : 0;
}

// The last path loaded, even if that load failed, or saved successfully.
const char* Xml_GetPath(XmlDocument* doc) noexcept {
    CORE_CHECK_CLASS(doc, XmlClass);
    return doc->path;
}

int Xml_GetNodeCount(XmlDocument* doc) noexcept {
    CORE_CHECK_CLASS(doc, XmlClass);
    return doc->nodeCount;
}

XmlNode* Xml_GetRoot(XmlDocument* doc) noexcept {
    CORE_CHECK_CLASS(doc, XmlClass);
    return doc->root;
}

// --- Finding ------------------------------------------------------------------------------

XmlNode* Xml_FindPath(XmlDocument* doc, const char* path) noexcept { return FindPath(doc, path, false); }

XmlNode* Xml_FindPathChild(XmlDocument* doc, const char* path) noexcept { return FindPath(doc, path, true); }

// A null start searches from the root; the search covers start, its later siblings and their
// subtrees.
XmlNode* Xml_Find(XmlDocument* doc, const char* name, int maxDepth, XmlNode* start) noexcept {
    CORE_CHECK_CLASS(doc, XmlClass);
    CORE_CHECK_POINTER(name);
    return Search(start ? start : doc->root, name, maxDepth);
}

XmlNode* Xml_FindChild(XmlDocument* doc, XmlNode* node, const char* name, int maxDepth) noexcept {
    CORE_CHECK_CLASS(doc, XmlClass);
    CORE_CHECK_POINTER(node);
    CORE_CHECK_POINTER(name);
    // A node without children gives null.
    return Search(node->child, name, maxDepth);
}

// --- Reading ------------------------------------------------------------------------------

XmlNode* Xml_GetFirstChild(XmlNode* node) noexcept {
    CORE_CHECK_POINTER(node);
    return node->child;
}

XmlNode* Xml_GetNext(XmlNode* node) noexcept {
    CORE_CHECK_POINTER(node);
    return node->next;
}

const char* Xml_GetName(XmlNode* node) noexcept {
    CORE_CHECK_POINTER(node);
    return node->name;
}

// Null when the node has no text. A parsed value is raw, with its entities and CDATA;
// Xml_DecodeText turns it into plain text.
const char* Xml_GetValue(XmlNode* node) noexcept {
    CORE_CHECK_POINTER(node);
    return node->value;
}

// Any output pointer may be null and is then skipped.
int Xml_GetParts(XmlNode* node, const char** prefix, const char** name, const char** attributes,
                 const char** value) noexcept {
    CORE_CHECK_POINTER(node);
    if (prefix) *prefix = node->prefix;
    if (name) *name = node->name;
    if (attributes) *attributes = node->attributes;
    if (value) *value = node->value;
    return 1;
}

// With the attributes id="7" title='a b', the name "title" gives "a b" and 1. The name matches
// without regard to case, and at most room - 2 characters are copied.
int Xml_GetAttribute(XmlNode* node, const char* name, char* dst, int room) noexcept {
    CORE_CHECK_POINTER(node);
    CORE_CHECK_POINTER(name);
    CORE_CHECK_POINTER(dst);
    if (room >= 1) dst[0] = 0;
    const char* text = node->attributes;
    const int length = Text_Length(name);
    // No attribute text or an empty name finds nothing, and dst stays empty.
    if (!text || length == 0) return 0;
    char quote = 0;
    for (const char* p = text; *p; ++p) {
        if (quote) {
            // Names inside quotes are skipped, escaped quotes included.
            if (EscapedQuote(p, quote)) ++p;
            else if (*p == quote) quote = 0;
            continue;
        }
        if (*p == '"' || *p == '\'') {
            quote = *p;
            continue;
        }
        // A whole name outside quotes: at the start, after a blank or after a closing quote.
        if (p != text && !IsBlank(p[-1]) && p[-1] != '"' && p[-1] != '\'') continue;
        if (!EqualNoCaseN(p, name, length)) continue;
        const char* q = p + length;
        // After the name comes '=' or a blank; this rejects "title" in "titles=".
        if (*q != '=' && !(*q && IsBlank(*q))) continue;
        while (*q && IsBlank(*q)) ++q;
        if (*q != '=') continue;
        ++q;
        while (*q && IsBlank(*q)) ++q;
        // The value: its quotes (double, or single when it starts with one) toggle quoting
        // and are dropped; outside them a blank ends it; a '\' goes with the character after
        // it, except before a closing quote.
        const char mark = *q == '\'' ? '\'' : '"';
        const int limit = room - 2;
        int n = 0;
        bool inside = false;
        // A value longer than the limit is cut, and 1 is still returned.
        while (*q && n < limit) {
            const char c = *q;
            if (c == mark) {
                inside = !inside;
                ++q;
                continue;
            }
            if (!inside && IsBlank(c)) break;
            // A pair is copied as both characters, not unescaped: a="x\"y" gives x\"y. In
            // p="C:\dir\" the last '\' is copied alone and the quote closes the value.
            if (c == '\\' && q[1] && !(inside && q[1] == mark && !EscapedQuote(q, mark))) {
                // A pair that would not fit whole stops the copy.
                if (n + 2 > limit) break;
                dst[n++] = c;
                dst[n++] = q[1];
                q += 2;
                continue;
            }
            dst[n++] = c;
            ++q;
        }
        if (room >= 1) dst[n] = 0;
        return 1;
    }
    return 0;
}

// --- Editing ------------------------------------------------------------------------------

XmlNode* Xml_AddElement(XmlDocument* doc, XmlNode* parent, XmlNode* after, const char* name) noexcept {
    CORE_CHECK_CLASS(doc, XmlClass);
    CORE_CHECK_POINTER(name);
    XmlNode* node = NewNode(doc, XML_ELEMENT);
    const int length = Text_Length(name);
    SetName(node, CopyText(doc, name, length));
    node->nameRoom = length + 1;
    if (after) {
        node->parent = after->parent;
        node->next = after->next;
        after->next = node;
        return node;
    }
    if (!parent && !doc->root) {
        doc->root = node;
        return node;
    }
    if (!parent) parent = doc->root;
    node->parent = parent;
    XmlNode** link = &parent->child;
    while (*link) link = &(*link)->next;
    *link = node;
    return node;
}

void Xml_SetKind(XmlNode* node, int kind) noexcept {
    CORE_CHECK_POINTER(node);
    // Changes how the writer, Search and the parser's closing rules treat the node.
    node->kind = kind;
}

void Xml_SetAttributes(XmlDocument* doc, XmlNode* node, const char* text) noexcept {
    CORE_CHECK_CLASS(doc, XmlClass);
    CORE_CHECK_POINTER(node);
    node->attributes = StoreText(doc, node->attributes, &node->attributesRoom, text);
    // The plain flag makes the writer escape the text; a null or empty text removes the
    // attributes.
    node->plainTexts |= kPlainAttributes;
}

void Xml_SetValue(XmlDocument* doc, XmlNode* node, const char* text) noexcept {
    CORE_CHECK_CLASS(doc, XmlClass);
    CORE_CHECK_POINTER(node);
    node->value = StoreText(doc, node->value, &node->valueRoom, text);
    node->valueLength = node->value ? Text_Length(node->value) : 0;
    // valueLength follows the stored copy, 0 when the value was removed.
    node->plainTexts |= kPlainValue;
}

void Xml_DeleteNode(XmlDocument* doc, XmlNode* node) noexcept {
    CORE_CHECK_CLASS(doc, XmlClass);
    CORE_CHECK_POINTER(node);
    Unlink(doc, node);
    // Frees leaves first, taking each off its parent, without recursion.
    XmlNode* current = node;
    for (;;) {
        while (current->child) current = current->child;
        if (current == node) {
            ReleaseNode(doc, current);
            return;
        }
        XmlNode* parent = current->parent;
        // The released node's next sibling becomes the first child, so the walk goes down that
        // sibling next.
        parent->child = current->next;
        ReleaseNode(doc, current);
        current = parent->child ? parent->child : parent;
    }
}

// --- Decoding -----------------------------------------------------------------------------

namespace {

// name includes the ';', and length counts it.
struct Entity {
    const char* name;
    int length;
    char byte;
};
// Tried in this order, without regard to case, so "&GT;" decodes too; "&nbsp;" becomes a plain
// space.
constexpr Entity kEntities[] = {
    {"gt;", 3, '>'},    {"lt;", 3, '<'},   {"amp;", 4, '&'},   {"quot;", 5, '"'},
    {"nbsp;", 5, ' '}, {"copy;", 5, static_cast<char>(169)}, {"apos;", 5, '\''},
};

void ReportUnknown(const char* p) {
    char shown[3] = {' ', ' ', ' '};
    // Shows up to three characters after p, with blanks where the text ends sooner.
    for (int i = 0; i < 3 && p[i + 1]; ++i) shown[i] = p[i + 1];
    Debug_Print("Unknown escape character (%c)[%c%c%c]\n", p[0], shown[0], shown[1], shown[2]);
}

class Decoder {
public:
    // One byte is kept back for Finish's zero; Put fails once the rest is full.
    Decoder(char* dst, int room) : dst_(dst), limit_(room - 1) {}
    bool Put(char c) {
        if (n_ >= limit_) return false;
        dst_[n_++] = c;
        return true;
    }
    void Finish() { dst_[n_] = 0; }

private:
    char* dst_;
    int limit_;
    int n_ = 0;
};

}  // namespace

// Decodes a raw value into plain text, always ended with a zero. It returns 0 when dst fills,
// keeping what fit.
int Xml_DecodeText(const char* raw, char* dst, int room) noexcept {
    CORE_CHECK_POINTER(raw);
    CORE_CHECK_POINTER(dst);
    if (room < 1) return 0;
    Decoder out(dst, room);
    const char* p = raw;
    while (*p) {
        const char c = *p;
        // Line breaks are dropped; only "<br>" puts one into the result.
        if (c == '\r' || c == '\n') {
            ++p;
            continue;
        }
        if (c == '&') {
            bool known = false;
            for (const Entity& entity : kEntities) {
                if (EqualNoCaseN(p + 1, entity.name, entity.length)) {
                    if (!out.Put(entity.byte)) return out.Finish(), 0;
                    p += 1 + entity.length;
                    known = true;
                    break;
                }
            }
            if (known) continue;
            if (p[1] == '#') {
                int digits = 0;
                int number = 0;
                while (digits < 4 && p[2 + digits] >= '0' && p[2 + digits] <= '9') {
                    number = number * 10 + (p[2 + digits] - '0');
                    ++digits;
                }
                // One to three digits and a ';': "&#65;" gives one byte. Only the low 8 bits are
                // kept, so "&#300;" gives the byte 44. Four digits or a hex form are not accepted
                // and the '&' is copied.
                if (digits >= 1 && digits <= 3 && p[2 + digits] == ';') {
                    // A zero byte would end the text early: it is left out.
                    if ((number & 0xFF) && !out.Put(static_cast<char>(number & 0xFF))) return out.Finish(), 0;
                    p += 3 + digits;
                    continue;
                }
            }
            ReportUnknown(p);
            // An unknown '&' is copied as it is.
            if (!out.Put(c)) return out.Finish(), 0;
            ++p;
            continue;
        }
        if (c == '<') {
            if (EqualNoCaseN(p + 1, "br>", 3)) {
                if (!out.Put('\n')) return out.Finish(), 0;
                p += 4;
                continue;
            }
            // strncmp stops at the text's zero, so it never reads past the end. A section without
            // "]]>" is reported and its '<' copied.
            const char* close = std::strncmp(p + 1, "![CDATA[", 8) == 0 ? std::strstr(p + 9, "]]>") : nullptr;
            if (close) {
                // CDATA contents are copied without entity decoding.
                for (const char* s = p + 9; s < close; ++s) {
                    if (!out.Put(*s)) return out.Finish(), 0;
                }
                p = close + 3;
                continue;
            }
            ReportUnknown(p);
            if (!out.Put(c)) return out.Finish(), 0;
            ++p;
            continue;
        }
        if (!out.Put(c)) return out.Finish(), 0;
        ++p;
    }
    out.Finish();
    return 1;
}

// --- Diagnostics --------------------------------------------------------------------------

void Xml_List(XmlDocument* doc) noexcept {
    CORE_CHECK_CLASS(doc, XmlClass);
    Debug_Print("\nListing of [%s] ----\n", doc->path);
    XmlNode* node = doc->root;
    int depth = 0;
    while (node) {
        Debug_Print("0x%p:%.2d  ", static_cast<void*>(node), depth);
        for (int i = 0; i < depth; ++i) Debug_Print("%s", doc->indentText);
        Debug_Print("(%s) %s (%d): (V:%s) [%3d] \"%s\"\n", node->prefix ? node->prefix : "", node->name, node->kind,
                    node->attributes ? node->attributes : "NULL", node->valueLength,
                    node->value ? node->value : "NULL");
        if (node->child) {
            depth += Step(node);
            node = node->child;
            continue;
        }
        // Climbs until a node has a next sibling; passing the top level ends the listing.
        while (node && !node->next) {
            node = node->parent;
            if (node) depth -= Step(node);
        }
        if (node) node = node->next;
    }
}
