// Buffered IO: one growing buffer with a read offset, and an RC4 state applied in place.
#include "swarm/bufferio.h"

#include <climits>
#include <cstring>

#include "runtime/memory.h"

extern const char BufferIOClass[] = "BASE\\bufferio";
static const char* const kCoreSource = BufferIOClass;

struct BufferIO {
    ClassHandle classHandle;
    uint8_t* data;
    int capacity;
    int start;      // bytes before it are consumed (input) or sent (output)
    int length;     // bytes buffered from start on
    int64_t total;
    int cipherOn;
    int failed;     // a Transport call failed; nothing more goes to it until Reset
    Rc4* rc4;
};
CORE_TAG_FIRST(BufferIO);

namespace {

BufferIO* Checked(BufferIO* io) {
    CORE_CHECK_CLASS(io, BufferIOClass);
    return io;
}

// Moves the buffered bytes to the front of the buffer.
void Compact(BufferIO* io) {
    if (io->start == 0) return;
    if (io->length > 0) std::memmove(io->data, io->data + io->start, static_cast<size_t>(io->length));
    io->start = 0;
}

// Grows (doubling, capped) until at least `needed` bytes fit; the buffered bytes land at the
// front of the new buffer. 0 when the cap is in the way; the buffer is then unchanged.
int Grow(BufferIO* io, int needed) {
    if (needed <= io->capacity) return 1;
    if (needed > BUFFERIO_MAX_CAPACITY) return 0;
    int capacity = io->capacity;
    while (capacity < needed) capacity = capacity > BUFFERIO_MAX_CAPACITY / 2 ? BUFFERIO_MAX_CAPACITY : capacity * 2;
    uint8_t* data = static_cast<uint8_t*>(MEMORY_ALLOC(capacity));
    if (io->length > 0) std::memcpy(data, io->data + io->start, static_cast<size_t>(io->length));
    MEMORY_FREE(io->data, io->capacity);
    io->data = data;
    io->capacity = capacity;
    io->start = 0;
    return 1;
}

// Room for n more bytes behind the buffered ones, growing when the whole buffer is too small.
int MakeRoom(BufferIO* io, int n) {
    if (io->capacity - io->start - io->length >= n) return 1;
    if (io->capacity - io->length >= n) {
        Compact(io);
        return 1;
    }
    return Grow(io, io->length + n);
}

}  // namespace

int BufferIO_Create(BufferIO** io) noexcept {
    CORE_CHECK_POINTER(io);
    BufferIO* made = MEMORY_NEW(BufferIO, BufferIOClass);
    made->data = static_cast<uint8_t*>(MEMORY_ALLOC(BUFFERIO_INITIAL_CAPACITY));
    made->capacity = BUFFERIO_INITIAL_CAPACITY;
    Rc4_Create(&made->rc4);
    *io = made;
    return 1;
}

void BufferIO_Delete(BufferIO** io) noexcept {
    CORE_CHECK_POINTER(io);
    BufferIO* b = *io;
    if (!b) return;
    CORE_CHECK_CLASS(b, BufferIOClass);
    Rc4_Delete(&b->rc4);
    MEMORY_FREE(b->data, b->capacity);
    MEMORY_FREE(*io, sizeof(BufferIO));
}

int BufferIO_Fill(BufferIO* io, Transport* transport, int budget) noexcept {
    Checked(io);
    CORE_CHECK_POINTER(transport);
    if (io->failed) return 0;
    // The rest of the last pass moves to the front only when the space behind it runs short.
    if (io->capacity - io->start - io->length < BUFFERIO_FILL_ROOM) Compact(io);
    if (io->capacity - io->length < BUFFERIO_FILL_ROOM && !Grow(io, io->length + BUFFERIO_FILL_ROOM)) return 0;
    const int64_t limit = budget > 0 ? budget : INT64_MAX;
    int64_t taken = 0;
    while (taken < limit) {
        if (io->start + io->length == io->capacity) {
            // Filled while the Transport still delivers: a bigger buffer means fewer, larger
            // reads. At the cap the rest waits for the next pass.
            if (io->start > 0) Compact(io);
            else if (!Grow(io, io->capacity + 1)) break;
        }
        const int64_t room = io->capacity - io->start - io->length;
        const int ask = static_cast<int>(room < limit - taken ? room : limit - taken);
        uint8_t* at = io->data + io->start + io->length;
        int received = 0;
        const int ok = Transport_Receive(transport, at, ask, &received);
        if (received > 0) {
            CORE_ASSERT(received <= ask, "Transport received %d bytes into %d\n", received, ask);
            if (io->cipherOn) Rc4_Crypt(io->rc4, at, static_cast<size_t>(received));
            io->length += received;
            io->total += received;
            taken += received;
        }
        if (!ok) {
            io->failed = 1;
            return 0;
        }
        if (received == 0) break;
    }
    return 1;
}

