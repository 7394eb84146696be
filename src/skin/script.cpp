/*
 * Expands references made of an open delimiter, a class name, a dot, a keyword, an optional
 * argument and a close delimiter (by default &Class.Keyword-Argument;) by calling the handler
 * registered for that class and keyword, and applies the '-' formatting arguments to values.
 * Script_Register builds a list of class records, each holding a list of keywords matched by
 * CRC-32 and length, under an exclusive lock. Script_Process looks names up under a shared lock
 * and calls handlers with the lock released, writing everything through the Out cursor, which
 * stops at the output's room. Handlers may run Script_Process again, and a thread-local depth
 * counter stops expansion past SCRIPT_MAX_NESTING. Use counts on classes and keywords are bumped
 * atomically outside the lock and read by Script_GetUses.
 */
#include "skin/script.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "net/cgi.h"
#include "runtime/crc32.h"
#include "runtime/memory.h"
#include "runtime/text.h"

const char ScriptClass[] = "script";
static const char* const kCoreSource = ScriptClass;

// One registered keyword of a class: handler is called when a reference names it, owner points
// back to its class record, and next chains the class's keywords in registration order.
struct ScriptKeyword {
    char name[SCRIPT_NAME_ROOM];
    uint32_t crc;
    int length;
    int uses;   // atomic through std::atomic_ref
    ScriptHandler handler;
    struct ScriptClassRecord* owner;
    ScriptKeyword* next;
};

// A class of keywords. crc and length form its lookup key, and uses counts the expansions of any
// of its keywords.
struct ScriptClassRecord {
    char name[SCRIPT_NAME_ROOM];
    uint32_t crc;
    int length;
    ScriptKeyword* keywords;
    int uses;
    ScriptClassRecord* next;
};

struct Script {
    ClassHandle classHandle;
    // The characters that open and close a reference, '&' and ';' after Script_Create.
    char open;
    char close;
    int crcMode;
    // When set, references to unknown classes or keywords are reported on the debug output; either
    // way they are written back unchanged.
    int reportClasses;
    int reportKeywords;
    ScriptClassRecord* classes;
    int classCount;
    std::shared_mutex* lock;   // registration against lookups
};
CORE_TAG_FIRST(Script);

namespace {

constexpr const char* kTimeSuffixes[] = {
    "Time",          "TimeDate",     "TimeSecond", "TimeSecondPad", "TimeMinute",
    "TimeMinutePad", "TimeHour24",   "TimeHour24Pad", "TimeHour",   "TimeHourPad",
    "TimeAMPM",      "TimeDay",      "TimeDayPad", "TimeMonth",     "TimeMonthPad",
    "TimeMonthName", "TimeMonthNameAbbreviation", "TimeYear2", "TimeYear4",
};

// Depth of Script_Process calls on this thread, so a handler that expands text again counts
// towards SCRIPT_MAX_NESTING.
thread_local int tNesting = 0;

// Relaxed ordering: the counter orders no other memory, only its total is read.
void CountUse(int* counter) { std::atomic_ref<int>(*counter).fetch_add(1, std::memory_order_relaxed); }

// A name key: CRC-32 of the upper-cased name and its length (the texts are not compared).
struct Key {
    uint32_t crc;
    int length;
};

// Hashes at most SCRIPT_REFERENCE_LIMIT bytes of the name, copied so the hash gets a terminating
// zero; the key still carries the full length.
Key KeyOf(const char* name, int length) {
    char copy[SCRIPT_REFERENCE_LIMIT + 1];
    const int n = length < SCRIPT_REFERENCE_LIMIT ? length : SCRIPT_REFERENCE_LIMIT;
    memcpy(copy, name, static_cast<size_t>(n));
    copy[n] = 0;
    return {Crc32_Text(copy, 0), length};
}

ScriptClassRecord* FindClass(Script* s, Key key) {
    for (ScriptClassRecord* c = s->classes; c; c = c->next) {
        if (c->crc == key.crc && c->length == key.length) return c;
    }
    return nullptr;
}

// An exact key match returns at once; failing that, the class's '*' keyword (if one exists) stands
// for every name, so a reference with an unregistered keyword still reaches a handler.
ScriptKeyword* FindKeyword(ScriptClassRecord* c, Key key) {
    ScriptKeyword* any = nullptr;
    for (ScriptKeyword* k = c->keywords; k; k = k->next) {
        if (k->crc == key.crc && k->length == key.length) return k;
        if (k->length == 1 && k->name[0] == '*') any = k;
    }
    return any;
}

// Runs with the registration lock held exclusively by Script_Register. A name whose key already
// matches is refused with 0 and the list is left as it was; otherwise the keyword is appended at
// the tail, keeping registration order as search order.
int AddKeyword(Script* s, ScriptClassRecord* c, const char* name, ScriptHandler handler) {
    const int length = Text_Length(name);
    if (length >= SCRIPT_NAME_ROOM)
        CORE_ABORT("Script keyword too long (%s) (%d > %d)\n", name, length, SCRIPT_NAME_ROOM);
    const Key key = KeyOf(name, length);
    if (ScriptKeyword* found = FindKeyword(c, key)) {
        Debug_Print("Matching quick CRC's and lengths (%s) and (%s)\n", found->name, name);
        return 0;
    }
    ScriptKeyword* k = static_cast<ScriptKeyword*>(MEMORY_ALLOC(sizeof(ScriptKeyword)));
    Text_Copy(k->name, name, sizeof k->name);
    k->crc = key.crc;
    k->length = length;
    k->handler = handler;
    k->owner = c;
    ScriptKeyword** tail = &c->keywords;
    while (*tail) tail = &(*tail)->next;
    *tail = k;
    (void)s;
    return 1;
}

// Output with a running length; cut once full (room - 1 characters and the zero).
struct Out {
    char* dst;
    int room;
    int length;
    bool cut;

