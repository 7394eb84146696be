// XML documents: parsing, lookups, attributes, decoding, writing, saving and hostile input.
#include "runtime/xml.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <dirent.h>
#include <memory>
#include <string>
#include <vector>

#include "runtime/core.h"
#include "runtime/memory.h"
#include "support/test_support.h"

namespace {

using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

// Points at the running fixture's captured_ only between SetUp and TearDown. Output that arrives
// while it is null is dropped.
std::string* g_captured = nullptr;
void Capture(const char* text) {
    if (g_captured) *g_captured += text;
}

class XmlTest : public ::testing::Test {
protected:
    // Creates the document, saves the current debug options for TearDown, routes the debug output
    // hook into captured_ and sets LOG_EXTERNAL. The diagnostics the tests match then arrive in
    // captured_.
    void SetUp() override {
        ASSERT_EQ(Xml_Create(&doc_), 1);
        previous_ = Debug_GetOptions();
        g_captured = &captured_;
        Debug_SetOutputHook(Capture);
        Debug_SetOptions(nullptr, LOG_EXTERNAL);
    }
    // Undoes SetUp in reverse: options first, then the hook, then the capture pointer. The
    // document is deleted last.
    void TearDown() override {
        Debug_SetOptions(nullptr, previous_);
        Debug_SetOutputHook(nullptr);
        g_captured = nullptr;
        Xml_Delete(&doc_);
    }

    // Writes into a 64 KiB buffer. The reported length must equal strlen, so the text ends with a
    // zero exactly at that length.
    std::string Write() {
        std::vector<char> buffer(1 << 16);
        int length = -1;
        EXPECT_EQ(Xml_WriteBuffer(doc_, buffer.data(), static_cast<int>(buffer.size()), &length), 1);
        EXPECT_EQ(length, static_cast<int>(strlen(buffer.data())));
        return std::string(buffer.data(), static_cast<size_t>(length));
    }