int BufferIO_Consume(BufferIO* io, int n) noexcept {
    Checked(io);
    if (n < 0 || n > io->length) return 0;
    io->length -= n;
    io->start = io->length == 0 ? 0 : io->start + n;
    return 1;
}

int BufferIO_Flush(BufferIO* io, Transport* transport) noexcept {
    Checked(io);
    CORE_CHECK_POINTER(transport);
    if (io->failed) return 0;
    while (io->length > 0) {
        int sent = 0;
        const int ok = Transport_Send(transport, io->data + io->start, io->length, &sent);
        if (sent > 0) {
            CORE_ASSERT(sent <= io->length, "Transport sent %d bytes of %d\n", sent, io->length);
            io->start += sent;
            io->length -= sent;
            io->total += sent;
        }
        if (!ok) {
            io->failed = 1;
            break;
        }
        if (sent == 0) break;
    }
    if (io->length == 0) io->start = 0;
    return io->failed ? 0 : 1;
}

int BufferIO_Append(BufferIO* io, Transport* transport, const void* bytes, int n) noexcept {
    Checked(io);
    CORE_ASSERT(n >= 0, "BufferIO append of %d bytes\n", n);
    if (io->failed) return 0;
    if (n == 0) return 1;
    CORE_CHECK_POINTER(bytes);
    if (io->capacity - io->length < n && !BufferIO_Flush(io, transport)) return 0;
    if (!MakeRoom(io, n)) return 0;
    uint8_t* at = io->data + io->start + io->length;
    std::memcpy(at, bytes, static_cast<size_t>(n));
    if (io->cipherOn) Rc4_Crypt(io->rc4, at, static_cast<size_t>(n));
    io->length += n;
    return 1;
}

int BufferIO_Write(BufferIO* io, Transport* transport, const void* bytes, int n) noexcept {
    return BufferIO_Append(io, transport, bytes, n) && BufferIO_Flush(io, transport) ? 1 : 0;
}

int BufferIO_Reserve(BufferIO* io, Transport* transport, int n) noexcept {
    Checked(io);
    CORE_ASSERT(n >= 0, "BufferIO reserve of %d bytes\n", n);
    if (io->failed) return 0;
    if (n > BUFFERIO_MAX_CAPACITY) return 0;
    if (io->capacity - io->length < n && !BufferIO_Flush(io, transport)) return 0;
    return MakeRoom(io, n);
}

void BufferIO_SetKey(BufferIO* io, const void* key, int length) noexcept {
    Checked(io);
    Rc4_Reset(io->rc4);
    Rc4_SetKey(io->rc4, key, length);
}

Rc4* BufferIO_GetCipher(BufferIO* io) noexcept { return Checked(io)->rc4; }

void BufferIO_SetCipher(BufferIO* io, int on) noexcept { Checked(io)->cipherOn = on ? 1 : 0; }

int BufferIO_GetCipherOn(const BufferIO* io) noexcept {
    CORE_CHECK_CLASS(io, BufferIOClass);
    return io->cipherOn;
}

void BufferIO_Reset(BufferIO* io) noexcept {
    Checked(io);
    io->start = 0;
    io->length = 0;
    io->total = 0;
    io->cipherOn = 0;
    io->failed = 0;
    Rc4_Reset(io->rc4);
}

uint8_t* BufferIO_GetData(BufferIO* io) noexcept {
    Checked(io);
    return io->data + io->start;
}

int BufferIO_GetLength(const BufferIO* io) noexcept {
    CORE_CHECK_CLASS(io, BufferIOClass);
    return io->length;
}

int BufferIO_GetCapacity(const BufferIO* io) noexcept {
    CORE_CHECK_CLASS(io, BufferIOClass);
    return io->capacity;
}

int64_t BufferIO_GetTotal(const BufferIO* io) noexcept {
    CORE_CHECK_CLASS(io, BufferIOClass);
    return io->total;
}

int BufferIO_HasFailed(const BufferIO* io) noexcept {
    CORE_CHECK_CLASS(io, BufferIOClass);
    return io->failed;
}
