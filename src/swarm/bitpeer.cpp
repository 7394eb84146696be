// One peer connection: lifetime, log, handshakes, the key exchange, inbound identification,
// the connection driver and the close. The wire messages of a Good connection are in
// bitpeer_wire.cpp.
#include "swarm/bitpeer.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "content/content.h"
#include "runtime/bitfield.h"
#include "runtime/memory.h"
#include "runtime/random.h"
#include "runtime/rc4.h"
#include "runtime/sha1.h"
#include "runtime/text.h"
#include "runtime/thread.h"
#include "swarm/base.h"
#include "swarm/bitpeer_private.h"
#include "swarm/iplist.h"
#include "swarm/manager.h"
#include "swarm/slice.h"
#include "swarm/stream.h"
#include "transport/transport.h"

// The class tag every BitPeer carries. BitPeer_Checked and Delete compare a handle against it
// before touching the peer.
extern const char BitPeerClass[] = "BASE\\bitpeer";
static const char* const kCoreSource = BitPeerClass;

namespace {

// A standard handshake opens with the length byte 19 and then these 19 bytes. Identify compares
// both to tell a standard inbound connection from a masked or encrypted one, and ReceiveNormal
// checks them byte by byte as they arrive.
constexpr char kProtocol[] = "BitTorrent protocol";
constexpr int kProtocolLength = 19;
// A standard peer that receives the masked handshake just waits for the rest of a handshake
// it will never get; a peer that speaks it answers at once. So the masked attempt gives up
// early and the next connection type is tried.
constexpr double kMungeWaitSeconds = 2.0;
// Any other handshake state: a peer that stalls longer is not worth waiting for.
constexpr double kHandshakeSeconds = 10.0;

// Result of a handshake or key-exchange step. kFail closes the connection. kDone lets the next
// step run at once. kWait keeps the same step for a later pass, once more bytes are buffered.
enum Step { kFail = 0, kDone = 1, kWait = 2 };

// Big-endian read. The bytes 00 00 00 02 give 2, the crypto value for RC4.
uint32_t Get32(const uint8_t* at) {
    return static_cast<uint32_t>(at[0]) << 24 | static_cast<uint32_t>(at[1]) << 16 |
           static_cast<uint32_t>(at[2]) << 8 | static_cast<uint32_t>(at[3]);
}

// Big-endian 16-bit read, used for the PadC, PadD and IA lengths of the key exchange.
int Get16(const uint8_t* at) { return at[0] << 8 | at[1]; }

// Big-endian write, the inverse of Get32, used for crypto_provide and crypto_select.
void Put32(uint8_t* at, uint32_t value) {
    at[0] = static_cast<uint8_t>(value >> 24);
    at[1] = static_cast<uint8_t>(value >> 16);
    at[2] = static_cast<uint8_t>(value >> 8);
    at[3] = static_cast<uint8_t>(value);
}

// Lines the Stream logs go through BitPeer_Log. Stream events therefore reach lastLog, verbose
// output, the peer log file and the tap like any other line.
void StreamLine(BitPeer* owner, const char* line) { BitPeer_Log(owner, "%s", line); }

// A connection accepted from a listener makes this side the responder. It waits for the
// initiator's key or handshake before sending its own. A peer without a transport counts as
// outgoing.
bool IsAccepted(BitPeer* p) { return p->transport && Transport_IsAccepted(p->transport); }

BufferIO* Input(BitPeer* p) { return Stream_GetInputBuffer(p->stream); }
BufferIO* Output(BitPeer* p) { return Stream_GetOutputBuffer(p->stream); }
uint8_t* InputData(BitPeer* p) { return BufferIO_GetData(Input(p)); }
int InputLength(BitPeer* p) { return BufferIO_GetLength(Input(p)); }

// Removes n bytes from the front of the input, keeping the count of bytes the key exchange
// has already decrypted in step.
void ConsumeInput(BitPeer* p, int n) {
    // `decrypted` counts the bytes at the front of the input that the key exchange has already run
    // through RC4. With decrypted 30, consuming 12 leaves 18; consuming 40 leaves 0.
    Stream_Consume(p->stream, n);
    p->decrypted = p->decrypted > n ? p->decrypted - n : 0;
}

// Runs the buffered input bytes up to `upTo` through the receive cipher, once each.
void DecryptInputTo(BitPeer* p, int upTo) {
    // Only the bytes between `decrypted` and `upTo` go through RC4. Running a byte twice would
    // advance the keystream and garble every later byte. With decrypted 8 and upTo 14, six bytes
    // at offset 8 are decrypted.
    if (upTo > InputLength(p)) upTo = InputLength(p);
    if (upTo <= p->decrypted) return;
    Rc4_Crypt(BufferIO_GetCipher(Input(p)), InputData(p) + p->decrypted, static_cast<size_t>(upTo - p->decrypted));
    p->decrypted = upTo;
}

// Reads what the Transport has; false when the connection failed (what was buffered stays).
bool ReadSome(BitPeer* p) { return Stream_Read(p->stream, 0) != 0; }

// The fast extension is offered only when a Manager is set, the Manager enables it and trackerFast
// allows it. Create sets trackerFast to 1.
bool OfferFast(BitPeer* p) { return p->manager && Manager_GetUseFast(p->manager) && p->trackerFast; }

int InboundTypes(BitPeer* p) {
    // Without a Manager every inbound type is accepted. The outgoing and transport values are
    // fetched but not used here.
    int inbound = BITPEER_TYPE_ALL, outgoing = 0, transports = 0;
    if (p->manager) Manager_GetConnectionTypes(p->manager, &inbound, &outgoing, &transports);
    return inbound;
}

// The standard handshake of this connection (68 bytes).
void BuildHandshake(BitPeer* p, uint8_t out[BITPEER_HANDSHAKE_SIZE]) {
    // Layout: byte 0 is the length 19, bytes 1..19 the protocol, 20..27 the reserved bytes (zero
    // except the fast bit), 28..47 the info hash held in skey, 48..67 our peer id. Without a
    // Manager the id stays all zero.
    std::memset(out, 0, BITPEER_HANDSHAKE_SIZE);
    out[0] = kProtocolLength;
    std::memcpy(out + 1, kProtocol, kProtocolLength);
    if (OfferFast(p)) out[BITPEER_RESERVED_FAST_BYTE] = BITPEER_RESERVED_FAST_BIT;
    std::memcpy(out + 28, p->skey, 20);
    if (p->manager) Manager_GetPeerID(p->manager, out + 48, 20);
}

// The masked handshake: info hash, reserved bytes and peer id, each xor K = SHA-1(info hash).
void BuildMunge(BitPeer* p, uint8_t out[BITPEER_MUNGE_SIZE]) {
    // The masked form has no protocol header. Bytes 0..19 are the masked info hash, 20..27 the
    // masked reserved bytes, 28..47 the masked peer id, so an inbound masked peer starts with
    // exactly what MaskedHash returns.
    uint8_t plain[BITPEER_HANDSHAKE_SIZE];
    BuildHandshake(p, plain);
    uint8_t k[20];
    Content_GetInfoHashDigest(p->content, k, sizeof k);
    for (int i = 0; i < 20; ++i) out[i] = static_cast<uint8_t>(plain[28 + i] ^ k[i]);
    for (int i = 0; i < 8; ++i) out[20 + i] = static_cast<uint8_t>(plain[20 + i] ^ k[i]);
    for (int i = 0; i < 20; ++i) out[28 + i] = static_cast<uint8_t>(plain[48 + i] ^ k[i]);
}

// The first 20 bytes of a masked handshake for this content. ReceiveMunge, SyncHandshake and
// Identify match a peer's bytes against it.
void MaskedHash(Content* content, uint8_t out[20]) {
    uint8_t hash[20], k[20];
    Content_GetInfoHash(content, hash, sizeof hash);
    Content_GetInfoHashDigest(content, k, sizeof k);
    for (int i = 0; i < 20; ++i) out[i] = static_cast<uint8_t>(hash[i] ^ k[i]);
}

// Content counts as loaded only when it has pieces. FindTransfer passes over any other, so no
// inbound peer is matched to it.
bool ContentLoaded(Content* content) { return content && Content_GetPieceCount(content) > 0; }

void PeerLogFile(BitPeer* p, const char* line) {
    // Each peer logs to its own file in a "peers" directory beside the debug log, named by the
    // stream identifier in eight hex digits. With the log at logs/app.log, lines go to
    // logs/peers/<id>.log. Without a log path, or with one that has no slash, the directory is
    // ./peers.
    char path[1024];
    if (!Debug_GetLogPath(path, sizeof path) || !path[0]) Text_Copy(path, "./x", sizeof path);
    char* cut = const_cast<char*>(Text_FindLastChar(path, '/'));
    if (cut) cut[0] = 0; else Text_Copy(path, ".", sizeof path);
    Text_Append(path, "/peers", sizeof path);
    // An existing directory makes mkdir fail; that is ignored. If the file then cannot be opened,
    // the line is dropped without an error.
    mkdir(path, 0700);
    char name[64];
    Text_Format(name, sizeof name, "/%.8X.log", Stream_GetIdentifier(p->stream));
    Text_Append(path, name, sizeof path);
    const int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return;
    char text[BITPEER_LOG_ROOM + 32];
    // Times are seconds since `reference`, which SetState and AnnounceHaves reset. The times in
    // one file therefore restart at those points.
    const int n = Text_Format(text, sizeof text, "%10.3f : %s\n", BitPeer_Now() - p->reference, line);
    if (n > 0) {
        const ssize_t ignored = write(fd, text, static_cast<size_t>(Text_Length(text)));
        (void)ignored;
    }
    close(fd);
}

IPListMember* AddressMember(BitPeer* p) {
    // The address-list entry of the remote end. It is null when there is no list, no transport, no
    // readable remote address, or no entry of the peer kind for that address and port.
    if (!p->addresses || !p->transport) return nullptr;
    IpAddress address{};
    int port = 0;
    if (!Transport_GetRemoteAddress(p->transport, &address, &port)) return nullptr;
    IPListMember* member = nullptr;
    if (!IPList_Find(p->addresses, IPLIST_KIND_PEER, address, port, &member)) return nullptr;
    return member;
}

// --- Receiving the peer's handshake -------------------------------------------------------

// Stores the peer id and learns what it tells.
void SetClientID(BitPeer* p, const uint8_t* id) {
    // The id is recorded before anything else, so GetPeerID works from here on.
    std::memcpy(p->peerId, id, 20);
    p->hasPeerId = 1;
    char shown[128];
    int n = 0;
    // The shown text is the leading run of printable bytes, a space, then all 20 bytes in hex. An
    // id whose first 8 bytes are printable shows those 8 characters, a space and 40 hex digits, 49
    // characters in all.
    while (n < 20 && id[n] >= 32 && id[n] <= 126) {
        shown[n] = static_cast<char>(id[n]);
        ++n;
    }
    shown[n++] = ' ';
    for (int i = 0; i < 20; ++i) n += Text_Format(shown + n, static_cast<int>(sizeof shown) - n, "%.2X", id[i]);
    shown[n] = 0;
    BitPeer_Log(p, "Client type [%s]", shown);
    uint32_t unique = 0;
    char tag[8];
    // A peer id carrying the previous build's tag caps the requests in flight at
    // BITPEER_PREVIOUS_BUILD_OUTSTANDING. The cap only ever lowers a higher value.
    if (Manager_ReadPeerID(id, &unique, tag, sizeof tag) && Text_Equal(tag, MANAGER_PREVIOUS_BUILD_TAG) &&
        p->maxOutstanding > BITPEER_PREVIOUS_BUILD_OUTSTANDING) {
        p->maxOutstanding = BITPEER_PREVIOUS_BUILD_OUTSTANDING;
    }
    // The id stored on the address entry is what AlreadyConnected looks up for later connections.
    if (IPListMember* member = AddressMember(p)) IPList_SetPeerID(p->addresses, member, id, 20);
}

bool AlreadyConnected(BitPeer* p, const uint8_t* id) {
    // A second connection carrying an id whose entry is already CONNECTED is refused, even if it
    // comes from another address. Drive marks an entry CONNECTED only after a handshake completes,
    // so the connection being checked has not marked itself yet.
    if (!p->addresses) return false;
    IPListMember* member = nullptr;
    if (!IPList_FindByPeerID(p->addresses, id, &member)) return false;
    int state = 0;
    return IPList_GetState(p->addresses, member, &state) && state == IPLIST_STATE_CONNECTED;
}

// The peer's id is known and the handshake complete: refuse a second connection to the same
// peer, then tell it our pieces.
Step FinishHandshake(BitPeer* p, const uint8_t* id, int size, int target) {
    // A tracker lists us among the peers (and a NAT hides that the address is ours): a
    // connection that reached our own engine ends for good, without trying other types.
    uint8_t own[20];
    if (p->manager && Manager_GetPeerID(p->manager, own, sizeof own) && std::memcmp(own, id, sizeof own) == 0) {
        // Close here leaves the state at Close. The caller's CloseWith then returns without
        // changing it, so "Connected to ourselves" stays the close reason and the entry becomes
        // ENDED instead of RETRY.
        BitPeer_Close(p, "Connected to ourselves", 0);
        return kFail;
    }
    if (AlreadyConnected(p, id)) {
        BitPeer_Log(p, "BitPeer already connected");
        return kFail;
    }
    // `id` points into the input buffer, so it is copied before the handshake bytes are consumed.
    uint8_t copy[20];
    std::memcpy(copy, id, 20);
    if (!Stream_Consume(p->stream, size)) {
        BitPeer_Log(p, "Handshake failed on pickup");
        return kFail;
    }
    // The key-exchange count refers to bytes now consumed. What follows the handshake is read by
    // the wire handlers.
    p->decrypted = 0;
    SetClientID(p, copy);
    if (p->fast) BitPeer_Log(p, "Fast extension support detected");
    // `target` is Good when Drive calls. The new state is what tells Drive the handshake is
    // complete, and handshakeTime feeds the close summary.
    BitPeer_SetState(p, target);
    char names[64];
    BitPeer_TypeNames(p->type, names, sizeof names);
    BitPeer_Log(p, "Handshake Verified (%s)", names);
    p->handshakeTime = BitPeer_Now();
    // The peer hears our pieces at once. A write failure here fails the handshake even though the
    // state has already moved on.
    if (!BitPeer_AnnounceHaves(p)) return kFail;
    return kDone;
}

Step ReceiveMunge(BitPeer* p, const uint8_t* data, int length, int target) {
    uint8_t masked[20];
    MaskedHash(p->content, masked);
    // Only the bytes buffered so far are compared, so a peer sending the wrong content fails
    // before its whole handshake arrives. With 5 bytes buffered, 5 are compared and the call
    // waits.
    const int checked = length < 20 ? length : 20;
    if (std::memcmp(data, masked, static_cast<size_t>(checked)) != 0) {
        BitPeer_Log(p, "Handshake failed on hash");
        return kFail;
    }
    if (length < BITPEER_MUNGE_SIZE) return kWait;
    uint8_t k[20];
    Content_GetInfoHashDigest(p->content, k, sizeof k);
    // Reserved byte 7 is unmasked with K[7], since BuildMunge masks reserved byte i with K[i].
    // Fast is used only when the peer sets the bit and we offer it.
    const uint8_t fastByte = static_cast<uint8_t>(data[20 + 7] ^ k[7]);
    p->fast = (fastByte & BITPEER_RESERVED_FAST_BIT) && OfferFast(p) ? 1 : 0;
    uint8_t id[20];
    for (int i = 0; i < 20; ++i) id[i] = static_cast<uint8_t>(data[28 + i] ^ k[i]);
    return FinishHandshake(p, id, BITPEER_MUNGE_SIZE, target);
}

Step ReceiveNormal(BitPeer* p, const uint8_t* data, int length, int target) {
    // Checks grow with the buffer: the length byte, then the protocol bytes present, then the info
    // hash at 28..47. With 35 bytes buffered, the length, all 19 protocol bytes and 7 hash bytes
    // are compared before waiting. The reserved bytes are never compared.
    if (length >= 1 && data[0] != kProtocolLength) {
        BitPeer_Log(p, "Handshake failed on protocol length (%d:%d)", p->type, data[0]);
        return kFail;
    }
    const int protocolBytes = (length < 20 ? length : 20) - 1;
    if (protocolBytes > 0 && std::memcmp(data + 1, kProtocol, static_cast<size_t>(protocolBytes)) != 0) {
        BitPeer_Log(p, "Handshake failed on protocol");
        return kFail;
    }
    if (length > 28) {
        const int hashBytes = (length < 48 ? length : 48) - 28;
        if (std::memcmp(data + 28, p->skey, static_cast<size_t>(hashBytes)) != 0) {
            BitPeer_Log(p, "Handshake failed on hash");
            return kFail;
        }
    }
    if (length < BITPEER_HANDSHAKE_SIZE) return kWait;
    p->fast = (data[BITPEER_RESERVED_FAST_BYTE] & BITPEER_RESERVED_FAST_BIT) && OfferFast(p) ? 1 : 0;
    return FinishHandshake(p, data + 48, BITPEER_HANDSHAKE_SIZE, target);
}

// --- Key exchange steps ------------------------------------------------------------------

Step SendPublicKey(BitPeer* p) {
    // The public key goes out followed by 0 to 511 random pad bytes, taken from 16 random bits
    // masked with 511. For example 0x1234 gives 52 pad bytes.
    uint8_t block[MSE_KEY_SIZE + MSE_MAX_PAD];
    uint16_t random = 0;
    if (!Random_Secure(&random, sizeof random)) return kFail;
    const int pad = random & 511;
    std::memcpy(block, p->publicKey, MSE_KEY_SIZE);
    if (pad > 0 && !Random_Secure(block + MSE_KEY_SIZE, static_cast<size_t>(pad))) return kFail;
    // A zero return from the write fails the step only when the stream reports a failure.
    if (!Stream_WriteBytes(p->stream, block, MSE_KEY_SIZE + pad) && Stream_HasFailed(p->stream)) return kFail;
    BitPeer_Log(p, "Key Exchange Sent (%d PadA)", pad);
    return kDone;
}

Step ReadPublicKey(BitPeer* p) {
    // The peer's key must be buffered whole. Its pad stays in the buffer and is passed over by the
    // following sync search.
    if (InputLength(p) < MSE_KEY_SIZE) return kWait;
    if (!MSE_SharedSecret(p->privateKey, InputData(p), p->secret)) {
        BitPeer_Log(p, "Key Exchange decode failed - connection closed");
        return kFail;
    }
    ConsumeInput(p, MSE_KEY_SIZE);
    // scanned = -1 forces the next Sync to search even if the buffered length happens to equal an
    // earlier one.
    p->scanned = -1;
    BitPeer_Log(p, "Key Exchange Read (%d PadB)", InputLength(p));
    return kDone;
}

// Initiator side. A plaintext type offers crypto 1 (clear after the handshake) and a PE type
// offers 2 (RC4). Every other type ends the exchange here.
Step SendHashes(BitPeer* p) {
    uint32_t provide = 0;
    if (p->type == BITPEER_TYPE_PLAINTEXT) {
        provide = 1;
    } else if (p->type == BITPEER_TYPE_PE) {
        provide = 2;
    } else {
        BitPeer_Log(p, "Unsupported encryption mode (%d)", p->type);
        return kFail;
    }
    uint8_t hashes[2 * MSE_HASH_SIZE];
    // req1 and the req2 ^ req3 hash go out in clear, before the keys are derived and the output
    // cipher is turned on.
    MSE_Req1Hash(p->secret, hashes);
    MSE_Req23Hash(p->skey, p->secret, hashes + MSE_HASH_SIZE);
    if (!Stream_WriteBytes(p->stream, hashes, sizeof hashes) && Stream_HasFailed(p->stream)) return kFail;
    Rc4* send = BufferIO_GetCipher(Output(p));
    Rc4* receive = BufferIO_GetCipher(Input(p));
    // Keys are derived with the initiator flag 1. From here the output buffer encrypts, so VC,
    // crypto_provide, the lengths and our handshake as IA go out under RC4. The input cipher stays
    // off because the responder's VC is matched in its encrypted form.
    MSE_DeriveKeys(p->secret, p->skey, 1, send, receive);
    BufferIO_SetCipher(Output(p), 1);
    BufferIO_SetCipher(Input(p), 0);
    uint8_t block[MSE_VC_SIZE + 8 + BITPEER_HANDSHAKE_SIZE];
    std::memset(block, 0, sizeof block);
    Put32(block + MSE_VC_SIZE, provide);
    block[MSE_VC_SIZE + 4] = 0;   // len(PadC) = 0
    block[MSE_VC_SIZE + 5] = 0;
    block[MSE_VC_SIZE + 6] = 0;   // len(IA) = 68
    block[MSE_VC_SIZE + 7] = BITPEER_HANDSHAKE_SIZE;
    BuildHandshake(p, block + MSE_VC_SIZE + 8);
    const int written = Stream_WriteBytes(p->stream, block, sizeof block);
    // For plaintext only the exchange block is encrypted, so the output cipher goes off right
    // after it.
    if (p->type == BITPEER_TYPE_PLAINTEXT) BufferIO_SetCipher(Output(p), 0);
    if (!written && Stream_HasFailed(p->stream)) return kFail;
    // Our handshake already travelled as IA, so BitPeer_SendHandshake later returns without
    // sending it again.
    p->handshakeSent = 1;
    char names[64];
    BitPeer_TypeNames(p->type, names, sizeof names);
    BitPeer_Log(p, "Handshake Sent (%s)", names);
    // The expected VC is eight zero bytes run through the receive cipher. This also moves the
    // receive keystream past the VC, which is why ReadCryptoSelect starts decrypting after it.
    std::memset(p->expectedVC, 0, sizeof p->expectedVC);
    Rc4_Crypt(receive, p->expectedVC, sizeof p->expectedVC);
    p->scanned = -1;
    p->decrypted = 0;
    p->headerRead = 0;
    BitPeer_Log(p, "Key Exchange Send Hash");
    return kDone;
}

// Looks for a sync pattern (req1 or the encrypted VC) once the buffered length changed.
Step Sync(BitPeer* p, const uint8_t* pattern, int patternLength, int window, int skipPattern, const char* what) {
    // The search runs only when the buffered length changed since the last one. A false return
    // from MSE_FindSync ends the exchange; no match yet waits.
    const int length = InputLength(p);
    if (length == p->scanned) return kWait;
    p->scanned = length;
    int found = 0;
    size_t offset = 0;
    if (!MSE_FindSync(InputData(p), static_cast<size_t>(length), pattern, static_cast<size_t>(patternLength),
                      static_cast<size_t>(window), &found, &offset)) {
        BitPeer_Log(p, "Key Exchange failed on %s sync (%d bytes)", what, length);
        return kFail;
    }
    if (!found) return kWait;
    // The bytes before the pattern are the peer's pad and are consumed. req1 is consumed with them
    // (skipPattern 1). The VC stays (skipPattern 0) for ReadCryptoSelect to compare and step past.
    ConsumeInput(p, static_cast<int>(offset) + (skipPattern ? patternLength : 0));
    return kDone;
}

Step SyncReq1(BitPeer* p) {
    uint8_t req1[MSE_HASH_SIZE];
    MSE_Req1Hash(p->secret, req1);
    const Step step = Sync(p, req1, MSE_HASH_SIZE, MSE_REQ1_WINDOW, 1, "req1");
    if (step == kDone) BitPeer_Log(p, "Key Exchange Req1");
    return step;
}

Step SyncVC(BitPeer* p) {
    const int before = InputLength(p);
    const Step step = Sync(p, p->expectedVC, MSE_VC_SIZE, MSE_VC_WINDOW, 0, "VC");
    // The count logged is the number of pad bytes consumed before the VC.
    if (step == kDone) BitPeer_Log(p, "Key Exchange VC (%d)", before - InputLength(p));
    return step;
}

Step CheckReq2(BitPeer* p) {
    // The responder's check that the initiator named this transfer. skey comes from SetBase, so
    // for an inbound peer this runs in BitPeer_KeyExchange after Identify found the transfer from
    // the same bytes without consuming them.
    if (InputLength(p) < MSE_HASH_SIZE) return kWait;
    uint8_t expected[MSE_HASH_SIZE];
    MSE_Req23Hash(p->skey, p->secret, expected);
    if (std::memcmp(InputData(p), expected, MSE_HASH_SIZE) != 0) {
        BitPeer_Log(p, "Key Exchange failed on Req2 ^ Req3");
        return kFail;
    }
    ConsumeInput(p, MSE_HASH_SIZE);
    BitPeer_Log(p, "Key Exchange Req2 ^ Req3");
    return kDone;
}

void LogBadVC(BitPeer* p, const uint8_t* v) {
    Print_Message(SEVERITY_ERROR, VERBOSITY_NORMAL, "%.8X: VC is not zero'd out %.2X%.2X%.2X%.2X%.2X%.2X%.2X%.2X",
                  Stream_GetIdentifier(p->stream), v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7]);
    BitPeer_Log(p, "VC is not zero'd out %.2X%.2X%.2X%.2X%.2X%.2X%.2X%.2X", v[0], v[1], v[2], v[3], v[4], v[5], v[6],
                v[7]);
}

