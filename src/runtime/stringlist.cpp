// String list: a singly linked list of entries from a pool, appended at the tail.
#include "runtime/stringlist.h"

#include <cstring>

#include "runtime/memory.h"
#include "runtime/text.h"

extern const char StringListClass[] = "BASE\\strlist";
// Pool_Create is given this text together with __LINE__ to name the entry pool; it is the same
// array as the class name.
static const char* const kCoreSource = StringListClass;

namespace {
// Each live entry's classHandle is set to this tag. Next and GetText check for it, and FreeEntries
// clears it.
const char kEntryTag[] = "StringEntryStruct";
// Handed to Pool_SetChunkCount, so the pool is told to hold entries in chunks of ten.
constexpr int kEntriesPerChunk = 10;
}  // namespace

// Starts with its class handle (CORE_TAG_FIRST), so a record check can read the tag through any
// entry pointer.
struct StringEntry {
    ClassHandle classHandle;
    StringEntry* next;
    char text[STRINGLIST_TEXT_ROOM];  // 319 characters and the zero
};
CORE_TAG_FIRST(StringEntry);

// first and last make appending take constant time. count is raised by Add and zeroed by
// FreeEntries, so it matches the number of linked entries.
struct StringList {
    ClassHandle classHandle;
    Pool* pool;
    StringEntry* first;
    StringEntry* last;
    int count;
};
CORE_TAG_FIRST(StringList);

namespace {

void FreeEntries(StringList* list) {
    // Reads next before the entry goes back to the pool. The pool itself stays, so the list can be
    // refilled after Clear.
    StringEntry* entry = list->first;
    while (entry) {
        StringEntry* next = entry->next;
        entry->classHandle = nullptr;  // a stale entry pointer then fails its check
        POOL_FREE(list->pool, entry, static_cast<int>(sizeof(StringEntry)));
        entry = next;
    }
    list->first = list->last = nullptr;
    list->count = 0;
}

// The text as an entry would keep it; duplicates are judged on that, not on longer input.
int Keep(const char* text, int length, char kept[STRINGLIST_TEXT_ROOM]) {
    int n = 0;
    // A negative or too large length becomes 319: length -1 or 500 both give limit 319. A short
    // text stops at its own zero, so Keep("ab", 5, kept) gives "ab" and returns 2.
    const int limit = length < 0 || length > STRINGLIST_TEXT_ROOM - 1 ? STRINGLIST_TEXT_ROOM - 1 : length;
    while (n < limit && text[n]) {
        kept[n] = text[n];
        ++n;
    }
    kept[n] = 0;
    return n;
}

StringEntry* Find(StringList* list, const char* text) {
    // Linear scan that returns the first entry equal to the text, ignoring ASCII letter case.
    for (StringEntry* entry = list->first; entry; entry = entry->next) {
        if (Text_EqualNoCase(entry->text, text)) return entry;
    }
    return nullptr;
}

}  // namespace

int StringList_Create(StringList** list) noexcept {
    CORE_CHECK_POINTER(list);
    // Every entry comes from this list's own pool, sized to one StringEntry.
    StringList* created = MEMORY_NEW(StringList, StringListClass);
    Pool_Create(&created->pool, kCoreSource, __LINE__);
    Pool_SetMemberSize(created->pool, static_cast<int>(sizeof(StringEntry)));
    Pool_SetChunkCount(created->pool, kEntriesPerChunk);
    *list = created;
    return 1;
}

void StringList_Delete(StringList** list) noexcept {
    CORE_CHECK_POINTER(list);
    StringList* l = *list;
    if (!l) return;
    CORE_CHECK_CLASS(l, StringListClass);
    // Entries go back to the pool before the pool is deleted.
    FreeEntries(l);
    Pool_Delete(&l->pool);
    MEMORY_FREE(l, static_cast<int64_t>(sizeof(StringList)));
    *list = nullptr;
}

int StringList_Add(StringList* list, const char* text, int length) noexcept {
    CORE_CHECK_CLASS(list, StringListClass);
    CORE_CHECK_POINTER(text);
    char kept[STRINGLIST_TEXT_ROOM];
    const int n = Keep(text, length, kept);
    // Adding "ABC" and then ("abcd", 3) keeps "abc" the second time, which matches "ABC" and is
    // skipped.
    if (Find(list, kept)) {
        Debug_Print("Duplicate string - skipped [%s]\n", kept);
        return 0;
    }
    auto* entry = static_cast<StringEntry*>(POOL_ALLOC(list->pool, static_cast<int>(sizeof(StringEntry))));
    entry->classHandle = kEntryTag;
    // n + 1 bytes copy the terminating zero as well.
    std::memcpy(entry->text, kept, static_cast<size_t>(n) + 1);
    if (list->last) list->last->next = entry;
    else list->first = entry;
    list->last = entry;
    ++list->count;
    return 1;
}

int StringList_Contains(StringList* list, const char* text) noexcept {
    CORE_CHECK_CLASS(list, StringListClass);
    CORE_CHECK_POINTER(text);
    char kept[STRINGLIST_TEXT_ROOM];
    // Length -1 cuts a long text at 319 characters, the same place Add cuts it.
    Keep(text, -1, kept);
    return Find(list, kept) ? 1 : 0;
}

int StringList_Clear(StringList* list) noexcept {
    CORE_CHECK_CLASS(list, StringListClass);
    FreeEntries(list);
    return 1;
}

int StringList_Count(StringList* list) noexcept {
    CORE_CHECK_CLASS(list, StringListClass);
    return list->count;
}

int StringList_First(StringList* list, StringEntry** entry) noexcept {
    CORE_CHECK_CLASS(list, StringListClass);
    CORE_CHECK_POINTER(entry);
    *entry = list->first;
    return *entry ? 1 : 0;
}

int StringList_Next(StringList* list, StringEntry** entry) noexcept {
    CORE_CHECK_CLASS(list, StringListClass);
    CORE_CHECK_POINTER(entry);
    // A freed entry has a null class handle, so walking on from it fails this check.
    CORE_CHECK_RECORD(*entry, kEntryTag);
    *entry = (*entry)->next;
    return *entry ? 1 : 0;
}

const char* StringList_GetText(StringList* list, const StringEntry* entry) noexcept {
    CORE_CHECK_CLASS(list, StringListClass);
    CORE_CHECK_RECORD(entry, kEntryTag);
    return entry->text;
}