    XmlDocument* doc_ = nullptr;
    std::string captured_;
    uint32_t previous_ = 0;
};

// A null value shows as "(null)" so it cannot be confused with an empty string. The output room is
// the raw length plus one, which assumes decoding never lengthens a text. The return value is
// ignored, so a cut result still gives its zero-terminated prefix.
std::string Decode(const char* raw) {
    if (!raw) return "(null)";
    std::vector<char> out(strlen(raw) + 1);
    Xml_DecodeText(raw, out.data(), static_cast<int>(out.size()));
    return out.data();
}

// One line per tree: kind mark ('?', '!' or none), prefix:name, [attributes], ="value",
// {children}. With decode, values and attribute texts are shown decoded.
void DumpLevel(const XmlNode* node, std::string& out, bool decode) {
    // Siblings are walked in a loop and children by recursion. For example, "<a><b>x</b><c/></a>"
    // dumps as a{b="x" c}.
    for (bool first = true; node; node = node->next, first = false) {
        if (!first) out += ' ';
        if (node->kind == XML_INSTRUCTION) out += '?';
        if (node->kind == XML_DECLARATION) out += '!';
        if (node->prefix) out += std::string(node->prefix) + ":";
        out += node->name;
        if (node->attributes) out += "[" + (decode ? Decode(node->attributes) : node->attributes) + "]";
        if (node->value) out += "=\"" + (decode ? Decode(node->value) : node->value) + "\"";
        if (node->child) {
            out += '{';
            DumpLevel(node->child, out, decode);
            out += '}';
        }
    }
}

std::string Dump(XmlDocument* doc, bool decode = false) {
    std::string out;
    DumpLevel(Xml_GetRoot(doc), out, decode);
    return out;
}

// Every value length is the length of its value.
void CheckLengths(const XmlNode* node) {
    // A node with no value must report a length of 0. Children are checked by recursion and
    // siblings in the loop.
    for (; node; node = node->next) {
        EXPECT_EQ(node->valueLength, node->value ? static_cast<int>(strlen(node->value)) : 0) << node->name;
        CheckLengths(node->child);
    }
}

// --- Parsing ------------------------------------------------------------------------------

struct ParseCase {
    const char* what;
    const char* text;
    const char* tree;
};

// Each text is paired with the tree it must parse into, in Dump form. The cases show closing tags
// that do not match becoming new nested elements, a comment ending the text before it, CDATA and
// BR kept raw in values, and instructions and declarations holding the nodes that follow them as
// children.
const ParseCase kParseCases[] = {
    {"instruction holds the document", "<?xml version=\"1.0\"?>\n<Manager>\n  <Port>80</Port>\n</Manager>\n",
     "?xml[version=\"1.0\"]{Manager{Port=\"80\"}}"},
    {"a with b and empty c", "<a><b>x</b><c/></a>", "a{b=\"x\" c}"},
    {"'>' inside quoted attributes", "<a title=\"x > y\" id='1>2'>v</a>", "a[title=\"x > y\" id='1>2']=\"v\""},
    {"comments are skipped", "<a><c>1</c><!-- don't <b> --><d/></a>", "a{c=\"1\" d}"},
    {"comment before the text", "<a><!-- note -->Hello</a>", "a=\"Hello\""},
    {"comment ends the text before it", "<a>x<!--c-->y</a>", "a=\"x\""},
    {"CDATA and BR stay in the text", "<a>x<BR>y<![CDATA[<b>z</b>]]>w</a>", "a=\"x<BR>y<![CDATA[<b>z</b>]]>w\""},
    {"mismatched closing tag opens an element", "<a><b>1</c></b></a>", "a{b=\"1\"{c{b{a}}}}"},
    {"missing closing tags keep what was read", "<a><b>text", "a{b=\"text\"}"},
    {"unclosed quote leaves text", "<a><b x=\"1", "a=\"<b x=\"1\""},
    {"values are trimmed", "<a>  \r\n\t hello  world \r\n </a>", "a=\"hello  world\""},
    {"prefixes are split", "<s:Envelope xmlns:s=\"u\"><s:Body/></s:Envelope>", "s:Envelope[xmlns:s=\"u\"]{s:Body}"},
    {"closing names ignore case", "<Name>x</NAME><b/>", "Name=\"x\" b"},
    {"declaration holds what follows", "<!DOCTYPE html><html/>", "!DOCTYPE[html]{html}"},
    {"a '<' before another '<' is text", "<a>1 < 2 <b/></a>", "a=\"1 < 2\"{b}"},
    {"self-closing with attributes", "<c a=\"1\"  />", "c[a=\"1\"]"},
    {"text after an empty element is its value", "<a><c/>text</a>", "a{c=\"text\"}"},
    {"instructions are looked through by closing tags", "<x><?p?><y/></x><z/>", "x{?p{y}} z"},
    {"blanks inside tags", "< a   k = 'v'  >t</a >", "a[k = 'v']=\"t\""},
    {"empty and quoted names are dropped", "<a><>x</a><b\"c\"/>", "a"},
    {"instruction without attributes", "<?xml?><r/>", "?xml{r}"},
    {"multi-line attribute text", "<a\n  x=\"1\"\n  y=\"2\"/>", "a[x=\"1\"\n  y=\"2\"]"},
};

TEST_F(XmlTest, ParsesTheGoldenCases) {
    for (const ParseCase& c : kParseCases) {
        SCOPED_TRACE(c.what);
        // The same document is reused: each load replaces the previous tree, so the dump shows
        // only the new text.
        ASSERT_EQ(Xml_LoadText(doc_, c.text), 1);
        EXPECT_EQ(Dump(doc_), c.tree);
        CheckLengths(Xml_GetRoot(doc_));
    }
}

TEST_F(XmlTest, NamesCarryCaseInsensitiveKeysAndKinds) {
    ASSERT_EQ(Xml_LoadText(doc_, "<?xml version=\"1.0\"?><!DOCTYPE x><Settings/>"), 1);
    XmlNode* pi = Xml_GetRoot(doc_);
    ASSERT_NE(pi, nullptr);
    EXPECT_EQ(pi->kind, XML_INSTRUCTION);
    XmlNode* decl = Xml_GetFirstChild(pi);
    ASSERT_NE(decl, nullptr);
    EXPECT_EQ(decl->kind, XML_DECLARATION);
    XmlNode* settings = Xml_GetFirstChild(decl);
    ASSERT_NE(settings, nullptr);
    EXPECT_EQ(settings->kind, XML_ELEMENT);
    // The nameLength of 8 is the length of "Settings".
    EXPECT_EQ(settings->nameLength, 8);
    XmlDocument* other = nullptr;
    Xml_Create(&other);
    Xml_LoadText(other, "<SETTINGS/>");
    // An uppercase copy loaded in another document gets the same nameKey. The key therefore
    // ignores case and does not depend on the document.
    EXPECT_EQ(Xml_GetRoot(other)->nameKey, settings->nameKey);
    Xml_Delete(&other);
    // The count includes the instruction and the declaration as well as Settings.
    EXPECT_EQ(Xml_GetNodeCount(doc_), 3);
    EXPECT_EQ(Xml_GetNext(settings), nullptr);
    EXPECT_EQ(Xml_GetFirstChild(settings), nullptr);
}

// Each unclosed "<a>" nests inside the one before it. XML_MAX_DEPTH of them loads fully, one node
// per level.
TEST_F(XmlTest, NestingIsBounded) {
    std::string deep;
    for (int i = 0; i < XML_MAX_DEPTH; ++i) deep += "<a>";
    ASSERT_EQ(Xml_LoadText(doc_, deep.c_str()), 1);
    EXPECT_EQ(Xml_GetNodeCount(doc_), XML_MAX_DEPTH);
    // At the bound, an empty element loads again after writing it as "<b></b>".
    deep.resize(deep.size() - 3);
    deep += "<b/>";
    ASSERT_EQ(Xml_LoadText(doc_, deep.c_str()), 1);
    Xml_SetShortEmptyTags(doc_, 0);
    Xml_SetIndent(doc_, 0);
    // Without short tags and indentation, the innermost element writes as "<b></b>". Reading it
    // back must not treat the open b as one level too deep.
    EXPECT_EQ(Xml_LoadText(doc_, Write().c_str()), 1);
    EXPECT_EQ(Xml_GetNodeCount(doc_), XML_MAX_DEPTH);

    // Repeating each unit 100000 times passes the bound. Open tags, closers that match nothing and
    // become elements, instructions and declarations all nest.
    for (const char* unit : {"<a>", "</a></b>", "<?p?>", "<!d>"}) {
        SCOPED_TRACE(unit);
        std::string text;
        for (int i = 0; i < 100000; ++i) text += unit;
        captured_.clear();
        // A load that passes the bound returns 0 and leaves the document empty, with a null root
        // and a count of 0.
        EXPECT_EQ(Xml_LoadText(doc_, text.c_str()), 0);
        EXPECT_EQ(Xml_GetRoot(doc_), nullptr);
        EXPECT_EQ(Xml_GetNodeCount(doc_), 0);
        EXPECT_NE(captured_.find("XML nested deeper than 256 levels\n"), std::string::npos);
    }
    // Siblings are not nesting.
    std::string wide = "<r>";
    for (int i = 0; i < 10000; ++i) wide += "<a/>";
    ASSERT_EQ(Xml_LoadText(doc_, wide.c_str()), 1);
    // The count is the ten thousand siblings plus r.
    EXPECT_EQ(Xml_GetNodeCount(doc_), 10001);
}

TEST_F(XmlTest, LoadFileAcceptsBothLineEndsAndReportsItsTime) {
    TempDir dir;
    const std::string path = dir.file("settings.xml");
    // The file mixes CRLF and LF. In the dump the Text value holds "one\ntwo": the carriage return
    // is gone.
    WriteFile(path, "<?xml version=\"1.0\"?>\r\n<Application>\r\n  <Text>one\r\ntwo</Text>\n</Application>\r\n");
    ASSERT_EQ(Xml_LoadFile(doc_, path.c_str()), 1);
    EXPECT_EQ(Dump(doc_), "?xml[version=\"1.0\"]{Application{Text=\"one\ntwo\"}}");
    CheckLengths(Xml_GetRoot(doc_));
    // Loading a file records its path. The load also prints an XML-overall timing line through the
    // debug hook.
    EXPECT_STREQ(Xml_GetPath(doc_), path.c_str());
    EXPECT_NE(captured_.find("XML-overall ["), std::string::npos);
    EXPECT_NE(captured_.find(" secs]\n"), std::string::npos);

    // A failed load returns 0 and drops the tree from the earlier load.
    EXPECT_EQ(Xml_LoadFile(doc_, dir.file("missing.xml").c_str()), 0);
    EXPECT_EQ(Xml_GetRoot(doc_), nullptr);
}

// --- Finding ------------------------------------------------------------------------------

TEST_F(XmlTest, FindPathSearchesOneLevelPerComponent) {
    ASSERT_EQ(Xml_LoadText(doc_,
                           "<?xml version=\"1.0\"?>"
                           "<Application><User><SavePath>/home/x</SavePath></User>"
                           "<Deep><Mid><Leaf>1</Leaf></Mid></Deep>"
                           "<Twin>first</Twin><Twin>second</Twin></Application>"),
              1);
    XmlNode* node = Xml_FindPath(doc_, "Application.User.SavePath");
    ASSERT_NE(node, nullptr);
    EXPECT_STREQ(Xml_GetValue(node), "/home/x");
    EXPECT_EQ(Xml_FindPath(doc_, "application.USER.savepath"), node);
    // Two levels down is out of reach.
    EXPECT_EQ(Xml_FindPath(doc_, "Application.Mid"), nullptr);
    EXPECT_EQ(Xml_FindPath(doc_, "Application.Deep.Leaf"), nullptr);
    EXPECT_NE(Xml_FindPath(doc_, "Application.Deep.Mid.Leaf"), nullptr);
    // Among equally deep matches the first wins.
    EXPECT_STREQ(Xml_GetValue(Xml_FindPath(doc_, "Application.Twin")), "first");
    // A missing or malformed component fails the lookup.
    EXPECT_EQ(Xml_FindPath(doc_, "Application.Nothing"), nullptr);
    // An empty component between two dots fails the whole lookup, as does an empty path.
    EXPECT_EQ(Xml_FindPath(doc_, "Application..User"), nullptr);
    EXPECT_EQ(Xml_FindPath(doc_, ""), nullptr);
    EXPECT_EQ(Xml_FindPath(doc_, (std::string("Application.") + std::string(400, 'U')).c_str()), nullptr);
    // The child form answers with the first child of the last node.
    XmlNode* user = Xml_FindPathChild(doc_, "Application");
    ASSERT_NE(user, nullptr);
    EXPECT_STREQ(Xml_GetName(user), "User");
    EXPECT_STREQ(Xml_GetName(Xml_FindPathChild(doc_, "Application.User")), "SavePath");
    // Twin has no children, so the child form returns null.
    EXPECT_EQ(Xml_FindPathChild(doc_, "Application.Twin"), nullptr);
}

TEST_F(XmlTest, ShallowestMatchWins) {
    // The search for User starts at Application: its sibling User (depth 0) beats its child.
    ASSERT_EQ(Xml_LoadText(doc_, "<Application><User>child</User></Application><User>sibling</User>"), 1);
    EXPECT_STREQ(Xml_GetValue(Xml_FindPath(doc_, "Application.User")), "sibling");

    ASSERT_EQ(Xml_LoadText(doc_, "<r><a><x>deep</x></a><x>shallow</x></r>"), 1);
    XmlNode* r = Xml_GetRoot(doc_);
    // From r, the child x at depth 1 is found before the x inside a at depth 2, even with a limit
    // of 5.
    EXPECT_STREQ(Xml_GetValue(Xml_FindChild(doc_, r, "x", 5)), "shallow");
    EXPECT_STREQ(Xml_GetValue(Xml_Find(doc_, "x", 2, nullptr)), "shallow");
    // The limit counts levels below the start. 1 reaches the shallow x, while 0 and -1 only look
    // at r itself.
    EXPECT_STREQ(Xml_GetValue(Xml_Find(doc_, "x", 1, nullptr)), "shallow");
    EXPECT_EQ(Xml_Find(doc_, "x", 0, nullptr), nullptr);
    EXPECT_EQ(Xml_Find(doc_, "x", -1, nullptr), nullptr);
    // Only the start node and the ones after it are candidates.
    ASSERT_EQ(Xml_LoadText(doc_, "<r><a><x>deep</x></a><b/></r>"), 1);
    // The only x sits two levels below r, so a limit of 1 misses it and 2 finds it.
    EXPECT_EQ(Xml_Find(doc_, "x", 1, nullptr), nullptr);
    EXPECT_STREQ(Xml_GetValue(Xml_Find(doc_, "x", 2, nullptr)), "deep");
    ASSERT_EQ(Xml_LoadText(doc_, "<r><a><x>deep</x></a><x>shallow</x></r>"), 1);
    r = Xml_GetRoot(doc_);
    XmlNode* a = Xml_GetFirstChild(r);
    XmlNode* x = Xml_GetNext(a);
    // Starting at x, the earlier sibling a is never a candidate, whatever the depth. A limit of 0
    // only tests x itself, which matches.
    EXPECT_EQ(Xml_Find(doc_, "a", 3, x), nullptr);
    EXPECT_EQ(Xml_Find(doc_, "x", 0, x), x);
}

TEST_F(XmlTest, DeepTreesAreSearchedWithoutRecursion) {
    // Instructions nest without bound when built by hand.
    XmlNode* node = nullptr;
    // Each new node is added under the previous one. The first call has a null parent and becomes
    // the root.
    for (int i = 0; i < 200000; ++i) {
        node = Xml_AddElement(doc_, node, nullptr, "p");
        Xml_SetKind(node, XML_INSTRUCTION);
    }
    Xml_AddElement(doc_, node, nullptr, "Leaf");
    // The search has to descend 200000 levels to reach Leaf. A miss with limit 3 must also return.
    EXPECT_NE(Xml_Find(doc_, "Leaf", 0, nullptr), nullptr);
    EXPECT_EQ(Xml_Find(doc_, "None", 3, nullptr), nullptr);
    XmlNode* root = Xml_GetRoot(doc_);
    // Deleting the root removes the whole chain, so the count drops to 0.
    Xml_DeleteNode(doc_, root);
    EXPECT_EQ(Xml_GetNodeCount(doc_), 0);
}

// --- Attributes ---------------------------------------------------------------------------

struct AttributeCase {
    const char* text;
    const char* name;
    int found;
    const char* value;
};

// The cases expect whole-name matches outside quotes. uid does not match id, and id=3 inside a
// quoted value is skipped. Unquoted values end at a blank, "x=" is found with an empty value, and
// a bare "x" is not found. A backslash before a quote ends the value when a blank or the end
// follows (Path) but not when a letter follows (v).
const AttributeCase kAttributeCases[] = {
    {"uid=\"5\" id=\"7\"", "id", 1, "7"},
    {"title=\"id=3\" id=\"7\"", "id", 1, "7"},
    {"title=\"x id=3\"", "id", 0, ""},
    {"ID = \"7\"", "id", 1, "7"},
    {"disabled id=\"7\"", "disabled", 0, ""},
    {"a=\"1\"b=\"2\"", "b", 1, "2"},
    {"Path=\"C:\\dir\\\"", "Path", 1, "C:\\dir\\"},
    {"Path=\"C:\\dir\\\" Other=\"x\"", "Other", 1, "x"},
    {"Path=\"C:\\dir\\\" Other=\"x\"", "Path", 1, "C:\\dir\\"},
    {"v=\"a\\\"b\"", "v", 1, "a\\\"b"},
    {"Name=\"two words\" x=1", "name", 1, "two words"},
    {"x=1 y=2", "y", 1, "2"},
    {"x=", "x", 1, ""},
    {"x", "x", 0, ""},
    {"x=\"abc\\", "x", 1, "abc\\"},
    {"v=\"a\\\"b id=3\" id=\"7\"", "id", 1, "7"},
    {"title='x id=3' id='7'", "id", 1, "7"},
    {"t=\"Bob's\" id=\"7\"", "id", 1, "7"},
};

TEST_F(XmlTest, GetAttributeMatchesWholeNamesOutsideQuotes) {
    for (const AttributeCase& c : kAttributeCases) {
        SCOPED_TRACE(c.text);
        // The attribute text ends its heap block, so a read past its zero is caught.
        std::unique_ptr<char[]> text(new char[strlen(c.text) + 1]);
        memcpy(text.get(), c.text, strlen(c.text) + 1);
        XmlNode node{};
        node.name = const_cast<char*>("n");
        node.attributes = text.get();
        char value[64];
        // Filling the buffer with 'Z' makes a missing terminator show up in the string compare.
        memset(value, 'Z', sizeof value);
        EXPECT_EQ(Xml_GetAttribute(&node, c.name, value, sizeof value), c.found);
        EXPECT_STREQ(value, c.value);
    }
    // A node without attributes returns 0 and still writes an empty string.
    XmlNode bare{};
    char value[8] = "junk";
    EXPECT_EQ(Xml_GetAttribute(&bare, "x", value, sizeof value), 0);
    EXPECT_STREQ(value, "");
}

TEST_F(XmlTest, GetAttributeKeepsToItsRoom) {
    ASSERT_EQ(Xml_LoadText(doc_, "<BitField Size=\"123456\"/>"), 1);
    char value[8];
    memset(value, 'Z', sizeof value);
    // With room 5 the value is cut to "123". The lookup still reports found, and byte 5 of the
    // buffer is left untouched.
    EXPECT_EQ(Xml_GetAttribute(Xml_GetRoot(doc_), "Size", value, 5), 1);
    EXPECT_STREQ(value, "123");
    EXPECT_EQ(value[5], 'Z');
    // Room 1 leaves only the terminator, but the attribute still counts as found.
    EXPECT_EQ(Xml_GetAttribute(Xml_GetRoot(doc_), "size", value, 1), 1);
    EXPECT_STREQ(value, "");
}

// --- Decoding -----------------------------------------------------------------------------

struct DecodeCase {
    const char* raw;
    const char* plain;
    const char* message;  // expected diagnostic, or null for none
};

// The cases expect entity names matched without regard to case and numeric references read in
// decimal. A reference keeps only its low byte, with zero dropped: 321 gives 65, 'A', and 256
// gives nothing. Four digits are not accepted. CR and LF are removed, BR becomes a newline, and a
// closed CDATA section is unwrapped. Unknown escapes stay in the text, and the message shows the
// three characters that follow them, padded with blanks.
const DecodeCase kDecodeCases[] = {
    {"a &amp; b", "a & b", nullptr},
    {"&GT;&lt;&Quot;&apos;&nbsp;|", "><\"' |", nullptr},
    {"&copy;2024", "\xA9" "2024", nullptr},
    {"&#65;&#066;&#7;&#321;", "AB\x07" "A", nullptr},
    {"x&#0;y&#256;z", "xyz", nullptr},
    {"line<br>next<BR>end", "line\nnext\nend", nullptr},
    {"<![CDATA[<b>&amp;</b>]]>!", "<b>&amp;</b>!", nullptr},
    {"<![CDATA[open", "<![CDATA[open", "Unknown escape character (<)[![C]\n"},
    {"a\r\nb\nc", "abc", nullptr},
    {"&foo; x", "&foo; x", "Unknown escape character (&)[foo]\n"},
    {"&#1234;", "&#1234;", "Unknown escape character (&)[#12]\n"},
    {"a&", "a&", "Unknown escape character (&)[   ]\n"},
    {"1 <b>", "1 <b>", "Unknown escape character (<)[b> ]\n"},
    {"<br/>", "<br/>", "Unknown escape character (<)[br/]\n"},
};

TEST_F(XmlTest, DecodeTextTable) {
    for (const DecodeCase& c : kDecodeCases) {
        SCOPED_TRACE(c.raw);
        captured_.clear();
        char out[64];
        // Unknown escapes are reported but do not fail the call. It still returns 1.
        EXPECT_EQ(Xml_DecodeText(c.raw, out, sizeof out), 1);
        EXPECT_STREQ(out, c.plain);
        EXPECT_EQ(captured_, c.message ? c.message : "");
    }
}

TEST_F(XmlTest, DecodeTextCutsAtRoomMinusOne) {
    char out[8];
    memset(out, 'Z', sizeof out);
    // Room 4 holds three characters and a zero. A longer text is cut there, returns 0 and leaves
    // the bytes after the zero unwritten.
    EXPECT_EQ(Xml_DecodeText("abcdef", out, 4), 0);
    EXPECT_STREQ(out, "abc");
    EXPECT_EQ(out[4], 'Z');
    EXPECT_EQ(Xml_DecodeText("abc", out, 4), 1);  // an exact fit is complete
    EXPECT_STREQ(out, "abc");
    // The decoded '&' would be the third character, but room 3 has space for only two, so the
    // result stops at "ab".
    EXPECT_EQ(Xml_DecodeText("ab&amp;", out, 3), 0);
    EXPECT_STREQ(out, "ab");
    // CR and LF are dropped, so the decoded text is "abc" and fits room 4 exactly.
    EXPECT_EQ(Xml_DecodeText("abc\r\n", out, 4), 1);
    // Room 1 leaves space only for the terminator. Any character makes the call return 0, while an
    // empty input returns 1.
    EXPECT_EQ(Xml_DecodeText("x", out, 1), 0);
    EXPECT_STREQ(out, "");
    EXPECT_EQ(Xml_DecodeText("", out, 1), 1);
    out[0] = 'Z';
    // Room 0 writes nothing at all, not even a terminator.
    EXPECT_EQ(Xml_DecodeText("x", out, 0), 0);
    EXPECT_EQ(out[0], 'Z');
}

TEST_F(XmlTest, ValuesAreRawUntilDecoded) {
    ASSERT_EQ(Xml_LoadText(doc_, "<a>Fish &amp; Chips</a>"), 1);
    // Loading keeps entity text as it is. Only Xml_DecodeText turns it into plain text.
    EXPECT_STREQ(Xml_GetValue(Xml_GetRoot(doc_)), "Fish &amp; Chips");
    EXPECT_EQ(Decode(Xml_GetValue(Xml_GetRoot(doc_))), "Fish & Chips");
}

// --- Writing ------------------------------------------------------------------------------

// The accelerator file's shape with the default settings.
TEST_F(XmlTest, WritesTheDefaultLayout) {
    // The defaults give a four-space indent per level and short empty tags written as "<Empty />".
    // Values are encoded on writing, as the & and angle brackets in OutputPath show.
    XmlNode* pi = Xml_AddElement(doc_, nullptr, nullptr, "xml");
    Xml_SetKind(pi, XML_INSTRUCTION);
    Xml_SetAttributes(doc_, pi, "version=\"1.0\"");
    XmlNode* base = Xml_AddElement(doc_, nullptr, nullptr, "Base");
    EXPECT_EQ(Xml_GetFirstChild(pi), base);  // the second top-level add goes under the root
    Xml_SetValue(doc_, Xml_AddElement(doc_, base, nullptr, "OutputPath"), "/data/R&D <new>");
    XmlNode* file = Xml_AddElement(doc_, base, nullptr, "File");
    Xml_SetValue(doc_, Xml_AddElement(doc_, file, nullptr, "Name"), "a.bin");
    Xml_SetValue(doc_, Xml_AddElement(doc_, file, nullptr, "Size"), "10");
    XmlNode* bits = Xml_AddElement(doc_, base, nullptr, "BitField");
    Xml_SetAttributes(doc_, bits, "Size=\"2\"");
    // A node may carry both attributes and a value. Both go on one line.
    Xml_SetValue(doc_, bits, "AAA=");
    Xml_AddElement(doc_, base, nullptr, "Empty");
    EXPECT_EQ(Write(),
              "<?xml version=\"1.0\"?>\n"
              "<Base>\n"
              "    <OutputPath>/data/R&amp;D &lt;new&gt;</OutputPath>\n"
              "    <File>\n"
              "        <Name>a.bin</Name>\n"
              "        <Size>10</Size>\n"
              "    </File>\n"
              "    <BitField Size=\"2\">AAA=</BitField>\n"
              "    <Empty />\n"
              "</Base>\n");
}

// The SOAP request shape: no indentation, no short empty tags.
TEST_F(XmlTest, WritesTheSoapLayout) {
    // Indentation 0 puts every element at the start of its line. With short empty tags off, an
    // empty element is written as an opening and closing pair.
    Xml_SetIndent(doc_, 0);
    Xml_SetShortEmptyTags(doc_, 0);
    XmlNode* pi = Xml_AddElement(doc_, nullptr, nullptr, "xml");
    Xml_SetKind(pi, XML_INSTRUCTION);
    Xml_SetAttributes(doc_, pi, "version=\"1.0\"");
    XmlNode* envelope = Xml_AddElement(doc_, nullptr, nullptr, "s:Envelope");
    Xml_SetAttributes(doc_, envelope,
                      "xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
                      "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"");
    XmlNode* body = Xml_AddElement(doc_, envelope, nullptr, "s:Body");
    XmlNode* action = Xml_AddElement(doc_, body, nullptr, "u:AddPortMapping");
    Xml_SetAttributes(doc_, action, "xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\"");
    Xml_AddElement(doc_, action, nullptr, "NewRemoteHost");
    Xml_SetValue(doc_, Xml_AddElement(doc_, action, nullptr, "NewExternalPort"), "6881");
    Xml_SetValue(doc_, Xml_AddElement(doc_, action, nullptr, "NewPortMappingDescription"), "TQN-Dynamic");
    EXPECT_EQ(Write(),
              "<?xml version=\"1.0\"?>\n"
              "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
              "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">\n"
              "<s:Body>\n"
              "<u:AddPortMapping xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\">\n"
              "<NewRemoteHost></NewRemoteHost>\n"
              "<NewExternalPort>6881</NewExternalPort>\n"
              "<NewPortMappingDescription>TQN-Dynamic</NewPortMappingDescription>\n"
              "</u:AddPortMapping>\n"
              "</s:Body>\n"
              "</s:Envelope>\n");
    // A parsed empty element with a prefix closes with its prefix too.
    ASSERT_EQ(Xml_LoadText(doc_, "<u:GetStatus xmlns:u=\"x\"/>"), 1);
    // Loading replaces the built tree. The closing tag repeats the prefix.
    EXPECT_EQ(Write(), "<u:GetStatus xmlns:u=\"x\"></u:GetStatus>\n");
}

TEST_F(XmlTest, WriterKeepsQuirksOfTheLayout) {
    // A value and children: the children follow the value, the closing tag is not indented;
    // instructions and declarations do not indent their children.
    ASSERT_EQ(Xml_LoadText(doc_, "<!DOCTYPE x><a>text<b>1</b><c/></a>"), 1);
    EXPECT_EQ(Write(), "<!DOCTYPE x>\n<a>text    <b>1</b>\n    <c />\n</a>\n");
    Xml_SetIndent(doc_, 500);
    // "<!DOCTYPE x>\n<a>text" is 13 + 7 = 20 characters. A run of 70 blanks starting right there
    // shows that a 500 indent is written at full size.
    EXPECT_EQ(Write().find(std::string(70, ' ') + "<b>"), 13u + 7u);
    Xml_SetIndent(doc_, -3);
    // A negative indent is written as none.
    EXPECT_EQ(Write(), "<!DOCTYPE x>\n<a>text<b>1</b>\n<c />\n</a>\n");
}

TEST_F(XmlTest, BoundaryHitsNeverPassTheRoom) {
    ASSERT_EQ(Xml_LoadText(doc_, "<a><b>x</b></a>"), 1);
    // "<a>\n" leaves no room for b.
    std::unique_ptr<char[]> small(new char[13]);
    // The buffer is 13 bytes, too small for the whole document.
    int length = -1;
    EXPECT_EQ(Xml_WriteBuffer(doc_, small.get(), 13, &length), 0);
    // The write fails with 0 and the diagnostic quoted here. The text left in the buffer stays
    // shorter than its 13 bytes.
    EXPECT_EQ(captured_, "Buffer boundary hit 1 (4 vs 3)\n");
    EXPECT_LT(strlen(small.get()), 13u);

    captured_.clear();
    ASSERT_EQ(Xml_LoadText(doc_, "<a>a rather long value that passes the room</a>"), 1);
    std::unique_ptr<char[]> tiny(new char[15]);
    EXPECT_EQ(Xml_WriteBuffer(doc_, tiny.get(), 15, &length), 0);
    EXPECT_EQ(captured_, "Buffer boundary hit 2 (48 vs 5)\n");
    // On this failure, length counts the 14 characters written into the 15-byte buffer, and the
    // text is zero-terminated right after them.
    EXPECT_EQ(length, 14);
    EXPECT_EQ(strlen(tiny.get()), 14u);
}

// Plain texts from outside come back exactly after save, load and decode.
TEST_F(XmlTest, PlainTextsSurviveARoundTrip) {
    // The texts include entity-like text, markup, blanks at both ends and line breaks. Parsing
    // trims blanks and decoding drops CR and LF, so these only come back exactly if the writer
    // encodes them in a form that load and decode restore.
    const char* const texts[] = {
        "a&amp;b", "<tag attr=\"1\">", "\"quoted\" and 'apos'", "  lead and trail  ", "line1\nline2\r\nline3",
        "C:\\dir\\", "]]>", "<![CDATA[x]]>", "&#0;", "x<BR>y", "tab\tinside", "caf\xC3\xA9", "/", "</a>",
        "<!-- c -->", "?>", "\x01\x02 control",
    };
    TempDir dir;
    const std::string path = dir.file("round.xml");
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        // Each text starts from an empty tree. Each save replaces the file at the same path.
        Xml_Clear(doc_);
        XmlNode* top = Xml_AddElement(doc_, nullptr, nullptr, "Top");
        XmlNode* value = Xml_AddElement(doc_, top, nullptr, "Value");
        Xml_SetValue(doc_, value, text);
        XmlNode* attr = Xml_AddElement(doc_, top, nullptr, "Attr");
        // The attribute text is built raw inside double quotes, so texts that contain a double
        // quote skip the attribute check.
        if (!strchr(text, '"')) Xml_SetAttributes(doc_, attr, (std::string("v=\"") + text + "\"").c_str());
        ASSERT_EQ(Xml_Save(doc_, path.c_str()), 1);
        ASSERT_EQ(Xml_LoadFile(doc_, path.c_str()), 1);
        XmlNode* read = Xml_FindPath(doc_, "Top.Value");
        ASSERT_NE(read, nullptr);
        EXPECT_EQ(Decode(Xml_GetValue(read)), text);
        if (!strchr(text, '"')) {
            char raw[256];
            ASSERT_EQ(Xml_GetAttribute(Xml_FindPath(doc_, "Top.Attr"), "v", raw, sizeof raw), 1);
            EXPECT_EQ(Decode(raw), text);
        }
        // Top, Value and Attr must be the only nodes, so no text may split into extra elements.
        EXPECT_EQ(Xml_GetNodeCount(doc_), 3);
    }
}

// Hostile documents: one read and write settles the text; after it, writing what was read
// gives the same text and the same tree.
const char* const kHostileDocuments[] = {
    "<a>1 < 2 <b/></a>",
    "<a>x <![CDATA[ y",
    "<a>x <!-- open",
    "<a>text</b><c>2</c>",
    "</x><y/>",
    "<a x=\"1\" / /><b/>",
    "<a x=/><b/>",
    "<?p/><q/>",
    "<?p x /?><q/>",
    "<!d/><e/>",
    "<BR/><a><BR/></a>",
    "< ![CDATA[x]>",
    "<a b='\"'>v</a>",
    "<a>v</a>tail<b>w</b>",
    "<?xml?>lost text<r/>",
    "<a:>x</a:>",
    "<a>&amp; &bogus; &#0; <br> & <</a>",
    "<r><a>1<b>2</b>3</a></r>",
    "<x><?p?><y/></x><z/>",
    "<!-- only a comment -->",
    "<a>\x01\x02</a>",
    "<a//>",
    "<a\"b c\">v</a\"b>",
};

// The first load may drop or reshape parts of a hostile text. From then on, write and load must be
// stable. Trees are compared decoded, so a value may change encoding, while the second write must
// match the first byte for byte.
TEST_F(XmlTest, HostileDocumentsSettleAfterOneRoundTrip) {
    // With short empty tags off, empty elements always go out as opening and closing pairs.
    Xml_SetShortEmptyTags(doc_, 0);
    for (const char* text : kHostileDocuments) {
        SCOPED_TRACE(text);
        ASSERT_EQ(Xml_LoadText(doc_, text), 1);
        const std::string firstTree = Dump(doc_, true);
        const std::string first = Write();
        ASSERT_EQ(Xml_LoadText(doc_, first.c_str()), 1);
        EXPECT_EQ(Dump(doc_, true), firstTree);
        const std::string second = Write();
        EXPECT_EQ(second, first);
        ASSERT_EQ(Xml_LoadText(doc_, second.c_str()), 1);
        EXPECT_EQ(Dump(doc_, true), firstTree);
    }
}

// --- Saving -------------------------------------------------------------------------------

TEST_F(XmlTest, SaveReplacesTheFileWhole) {
    TempDir dir;
    const std::string path = dir.file("a/b/out.xml");
    Xml_SetValue(doc_, Xml_AddElement(doc_, nullptr, nullptr, "Root"), "v");
    // The path names subdirectories a/b inside the temporary directory. The save must succeed
    // there and the file must hold exactly the one written line.
    ASSERT_EQ(Xml_Save(doc_, path.c_str()), 1);
    EXPECT_EQ(ReadFile(path), "<Root>v</Root>\n");
    EXPECT_STREQ(Xml_GetPath(doc_), path.c_str());
}

TEST_F(XmlTest, SaveKeepsTheOldFileOnFailure) {
    TempDir dir;
    const std::string path = dir.file("settings.xml");
    WriteFile(path, "<Old>kept</Old>\n");
    XmlNode* root = Xml_AddElement(doc_, nullptr, nullptr, "New");
    // The 4096-character value makes the text far larger than the child's 100-byte file limit.
    Xml_SetValue(doc_, root, std::string(4096, 'x').c_str());
    // The child may write 100 bytes per file: the new text cannot be written whole.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Ignoring SIGXFSZ makes a write past the limit fail with an error instead of killing the
        // child.
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit = {100, 100};
        setrlimit(RLIMIT_FSIZE, &limit);
        // The child exits with 0 only if Xml_Save reports failure, which is the expected outcome.
        _exit(Xml_Save(doc_, path.c_str()) == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the save should have failed";
    // The failed save must leave the old file unchanged.
    EXPECT_EQ(ReadFile(path), "<Old>kept</Old>\n");
    // No temporary file is left behind.
    int entries = 0;
    // Counts directory entries not starting with '.'. The only one allowed is settings.xml.
    if (DIR* folder = opendir(dir.path().c_str())) {
        while (dirent* entry = readdir(folder)) {
            if (entry->d_name[0] != '.') ++entries;
        }
        closedir(folder);
    }
    EXPECT_EQ(entries, 1);
}

// --- Editing ------------------------------------------------------------------------------

TEST_F(XmlTest, AddElementPlacesNodes) {
    XmlNode* root = Xml_AddElement(doc_, nullptr, nullptr, "r");
    // A null parent with an existing root adds the node as a child of the root.
    XmlNode* b = Xml_AddElement(doc_, nullptr, nullptr, "b");  // under the root
    XmlNode* a = Xml_AddElement(doc_, root, nullptr, "a");
    // A null parent with b as the after node places the new node right after b among its siblings.
    // That is why after-b comes before a in the dump.
    Xml_AddElement(doc_, nullptr, b, "after-b");
    Xml_AddElement(doc_, a, nullptr, "in-a");
    EXPECT_EQ(Dump(doc_), "r{b after-b a{in-a}}");
    EXPECT_EQ(Xml_GetNodeCount(doc_), 5);
    // Deleting a also removes its child in-a.
    Xml_DeleteNode(doc_, a);
    EXPECT_EQ(Dump(doc_), "r{b after-b}");
    Xml_DeleteNode(doc_, b);
    EXPECT_EQ(Dump(doc_), "r{after-b}");
    Xml_DeleteNode(doc_, root);
    EXPECT_EQ(Dump(doc_), "");
    EXPECT_EQ(Xml_GetNodeCount(doc_), 0);
}

// The first round warms up the allocator and the byte total is taken after it. Two more rounds,
// with sizes cycling from 1 to 300, must leave the total unchanged.
TEST_F(XmlTest, RepeatedEditsDoNotGrowMemory) {
    XmlNode* node = Xml_AddElement(doc_, nullptr, nullptr, "n");
    MemoryStats before{};
    std::string text;
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 2000; ++i) {
            text.assign(static_cast<size_t>(1 + i % 300), 'v');
            Xml_SetValue(doc_, node, text.c_str());
            Xml_SetAttributes(doc_, node, text.c_str());
        }
        if (round == 0) Memory_GetStats(&before);
    }
    MemoryStats after{};
    Memory_GetStats(&after);
    EXPECT_EQ(after.bytes, before.bytes);
    EXPECT_EQ(node->valueLength, static_cast<int>(text.size()));
    // Setting an empty value leaves no value at all: the pointer is null and the length is 0.
    Xml_SetValue(doc_, node, "");
    EXPECT_EQ(Xml_GetValue(node), nullptr);
    EXPECT_EQ(node->valueLength, 0);
}

