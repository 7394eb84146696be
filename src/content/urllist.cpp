// URL list: a singly linked list of entries from a pool, appended at the tail.
#include "content/urllist.h"

#include <cstring>

#include "runtime/memory.h"
#include "runtime/text.h"

extern const char UrlListClass[] = "BASE\\urllist";
static const char* const kCoreSource = UrlListClass;

namespace {
const char kEntryTag[] = "UrlEntryStruct";
constexpr int kEntriesPerChunk = 10;
}  // namespace

struct UrlEntry {
    ClassHandle classHandle;
    int useCount;
    int active;
    char url[URLLIST_TEXT_ROOM];
    char id[URLLIST_TEXT_ROOM];
    int unique;
    int kind;
    UrlEntry* next;
};
CORE_TAG_FIRST(UrlEntry);

struct UrlList {
    ClassHandle classHandle;
    Pool* pool;
    UrlEntry* first;
    UrlEntry* last;
    int count;
};
CORE_TAG_FIRST(UrlList);

namespace {

void FreeEntries(UrlList* list) {
    UrlEntry* entry = list->first;
    while (entry) {
        UrlEntry* next = entry->next;
        // Clearing the tag before the entry goes back to the pool makes a later CheckEntry on a
        // kept pointer fail instead of passing.
        entry->classHandle = nullptr;  // a stale entry pointer then fails its check
        POOL_FREE(list->pool, entry, static_cast<int>(sizeof(UrlEntry)));
        entry = next;
    }
    list->first = list->last = nullptr;
    list->count = 0;
}

// An entry handed back by the caller: a checked record of this list's kind.
void CheckEntry(const UrlEntry* entry) { CORE_CHECK_RECORD(entry, kEntryTag); }

}  // namespace

// The pool is given the size of one UrlEntry and a chunk count of kEntriesPerChunk, so every
// POOL_ALLOC and POOL_FREE in this list uses that same size.
int UrlList_Create(UrlList** list) noexcept {
    CORE_CHECK_POINTER(list);
    UrlList* created = MEMORY_NEW(UrlList, UrlListClass);
    Pool_Create(&created->pool, kCoreSource, __LINE__);
    Pool_SetMemberSize(created->pool, static_cast<int>(sizeof(UrlEntry)));
    Pool_SetChunkCount(created->pool, kEntriesPerChunk);
    *list = created;
    return 1;
}

// FreeEntries runs before Pool_Delete because it hands each entry back to the pool, which must
// still exist then.
void UrlList_Delete(UrlList** list) noexcept {
    CORE_CHECK_POINTER(list);
    UrlList* l = *list;
    if (!l) return;
    CORE_CHECK_CLASS(l, UrlListClass);
    FreeEntries(l);
    Pool_Delete(&l->pool);
    MEMORY_FREE(l, static_cast<int64_t>(sizeof(UrlList)));
    *list = nullptr;
}