// Which crypto the responder selects of those offered: clear after the handshake when the
// initiator offers it and nothing forbids it, else RC4; 0 when nothing offered is acceptable.
uint32_t SelectCrypto(BitPeer* p, uint32_t provide) {
    // With provide 3, plaintext accepted inbound and content not encrypted-only, the result is 1.
    // The same with encrypted-only content gives 2. provide 1 with encrypted-only content gives 0.
    const int inbound = InboundTypes(p);
    const bool encryptedOnly = p->content && Content_GetEncryptedOnly(p->content);
    if ((provide & 1) && (inbound & BITPEER_TYPE_PLAINTEXT) && !encryptedOnly) return 1;
    if ((provide & 2) && (inbound & BITPEER_TYPE_PE)) return 2;
    return 0;
}

// Responder: VC, crypto_provide, PadC, len(IA) and IA, each waited for until buffered whole.
Step ReadCryptoProvide(BitPeer* p) {
    // The header is VC, crypto_provide and len(PadC). It is read in stages across calls:
    // headerRead marks the header taken and iaLength -1 marks len(IA) unread, so a call that waits
    // resumes where it stopped.
    constexpr int kHeader = MSE_VC_SIZE + 4 + 2;
    if (!p->headerRead) {
        if (InputLength(p) < kHeader) return kWait;
        // Keys are derived with the initiator flag 0. The input cipher stays off, so decryption
        // here goes through DecryptInputTo exactly up to what has been parsed.
        MSE_DeriveKeys(p->secret, p->skey, 0, BufferIO_GetCipher(Output(p)), BufferIO_GetCipher(Input(p)));
        BufferIO_SetCipher(Input(p), 0);
        p->decrypted = 0;
        uint8_t raw[MSE_VC_SIZE];
        // The raw VC is kept only so that a failure can log the bytes as they arrived.
        std::memcpy(raw, InputData(p), sizeof raw);
        DecryptInputTo(p, kHeader);
        const uint8_t* data = InputData(p);
        static constexpr uint8_t kZero[MSE_VC_SIZE] = {};
        if (std::memcmp(data, kZero, MSE_VC_SIZE) != 0) {
            LogBadVC(p, raw);
            return kFail;
        }
        p->crypto = Get32(data + MSE_VC_SIZE);
        p->padLength = Get16(data + MSE_VC_SIZE + 4);
        if (p->padLength > MSE_MAX_PAD) {
            BitPeer_Log(p, "Key Exchanged failed on PadD skip (%d)", p->padLength);
            return kFail;
        }
        p->headerRead = 1;
        p->iaLength = -1;
    }
    // IA starts after the header, PadC and the two bytes of len(IA). With PadC 100 and IA 68, iaAt
    // is the header size plus 102, and the call waits until 68 more bytes are buffered.
    const int iaAt = kHeader + p->padLength + 2;
    if (p->iaLength < 0) {
        if (InputLength(p) < iaAt) return kWait;
        DecryptInputTo(p, iaAt);
        p->iaLength = Get16(InputData(p) + iaAt - 2);
        if (p->iaLength > BITPEER_MAX_IA) {
            BitPeer_Log(p, "Key Exchanged failed on IA length (%d)", p->iaLength);
            return kFail;
        }
    }
    if (InputLength(p) < iaAt + p->iaLength) return kWait;
    DecryptInputTo(p, iaAt + p->iaLength);
    const uint32_t select = SelectCrypto(p, p->crypto);
    if (!select) {
        BitPeer_Log(p, "Key Exchanged failed on unsupported crypto (%.8X)", p->crypto);
        return kFail;
    }
    // For RC4, every byte after IA is still encrypted. It is decrypted now and the input cipher
    // switched on for later arrivals. For plaintext, bytes after IA were never decrypted and stay
    // clear.
    if (select == 2) {
        // Everything after IA is RC4 from here on, already buffered or not.
        DecryptInputTo(p, InputLength(p));
        BufferIO_SetCipher(Input(p), 1);
    }
    ConsumeInput(p, iaAt);   // IA stays buffered, decrypted, for the handshake
    p->decrypted = 0;
    // The type is set before BitPeer_SendHandshake, so a standard handshake is built, not a masked
    // one.
    p->type = select == 1 ? BITPEER_TYPE_PLAINTEXT : BITPEER_TYPE_PE;
    uint8_t reply[MSE_VC_SIZE + 4 + 2] = {};
    Put32(reply + MSE_VC_SIZE, select);
    // The reply carries a zero VC, crypto_select and len(PadD) = 0 under RC4. For plaintext the
    // output cipher goes off again after it, so our handshake and the wire messages go clear.
    BufferIO_SetCipher(Output(p), 1);
    const int written = Stream_WriteBytes(p->stream, reply, sizeof reply);
    if (select == 1) BufferIO_SetCipher(Output(p), 0);
    if (!written && Stream_HasFailed(p->stream)) return kFail;
    if (!BitPeer_SendHandshake(p)) return kFail;
    BitPeer_Log(p, "Key Exchange Checked Hash");
    return kDone;
}

