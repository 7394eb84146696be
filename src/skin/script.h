// Text scripts: templates in which references (open delimiter, class, ".", keyword, optional
// argument, close delimiter) are replaced by what a registered handler writes, passed
// through a formatting argument ("{User.Name-Clip5}").
//
// Classes and keywords are matched by the CRC-32 of the upper-cased name and its length
// only, so two names with equal CRC and length are one name. A class's "*" keyword answers
// every keyword the class does not know; the text it matched is handed to the handler with
// each call (ScriptMatch), never kept in the shared record, so threads filling templates at
// once never see each other's text.
//
// Threads: register everything before templates are filled from several threads; after
// that, any number of threads may process at once (use counters are atomic). Handlers that
// fill templates themselves nest; a thread nests at most SCRIPT_MAX_NESTING levels, deeper
// references are copied back as they stand.
#pragma once

#include <cstdint>

#include "runtime/core.h"

extern const char ScriptClass[];

struct Script;
struct ScriptKeyword;

inline constexpr int SCRIPT_NAME_ROOM = 80;        // names have at most 79 characters
inline constexpr int SCRIPT_REFERENCE_LIMIT = 80;  // characters between the delimiters
inline constexpr int SCRIPT_MAX_NESTING = 8;

enum : int { SCRIPT_KEYWORD = 1, SCRIPT_TIME_FAMILY = 2 };

// One reference being filled: the keyword record and the keyword text of the reference.
struct ScriptMatch {
    ScriptKeyword* keyword;
    const char* text;
};

// Writes the keyword's text at out (room bytes, zero-terminated); 1 goes on, 0 stops the
// template.
typedef int (*ScriptHandler)(Script* script, const ScriptMatch* match, const char* argument, void* data,
                             char* out, int room);

// Delimiters "&" ";", unknown classes and keywords reported.
int Script_Create(Script** script) noexcept;
void Script_Delete(Script** script) noexcept;
void Script_SetReporting(Script* script, int unknownClasses, int unknownKeywords) noexcept;
void Script_SetDelimiters(Script* script, char open, char close) noexcept;

// Type SCRIPT_KEYWORD registers one keyword; SCRIPT_TIME_FAMILY the keyword followed by each
// of the time suffixes ("Time", "TimeDate", ... "TimeYear4"). 0 for another type or a name
// the class already answers (register a class's "*" after its other keywords). A name
// longer than 79 characters ends the process.
int Script_Register(Script* script, const char* className, const char* keyword, int type,
                    ScriptHandler handler) noexcept;

// The keyword's registered name, or for "*" the keyword text of this reference.
int Script_KeywordText(const ScriptMatch* match, char* out, int room) noexcept;
// The registered name of a keyword record (for handlers of a family).
const char* Script_KeywordName(const ScriptKeyword* keyword) noexcept;
// Uses of a class's keyword so far (0 when unknown).
int Script_GetUses(Script* script, const char* className, const char* keyword) noexcept;

// Writes value formatted by the argument ("-Clip5", "-CGI", ...; empty or not starting with
// '-': unchanged). 1 when the whole result fitted in room.
int Script_Format(const char* value, const char* argument, char* out, int room) noexcept;

// Fills the template [text, end) (end null: up to its zero) into out (room bytes, always
// zero-terminated). consumed and written (either may be null) receive the template
// characters read and the characters written. 1 when the whole template was filled and
// fitted; 0 when a handler stopped it or the output was cut (an expansion that fills the
// output to its last byte counts as cut).
int Script_Process(Script* script, void* data, const char* text, const char* end, char* out, int room,
                   int* consumed, int* written) noexcept;