    void Put(char c) {
        if (length + 1 < room) {
            dst[length++] = c;
        } else {
            cut = true;
        }
    }
    void Puts(const char* text, int n) {
        for (int i = 0; i < n; ++i) Put(text[i]);
    }
    void Puts(const char* text) { Puts(text, Text_Length(text)); }
    void End() {
        if (room > 0) dst[length < room ? length : room - 1] = 0;
    }
};

// Letters, digits and '.', so a keyword may contain dots: in &A.b.c; the keyword is b.c.
bool IsWordChar(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.';
}

// A bounded count: 1 to 9 digits, nothing else.
bool ParseCount(const char* text, int* count) {
    int n = 0;
    int digits = 0;
    for (; text[digits]; ++digits) {
        const char c = text[digits];
        if (c < '0' || c > '9' || digits >= 9) return false;
        n = n * 10 + (c - '0');
    }
    if (digits == 0) return false;
    *count = n;
    return true;
}

// Bytes in one unit of a SizeConvert letter.
double UnitBytes(char unit) {
    switch (unit) {
        case 'b': return 1.0 / 8;
        case 'k': return 1024.0 / 8;
        case 'm': return 1024.0 * 1024 / 8;
        case 'g': return 1024.0 * 1024 * 1024 / 8;
        case 't': return 1024.0 * 1024 * 1024 * 1024 / 8;
        case 'K': return 1024.0;
        case 'M': return 1024.0 * 1024;
        case 'G': return 1024.0 * 1024 * 1024;
        case 'T': return 1024.0 * 1024 * 1024 * 1024;
        default: return 1.0;
    }
}

// Rounding step for Approx, growing with the magnitude; every negative value gets 50.
int64_t ApproxStep(int64_t v) {
    if (v < 100) return 50;
    if (v < 1000) return 100;
    if (v < 2000) return 200;
    if (v < 5000) return 500;
    if (v < 10000) return 1000;
    if (v < 20000) return 2000;
    if (v < 50000) return 5000;
    if (v < 100000) return 10000;
    if (v < 200000) return 20000;
    if (v < 500000) return 50000;
    if (v < 1000000) return 100000;
    return 500000;
}

// The page writer's escaping for HTML text, links off (at most 6 bytes for each byte in).
void WriteHtml(Out* out, const char* value) {
    const int length = Text_Length(value);
    std::string html(static_cast<size_t>(length) * 6 + 1, '\0');
    const int n = Cgi_TextToHtml(value, html.data(), static_cast<int>(html.size()), 0);
    out->Puts(html.data(), n);
}

// A leading '+' is written and skipped.
const char* KeepPlus(Out* out, const char* value) {
    if (value[0] == '+') {
        out->Put('+');
        return value + 1;
    }
    return value;
}

// No argument, or one not starting with '-', leaves the value unchanged. Otherwise the text after
// '-' picks a conversion, most by prefix, while YESNO, ONOFF and IsEmpty must match whole. An
// unknown conversion is reported and gives the value unchanged.
void FormatInto(Out* out, const char* value, const char* argument) {
    if (!argument || argument[0] != '-') {
        out->Puts(value);
        return;
    }
    const char* a = argument + 1;
    char number[96];
    int count = 0;
    // -CheckedRed on the value red writes CHECKED, compared ignoring case; any other value writes
    // nothing.
    if (Text_StartsWithNoCase(a, "Checked")) {
        if (Text_EqualNoCase(value, a + 7)) out->Puts("CHECKED");
    } else if (Text_StartsWithNoCase(a, "Selected")) {
        if (Text_EqualNoCase(value, a + 8)) out->Puts("SELECTED");
    } else if (Text_StartsWithNoCase(a, "ESC")) {
        for (const char* p = value; *p; ++p) {
            if (*p == '"' || *p == '\\') out->Put('\\');
            out->Put(*p);
        }
    } else if (Text_StartsWithNoCase(a, "CGI")) {
        for (const unsigned char* p = reinterpret_cast<const unsigned char*>(value); *p; ++p) {
            const unsigned char c = *p;
            if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' ||
                c == '-' || c == '.' || c == '@' || c == '_') {
                out->Put(static_cast<char>(c));
            } else if (c == ' ') {
                out->Put('+');
            } else {
                Text_Format(number, sizeof number, "%%%.2X", static_cast<unsigned>(c));
                out->Puts(number);
            }
        }
    } else if (Text_StartsWithNoCase(a, "HTML")) {
        WriteHtml(out, value);
    } else if (Text_EqualNoCase(a, "YESNO")) {
        out->Puts(value[0] == '1' ? "Yes" : "No");
    } else if (Text_EqualNoCase(a, "ONOFF")) {
        out->Puts(value[0] == '1' ? "On" : "Off");
    } else if (Text_EqualNoCase(a, "IsEmpty")) {
        out->Puts(value[0] ? "No" : "Yes");
    } else if ((Text_StartsWithNoCase(a, "Clip") || Text_StartsWithNoCase(a, "Chop")) && ParseCount(a + 4, &count)) {
        const int length = Text_Length(value);
        if (length >= count) {
            out->Puts(value, count);
            if (Text_StartsWithNoCase(a, "Clip")) out->Puts("...");
        } else {
            out->Puts(value);
        }
    } else if (Text_StartsWithNoCase(a, "Left")) {
        // -Left on 30 gives 70.
        int64_t v = Text_ToInt64(value);
        if (v < INT64_MIN + 101) v = INT64_MIN + 101;   // 100 - v stays in range
        Text_Format(number, sizeof number, "%lld", static_cast<long long>(100 - v));
        out->Puts(number);
    } else if (Text_StartsWithNoCase(a, "SizeConvert")) {
        // The letters after SizeConvert are the source unit, the target unit and an optional digit
        // of decimals. Example: -SizeConvertKM1 on 2048 gives 2048*1024 bytes / 1048576 = '2.0'.
        const char* units = a + 11;
        const char from = units[0];
        const char to = from ? units[1] : 0;
        const char digit = to ? units[2] : 0;
        const int decimals = (digit >= '0' && digit <= '9') ? digit - '0' : 0;
        const double bytes = static_cast<double>(Text_ToInt64(value)) * UnitBytes(from);
        Text_Format(number, sizeof number, "%.*f", decimals, bytes / UnitBytes(to));
        out->Puts(number);
    } else if (Text_StartsWithNoCase(a, "Precision")) {
        // -Precision2 on 3.14159 gives 3.14; without a digit, no decimals.
        const char digit = a[9];
        const int decimals = (digit >= '0' && digit <= '9') ? digit - '0' : 0;
        Text_Format(number, sizeof number, "%.*f", decimals, Text_ToDouble(value));
        out->Puts(number);
    } else if (Text_StartsWithNoCase(a, "Approx")) {
        // The '+' is written before the number, so a signed value keeps its sign.
        const char* v = KeepPlus(out, value);
        const int64_t n = Text_ToInt64(v);
        const int64_t step = ApproxStep(n);
        // The clamp keeps safe + step / 2 from overflowing. Example: 1234 has step 200, so (1234 +
        // 100) / 200 * 200 = 1200. Division truncates towards zero, so -74 gives 0.
        const int64_t safe = n > INT64_MAX - step ? INT64_MAX - step : n;
        const int64_t rounded = (safe + step / 2) / step * step;
        Text_FormatNumber(static_cast<double>(rounded), number, sizeof number, 1, 0, 0);
        out->Puts(number);
    } else if (Text_StartsWithNoCase(a, "Comma")) {
        const char* v = KeepPlus(out, value);
        Text_FormatNumber(Text_ToDouble(v), number, sizeof number, 1, 0, 0);
        out->Puts(number);
    } else {
        Debug_Print("Unknown argument [%s]\n", argument);
        out->Puts(value);
    }
}