// Initiator: the responder's VC, crypto_select and PadD, waited for until buffered whole.
Step ReadCryptoSelect(BitPeer* p) {
    constexpr int kHeader = MSE_VC_SIZE + 4 + 2;
    if (!p->headerRead) {
        if (InputLength(p) < kHeader) return kWait;
        // The VC is compared still encrypted against expectedVC, which SendHashes computed with
        // the same keystream.
        if (std::memcmp(InputData(p), p->expectedVC, MSE_VC_SIZE) != 0) {
            LogBadVC(p, InputData(p));
            return kFail;
        }
        p->decrypted = MSE_VC_SIZE;   // matched in its encrypted form; the cipher is past it
        DecryptInputTo(p, kHeader);
        const uint8_t* data = InputData(p);
        p->crypto = Get32(data + MSE_VC_SIZE);
        p->padLength = Get16(data + MSE_VC_SIZE + 4);
        if (p->padLength > MSE_MAX_PAD) {
            BitPeer_Log(p, "Key Exchanged failed on PadD skip (%d)", p->padLength);
            return kFail;
        }
        // Only what we offered may be selected: anything else would be a silent downgrade.
        const uint32_t offered = p->type == BITPEER_TYPE_PLAINTEXT ? 1u : 2u;
        if (p->crypto != offered) {
            BitPeer_Log(p, "Key Exchanged failed on unsupported crypto (%.8X)", p->crypto);
            return kFail;
        }
        // For RC4, everything buffered past the header is decrypted now, and the input buffer
        // decrypts later arrivals itself.
        if (p->crypto == 2) {
            DecryptInputTo(p, InputLength(p));
            BufferIO_SetCipher(Input(p), 1);
        }
        p->headerRead = 1;
    }
    // PadD must be buffered whole before it is consumed. Its content is never read.
    if (InputLength(p) < kHeader + p->padLength) return kWait;
    ConsumeInput(p, kHeader + p->padLength);
    p->decrypted = 0;
    if (p->crypto == 1) {
        BufferIO_SetCipher(Input(p), 0);
        BufferIO_SetCipher(Output(p), 0);
    }
    BitPeer_Log(p, "Key Exchange Crypto Select");
    return kDone;
}

