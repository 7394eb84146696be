// Bencoded data: torrent metafiles, tracker responses and DHT messages. A MetaFile parses a
// byte buffer or a file into a tree of members, gives read access to it, builds a tree member
// by member and encodes a tree back into bytes.
//
// Input is outside data and is handled as hostile:
// - the parser never reads past the given length and never relies on a terminating zero;
// - containers nest at most METAFILE_MAX_DEPTH deep, a load holds at most METAFILE_MAX_BYTES
//   bytes and creates at most METAFILE_MAX_MEMBERS members; beyond any of these it fails;
// - a string length or integer text longer than 16 characters, a string length of 2^31 or more
//   or one that runs past the end, a dictionary key that is not a string, and a byte that
//   starts no member inside a container fail the load. Bytes after a complete top-level member that start no member are reported and
//   ignored (trackers append such bytes), and so is a missing closing 'e' at the very end.
// On failure the members parsed so far stay in the tree but the load result is 0: treat the
// tree as unusable. MetaFile_GetError gives a one-line text naming the problem.
//
// Digests: every parsed dictionary and list keeps the exact bytes it was read from, from its
// 'd' or 'l' through its closing 'e'; MetaFile_GetHash is the SHA-1 of those bytes (the info
// hash of a torrent's "info" dictionary), whatever their key order. A container whose closing
// 'e' was missing, or one built with the Add operations, has no bytes and no digest.
//
// Members and data live in the MetaFile: they are valid until the next load, clear or delete.
// Parsed and added strings and integer texts are followed by a zero byte, so they can be used
// as texts (a string may also hold zero bytes of its own: use its length).
//
// A MetaFile has no lock: its owner serialises the calls.
#pragma once

#include <cstdint>

#include "runtime/core.h"

// Module tag of MetaFile.
extern const char MetaFileClass[];

struct MetaFile;
struct MetaMember;

// Member types.
enum : int {
    META_NONE = 0,        // a member added with MetaFile_AddMember that has no type yet
    META_STRING = 1,
    META_INTEGER = 2,
    META_DICTIONARY = 3,
    META_LIST = 4,
};

inline constexpr int METAFILE_PATH_ROOM = 320;
inline constexpr int METAFILE_MAX_DEPTH = 100;                 // nested containers
inline constexpr int64_t METAFILE_MAX_BYTES = 64ll << 20;      // bytes of one load
inline constexpr int METAFILE_MAX_MEMBERS = 4000000;           // members of one load
inline constexpr int METAFILE_MAX_DIGITS = 16;                 // string length / integer text
inline constexpr int METAFILE_ERROR_ROOM = 256;
// MetaFile_Encode fails before a top-level member when this room or less is left.
inline constexpr int METAFILE_ENCODE_RESERVE = 100;

// --- Objects ------------------------------------------------------------------------------
// Empty tree, report errors on, path separator '\'.
int MetaFile_Create(MetaFile** meta) noexcept;
// Frees the tree, its data and the object; a null *meta is ignored; *meta becomes null.
void MetaFile_Delete(MetaFile** meta) noexcept;
// Drops every member and all data (count 0, no root).
int MetaFile_Clear(MetaFile* meta) noexcept;
// 1 (default): failures to open a file and the "appears to be corrupt" check are printed;
// 0: they are only recorded for MetaFile_GetError. Other failures are always printed, except a
// string length past the end of the data, which is only recorded.
int MetaFile_SetReportErrors(MetaFile* meta, int on) noexcept;
// The character MetaFile_BuildPath puts between list elements ('\' by default).
int MetaFile_SetSeparator(MetaFile* meta, char separator) noexcept;
int MetaFile_SetPath(MetaFile* meta, const char* path) noexcept;             // cut at 319
int MetaFile_GetPath(MetaFile* meta, char* dst, int room) noexcept;          // 0 when cut
// Members created since the last load or clear.
int MetaFile_GetMemberCount(MetaFile* meta, int* count) noexcept;
// The text of the last failed load ("" after a successful one); 0 when it was cut.
int MetaFile_GetError(MetaFile* meta, char* dst, int room) noexcept;

// --- Loading ------------------------------------------------------------------------------
// Clears, stores the path, reads the whole file (at most METAFILE_MAX_BYTES) and parses it.
// "Unable to open datafile [%s]" when it cannot be opened.
int MetaFile_LoadFile(MetaFile* meta, const char* path) noexcept;
// Clears and parses length bytes (bytes may be null only with length 0, which fails).
int MetaFile_LoadBuffer(MetaFile* meta, const void* bytes, int64_t length) noexcept;

