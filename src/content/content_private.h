// The Content structure, shared by the description (content.cpp) and the verification scan
// (scan.cpp). Not for other modules: they use content.h and scan.h.
#pragma once

#include <atomic>
#include <cstdint>

#include "content/content.h"
#include "content/scan.h"
#include "content/urllist.h"
#include "runtime/sha1.h"

struct Mutex;
struct ContentBlocks;

struct Content {
    ClassHandle classHandle;
    char report[CONTENT_REPORT_ROOM];
    int reportCount;
    ContentReportCallback reportCallback;
    void* reportUser;
    ContentLoadHook loadHook;
    void* loadUser;
    int verbose;
    UrlList* announce;
    UrlList* reliable;
    char primaryReliable[URLLIST_TEXT_ROOM];
    int isPrivate;
    int closed;
    uint8_t infoHash[SHA1_DIGEST_SIZE];
    char infoHashText[CONTENT_HASH_TEXT_ROOM];
    uint8_t infoHashDigest[SHA1_DIGEST_SIZE];
    char fileName[CONTENT_PATH_ROOM];
    char directory[CONTENT_PATH_ROOM];
    int sourceType;
    char sourceLocation[CONTENT_PATH_ROOM];
    char sourceFileName[CONTENT_PATH_ROOM];
    int checkedCount;
    uint8_t* pieceHashes;
    int64_t pieceHashLength;
    int sliceSize;
    int pieceLength;
    int pieceCount;
    int64_t creationDate;
    std::atomic<int64_t> bytesLeft;   // read by the session's progress display
    int64_t bytesNotWanted;
    int failedCount;
    int loaded;
    FileList* files;
    BitField* have;
    BitField* wanted;
    MetaFile* meta;
    Cache* cache;
    Storage* storage;
    Event* stop;
    char error[CONTENT_ERROR_ROOM];
    int encryptedOnly;
    ContentBlocks* blocks;      // blocks written into pieces not verified yet

    // Verification.
    Mutex* bufferLock;          // guards the piece buffer
    uint8_t* buffer;
    int64_t bufferSize;
    int64_t writeFailures;      // verified pieces taken back because their bytes did not reach the disk
    ContentProgressCallback progress;
    void* progressUser;
    ContentAcceleratorHook acceleratorLoad;
    ContentAcceleratorHook acceleratorSave;
    void* acceleratorUser;
    ContentBufferLock bufferLend;          // the owner's piece buffer, when it lends one
    ContentBufferUnlock bufferReturn;
    void* bufferUser;
    char readError[CONTENT_ERROR_ROOM];   // the first file the last scan could not read, and why
};
CORE_TAG_FIRST(Content);

// Frees the piece buffer (scan.cpp).
void Content_ReleaseBuffer(Content* content) noexcept;