Step RunKeyStep(BitPeer* p) {
    // Initiator order: send key, read key, send hashes, find the VC, read crypto_select. Responder
    // order: read key, send key, find req1, check req2 ^ req3, read crypto_provide. A step past 4
    // counts as done.
    const bool responder = IsAccepted(p);
    switch (p->keyStep) {
        case 0: return responder ? ReadPublicKey(p) : SendPublicKey(p);
        case 1: return responder ? SendPublicKey(p) : ReadPublicKey(p);
        case 2: return responder ? SyncReq1(p) : SendHashes(p);
        case 3: return responder ? CheckReq2(p) : SyncVC(p);
        case 4: return responder ? ReadCryptoProvide(p) : ReadCryptoSelect(p);
        default: return kDone;
    }
}

// Runs key-exchange steps until `last` is done (kDone), one needs more bytes (kWait; a closed
// connection then fails with its log line) or one fails.
Step RunKeySteps(BitPeer* p, int last, bool alive) {
    // keyStep advances only on kDone, so a wait resumes the same step on the next call. headerRead
    // is cleared for each new step so that its staged read starts fresh.
    while (p->keyStep < last) {
        const Step step = RunKeyStep(p);
        if (step == kFail) return kFail;
        if (step == kWait) {
            if (alive) return kWait;
            BitPeer_Log(p, "Key Exchange failed - connection closed");
            return kFail;
        }
        ++p->keyStep;
        p->headerRead = 0;
    }
    return kDone;
}

void CountHandshake(BitPeer* p, int state) {
    // Keeps the Manager's count of handshakes in progress balanced, one Begin and one End per
    // handshake. Select to Negotiate to Good begins at Select and ends at Good. Negotiate and
    // Handoff change nothing, and Delete ends a count still open.
    if (!p->manager) return;
    const bool inHandshake = state == BITPEER_STATE_IDENTIFY || state == BITPEER_STATE_SELECT ||
                             state == BITPEER_STATE_KEY_EXCHANGE;
    const bool ended = state == BITPEER_STATE_CONTACT || state == BITPEER_STATE_GOOD ||
                       state == BITPEER_STATE_FAILURE || state == BITPEER_STATE_CLOSE;
    if (inHandshake && !p->counted) {
        Manager_HandshakeBegin(p->manager);
        p->counted = 1;
    } else if (ended && p->counted) {
        Manager_HandshakeEnd(p->manager);
        p->counted = 0;
    }
}

// The first open transfer with a loaded content whose info hash satisfies `match`; it comes
// with a reference the caller keeps or releases. Null when none does.
template <typename Match>
ManagerMember* FindTransfer(Manager* manager, Match match) {
    ManagerMember* m = nullptr;
    for (int more = Manager_FirstBase(manager, &m); more; more = Manager_NextBase(manager, &m)) {
        Content* content = Base_GetContent(Manager_GetMemberBase(m));
        uint8_t hash[20];
        if (ContentLoaded(content) && Content_GetInfoHash(content, hash, sizeof hash) && match(content, hash)) return m;
    }
    return nullptr;
}

bool CloseWith(BitPeer* p, const char* reason) {
    // Closes as a failure, so the address entry becomes RETRY unless the peer is blocked.
    // Returning false lets Drive return the result in one line.
    BitPeer_Close(p, reason, 1);
    return false;
}

}  // namespace