// Writes a reference back as it stood.
void CopyBack(Script* s, Out* out, const char* cls, const char* keyword, const char* argument) {
    out->Put(s->open);
    out->Puts(cls);
    out->Put('.');
    out->Puts(keyword);
    out->Puts(argument);
    out->Put(s->close);
}

}  // namespace

// The lock is allocated with nothrow and checked like the other pointers.
int Script_Create(Script** script) noexcept {
    CORE_CHECK_POINTER(script);
    Script* s = MEMORY_NEW(Script, ScriptClass);
    s->open = '&';
    s->close = ';';
    s->crcMode = 0;
    s->reportClasses = 1;
    s->reportKeywords = 1;
    s->lock = new (std::nothrow) std::shared_mutex;
    CORE_CHECK_POINTER(s->lock);
    *script = s;
    return 1;
}

// Frees each class's keywords, then the class, then the lock and the object; a null *script is
// accepted.
void Script_Delete(Script** script) noexcept {
    CORE_CHECK_POINTER(script);
    Script* s = *script;
    if (!s) return;
    CORE_CHECK_CLASS(s, ScriptClass);
    for (ScriptClassRecord* c = s->classes; c;) {
        for (ScriptKeyword* k = c->keywords; k;) {
            ScriptKeyword* next = k->next;
            MEMORY_FREE(k, sizeof(ScriptKeyword));
            k = next;
        }
        ScriptClassRecord* next = c->next;
        MEMORY_FREE(c, sizeof(ScriptClassRecord));
        c = next;
    }
    delete s->lock;
    s->classHandle = nullptr;
    MEMORY_FREE(*script, sizeof(Script));
}