// Steps in order: the length check, then the byte check, then a zero-ended copy, then the
// duplicate check, then the append; a failure at any step returns before the list is touched.
int UrlList_AddBytes(UrlList* list, const char* bytes, int length) noexcept {
    CORE_CHECK_CLASS(list, UrlListClass);
    CORE_CHECK_POINTER(bytes);
    if (length < 0) length = Text_Length(bytes);
    char shown[81];
    // With URLLIST_TEXT_ROOM 320, a 319-byte URL fits and a 320-byte one is refused, because url
    // below needs one byte for the closing zero.
    if (length > URLLIST_TEXT_ROOM - 1) {
        Text_Printable(bytes, length, shown, static_cast<int>(sizeof shown));
        Print_Message(SEVERITY_WARNING, VERBOSITY_NORMAL, "URL too long - skipped (%d > %d) [%s...]", length,
                      URLLIST_TEXT_ROOM - 1, shown);
        return 0;
    }
    for (int i = 0; i < length; ++i) {
        const unsigned char c = static_cast<unsigned char>(bytes[i]);
        // A zero byte is below 0x20, so this test also refuses metafile strings with an embedded
        // zero, which would otherwise cut the URL short.
        if (c < 0x20 || c == 0x7F) {
            Text_Printable(bytes, length, shown, static_cast<int>(sizeof shown));
            Print_Message(SEVERITY_WARNING, VERBOSITY_NORMAL, "URL holds control character %d at %d - skipped [%s]",
                          c, i, shown);
            return 0;
        }
    }
    // The local zero-ended copy lets Text_EqualNoCase and Text_SafeUrl work on bytes that did not
    // end in a zero.
    char url[URLLIST_TEXT_ROOM];
    std::memcpy(url, bytes, static_cast<size_t>(length));
    url[length] = 0;
    // Log lines show no path or query: they may hold a tracker's passkey.
    char safe[URLLIST_TEXT_ROOM];
    Text_SafeUrl(url, safe, sizeof safe);
    for (UrlEntry* entry = list->first; entry; entry = entry->next) {
        if (Text_EqualNoCase(entry->url, url)) {
            Debug_Print("Duplicate string - skipped [%s]\n", safe);
            return 1;
        }
    }
    Debug_Print("New URL [%s]\n", safe);
    auto* entry = static_cast<UrlEntry*>(POOL_ALLOC(list->pool, static_cast<int>(sizeof(UrlEntry))));
    entry->classHandle = kEntryTag;
    entry->active = 1;
    std::memcpy(entry->url, url, static_cast<size_t>(length) + 1);
    // On an empty list, last is null, so the new entry becomes both first and last.
    if (list->last) {
        list->last->next = entry;
    } else {
        list->first = entry;
    }
    list->last = entry;
    ++list->count;
    return 1;
}

int UrlList_Add(UrlList* list, const char* url) noexcept {
    CORE_CHECK_CLASS(list, UrlListClass);
    CORE_CHECK_POINTER(url);
    return UrlList_AddBytes(list, url, -1);
}

int UrlList_Clear(UrlList* list) noexcept {
    CORE_CHECK_CLASS(list, UrlListClass);
    FreeEntries(list);
    return 1;
}

int UrlList_GetFirst(UrlList* list, UrlEntry** entry) noexcept {
    CORE_CHECK_CLASS(list, UrlListClass);
    CORE_CHECK_POINTER(entry);
    *entry = list->first;
    return *entry ? 1 : 0;
}

int UrlList_GetLast(UrlList* list, UrlEntry** entry) noexcept {
    CORE_CHECK_CLASS(list, UrlListClass);
    CORE_CHECK_POINTER(entry);
    *entry = list->last;
    return *entry ? 1 : 0;
}

int UrlList_GetNext(UrlList* list, const UrlEntry* entry, UrlEntry** next) noexcept {
    CORE_CHECK_CLASS(list, UrlListClass);
    CheckEntry(entry);
    CORE_CHECK_POINTER(next);
    *next = entry->next;
    return *next ? 1 : 0;
}

int UrlList_GetCount(UrlList* list, int* count) noexcept {
    CORE_CHECK_CLASS(list, UrlListClass);
    CORE_CHECK_POINTER(count);
    *count = list->count;
    return 1;
}

int UrlList_GetUrl(UrlList* list, const UrlEntry* entry, const char** url) noexcept {
    CORE_CHECK_CLASS(list, UrlListClass);
    CheckEntry(entry);
    CORE_CHECK_POINTER(url);
    *url = entry->url;
    return 1;
}

int UrlList_CopyUrl(UrlList* list, const UrlEntry* entry, char* dst, int room) noexcept {
    CORE_CHECK_CLASS(list, UrlListClass);
    CheckEntry(entry);
    CORE_CHECK_POINTER(dst);
    // With room below 1 there is no place even for the empty text, so dst is left untouched.
    if (room < 1) return 0;
    // A 10-character URL needs room 11; with room 10, dst becomes "" and the result is 0, never a
    // cut URL.
    if (Text_Length(entry->url) > room - 1) {
        dst[0] = 0;
        return 0;
    }
    Text_Copy(dst, entry->url, room);
    return 1;
}

int UrlList_SetId(UrlList* list, UrlEntry* entry, const char* id) noexcept {
    CORE_CHECK_CLASS(list, UrlListClass);
    CheckEntry(entry);
    CORE_CHECK_POINTER(id);
    // The length is checked before Text_Copy, so a too-long id leaves the old id as it was.
    if (Text_Length(id) > URLLIST_TEXT_ROOM - 1) return 0;
    Text_Copy(entry->id, id, URLLIST_TEXT_ROOM);
    return 1;
}