// --- Shared with the wire half ----------------------------------------------------------------

BitPeer* BitPeer_Checked(BitPeer* peer) noexcept {
    // Used by every entry point and by the wire half to check the handle's class tag before the
    // peer is used.
    CORE_CHECK_CLASS(peer, BitPeerClass);
    return peer;
}

// Peer timings read Clock_Seconds directly, not the clock set through BitBase_SetClock.
double BitPeer_Now() noexcept { return Clock_Seconds(); }

// --- Lifetime ---------------------------------------------------------------------------------

int BitPeer_Create(BitPeer** peer) noexcept {
    CORE_CHECK_POINTER(peer);
    BitPeer* p = MEMORY_NEW(BitPeer, BitPeerClass);
    // A connection starts choked in both directions with one request in flight. Assembly slots
    // with index -1 are free and lastCorrupt -1 means no corrupt piece yet.
    p->state = BITPEER_STATE_CONTACT;
    p->chokedByPeer = 1;
    p->choking = 1;
    p->maxOutstanding = 1;
    p->trackerFast = 1;
    p->closeComplete = 1;
    p->order = BASE_ORDER_SCARCITY;
    p->lastCorrupt = -1;
    for (BitPeerAssembly& a : p->assembly) a.index = -1;
    p->created = p->reference = BitPeer_Now();
    // The stream logs through this peer (StreamLine) and knows it as its parent.
    Stream_Create(&p->stream);
    Stream_SetParent(p->stream, p);
    Stream_SetLog(p->stream, StreamLine);
    SliceQueue_Create(&p->requests);
    SliceQueue_Create(&p->sends);
    SliceQueue_SetSliceSize(p->requests, SLICE_PEER_SLICE_SIZE);
    SliceQueue_SetLimit(p->sends, SLICE_SEND_QUEUE_LIMIT);
    BitField_Create(&p->peerBits);
    BitField_Create(&p->advertised);
    BitField_Create(&p->scratch);
    Text_Copy(p->lastLog, "Initialized", sizeof p->lastLog);
    *peer = p;
    return 1;
}

void BitPeer_Delete(BitPeer** peer) noexcept {
    CORE_CHECK_POINTER(peer);
    BitPeer* p = *peer;
    if (!p) return;
    CORE_CHECK_CLASS(p, BitPeerClass);
    // A handshake still counted is ended here, so the Manager's count does not keep a peer that
    // was freed mid-handshake.
    if (p->counted && p->manager) Manager_HandshakeEnd(p->manager);
    // The peer owns the transport given to SetTransport: it is closed, then freed after the stream
    // that used it.
    if (p->transport) Transport_Close(p->transport);
    Stream_Delete(&p->stream);
    Transport_Delete(&p->transport);
    SliceQueue_Delete(&p->requests);
    SliceQueue_Delete(&p->sends);
    BitField_Delete(&p->peerBits);
    BitField_Delete(&p->advertised);
    BitField_Delete(&p->scratch);
    BitPeer_FreeAssembly(p);
    // The private key and shared secret are wiped before the memory is freed.
    explicit_bzero(p->privateKey, sizeof p->privateKey);
    explicit_bzero(p->secret, sizeof p->secret);
    MEMORY_FREE(p, sizeof(BitPeer));
    *peer = nullptr;
}

int BitPeer_SetTransport(BitPeer* peer, Transport* transport) noexcept {
    BitPeer* p = BitPeer_Checked(peer);
    p->transport = transport;
    // The stream reads and writes through this transport from now on.
    Stream_SetTransport(p->stream, transport);
    return 1;
}

Transport* BitPeer_GetTransport(BitPeer* peer) noexcept { return BitPeer_Checked(peer)->transport; }

int BitPeer_SetManager(BitPeer* peer, Manager* manager) noexcept {
    BitPeer_Checked(peer)->manager = manager;
    return 1;
}

int BitPeer_SetBase(BitPeer* peer, Base* base) noexcept {
    BitPeer* p = BitPeer_Checked(peer);
    CORE_CHECK_POINTER(base);
    // A second call aborts. The content, address list and piece count come from the first Base.
    if (p->base) CORE_ABORT("Parent handle already set\n");
    p->base = base;
    // A Manager set earlier, for instance by Identify, is kept.
    if (!p->manager) p->manager = Base_GetManager(base);
    p->content = Base_GetContent(base);
    p->addresses = Base_GetIPList(base);
    // skey holds the info hash. Handshakes compare against it, and the key exchange derives its
    // keys and req2 hash from it.
    Content_GetInfoHash(p->content, p->skey, sizeof p->skey);
    const int pieces = Content_GetPieceCount(p->content);
    // All three bit fields take the content's piece count. BitBase_GetAvailability returns 0 for a
    // member whose field has another size.
    BitField_SetSize(p->peerBits, pieces);
    BitField_SetSize(p->advertised, pieces);
    BitField_SetSize(p->scratch, pieces);
    SliceQueue_SetBase(p->requests, base);
    SliceQueue_SetBase(p->sends, base);
    return 1;
}

Base* BitPeer_GetBase(BitPeer* peer) noexcept { return BitPeer_Checked(peer)->base; }

void BitPeer_SetHost(BitPeer* peer, const BitPeerHost* host) noexcept {
    BitPeer* p = BitPeer_Checked(peer);
    // Null resets the host to empty.
    p->host = host ? *host : BitPeerHost{};
}

// --- Settings ---------------------------------------------------------------------------------

int BitPeer_SetType(BitPeer* peer, int type) noexcept {
    BitPeer_Checked(peer)->type = type;
    return 1;
}

int BitPeer_GetType(BitPeer* peer) noexcept { return BitPeer_Checked(peer)->type; }

int BitPeer_SetState(BitPeer* peer, int state) noexcept {
    BitPeer* p = BitPeer_Checked(peer);
    if (p->state != state) BitPeer_Log(p, "BitPeer State changed from (%s to %s)", BitPeer_StateName(p->state),
                                       BitPeer_StateName(state));
    // `reference` restarts on Contact, and on entering a handshake state from Contact or Handoff.
    // KeyExchange to Negotiate keeps it, so both share the 10-second budget of Drive. A masked
    // Select to Negotiate gets 2 seconds from the start of Select.
    if (state == BITPEER_STATE_CONTACT) p->reference = BitPeer_Now();
    if (state == BITPEER_STATE_SELECT || state == BITPEER_STATE_KEY_EXCHANGE || state == BITPEER_STATE_IDENTIFY) {
        if (p->state == BITPEER_STATE_CONTACT || p->state == BITPEER_STATE_HANDOFF) p->reference = BitPeer_Now();
    }
    p->state = state;
    // The handshake count follows every change, including a repeated set of the same state.
    CountHandshake(p, state);
    return 1;
}

int BitPeer_GetState(BitPeer* peer) noexcept { return BitPeer_Checked(peer)->state; }

const char* BitPeer_StateName(int state) noexcept {
    switch (state) {
        case BITPEER_STATE_INACTIVE: return "Inactive";
        case BITPEER_STATE_CONTACT: return "Contact";
        case BITPEER_STATE_IDENTIFY: return "Identify";
        case BITPEER_STATE_HANDOFF: return "Handoff";
        case BITPEER_STATE_SELECT: return "Select";
        case BITPEER_STATE_KEY_EXCHANGE: return "KeyExchange";
        case BITPEER_STATE_NEGOTIATE: return "Negotiate";
        case BITPEER_STATE_GOOD: return "Good";
        case BITPEER_STATE_FAILURE: return "Failure";
        case BITPEER_STATE_CLOSE: return "Close";
        default: return "Unknown";
    }
}

int BitPeer_TypeNames(int type, char* dst, int room) noexcept {
    // Named bits are joined with "/": PE and PlainText give "PE/PlainText". BITPEER_TYPE_ALL gives
    // "All" and 0 gives an empty string. The result is 1 even when the text was cut short.
    CORE_CHECK_POINTER(dst);
    if (room < 1) return 0;
    dst[0] = 0;
    if (type == BITPEER_TYPE_ALL) return Text_Copy(dst, "All", room) >= 0 ? 1 : 0;
    static constexpr struct {
        int bit;
        const char* name;
    } kNames[] = {{BITPEER_TYPE_NORMAL, "Normal"},
                  {BITPEER_TYPE_PE, "PE"},
                  {BITPEER_TYPE_MUNGE, "Munge"},
                  {BITPEER_TYPE_PLAINTEXT, "PlainText"}};
    for (const auto& n : kNames) {
        if (!(type & n.bit)) continue;
        if (dst[0]) Text_Append(dst, "/", room);
        Text_Append(dst, n.name, room);
    }
    return 1;
}