void Script_SetReporting(Script* script, int unknownClasses, int unknownKeywords) noexcept {
    CORE_CHECK_CLASS(script, ScriptClass);
    script->reportClasses = unknownClasses;
    script->reportKeywords = unknownKeywords;
}

void Script_SetDelimiters(Script* script, char open, char close) noexcept {
    CORE_CHECK_CLASS(script, ScriptClass);
    script->open = open;
    script->close = close;
}

// The class record is created on first use even when the keyword is then refused.
// SCRIPT_TIME_FAMILY registers 19 keywords with the one handler, the keyword followed by each
// suffix: Start gives StartTime, StartTimeDate and so on. The result is 0 if any of them was
// refused, though the others are still added.
int Script_Register(Script* script, const char* className, const char* keyword, int type,
                    ScriptHandler handler) noexcept {
    CORE_CHECK_CLASS(script, ScriptClass);
    CORE_CHECK_POINTER(className);
    CORE_CHECK_POINTER(keyword);
    CORE_CHECK_POINTER(handler);
    if (type != SCRIPT_KEYWORD && type != SCRIPT_TIME_FAMILY) {
        Debug_Print("Unknown ScriptList Add type (%d)\n", type);
        return 0;
    }
    const int length = Text_Length(className);
    if (length >= SCRIPT_NAME_ROOM)
        CORE_ABORT("Class keyword too long (%s) (%d > %d)\n", className, length, SCRIPT_NAME_ROOM);
    // Held exclusively across creating and linking, so lookups in Script_Process never see a
    // half-linked record.
    std::unique_lock<std::shared_mutex> guard(*script->lock);
    const Key key = KeyOf(className, length);
    ScriptClassRecord* c = FindClass(script, key);
    if (!c) {
        c = static_cast<ScriptClassRecord*>(MEMORY_ALLOC(sizeof(ScriptClassRecord)));
        Text_Copy(c->name, className, sizeof c->name);
        c->crc = key.crc;
        c->length = length;
        ScriptClassRecord** tail = &script->classes;
        while (*tail) tail = &(*tail)->next;
        *tail = c;
        ++script->classCount;
    }
    if (type == SCRIPT_KEYWORD) return AddKeyword(script, c, keyword, handler);
    int ok = 1;
    for (const char* suffix : kTimeSuffixes) {
        char name[SCRIPT_NAME_ROOM * 2];
        Text_Format(name, sizeof name, "%s%s", keyword, suffix);
        // AddKeyword aborts if keyword plus suffix does not fit SCRIPT_NAME_ROOM.
        if (!AddKeyword(script, c, name, handler)) ok = 0;
    }
    return ok;
}

