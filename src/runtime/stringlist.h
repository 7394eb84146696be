// String list: texts in the order added, free of duplicates compared without regard to letter
// case. Each entry keeps at most STRINGLIST_TEXT_ROOM - 1 characters. No lock: the owner
// serialises the calls.
#pragma once

#include "runtime/core.h"

inline constexpr int STRINGLIST_TEXT_ROOM = 320;

struct StringList;
struct StringEntry;
extern const char StringListClass[];

int StringList_Create(StringList** list) noexcept;
// Null is ignored; *list becomes null.
void StringList_Delete(StringList** list) noexcept;
// Keeps the first min(length, 319) characters of text (up to its zero; a negative length
// means the whole text). A text equal to an entry (letter case ignored) is skipped with
// "Duplicate string - skipped [%s]\n" and gives 0; an added text gives 1.
int StringList_Add(StringList* list, const char* text, int length) noexcept;
// 1 when an entry equals the text (cut as Add would cut it) without regard to letter case.
int StringList_Contains(StringList* list, const char* text) noexcept;
int StringList_Clear(StringList* list) noexcept;
int StringList_Count(StringList* list) noexcept;
// Walk in the order added: *entry becomes the first / the next entry; 0 (and null) at the end.
int StringList_First(StringList* list, StringEntry** entry) noexcept;
int StringList_Next(StringList* list, StringEntry** entry) noexcept;
// The entry's text; valid until the entry is cleared.
const char* StringList_GetText(StringList* list, const StringEntry* entry) noexcept;