void BitPeer_SetVerbose(BitPeer* peer, int verbose) noexcept { BitPeer_Checked(peer)->verbose = verbose ? 1 : 0; }
void BitPeer_SetPeerLog(BitPeer* peer, int on) noexcept { BitPeer_Checked(peer)->peerLog = on ? 1 : 0; }
void BitPeer_SetOrder(BitPeer* peer, int mode) noexcept { BitPeer_Checked(peer)->order = mode; }
int BitPeer_GetOrder(BitPeer* peer) noexcept { return BitPeer_Checked(peer)->order; }
void BitPeer_SetHaveSuppression(BitPeer* peer, int value) noexcept { BitPeer_Checked(peer)->haveSuppression = value; }
void BitPeer_SetMaxOutstanding(BitPeer* peer, int requests) noexcept {
    // Values below 1 become 1, so a peer always has room for one request.
    BitPeer_Checked(peer)->maxOutstanding = requests < 1 ? 1 : requests;
}
int BitPeer_GetMaxOutstanding(BitPeer* peer) noexcept { return BitPeer_Checked(peer)->maxOutstanding; }
void BitPeer_SetHandOffOnChoke(BitPeer* peer, int on) noexcept { BitPeer_Checked(peer)->handOffOnChoke = on ? 1 : 0; }
void BitPeer_SetSeedingMode(BitPeer* peer, int mode) noexcept { BitPeer_Checked(peer)->seedingMode = mode; }
void BitPeer_SetCloseComplete(BitPeer* peer, int on) noexcept { BitPeer_Checked(peer)->closeComplete = on ? 1 : 0; }
void BitPeer_SetTrackerFast(BitPeer* peer, int on) noexcept { BitPeer_Checked(peer)->trackerFast = on ? 1 : 0; }
void BitPeer_SetCorruptRetry(BitPeer* peer, int on) noexcept {
    BitPeer_Checked(peer)->corruptRetryAllowed = on ? 1 : 0;
}

// --- Log --------------------------------------------------------------------------------------

void BitPeer_Log(BitPeer* peer, const char* format, ...) noexcept {
    // Each line is formatted into lastLog, cut to its room, and then goes to verbose output, the
    // per-peer file and the tap. GetLastLog always returns the newest line.
    BitPeer* p = BitPeer_Checked(peer);
    va_list args;
    va_start(args, format);
    Text_FormatArgs(p->lastLog, sizeof p->lastLog, format, args);
    va_end(args);
    ++p->logCount;
    if (p->verbose) {
        Print_Message(SEVERITY_INFO, VERBOSITY_DETAIL, "%.8X: %s", Stream_GetIdentifier(p->stream), p->lastLog);
    }
    if (p->peerLog) PeerLogFile(p, p->lastLog);
    // The tap gets the formatted line right after it is stored.
    if (p->tap) p->tap(p, p->lastLog, p->tapUser);
}

int BitPeer_GetLastLog(BitPeer* peer, char* dst, int room) noexcept {
    BitPeer* p = BitPeer_Checked(peer);
    return Text_Copy(dst, p->lastLog, room) >= 0 ? 1 : 0;
}

void BitPeer_SetLogTap(BitPeer* peer, BitPeerLogTap tap, void* user) noexcept {
    BitPeer* p = BitPeer_Checked(peer);
    p->tap = tap;
    p->tapUser = user;
}

const char* BitPeer_GetCloseReason(BitPeer* peer) noexcept { return BitPeer_Checked(peer)->closeReason; }

// --- Handshake --------------------------------------------------------------------------------

int BitPeer_CreateKeys(BitPeer* peer) noexcept {
    // A new key pair restarts the exchange at step 0 with nothing scanned or decrypted. It returns
    // 0 when MSE_CreateKeys fails, which KeyExchange logs as no random source.
    BitPeer* p = BitPeer_Checked(peer);
    p->haveKeys = MSE_CreateKeys(p->privateKey, p->publicKey);
    p->keyStep = 0;
    p->headerRead = 0;
    p->decrypted = 0;
    p->scanned = -1;
    return p->haveKeys;
}

int BitPeer_SendHandshake(BitPeer* peer) noexcept {
    BitPeer* p = BitPeer_Checked(peer);
    // handshakeSent makes this a no-op after the first send, including when the key exchange
    // already sent the handshake as IA.
    if (p->handshakeSent) return 1;
    uint8_t bytes[BITPEER_HANDSHAKE_SIZE];
    int size = BITPEER_HANDSHAKE_SIZE;
    if (p->type == BITPEER_TYPE_MUNGE) {
        BuildMunge(p, bytes);
        size = BITPEER_MUNGE_SIZE;
    } else {
        BuildHandshake(p, bytes);
    }
    if (!Stream_WriteBytes(p->stream, bytes, size) && Stream_HasFailed(p->stream)) return 0;
    p->handshakeSent = 1;
    char names[64];
    BitPeer_TypeNames(p->type, names, sizeof names);
    BitPeer_Log(p, "Handshake Sent (%s)", names);
    return 1;
}

int BitPeer_SyncHandshake(BitPeer* peer, int target) noexcept {
    // For an accepted standard or masked peer, before we answer. The buffered prefix is checked
    // (the masked hash, or the info hash at 28..47), and once BITPEER_MUNGE_SIZE bytes are in, the
    // state moves to `target`. Drive's Select then sends our handshake, and Negotiate reads the
    // peer's in full.
    BitPeer* p = BitPeer_Checked(peer);
    const bool alive = ReadSome(p);
    const uint8_t* data = InputData(p);
    const int length = InputLength(p);
    bool match = true;
    if (p->type == BITPEER_TYPE_MUNGE) {
        uint8_t masked[20];
        MaskedHash(p->content, masked);
        const int n = length - 1 < 20 ? length - 1 : 20;
        if (n > 0) match = std::memcmp(data, masked, static_cast<size_t>(n)) == 0;
    } else if (length > 28) {
        const int n = (length < 48 ? length : 48) - 28;
        match = std::memcmp(data + 28, p->skey, static_cast<size_t>(n)) == 0;
    }
    if (!match) {
        BitPeer_Log(p, "Sync failed on hash");
        return 0;
    }
    if (length >= BITPEER_MUNGE_SIZE) {
        BitPeer_SetState(p, target);
        char names[64];
        BitPeer_TypeNames(p->type, names, sizeof names);
        BitPeer_Log(p, "Handshake Sync (%s)", names);
        return 1;
    }
    // Fewer bytes than that on a closed connection fail. On an open one the call returns 1 and
    // Drive waits.
    if (!alive) {
        BitPeer_Log(p, "Sync failed - connection closed");
        return 0;
    }
    return 1;
}

int BitPeer_ReceiveHandshake(BitPeer* peer, int target) noexcept {
    // The return is 1 both when the handshake completed and when more bytes are needed. Drive
    // tells them apart by whether the state changed to `target`.
    BitPeer* p = BitPeer_Checked(peer);
    const bool alive = ReadSome(p);
    const uint8_t* data = InputData(p);
    const int length = InputLength(p);
    const Step step = p->type == BITPEER_TYPE_MUNGE ? ReceiveMunge(p, data, length, target)
                                                    : ReceiveNormal(p, data, length, target);
    if (step == kFail) return 0;
    if (step == kWait && !alive) {
        BitPeer_Log(p, "Handshake failed - connection closed");
        return 0;
    }
    return 1;
}

int BitPeer_KeyExchange(BitPeer* peer, int target) noexcept {
    BitPeer* p = BitPeer_Checked(peer);
    // An outgoing connection makes its keys here on first use. An inbound one got them in
    // Identify.
    if (!p->haveKeys && !BitPeer_CreateKeys(p)) {
        BitPeer_Log(p, "Key Exchange failed - no random source");
        return 0;
    }
    const Step step = RunKeySteps(p, 5, ReadSome(p));
    if (step != kDone) return step == kWait ? 1 : 0;
    BitPeer_SetState(p, target);
    return 1;
}