// For the '*' keyword this gives the word the reference actually used, from match->text; for any
// other keyword, its registered name.
int Script_KeywordText(const ScriptMatch* match, char* out, int room) noexcept {
    CORE_CHECK_POINTER(match);
    CORE_CHECK_POINTER(match->keyword);
    const ScriptKeyword* k = match->keyword;
    const bool any = k->length == 1 && k->name[0] == '*';
    return Text_Copy(out, any && match->text ? match->text : k->name, room);
}

const char* Script_KeywordName(const ScriptKeyword* keyword) noexcept {
    CORE_CHECK_POINTER(keyword);
    return keyword->name;
}

// Looked up like a reference, so an unregistered keyword in a class that has '*' reports the '*'
// count. The loads are relaxed because Script_Process counts outside the lock.
int Script_GetUses(Script* script, const char* className, const char* keyword) noexcept {
    CORE_CHECK_CLASS(script, ScriptClass);
    std::shared_lock<std::shared_mutex> guard(*script->lock);
    ScriptClassRecord* c = FindClass(script, KeyOf(className, Text_Length(className)));
    if (!c) return 0;
    ScriptKeyword* k = FindKeyword(c, KeyOf(keyword, Text_Length(keyword)));
    return k ? std::atomic_ref<int>(k->uses).load(std::memory_order_relaxed) : 0;
}

// 1 when the whole result fit. 0 when it was cut, with out then holding as much as fit plus its
// zero. A null value is treated as empty.
int Script_Format(const char* value, const char* argument, char* out, int room) noexcept {
    CORE_CHECK_POINTER(out);
    Out o{out, room, 0, room <= 0};
    FormatInto(&o, value ? value : "", argument);
    o.End();
    return o.cut ? 0 : 1;
}

