// Association list: name/value texts kept in insertion order, for per-transfer and per-rule
// settings. Names and values keep at most ASSOC_TEXT_ROOM - 1 characters; longer texts are
// cut (Set reports it), so callers check where a cut value would matter.
//
// Setting looks a name up without regard to letter case, getting looks it up exactly: a
// name stored as "Rate" is replaced by Set("RATE", ...) but only found by Get("Rate", ...).
// No lock: the owner serialises the calls.
#pragma once

#include "runtime/core.h"

inline constexpr int ASSOC_TEXT_ROOM = 320;

struct AssocList;
struct AssocEntry;
extern const char AssocListClass[];

int AssocList_Create(AssocList** list) noexcept;
// Null is ignored; *list becomes null.
void AssocList_Delete(AssocList** list) noexcept;
// Replaces the value of the entry whose name equals (letter case ignored), else appends an
// entry. 1 when name and value were kept whole, 0 when either was cut (it is stored cut).
int AssocList_Set(AssocList* list, const char* name, const char* value) noexcept;
// The destination starts empty; 1 and the value of the first entry whose name equals exactly,
// 0 when there is none.
int AssocList_Get(AssocList* list, const char* name, char* destination, int room) noexcept;
// Walk in insertion order: *entry becomes the first / the next entry; 0 (and null) at the end.
int AssocList_First(AssocList* list, AssocEntry** entry) noexcept;
int AssocList_Next(AssocList* list, AssocEntry** entry) noexcept;
// Copies both texts (either destination may be null to skip it).
int AssocList_GetEntry(AssocList* list, const AssocEntry* entry, char* name, int nameRoom, char* value,
                       int valueRoom) noexcept;
int AssocList_Count(AssocList* list) noexcept;
