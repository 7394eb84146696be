// Association list: a singly linked list of entries from a pool, appended at the tail so the
// walk gives the insertion order.
#include "runtime/assoclist.h"

#include "runtime/memory.h"
#include "runtime/text.h"

extern const char AssocListClass[] = "BASE\\assoclst";
static const char* const kCoreSource = AssocListClass;

namespace {
const char kEntryTag[] = "AssocEntryStruct";
constexpr int kEntriesPerChunk = 10;
}  // namespace

// Each entry comes from the list's pool. While the entry is live, classHandle holds kEntryTag,
// which CORE_CHECK_RECORD tests in Next and GetEntry. name and value are stored cut to
// ASSOC_TEXT_ROOM - 1 characters.
struct AssocEntry {
    ClassHandle classHandle;
    AssocEntry* next;
    char name[ASSOC_TEXT_ROOM];
    char value[ASSOC_TEXT_ROOM];
};
CORE_TAG_FIRST(AssocEntry);

// first and last let Set append at the tail without walking the list. count grows by one per
// appended entry and goes back to 0 only in FreeEntries.
struct AssocList {
    ClassHandle classHandle;
    Pool* pool;
    AssocEntry* first;
    AssocEntry* last;
    int count;
};
CORE_TAG_FIRST(AssocList);

namespace {

// Returns every entry to the pool and leaves the list empty. next is read before each entry is
// freed, because the entry's memory goes back to the pool.
void FreeEntries(AssocList* list) {
    AssocEntry* entry = list->first;
    while (entry) {
        AssocEntry* next = entry->next;
        entry->classHandle = nullptr;  // a stale entry pointer then fails its check
        POOL_FREE(list->pool, entry, static_cast<int>(sizeof(AssocEntry)));
        entry = next;
    }
    list->first = list->last = nullptr;
    list->count = 0;
}

}  // namespace

int AssocList_Create(AssocList** list) noexcept {
    CORE_CHECK_POINTER(list);
    AssocList* created = MEMORY_NEW(AssocList, AssocListClass);
    Pool_Create(&created->pool, kCoreSource, __LINE__);
    // The pool's member size matches the size passed to POOL_ALLOC and POOL_FREE below.
    Pool_SetMemberSize(created->pool, static_cast<int>(sizeof(AssocEntry)));
    Pool_SetChunkCount(created->pool, kEntriesPerChunk);
    *list = created;
    return 1;
}

void AssocList_Delete(AssocList** list) noexcept {
    CORE_CHECK_POINTER(list);
    AssocList* l = *list;
    if (!l) return;
    CORE_CHECK_CLASS(l, AssocListClass);
    // Entries go back to the pool before the pool itself is deleted.
    FreeEntries(l);
    Pool_Delete(&l->pool);
    MEMORY_FREE(l, static_cast<int64_t>(sizeof(AssocList)));
    *list = nullptr;
}

int AssocList_Set(AssocList* list, const char* name, const char* value) noexcept {
    CORE_CHECK_CLASS(list, AssocListClass);
    CORE_CHECK_POINTER(name);
    CORE_CHECK_POINTER(value);
    // The name is compared as it would be stored, so setting a long name twice finds it.
    char key[ASSOC_TEXT_ROOM];
    const int nameWhole = Text_Copy(key, name, ASSOC_TEXT_ROOM);
    for (AssocEntry* entry = list->first; entry; entry = entry->next) {
        // On a match only the value is replaced; the stored name keeps its first spelling.
        // Set("Rate") then Set("RATE") leaves one entry named "Rate". The result is 0 when either
        // text was cut.
        if (Text_EqualNoCase(entry->name, key)) return Text_Copy(entry->value, value, ASSOC_TEXT_ROOM) & nameWhole;
    }
    auto* entry = static_cast<AssocEntry*>(POOL_ALLOC(list->pool, static_cast<int>(sizeof(AssocEntry))));
    entry->classHandle = kEntryTag;
    Text_Copy(entry->name, key, ASSOC_TEXT_ROOM);
    const int valueWhole = Text_Copy(entry->value, value, ASSOC_TEXT_ROOM);
    // On an empty list the new entry becomes first; otherwise it is linked after the old tail.
    if (list->last) list->last->next = entry;
    else list->first = entry;
    list->last = entry;
    ++list->count;
    return valueWhole & nameWhole;
}

int AssocList_Get(AssocList* list, const char* name, char* destination, int room) noexcept {
    CORE_CHECK_CLASS(list, AssocListClass);
    CORE_CHECK_POINTER(name);
    CORE_CHECK_POINTER(destination);
    // A miss leaves the destination empty; with a room of 0 nothing is written at all.
    if (room >= 1) destination[0] = 0;
    char key[ASSOC_TEXT_ROOM];
    // The key is cut the way stored names are, so a long name still matches. The comparison is
    // exact, unlike in Set.
    Text_Copy(key, name, ASSOC_TEXT_ROOM);
    for (AssocEntry* entry = list->first; entry; entry = entry->next) {
        if (Text_Equal(entry->name, key)) {
            Text_Copy(destination, entry->value, room);
            return 1;
        }
    }
    return 0;
}

int AssocList_First(AssocList* list, AssocEntry** entry) noexcept {
    CORE_CHECK_CLASS(list, AssocListClass);
    CORE_CHECK_POINTER(entry);
    *entry = list->first;
    return *entry ? 1 : 0;
}

int AssocList_Next(AssocList* list, AssocEntry** entry) noexcept {
    CORE_CHECK_CLASS(list, AssocListClass);
    CORE_CHECK_POINTER(entry);
    // The entry's tag is checked before its next link is followed.
    CORE_CHECK_RECORD(*entry, kEntryTag);
    *entry = (*entry)->next;
    return *entry ? 1 : 0;
}

int AssocList_GetEntry(AssocList* list, const AssocEntry* entry, char* name, int nameRoom, char* value,
                       int valueRoom) noexcept {
    CORE_CHECK_CLASS(list, AssocListClass);
    CORE_CHECK_RECORD(entry, kEntryTag);
    // Each copy is bounded by its own room.
    if (name) Text_Copy(name, entry->name, nameRoom);
    if (value) Text_Copy(value, entry->value, valueRoom);
    return 1;
}

int AssocList_Count(AssocList* list) noexcept {
    CORE_CHECK_CLASS(list, AssocListClass);
    return list->count;
}
