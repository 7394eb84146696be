// The BitPeer structure, shared by the handshake half (bitpeer.cpp) and the wire-message
// half (bitpeer_wire.cpp). Not for other modules: they use bitpeer.h.
#pragma once

#include <atomic>
#include <cstdint>

#include "swarm/bitpeer.h"
#include "swarm/mse.h"

struct IPList;

struct Sha1;

// One piece being gathered (bitpeer_wire.cpp): a window of `capacity` bytes at piece offset
// `start`, whose 16 KiB blocks may arrive in any order; the digest follows the run from the
// piece's first byte as the window fills.
struct BitPeerAssembly {
    int index;          // -1: none
    int start;          // piece offset of buffer[0]; below it the blocks are written already
    int hashed;         // the digest holds the piece's bytes 0..hashed
    uint32_t held;      // bit k: the block at start + k x 16 KiB is in the buffer
    int capacity;       // 0: no buffer yet
    uint64_t age;       // when the gathering began: the oldest one gives way first
    uint8_t* buffer;
    Sha1* sha;
};
// Pieces a connection gathers at once: a seed whose reads finish out of order interleaves the
// blocks of a few neighbouring pieces.
inline constexpr int BITPEER_ASSEMBLY_SLOTS = 4;

struct BitPeerFastEntry {
    int index;
    int active;
};

struct BitPeer {
    ClassHandle classHandle;
    // Handshake.
    int verbose;
    int peerLog;
    int type;
    std::atomic<int> state;   // read by the application's counts
    int counted;          // in the Manager's handshake count
    int handshakeSent;
    int fast;             // the Fast extension is on for this connection
    int trackerFast;
    Transport* transport;
    Stream* stream;
    Manager* manager;
    Base* base;
    Content* content;
    IPList* addresses;
    BitPeerHost host;
    uint8_t peerId[20];
    int hasPeerId;
    double created;
    double reference;
    double handshakeTime;
    // Key exchange.
    int keyStep;
    int scanned;          // buffered length at the last sync scan
    int haveKeys;
    uint8_t privateKey[MSE_PRIVATE_KEY_SIZE];
    uint8_t publicKey[MSE_KEY_SIZE];
    uint8_t secret[MSE_KEY_SIZE];
    uint8_t expectedVC[MSE_VC_SIZE];
    uint8_t skey[MSE_SKEY_SIZE];
    int decrypted;        // input bytes at the front the key exchange has run through RC4
    int headerRead;       // the fixed part of crypto provide/select is decrypted and checked
    uint32_t crypto;
    int padLength;
    int iaLength;
    // Log.
    char lastLog[BITPEER_LOG_ROOM];
    int logCount;
    BitPeerLogTap tap;
    void* tapUser;
    char closeReason[96];
    // Wire.
    // Read by the application's counts and status while the engine thread changes them.
    std::atomic<int> chokedByPeer;
    std::atomic<int> peerInterested;
    std::atomic<int> choking;
    std::atomic<int> interested;
    BitField* peerBits;
    BitField* advertised;
    BitField* scratch;          // interest checks, sized with the peer's field
    SliceQueue* requests;
    SliceQueue* sends;
    BitPeerFastEntry allowedFast[BITPEER_LIST_LIMIT];
    int allowedFastCount;
    int suggestions[BITPEER_LIST_LIMIT];
    int suggestionCount;
    int granted[BITPEER_FAST_SET_SIZE];
    int grantedCount;
    int maxOutstanding;
    int order;
    int haveSuppression;
    int handOffOnChoke;
    int seedingMode;
    int closeComplete;
    int corruptRetryAllowed;
    int errors;
    int good;
    int corrupt;
    int bad;
    std::atomic<int64_t> received;
    std::atomic<int64_t> sent;
    std::atomic<int64_t> confirmed;
    std::atomic<int64_t> corruptBytes;
    std::atomic<int64_t> discarded;
    double lastMessage;
    double lastServed;
    double lastBlock;
    double lastActivity;
    double lastUnchokeOfPeer;   // when we last unchoked the peer (0: never)
    double lastUnchokeByPeer;   // when the peer last unchoked us (0: never)
    double unchokedByPeerTotal;
    double unchokingTotal;
    double averageReceive;
    double averageSend;
    int piecesSinceUnchoke;
    int keepAlivePending;
    int lastCorrupt;
    int corruptRetry;
    int messages;               // messages read since the handshake
    int holdFlush;              // while a read is handled: requests go out together after it
    BitPeerAssembly assembly[BITPEER_ASSEMBLY_SLOTS];
    uint64_t assemblyClock;
};
CORE_TAG_FIRST(BitPeer);

// Shared between the two halves.
BitPeer* BitPeer_Checked(BitPeer* peer) noexcept;
double BitPeer_Now() noexcept;
// Our bit field announcement and the allowed-fast set, right after the handshake.
int BitPeer_AnnounceHaves(BitPeer* peer) noexcept;
// Gives every queued request back to the picker and empties the queue.
void BitPeer_ReleaseRequests(BitPeer* peer) noexcept;
// Frees the gathering buffers (the connection is deleted).
void BitPeer_FreeAssembly(BitPeer* peer) noexcept;
