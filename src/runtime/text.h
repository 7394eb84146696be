// Strings and numbers: bounded text helpers, the bounded formatter every message goes
// through, text/number conversions, hexadecimal text and command-line fields.
// Letter case rules apply to a-z and A-Z only. Positions are pointers into the searched
// text (null when not found).
#pragma once

#include <cstdarg>
#include <cstdint>

#include "runtime/core.h"

inline constexpr int TEXT_PATH_ROOM = 320;

// --- Texts ------------------------------------------------------------------------------
int Text_Length(const char* text) noexcept;
// Copies at most room - 1 characters and a zero; 1 when the whole source fitted, 0 when
// cut. A room below 1 writes nothing and gives 0.
int Text_Copy(char* dst, const char* src, int room) noexcept;
// Text_Copy after dst's current end within the total room; a left room of 1 or less
// (or no zero inside the room) writes nothing and gives 0; an empty source gives 1.
int Text_Append(char* dst, const char* src, int room) noexcept;
int Text_Equal(const char* a, const char* b) noexcept;
int Text_EqualNoCase(const char* a, const char* b) noexcept;
// First n characters equal, stopping at the end of either text (strncmp-like).
int Text_EqualN(const char* a, const char* b, int n) noexcept;
int Text_EqualNoCaseN(const char* a, const char* b, int n) noexcept;
int Text_StartsWith(const char* text, const char* prefix) noexcept;
int Text_StartsWithNoCase(const char* text, const char* prefix) noexcept;
int Text_EndsWithNoCase(const char* text, const char* suffix) noexcept;
// Like strchr/strrchr: a character of 0 finds the terminating zero.
const char* Text_FindChar(const char* text, int character) noexcept;
const char* Text_FindLastChar(const char* text, int character) noexcept;
const char* Text_Find(const char* text, const char* part) noexcept;
const char* Text_FindNoCase(const char* text, const char* part) noexcept;
const char* Text_FindLast(const char* text, const char* part) noexcept;
const char* Text_FindLastNoCase(const char* text, const char* part) noexcept;
int Bytes_Equal(const void* a, const void* b, int count) noexcept;
// First occurrence of a pattern (one byte or more) wholly inside data; null when none.
const void* Bytes_Find(const void* data, int length, const void* pattern, int patternLength) noexcept;
// The word (ignoring case) with a character below '!', the separator, or the text's start or
// end on both sides. An empty word is never found.
int Text_FindWord(const char* text, int separator, const char* word) noexcept;
void Text_Upper(char* text) noexcept;
void Text_Lower(char* text) noexcept;
void Text_Reverse(char* text) noexcept;

// --- The formatter ----------------------------------------------------------------------
// printf-like, bounded: at most room - 1 characters and a zero; returns the characters
// written. Flags # - + 0 and blank in any order, width and precision (digits or '*').
// Conversions: d i u x X o c s (null prints "NULL") p (the whole pointer, upper-case hex,
// zero-padded to its width) f/F (precision at most 9, default 6, rounded half away from
// zero from the exact binary value), with the length modifiers hh h l ll z j t and I64;
// e E g G a A are composed by the C library. %n writes nothing. "%ipv4" takes a pointer to
// four bytes and shows them dotted; the compiler's check reads it as %i, so checked
// formats print addresses with "%d.%d.%d.%d" instead.
// Tabs in the format advance to the next multiple of 4 from the start of dst (always at
// least one blank); tabs inside arguments are copied. Values never abort: inf/nan print
// as "inf"/"nan", every finite double prints with all its digits, huge widths and
// precisions are cut at the room. An overrun cuts at room - 1 and writes the notice and
// the format with Debug_Write; a room of 2 or less writes its own notice and gives "".
int Text_Format(char* dst, int room, const char* format, ...) noexcept TORVA_PRINTF(3, 4);
int Text_FormatArgs(char* dst, int room, const char* format, va_list args) noexcept TORVA_PRINTF(3, 0);

// Outside bytes for a message or log line: printable bytes as they are, control characters
// and DEL as \xNN, cut (never inside an escape) to room - 1 and zero-terminated. Returns the
// length written.
int Text_Printable(const char* bytes, int length, char* dst, int room) noexcept;
// A URL as log lines may show it: "scheme://host:port/..." (user info, path and query left
// out: they may hold a password or a tracker's passkey).
int Text_SafeUrl(const char* url, char* dst, int room) noexcept;
// 1 when the length bytes are well-formed UTF-8 (no overlong forms, surrogates or values
// beyond U+10FFFF).
int Text_IsUtf8(const char* bytes, int length) noexcept;

// --- Numbers ----------------------------------------------------------------------------
// No blank skipping; a null text gives 0. Decimal overflow saturates at INT64_MAX /
// INT64_MIN; hexadecimal ("0x") is a 64-bit pattern and saturates at all ones. A run of
// more than 69 characters gives 0 and a diagnostic line.
int64_t Text_ToInt64(const char* text) noexcept;
// The low 32 bits of Text_ToInt64: callers range-check ports, sizes and counts.
int32_t Text_ToInt(const char* text) noexcept;
// Sign, digits and one point (no exponent), independent of the locale.
double Text_ToDouble(const char* text) noexcept;
// A null text gives the default.
int Text_ToBool(const char* text, int defaultValue) noexcept;
// "a.b.c.d" (at most 19 characters) with each part non-empty, decimal and 0-255; the first
// part is the first byte in memory. 1, or 0 with *address set to 0.
int Text_ToIPv4(const char* text, uint32_t* address) noexcept;
// 1 when the whole text fitted. A value that rounds to zero shows no sign.
int Text_FormatNumber(double value, char* dst, int room, int thousands, int decimals, int trim) noexcept;
// Two upper-case digits per byte; 1 when every byte fitted (room >= 2 * count + 1).
int Hex_Encode(const void* bytes, int count, char* dst, int room) noexcept;
// Pairs of digits into bytes (an optional "0x" skipped; a character that is not a hex
// digit counts as 0; a lone last digit is left out); reads at most length characters
// (length < 0: the whole text) and stops at a zero; returns the bytes written (<= room).
int Hex_Decode(const char* text, int length, void* dst, int room) noexcept;

// --- Command line -----------------------------------------------------------------------
int CommandLine_CountFields(const char* line) noexcept;
// 1 when the field exists and fitted; a field cut to room - 1 characters gives 0.
int CommandLine_GetField(const char* line, int index, char* dst, int room) noexcept;
// A field that is the word (ignoring case) preceded by '-' or '/'.
int CommandLine_HasOption(const char* line, const char* word) noexcept;
// Joins arguments into one line that CommandLine_GetField splits back exactly: an argument
// that is empty or holds blanks or quotes is quoted with its quotes doubled. Writes whole
// arguments only; 0 when one did not fit.
int CommandLine_Join(int argc, const char* const* argv, char* dst, int room) noexcept;