// Copies text to out, replacing each well-formed reference by its handler's output. Stops at end
// (or at the zero when end is null), when out fills, or when a handler returns 0, and returns 1
// only if neither of the last two happened.
int Script_Process(Script* script, void* data, const char* text, const char* end, char* out, int room,
                   int* consumed, int* written) noexcept {
    CORE_CHECK_CLASS(script, ScriptClass);
    CORE_CHECK_POINTER(text);
    CORE_CHECK_POINTER(out);
    if (!end) end = text + Text_Length(text);
    Out o{out, room, 0, room <= 0};
    const char* p = text;
    bool stopped = false;
    ++tNesting;
    while (p < end && *p && !o.cut) {
        if (*p != script->open) {
            o.Put(*p);
            if (!o.cut) ++p;   // consumed counts only what was written
            continue;
        }
        // The reference: up to the close delimiter, another open one or a blank/control byte.
        const char* start = p + 1;
        const char* q = start;
        while (q < end && q - start < SCRIPT_REFERENCE_LIMIT && *q && *q != script->close && *q != script->open &&
               static_cast<unsigned char>(*q) >= '!')
            ++q;
        const bool closed = q < end && *q == script->close && *q;
        const char* dot = static_cast<const char*>(memchr(start, '.', static_cast<size_t>(q - start)));
        const char* keyEnd = dot ? dot + 1 : q;
        while (keyEnd < q && IsWordChar(static_cast<unsigned char>(*keyEnd))) ++keyEnd;
        // A reference counts only if it ends in the close delimiter, has a non-empty class before
        // the first dot and at least one word character after it. Otherwise the open delimiter is
        // copied as text and scanning resumes at the next byte, so &&A.b; writes '&' and then
        // expands &A.b;.
        if (!closed || !dot || dot == start || keyEnd == dot + 1) {
            o.Put(*p);
            if (!o.cut) ++p;
            continue;
        }
        // q - start is at most SCRIPT_REFERENCE_LIMIT, so each part fits with its zero.
        char cls[SCRIPT_REFERENCE_LIMIT + 1];
        char keyword[SCRIPT_REFERENCE_LIMIT + 1];
        char argument[SCRIPT_REFERENCE_LIMIT + 1];
        auto copy = [](char* dst, const char* from, const char* to) {
            memcpy(dst, from, static_cast<size_t>(to - from));
            dst[to - from] = 0;
        };
        copy(cls, start, dot);
        copy(keyword, dot + 1, keyEnd);
        copy(argument, keyEnd, q);
        // p moves past the close delimiter before lookup, so an unknown reference is replaced by
        // its written-back copy and not scanned again.
        p = q + 1;

        ScriptClassRecord* c = nullptr;
        ScriptKeyword* k = nullptr;
        {
            // The shared lock covers only the lookup and is released before the handler runs, so a
            // handler can call Script_Process or Script_Register on this thread.
            std::shared_lock<std::shared_mutex> guard(*script->lock);
            c = FindClass(script, KeyOf(cls, static_cast<int>(dot - start)));
            if (c) k = FindKeyword(c, KeyOf(keyword, static_cast<int>(keyEnd - dot - 1)));
        }
        if (!c) {
            if (script->reportClasses) Debug_Print("Unknown class = '%s':'%s':'%s'\n", cls, keyword, argument);
            CopyBack(script, &o, cls, keyword, argument);
            continue;
        }
        if (!k) {
            if (script->reportKeywords) Debug_Print("Unknown keyword = '%s':'%s':'%s'\n", cls, keyword, argument);
            CopyBack(script, &o, cls, keyword, argument);
            continue;
        }
        // The outermost call runs at depth 1. Above SCRIPT_MAX_NESTING, references are written
        // back instead of expanded.
        if (tNesting > SCRIPT_MAX_NESTING) {
            Debug_Print("Script nesting too deep (%d) at '%s':'%s'\n", SCRIPT_MAX_NESTING, cls, keyword);
            CopyBack(script, &o, cls, keyword, argument);
            continue;
        }
        CountUse(&c->uses);
        CountUse(&k->uses);
        // text is the keyword as written in the reference, which Script_KeywordText hands to a '*'
        // handler.
        const ScriptMatch match{k, keyword};
        const int left = o.room - o.length;
        // With one byte or less left, only the zero fits, so expansion counts as cut.
        if (left <= 1) {
            o.cut = true;
            break;
        }
        // The handler writes in place at the current end, with the room left including the zero.
        // Setting the zero first means a handler that writes nothing leaves an empty string.
        o.dst[o.length] = 0;
        const int go = k->handler(script, &match, argument, data, o.dst + o.length, left);
        o.dst[o.room - 1] = 0;   // a handler that forgot the zero stays inside its room
        const int produced = Text_Length(o.dst + o.length);
        o.length += produced;
        // Example: with room 10 and length 4, a handler writing 5 characters brings length to 9,
        // room - 1, so the output counts as full.
        if (o.length >= o.room - 1 && produced > 0) o.cut = true;
        // A handler returning 0 ends processing, and its output is kept.
        if (!go) {
            stopped = true;
            break;
        }
    }
    --tNesting;
    o.End();
    // consumed ends just after the last byte written or the last reference handled.
    if (consumed) *consumed = static_cast<int>(p - text);
    if (written) *written = o.length < o.room ? o.length : (o.room > 0 ? o.room - 1 : 0);
    return (o.cut || stopped) ? 0 : 1;
}