int UrlList_GetId(UrlList* list, const UrlEntry* entry, const char** id) noexcept {
    CORE_CHECK_CLASS(list, UrlListClass);
    CheckEntry(entry);
    CORE_CHECK_POINTER(id);
    *id = entry->id;
    return 1;
}

int UrlList_SetUnique(UrlList* list, UrlEntry* entry, int unique) noexcept {
    CORE_CHECK_CLASS(list, UrlListClass);
    CheckEntry(entry);
    entry->unique = unique;
    return 1;
}

int UrlList_GetUnique(UrlList* list, const UrlEntry* entry, int* unique) noexcept {
    CORE_CHECK_CLASS(list, UrlListClass);
    CheckEntry(entry);
    CORE_CHECK_POINTER(unique);
    *unique = entry->unique;
    return 1;
}

int UrlList_SetKind(UrlList* list, UrlEntry* entry, int kind) noexcept {
    CORE_CHECK_CLASS(list, UrlListClass);
    CheckEntry(entry);
    // Only the two URLLIST_KIND_* values are stored; any other value returns 0 and keeps the
    // current kind.
    if (kind != URLLIST_KIND_RELIABLE && kind != URLLIST_KIND_WEBSEED) return 0;
    entry->kind = kind;
    return 1;
}

// Returns the kind itself, not a status, so it can't report failure through its result.
int UrlList_GetKind(UrlList* list, const UrlEntry* entry) noexcept {
    CORE_CHECK_CLASS(list, UrlListClass);
    CheckEntry(entry);
    return entry->kind;
}

int UrlList_SetUseCount(UrlList* list, UrlEntry* entry, int count) noexcept {
    CORE_CHECK_CLASS(list, UrlListClass);
    CheckEntry(entry);
    entry->useCount = count;
    return 1;
}

int UrlList_GetUseCount(UrlList* list, const UrlEntry* entry, int* count) noexcept {
    CORE_CHECK_CLASS(list, UrlListClass);
    CheckEntry(entry);
    CORE_CHECK_POINTER(count);
    *count = entry->useCount;
    return 1;
}

int UrlList_SetActive(UrlList* list, UrlEntry* entry, int active) noexcept {
    CORE_CHECK_CLASS(list, UrlListClass);
    CheckEntry(entry);
    entry->active = active;
    return 1;
}

int UrlList_GetActive(UrlList* list, const UrlEntry* entry, int* active) noexcept {
    CORE_CHECK_CLASS(list, UrlListClass);
    CheckEntry(entry);
    CORE_CHECK_POINTER(active);
    *active = entry->active;
    return 1;
}

// Take use counts 3, 1, 0, 2 in list order. Best becomes the first entry, then the second (1 < 3),
// then the third (0 < 1), and the walk stops there; the third entry is returned. The strict <
// keeps the earlier entry on a tie.
int UrlList_PickLeastUsed(UrlList* list, int activeOnly, UrlEntry** entry) noexcept {
    CORE_CHECK_CLASS(list, UrlListClass);
    CORE_CHECK_POINTER(entry);
    *entry = nullptr;
    if (!list->first) return 0;
    UrlEntry* best = nullptr;
    for (UrlEntry* candidate = list->first; candidate; candidate = candidate->next) {
        if (activeOnly && candidate->active != 1) continue;
        if (!best || candidate->useCount < best->useCount) best = candidate;
        // By this line best is never null, since the line above sets it whenever it was null; an
        // entry at 0 or below can't be beaten, so the rest of the list is skipped.
        if (best->useCount <= 0) break;
    }
    *entry = best ? best : list->first;
    return 1;
}

int UrlList_Print(UrlList* list) noexcept {
    CORE_CHECK_CLASS(list, UrlListClass);
    int position = 1;
    for (UrlEntry* entry = list->first; entry; entry = entry->next, ++position) {
        // The buffer has the same room as an entry's URL, so Text_SafeUrl's reduced form of any
        // stored URL fits.
        char shown[URLLIST_TEXT_ROOM];
        Text_SafeUrl(entry->url, shown, sizeof shown);
        Debug_Print("String %d: (%d) %s\n", position, entry->useCount, shown);
    }
    return 1;
}