// The listing starts with a "Listing of" header and then prints one line per node. Each line holds
// the level, prefix, name, attributes and value, and "NULL" marks a missing value or attribute
// text.
TEST_F(XmlTest, ListShowsEveryNode) {
    ASSERT_EQ(Xml_LoadText(doc_, "<?xml v=\"1\"?><s:a k=\"1\">t<b/></s:a>"), 1);
    captured_.clear();
    Xml_List(doc_);
    EXPECT_NE(captured_.find("\nListing of ["), std::string::npos);
    EXPECT_NE(captured_.find(":00  () xml (2): (V:v=\"1\") [  0] \"NULL\"\n"), std::string::npos) << captured_;
    EXPECT_NE(captured_.find(":00  (s) a (1): (V:k=\"1\") [  1] \"t\"\n"), std::string::npos) << captured_;
    EXPECT_NE(captured_.find(":01      () b (1): (V:NULL) [  0] \"NULL\"\n"), std::string::npos) << captured_;
}

// --- Hostile input ------------------------------------------------------------------------

const char* const kMalformed[] = {
    "", "<", "<a", "<a b=\"", "<a b='x>", "<!--", "<!-- x", "<![CDATA[", "<a><![CDATA[x", "</", "<?", "<?xml",
    "<a>&", "<a>&#", "<a x='>'", "<<<<>>>>", ">>>", "<a></a></a></a>", "<a b=\"\\", "<a b=\\", "<a/ b>",
    "<?xml version=\"1.0\"", "<br", "<BR", "< ", "<a\x01>", "&amp;<a>", "<a>\xff\xfe</a>", "<a b=c d=\"e\"f='g'>",
};