// --- Reading the tree ---------------------------------------------------------------------
// The first top-level member; 0 when the tree is empty.
int MetaFile_GetRoot(MetaFile* meta, MetaMember** member) noexcept;
// The first member inside a container; 0 (and null) when there is none.
int MetaFile_GetChild(MetaFile* meta, const MetaMember* member, MetaMember** child) noexcept;
// The next member at the same level; 0 (and null) at the end. In a dictionary the member
// after a key is its value.
int MetaFile_GetNext(MetaFile* meta, const MetaMember* member, MetaMember** next) noexcept;
int MetaFile_GetType(MetaFile* meta, const MetaMember* member, int* type) noexcept;
// A string's bytes or an integer's text as written (sign included), with its length; a
// container gives null and 0.
int MetaFile_GetData(MetaFile* meta, const MetaMember* member, const char** data, int* length) noexcept;
// Sets 0 first; fails unless the member is an integer. An integer text holds at most 16
// characters, so every parsed value fits; "ie" and "i-e" read as 0.
int MetaFile_GetInteger(MetaFile* meta, const MetaMember* member, int64_t* value) noexcept;
// The 20-byte SHA-1 of a parsed container's exact bytes. Fails for a room below 20, for a
// string or integer, and for a container without bytes (built, or unclosed at the end).
int MetaFile_GetHash(MetaFile* meta, const MetaMember* member, void* dst, int room) noexcept;
// The exact bytes of a parsed container as they were read (the bytes MetaFile_GetHash
// digests). *length becomes their count (0 when the member has none, as for GetHash); they are
// copied into dst when it is not null and room holds them all, and only then the result is 1.
int MetaFile_GetSpan(MetaFile* meta, const MetaMember* member, void* dst, int64_t room, int64_t* length) noexcept;
// The value of the first key of a dictionary equal to the key text (without regard to ASCII
// letter case), among its own keys only; 0 (and null) when the member is not a dictionary,
// has no such key, or the key has no value.
int MetaFile_GetValue(MetaFile* meta, const MetaMember* dictionary, const char* key, MetaMember** value) noexcept;

// Finds a dictionary key by name (without regard to ASCII letter case); the caller reads the
// value with MetaFile_GetNext. Only keys match: values and list elements never do. The start
// level (start and the members after it; null: the top level) is depth 0 and the members
// inside a container one deeper than the container, so the keys of the top-level dictionary
// are at depth 1 and the keys of "info" at depth 2. Keys deeper than maxDepth are not
// searched; the shallowest match wins, among equally deep ones the last met, and a match's
// own children are not searched. When start is given, its level holds keys only if start
// is a key itself.
int MetaFile_Find(MetaFile* meta, const char* name, int maxDepth, const MetaMember* start,
                  MetaMember** member) noexcept;
// Joins the string elements of a list with the separator: "Member is not a list", "Invalid
// member type in path [%d]", "Out of path space" (nothing is written past room - 1 and the
// zero), "Zero byte in path element %d". An empty list gives "". On failure dst is "".
// Elements are copied as they stand otherwise: the caller checks them.
int MetaFile_BuildPath(MetaFile* meta, const MetaMember* list, char* dst, int room) noexcept;

// --- Building a tree ----------------------------------------------------------------------
// A new member (out parameter may be null): directly after `after` when given; else the last
// child of `parent` when given; else the root when the tree is empty, otherwise the last
// child of the root. So a message starts with MetaFile_AddDictionary(meta, null, null, ...)
// and every key and value added with neither lands inside it, in the order added. Only a
// container (or a member without a type) can take members: a string or integer aborts.
int MetaFile_AddMember(MetaFile* meta, MetaMember* parent, MetaMember* after, MetaMember** member) noexcept;
int MetaFile_AddString(MetaFile* meta, MetaMember* parent, MetaMember* after, const void* bytes, int length,
                       MetaMember** member) noexcept;
int MetaFile_AddText(MetaFile* meta, MetaMember* parent, MetaMember* after, const char* text,
                     MetaMember** member) noexcept;
int MetaFile_AddInteger(MetaFile* meta, MetaMember* parent, MetaMember* after, int64_t value,
                        MetaMember** member) noexcept;
int MetaFile_AddDictionary(MetaFile* meta, MetaMember* parent, MetaMember* after, MetaMember** member) noexcept;
int MetaFile_AddList(MetaFile* meta, MetaMember* parent, MetaMember* after, MetaMember** member) noexcept;

// --- Writing ------------------------------------------------------------------------------
// Sorts the pairs of every dictionary by key (unsigned bytes; a prefix first; the top level
// keeps its order) and writes the top-level members. A key without a value is left out ("NULL
// pairing"). Fails on an empty tree, and with "Out of buffer space (%d <= %d)" when room runs
// out: before a top-level member when METAFILE_ENCODE_RESERVE bytes or fewer are left, and
// whenever the next bytes would not fit. Nothing is ever written past room; no zero is added.
int MetaFile_Encode(MetaFile* meta, void* dst, int room, int* length) noexcept;
// Writes the tree to the debug output; 0 when empty.
int MetaFile_List(MetaFile* meta) noexcept;