int BitPeer_Identify(BitPeer* peer, Manager* manager, ManagerMember** member) noexcept {
    // Returns 1 with *member null to wait. It returns 1 with *member set when a transfer matched,
    // and the caller then holds that Manager reference. 0 means the connection is refused.
    BitPeer* p = BitPeer_Checked(peer);
    CORE_CHECK_POINTER(member);
    *member = nullptr;
    if (!p->manager) p->manager = manager;
    const bool alive = ReadSome(p);
    const uint32_t id = Stream_GetIdentifier(p->stream);
    if (p->state != BITPEER_STATE_IDENTIFY) {
        // The scan waits for BITPEER_MUNGE_SIZE bytes, enough to hold a standard header with its
        // info hash, or a masked hash.
        if (InputLength(p) < BITPEER_MUNGE_SIZE) {
            if (!alive) {
                BitPeer_Log(p, "Scan failed - connection closed");
                return 0;
            }
            return 1;
        }
        const uint8_t* data = InputData(p);
        const int inbound = InboundTypes(p);
        ManagerMember* m = nullptr;
        // A standard header whose info hash matches no transfer is not refused here. The masked
        // and encrypted checks below still run.
        if (data[0] == kProtocolLength && std::memcmp(data + 1, kProtocol, kProtocolLength) == 0) {
            if (!(inbound & BITPEER_TYPE_NORMAL)) {
                Print_Message(SEVERITY_ERROR, VERBOSITY_NORMAL,
                              "%.8X: Identified as normal connection - not currently acceptable type\n", id);
                return 0;
            }
            m = FindTransfer(manager,
                             [&](Content*, const uint8_t* hash) { return std::memcmp(hash, data + 28, 20) == 0; });
            if (m) {
                Content* content = Base_GetContent(Manager_GetMemberBase(m));
                if (Content_GetEncryptedOnly(content)) {
                    Print_Message(SEVERITY_WARNING, VERBOSITY_NORMAL,
                                  "%.8X: Closed torrent '%s' - client rejected - attempting to contact as a "
                                  "non-secure connection",
                                  id, Content_GetName(content));
                    Manager_ReleaseBase(manager, &m);
                    BitPeer_SetState(p, BITPEER_STATE_FAILURE);
                    return 0;
                }
                p->type = BITPEER_TYPE_NORMAL;
                *member = m;
                return 1;
            }
        }
        // The first 20 bytes are compared with each transfer's masked hash.
        m = FindTransfer(manager, [&](Content* content, const uint8_t*) {
            uint8_t masked[20];
            MaskedHash(content, masked);
            return std::memcmp(masked, data, 20) == 0;
        });
        if (m) {
            if (!(inbound & BITPEER_TYPE_MUNGE)) {
                Print_Message(SEVERITY_ERROR, VERBOSITY_NORMAL,
                              "%.8X: Identified as munge connection - not currently acceptable type", id);
                Manager_ReleaseBase(manager, &m);
                return 0;
            }
            p->type = BITPEER_TYPE_MUNGE;
            *member = m;
            return 1;
        }
        if (!(inbound & BITPEER_TYPE_PE)) {
            Print_Message(SEVERITY_ERROR, VERBOSITY_NORMAL, "%.8X: Unable to identify acceptable connection type", id);
            return 0;
        }
        // What is neither standard nor masked is treated as the peer's public key. The state
        // becomes Identify, so later calls skip this scan and go straight to the key steps.
        if (!BitPeer_CreateKeys(p)) return 0;
        BitPeer_SetState(p, BITPEER_STATE_IDENTIFY);
    }
    // The responder's key exchange up to the point where the initiator names its torrent.
    const Step step = RunKeySteps(p, 3, alive);
    if (step != kDone) return step == kWait ? 1 : 0;
    // The req2 ^ req3 hash must be buffered whole before each transfer's hash can be compared. It
    // is not consumed: CheckReq2 checks it again against skey in BitPeer_KeyExchange from step 3.
    if (InputLength(p) < MSE_HASH_SIZE) {
        if (!alive) {
            BitPeer_Log(p, "Key Exchange failed - connection closed");
            return 0;
        }
        return 1;
    }
    ManagerMember* m = FindTransfer(manager, [&](Content*, const uint8_t* hash) {
        uint8_t expected[MSE_HASH_SIZE];
        MSE_Req23Hash(hash, p->secret, expected);
        return std::memcmp(expected, InputData(p), MSE_HASH_SIZE) == 0;
    });
    if (m) {
        p->type = BITPEER_TYPE_PE;
        *member = m;
        return 1;
    }
    BitPeer_Log(p, "Unable to find content match - connection closed");
    return 0;
}

// --- Driver -----------------------------------------------------------------------------------

int BitPeer_Drive(BitPeer* peer, int writable) noexcept {
    BitPeer* p = BitPeer_Checked(peer);
    const bool encrypted = p->type == BITPEER_TYPE_PLAINTEXT || p->type == BITPEER_TYPE_PE;
    // A state reached in this call is worked on at once, so that bytes already buffered do not
    // wait for the next pass.
    for (int round = 0; round < 4; ++round) {
        const int state = p->state;
        const double waited = BitPeer_Now() - p->reference;
        switch (state) {
            case BITPEER_STATE_CONTACT:
            case BITPEER_STATE_HANDOFF:
                // An outgoing connection waits until the engine reports it writable and the
                // connect completes. PlainText and PE types then run the key exchange, the others
                // send a standard or masked handshake from Select.
                if (!IsAccepted(p)) {
                    if (!writable) return 1;
                    int connected = 0;
                    if (!Transport_PollConnect(p->transport, 0, &connected)) {
                        return CloseWith(p, "Handshake Phase (Select)");
                    }
                    if (!connected) return 1;
                    BitPeer_SetState(p, encrypted ? BITPEER_STATE_KEY_EXCHANGE : BITPEER_STATE_SELECT);
                } else if (encrypted) {
                    BitPeer_SetState(p, BITPEER_STATE_KEY_EXCHANGE);
                } else {
                    // An accepted standard or masked peer first shows the start of its handshake,
                    // then gets ours from Select.
                    if (!BitPeer_SyncHandshake(p, BITPEER_STATE_SELECT)) return CloseWith(p, "Handshake Phase (Sync)");
                    if (p->state == state) return 1;
                }
                break;
            case BITPEER_STATE_SELECT:
                // Pending output is flushed before our handshake is written.
                if (!Stream_Flush(p->stream)) return CloseWith(p, "Handshake Phase (Select)");
                if (!BitPeer_SendHandshake(p)) return CloseWith(p, "Handshake Phase (Write)");
                BitPeer_SetState(p, BITPEER_STATE_NEGOTIATE);
                break;
            case BITPEER_STATE_KEY_EXCHANGE:
                // The time-out is checked before each attempt. It counts from `reference`, set
                // when the handshake began.
                if (waited >= kHandshakeSeconds) return CloseWith(p, "Handshake timeout");
                if (!BitPeer_KeyExchange(p, BITPEER_STATE_NEGOTIATE)) {
                    return CloseWith(p, Stream_HasFailed(p->stream) ? "Handshake Phase (Negotiate)"
                                                                    : "Handshake Phase (KeyExchange)");
                }
                if (p->state == state) return 1;
                break;
            case BITPEER_STATE_NEGOTIATE:
                if (waited >= (p->type == BITPEER_TYPE_MUNGE ? kMungeWaitSeconds : kHandshakeSeconds)) {
                    return CloseWith(p, "Handshake timeout");
                }
                if (!BitPeer_ReceiveHandshake(p, BITPEER_STATE_GOOD)) {
                    return CloseWith(p, Stream_HasFailed(p->stream) ? "Handshake Phase (Negotiate)"
                                                                    : "Handshake Phase (Read)");
                }
                if (p->state == state) return 1;
                // Marking the address entry connected is what lets AlreadyConnected refuse a later
                // connection from the same peer id.
                if (IPListMember* member = AddressMember(p)) IPList_SetConnected(p->addresses, member);
                break;
            case BITPEER_STATE_GOOD:
                // Reading runs before writing in every pass.
                if (!BitPeer_ReadHandler(p)) return CloseWith(p, "Read Handler");
                if (!BitPeer_WriteHandler(p)) return CloseWith(p, "Write Handler");
                return 1;
            case BITPEER_STATE_FAILURE:
            case BITPEER_STATE_CLOSE:
                // 0 tells the caller that the peer has ended.
                return 0;
            // States not handled here, such as Inactive and Identify, are left untouched.
            default:
                return 1;
        }
    }
    return 1;
}

// --- Announcing our pieces ----------------------------------------------------------------------

int BitPeer_AnnounceHaves(BitPeer* peer) noexcept {
    BitPeer* p = BitPeer_Checked(peer);
    BitField* have = Content_GetHaveBits(p->content);
    const int pieces = BitField_GetSize(have);
    const bool complete = pieces > 0 && BitField_IsFull(have);
    // A complete transfer in a seeding mode other than normal advertises a random subset. Each
    // piece is kept when a random value modulo 100 is below 5 (super), 80 (stealth) or 90 (any
    // other mode); 1000 pieces in stealth mode give about 800. Without a random generator every
    // value is 0 and every piece is advertised.
    if (complete && p->seedingMode != BITPEER_SEED_NORMAL) {
        const int threshold = p->seedingMode == BITPEER_SEED_SUPER ? 5 : p->seedingMode == BITPEER_SEED_STEALTH ? 80 : 90;
        const char* name = p->seedingMode == BITPEER_SEED_SUPER     ? "Super"
                           : p->seedingMode == BITPEER_SEED_STEALTH ? "Stealth"
                                                                     : "Unknown";
        Random* random = p->manager ? Manager_GetRandom(p->manager) : nullptr;
        BitField_ClearAll(p->advertised);
        for (int i = 0; i < pieces; ++i) {
            const uint32_t r = random ? Random_Next(random) : 0;
            if (static_cast<int>(r % 100) < threshold) BitField_Set(p->advertised, i);
        }
        const int count = BitField_GetCount(p->advertised);
        BitPeer_Log(p, "Seeding mode (%s) - %d of %d (%.2f%%)", name, count, pieces, 100.0 * count / pieces);
    } else {
        // Otherwise the advertised field is an exact copy of what we have.
        BitField_Copy(p->advertised, have);
        if (complete) BitPeer_Log(p, "Seeding mode (%s) - %d of %d (%.2f%%)", "Normal", pieces, pieces, 100.0);
    }
    int ok = 1;
    // A fast peer hears have-all when we are complete and have-none when we have nothing. In every
    // other case the advertised field goes out as a bit field.
    if (p->fast && complete) {
        ok = Stream_WriteHaveAll(p->stream);
    } else if (p->fast && BitField_IsEmpty(have)) {
        ok = Stream_WriteHaveNone(p->stream);
    } else {
        const int bytes = BitField_GetByteCount(p->advertised);
        // At least one byte is allocated, so an empty field still gets a valid buffer.
        uint8_t* bits = static_cast<uint8_t*>(MEMORY_ALLOC(bytes > 0 ? bytes : 1));
        BitField_GetBytes(p->advertised, bits, bytes);
        ok = Stream_WriteBitField(p->stream, bits, bytes);
        MEMORY_FREE(bits, bytes > 0 ? bytes : 1);
    }
    if (!ok && Stream_HasFailed(p->stream)) return 0;
    if (p->fast && !BitPeer_GenerateFastSet(p)) return 0;
    // `reference` restarts after the announcement, and the peer log and GetReferenceTime measure
    // from here.
    p->reference = BitPeer_Now();
    return 1;
}