TEST_F(XmlTest, MalformedInputNeverCrashes) {
    for (const char* text : kMalformed) {
        SCOPED_TRACE(text);
        // Exactly the text's bytes, no terminating zero: reading past them is caught by ASan.
        const size_t n = strlen(text);
        // Zero-length input still gets a one-byte buffer, because a zero-sized new[] would not
        // help. With length 0 that byte is never read.
        std::unique_ptr<char[]> bytes(new char[n ? n : 1]);
        memcpy(bytes.get(), text, n);
        // Every malformed input must still load with 1. The checks after it then exercise writing,
        // listing, lookup, attribute reads and decoding on whatever tree resulted.
        EXPECT_EQ(Xml_LoadBytes(doc_, bytes.get(), static_cast<int64_t>(n)), 1);
        CheckLengths(Xml_GetRoot(doc_));
        Write();
        Xml_List(doc_);
        Xml_FindPath(doc_, "a.b");
        // The walk follows first children down and moves to the next sibling only at a node
        // without children. It never climbs back up.
        for (XmlNode* node = Xml_GetRoot(doc_); node; node = node->child ? node->child : node->next) {
            char value[32];
            Xml_GetAttribute(node, "b", value, sizeof value);
            if (node->value) Decode(node->value);
        }
    }
    // The literal holds a zero byte after "x". The length given to Xml_LoadBytes covers every byte
    // except the literal's own terminator.
    const char zeros[] = "<a>x\0<b>y</b></a>";
    ASSERT_EQ(Xml_LoadBytes(doc_, zeros, sizeof zeros - 1), 1);
    // Only "<a>x" ends up in the tree. What follows the zero byte is ignored.
    EXPECT_EQ(Dump(doc_), "a=\"x\"");
}

}  // namespace
