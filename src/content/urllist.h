// URL lists: the ordered, duplicate-free lists of a torrent's tracker URLs and reliable-source
// URLs. URLs compare without regard to ASCII letter case; the first spelling added stays.
// Each entry carries a use count and an active flag (tracker rotation) and an id text and a
// unique value (reliable sources).
//
// URLs come from metafiles: one that does not fit URLLIST_TEXT_ROOM - 1 characters, or that
// holds a zero byte or a control character, is skipped with a warning, never cut or changed
// into a different URL.
//
// No lock: the owner serialises the calls. Entries stay valid until the list is cleared or
// deleted.
#pragma once

#include "runtime/core.h"

// Module tag of UrlList.
extern const char UrlListClass[];

inline constexpr int URLLIST_TEXT_ROOM = 320;

struct UrlList;
struct UrlEntry;

int UrlList_Create(UrlList** list) noexcept;
// Releases every entry and the list; a null *list is ignored; *list becomes null.
void UrlList_Delete(UrlList** list) noexcept;

// Appends the URL (use count 0, active 1, empty id, unique 0): "New URL [%s]\n". A URL equal
// to an entry (letter case ignored) is skipped with "Duplicate string - skipped [%s]\n" and
// still gives 1. An unusable URL (above) gives 0 and leaves the list unchanged.
int UrlList_Add(UrlList* list, const char* url) noexcept;
// The same for length bytes that need not end in a zero (a metafile string); a negative
// length takes the text up to its zero.
int UrlList_AddBytes(UrlList* list, const char* bytes, int length) noexcept;
int UrlList_Clear(UrlList* list) noexcept;

// Walk in the order added. GetFirst / GetLast fail (and give null) on an empty list;
// GetNext gives null and 0 at the end.
int UrlList_GetFirst(UrlList* list, UrlEntry** entry) noexcept;
int UrlList_GetLast(UrlList* list, UrlEntry** entry) noexcept;
int UrlList_GetNext(UrlList* list, const UrlEntry* entry, UrlEntry** next) noexcept;
int UrlList_GetCount(UrlList* list, int* count) noexcept;

// The entry's URL, valid while the entry is.
int UrlList_GetUrl(UrlList* list, const UrlEntry* entry, const char** url) noexcept;
// Copies the URL; when it does not fit, dst becomes "" and the result is 0 (never a cut URL).
int UrlList_CopyUrl(UrlList* list, const UrlEntry* entry, char* dst, int room) noexcept;
// An id longer than URLLIST_TEXT_ROOM - 1 characters fails and leaves the id unchanged.
int UrlList_SetId(UrlList* list, UrlEntry* entry, const char* id) noexcept;
int UrlList_GetId(UrlList* list, const UrlEntry* entry, const char** id) noexcept;
int UrlList_SetUnique(UrlList* list, UrlEntry* entry, int unique) noexcept;
int UrlList_GetUnique(UrlList* list, const UrlEntry* entry, int* unique) noexcept;
// How a reliable source's URL names the content's files. RELIABLE (the default): the URL is
// a base to which each file's path is appended. WEBSEED (a metafile's "url-list", read when
// it has no "reliable" keys): a single-file URL names the file itself unless it ends in '/'
// (then the name is appended); a multi-file URL gets the torrent name and the file's path.
enum : int { URLLIST_KIND_RELIABLE = 0, URLLIST_KIND_WEBSEED = 1 };
// 0 for another value (the kind is then unchanged).
int UrlList_SetKind(UrlList* list, UrlEntry* entry, int kind) noexcept;
int UrlList_GetKind(UrlList* list, const UrlEntry* entry) noexcept;
int UrlList_SetUseCount(UrlList* list, UrlEntry* entry, int count) noexcept;
int UrlList_GetUseCount(UrlList* list, const UrlEntry* entry, int* count) noexcept;
int UrlList_SetActive(UrlList* list, UrlEntry* entry, int active) noexcept;
int UrlList_GetActive(UrlList* list, const UrlEntry* entry, int* active) noexcept;

// The earliest candidate with the smallest use count; the walk stops at the first candidate
// whose count is 0 or less. Candidates: every entry, or with activeOnly the active ones; with
// activeOnly and no active entry, the first entry. Fails on an empty list.
int UrlList_PickLeastUsed(UrlList* list, int activeOnly, UrlEntry** entry) noexcept;
// "String %d: (%d) %s\n" for each entry (position from 1, use count, URL) on the debug output.
int UrlList_Print(UrlList* list) noexcept;