// --- Close ------------------------------------------------------------------------------------

int BitPeer_Close(BitPeer* peer, const char* reason, int failure) noexcept {
    BitPeer* p = BitPeer_Checked(peer);
    // Only the first close counts. A later call returns 0 and keeps the first reason and state.
    if (p->state == BITPEER_STATE_FAILURE || p->state == BITPEER_STATE_CLOSE) return 0;
    Text_Copy(p->closeReason, reason ? reason : "", sizeof p->closeReason);
    // Blocked means more corrupt pieces than good ones and at least 2 corrupt. Corrupt 2 and good
    // 1 blocks; corrupt 1 and good 0 does not.
    const bool blocked = p->corrupt > p->good && p->corrupt > 1;
    const double now = BitPeer_Now();
    // The performance summary is logged only for a connection that exchanged messages.
    if (p->messages > 0) {
        double averageIn = 0, averageOut = 0, peakIn = 0, peakOut = 0;
        if (p->transport) {
            Transport_GetAverageRates(p->transport, &averageIn, &averageOut);
            Transport_GetPeakRates(p->transport, &peakIn, &peakOut);
        }
        BitPeer_Log(p, "Bit Performance summary [Overall R:%.2fk W:%.2fk] [Max R:%.2fk W:%.2fk]", averageIn / 1024,
                    averageOut / 1024, peakIn / 1024, peakOut / 1024);
        // The unchoke times are the closed totals plus the still open interval. A peer unchoked 40
        // seconds ago with 100 seconds closed shows 140.
        const double unchokedBy = p->unchokedByPeerTotal + (!p->chokedByPeer && p->lastUnchokeByPeer > 0
                                                                ? now - p->lastUnchokeByPeer : 0);
        const double unchoking = p->unchokingTotal + (!p->choking && p->lastUnchokeOfPeer > 0
                                                         ? now - p->lastUnchokeOfPeer : 0);
        BitPeer_Log(p, "Time [T:%d R%d:%d (%d) W%d:%d (%d)]", static_cast<int>(now - p->handshakeTime),
                    p->chokedByPeer.load(), static_cast<int>(unchokedBy), static_cast<int>(p->averageReceive),
                    p->choking.load(), static_cast<int>(unchoking), static_cast<int>(p->averageSend));
        BitPeer_Log(p, "Piece results [Good:%d Corrupt:%d Bad:%d] Errors=%d%s", p->good, p->corrupt, p->bad,
                    p->errors, blocked ? " *Blocked*" : "");
        BitPeer_Log(p, "Total [R:%lldk W:%lldk] [SR:%d SW:%d]", static_cast<long long>(p->received.load() / 1024),
                    static_cast<long long>(p->sent.load() / 1024), SliceQueue_Count(p->requests),
                    SliceQueue_Count(p->sends));
    }
    BitPeer_Log(p, "Closing at [%s]", reason ? reason : "");
    // Outstanding requests are released before the state changes.
    BitPeer_ReleaseRequests(p);
    if (IPListMember* member = AddressMember(p)) {
        // The entry becomes BLOCKED when the peer is blocked, else RETRY for a failure, else
        // ENDED. This connection's byte counts are added to the entry's running totals.
        IPList_SetState(p->addresses, member,
                        blocked ? IPLIST_STATE_BLOCKED : failure ? IPLIST_STATE_RETRY : IPLIST_STATE_ENDED);
        int64_t received = 0, sent = 0;
        IPList_GetTotals(p->addresses, member, &received, &sent);
        IPList_SetTotals(p->addresses, member, received + p->received.load(), sent + p->sent.load());
    }
    BitPeer_SetState(p, failure ? BITPEER_STATE_FAILURE : BITPEER_STATE_CLOSE);
    // The stream is closed here. The transport itself is freed only by Delete.
    Stream_Close(p->stream);
    return 1;
}

// --- Getters ----------------------------------------------------------------------------------

int BitPeer_IsFast(BitPeer* peer) noexcept { return BitPeer_Checked(peer)->fast; }
int BitPeer_IsChokedByPeer(BitPeer* peer) noexcept { return BitPeer_Checked(peer)->chokedByPeer; }
int BitPeer_IsPeerInterested(BitPeer* peer) noexcept { return BitPeer_Checked(peer)->peerInterested; }
int BitPeer_IsChoking(BitPeer* peer) noexcept { return BitPeer_Checked(peer)->choking; }
int BitPeer_IsInterested(BitPeer* peer) noexcept { return BitPeer_Checked(peer)->interested; }
BitField* BitPeer_GetPeerBits(BitPeer* peer) noexcept { return BitPeer_Checked(peer)->peerBits; }
BitField* BitPeer_GetAdvertisedBits(BitPeer* peer) noexcept { return BitPeer_Checked(peer)->advertised; }
SliceQueue* BitPeer_GetRequestQueue(BitPeer* peer) noexcept { return BitPeer_Checked(peer)->requests; }
SliceQueue* BitPeer_GetSendQueue(BitPeer* peer) noexcept { return BitPeer_Checked(peer)->sends; }
Stream* BitPeer_GetStream(BitPeer* peer) noexcept { return BitPeer_Checked(peer)->stream; }
int BitPeer_GetErrors(BitPeer* peer) noexcept { return BitPeer_Checked(peer)->errors; }

int BitPeer_GetPeerID(BitPeer* peer, uint8_t* dst, int room) noexcept {
    BitPeer* p = BitPeer_Checked(peer);
    // 0 before a handshake has delivered the peer id, or when fewer than 20 bytes of room are
    // given.
    if (!p->hasPeerId || room < 20) return 0;
    std::memcpy(dst, p->peerId, 20);
    return 1;
}

void BitPeer_GetPieceResults(BitPeer* peer, int* good, int* corrupt, int* bad) noexcept {
    BitPeer* p = BitPeer_Checked(peer);
    if (good) *good = p->good;
    if (corrupt) *corrupt = p->corrupt;
    if (bad) *bad = p->bad;
}

void BitPeer_GetTotals(BitPeer* peer, int64_t* received, int64_t* sent, int64_t* confirmed, int64_t* corrupt,
                       int64_t* discarded) noexcept {
    BitPeer* p = BitPeer_Checked(peer);
    if (received) *received = p->received.load();
    if (sent) *sent = p->sent.load();
    if (confirmed) *confirmed = p->confirmed.load();
    if (corrupt) *corrupt = p->corruptBytes.load();
    if (discarded) *discarded = p->discarded.load();
}

int BitPeer_GetGrantedFast(BitPeer* peer, int* set, int room) noexcept {
    BitPeer* p = BitPeer_Checked(peer);
    // At most `room` entries are copied, but the full count is returned, so a caller can see that
    // its array was too small.
    for (int i = 0; i < p->grantedCount && i < room; ++i) set[i] = p->granted[i];
    return p->grantedCount;
}

double BitPeer_GetReferenceTime(BitPeer* peer) noexcept { return BitPeer_Checked(peer)->reference; }
double BitPeer_GetLastMessageTime(BitPeer* peer) noexcept { return BitPeer_Checked(peer)->lastMessage; }
double BitPeer_GetLastBlockTime(BitPeer* peer) noexcept { return BitPeer_Checked(peer)->lastBlock; }
double BitPeer_GetLastActivityTime(BitPeer* peer) noexcept { return BitPeer_Checked(peer)->lastActivity; }
double BitPeer_GetLastUnchokeTime(BitPeer* peer) noexcept { return BitPeer_Checked(peer)->lastUnchokeOfPeer; }
double BitPeer_GetLastServedTime(BitPeer* peer) noexcept { return BitPeer_Checked(peer)->lastServed; }
double BitPeer_GetAverageReceiveInterval(BitPeer* peer) noexcept { return BitPeer_Checked(peer)->averageReceive; }
