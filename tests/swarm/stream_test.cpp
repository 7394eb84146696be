/*
 * Tests the Stream layer, which frames messages with a four-byte big-endian length and moves them
 * between a transport and two BufferIO buffers, each of which can apply RC4. Most tests run
 * against a scripted fake UDT transport; one runs over loopback TCP. A global environment
 * registers the fake around transport startup and cleanup. Each fixture test gets a UDT transport,
 * the FakeWire behind it for scripting what receive returns and what send accepts, and a stream
 * whose log lines and engine messages are collected. Tests drive Read/HasMessage/Consume on the
 * input side and the Write functions and Flush on the output side, then compare wire bytes, buffer
 * totals, capacities and collected lines. TearDown compares memory in use against the start, so
 * every test must free what it creates.
 */
#include "swarm/stream.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <climits>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "runtime/rc4.h"
#include "support/test_support.h"
#include "swarm/bufferio.h"
#include "support/fake_wire.h"
#include "transport/transport.h"

namespace {

using namespace fakewire;

class Environment : public ::testing::Environment {
public:
    void SetUp() override {
        // The fake is registered before startup and removed only after cleanup, so the fixture's
        // UDT-typed transports are backed by it, which is what lets Of() reach their scripted
        // wire.
        Transport_RegisterUdt(&kFake);
        Transport_Startup();
    }
    void TearDown() override {
        Transport_Cleanup();
        Transport_RegisterUdt(nullptr);
    }
};
// The pointer is kept only so that the registration runs during static initialisation; googletest
// owns the environment it is given.
const auto* const gEnvironment = ::testing::AddGlobalTestEnvironment(new Environment);

// Engine messages and the stream's log lines of one test.
std::vector<std::string> gMessages;
std::vector<std::string> gLines;

// Stores the severity, a space, then the text, which is why expected messages look like "2 <id>:
// ..."; the middle argument is ignored.
void KeepMessage(int severity, int, const char* text) { gMessages.push_back(std::to_string(severity) + " " + text); }
// The peer argument is ignored; each log line becomes one entry.
void KeepLine(BitPeer*, const char* line) { gLines.push_back(line); }

// A stream on a fresh scripted transport, its lines collected; everything it made is freed
// at the end, which the fixture checks.
class StreamTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The snapshot comes before anything in the test allocates, so TearDown's comparison
        // covers everything the test creates.
        before_ = testsupport::MemoryInUse();
        gMessages.clear();
        gLines.clear();
        // The previous callback is restored in TearDown; without that, later code would keep
        // pushing into gMessages.
        previous_ = Print_GetCallback();
        Print_SetCallback(KeepMessage);
        Transport_Create(&transport_);
        // The type must be UDT before GetUDTSocket can hand out the native socket that Of() turns
        // into the fake wire.
        ASSERT_EQ(Transport_SetType(transport_, TRANSPORT_TYPE_UDT), 1);
        TransportNative* native = nullptr;
        ASSERT_EQ(Transport_GetUDTSocket(transport_, &native), 1);
        wire_ = Of(native);
        Stream_Create(&stream_);
        Stream_SetTransport(stream_, transport_);
        Stream_SetLog(stream_, KeepLine);
    }
    void TearDown() override {
        // The stream goes before the transport it uses, and the print callback is restored before
        // memory is measured.
        Stream_Delete(&stream_);
        Transport_Delete(&transport_);
        Print_SetCallback(previous_);
        const MemoryStats after = testsupport::MemoryInUse();
        EXPECT_EQ(after.blocks, before_.blocks);
        EXPECT_EQ(after.bytes, before_.bytes);
    }

    BufferIO* in() { return Stream_GetInputBuffer(stream_); }
    BufferIO* out() { return Stream_GetOutputBuffer(stream_); }
    // Copies the bytes the stream has received but not yet consumed.
    std::string Input() {
        const uint8_t* data = nullptr;
        int length = 0;
        Stream_GetInput(stream_, &data, &length);
        return std::string(reinterpret_cast<const char*>(data), static_cast<size_t>(length));
    }
    // Copies the bytes still queued in the output buffer, that is, those the wire has not accepted
    // yet.
    std::string Output() {
        return std::string(reinterpret_cast<const char*>(BufferIO_GetData(out())),
                           static_cast<size_t>(BufferIO_GetLength(out())));
    }

    MemoryStats before_{};
    PrintCallback previous_ = nullptr;
    Transport* transport_ = nullptr;
    // Script handle: inbox is what receive hands out from offset delivered, outbox collects sent
    // bytes, and the other fields shape each call.
    FakeWire* wire_ = nullptr;
    Stream* stream_ = nullptr;
};

// Network byte order, so Be32(258) gives the bytes 00 00 01 02.
std::string Be32(uint32_t value) {
    const uint32_t big = htonl(value);
    return std::string(reinterpret_cast<const char*>(&big), 4);
}

// memcpy allows reading a length field at any alignment inside the input buffer.
uint32_t Load32(const uint8_t* at) {
    uint32_t big = 0;
    std::memcpy(&big, at, 4);
    return ntohl(big);
}

// The length counts the id byte plus the payload: Frame(4, Be32(258)) has length 5 and is 9 bytes
// long, while Frame(id, "") is 5 bytes with length 1.
std::string Frame(int id, const std::string& payload) {
    return Be32(static_cast<uint32_t>(1 + payload.size())) + static_cast<char>(id) + payload;
}

// Builds expected ciphertext with an independent RC4 keyed the same way as the buffer under test.
std::string Crypted(const std::string& key, std::string bytes, size_t skip = 0) {
    Rc4* rc4 = nullptr;
    Rc4_Create(&rc4);
    Rc4_SetKey(rc4, key.data(), static_cast<int>(key.size()));
    // Encrypting skip zero bytes advances the key stream, so the result matches data that begins
    // skip bytes into the stream.
    std::string wasted(skip, '\0');
    Rc4_Crypt(rc4, wasted.data(), wasted.size());
    Rc4_Crypt(rc4, bytes.data(), bytes.size());
    Rc4_Delete(&rc4);
    return bytes;
}

// --- Framing ----------------------------------------------------------------------------------

// The length field is read unsigned and checked before any sum: near 2^32 it must not wrap
// into a small message that is then "complete".
TEST_F(StreamTest, LengthFieldAboveTheLimitFailsCleanly) {
    // Each case pairs a length field with its decimal form as it appears in the error message.
    struct Case {
        uint32_t length;
        const char* shown;
    } const cases[] = {{131086, "131086"},
                       {0x80000000u, "2147483648"},
                       {0xFFFFFFFCu, "4294967292"},
                       {0xFFFFFFFFu, "4294967295"}};
    // The identifier as eight uppercase hex digits, the prefix the stream puts on its engine
    // messages.
    const std::string id = [&] {
        char text[16];
        std::snprintf(text, sizeof text, "%.8X", Stream_GetIdentifier(stream_));
        return std::string(text);
    }();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shown);
        gMessages.clear();
        // Each case starts from a closed stream and a reopened wire at offset 0, so the previous
        // case's bytes do not carry over.
        Stream_Close(stream_);
        wire_->open = true;
        wire_->inbox = Be32(c.length) + std::string(64, '\7');
        wire_->delivered = 0;
        // Read still succeeds: an oversized length is a framing error, not a transport failure.
        ASSERT_EQ(Stream_Read(stream_, 0), 1);
        int complete = -1;
        // HasMessage returns 0 with complete 0 for an unacceptable header, and ConsumeMessage
        // refuses, so nothing is skipped.
        EXPECT_EQ(Stream_HasMessage(stream_, &complete), 0);
        EXPECT_EQ(complete, 0);
        EXPECT_EQ(Stream_ConsumeMessage(stream_), 0);
        // 68 = the 4-byte length field + 64 filler bytes, all still held.
        EXPECT_EQ(Input().size(), 68u);
        ASSERT_EQ(gMessages.size(), 1u);
        // Exactly one severity-2 message per case.
        EXPECT_EQ(gMessages[0], "2 " + id + ": Message too long (" + c.shown + " > 131085)");
    }
}

TEST_F(StreamTest, LongestMessageIsAcceptedOnceWhole) {
    // Arrives in uneven pieces: one read takes all there is, growing the buffer past its start.
    const std::string body(131085, 'b');
    // 131085 is the largest length the message above allows; the whole message is 131089 bytes.
    const std::string message = Be32(131085) + body;
    // A HAVE frame follows, so the test also sees the next message come out intact after the long
    // one.
    wire_->inbox = message + Frame(STREAM_HAVE, Be32(9));
    // Each receive call hands out at most 7001 bytes.
    wire_->receiveChunk = 7001;
    int complete = -1;
    // HasMessage returns 1 even on empty input; only complete tells whether a whole message is
    // present.
    ASSERT_EQ(Stream_HasMessage(stream_, &complete), 1);
    EXPECT_EQ(complete, 0);

    // The inbox ends one byte short of the long message; delivered is left alone, so a later read
    // resumes from the missing byte.
    wire_->inbox.resize(message.size() - 1);
    ASSERT_EQ(Stream_Read(stream_, 0), 1);
    ASSERT_EQ(Stream_HasMessage(stream_, &complete), 1);
    EXPECT_EQ(complete, 0);
    // An incomplete message is not consumed; ConsumeMessage returns 0 and leaves the input as it
    // was.
    EXPECT_EQ(Stream_ConsumeMessage(stream_), 0);

    wire_->inbox = message + Frame(STREAM_HAVE, Be32(9));
    ASSERT_EQ(Stream_Read(stream_, 0), 1);
    ASSERT_EQ(Stream_HasMessage(stream_, &complete), 1);
    EXPECT_EQ(complete, 1);
    EXPECT_EQ(Input().substr(0, message.size()), message);
    ASSERT_EQ(Stream_ConsumeMessage(stream_), 1);
    ASSERT_EQ(Stream_HasMessage(stream_, &complete), 1);
    EXPECT_EQ(complete, 1);
    EXPECT_EQ(Input(), Frame(STREAM_HAVE, Be32(9)));
    ASSERT_EQ(Stream_ConsumeMessage(stream_), 1);
    EXPECT_EQ(Input(), "");
    // The buffer had to grow to its maximum to hold the 131089-byte message.
    EXPECT_EQ(BufferIO_GetCapacity(in()), BUFFERIO_MAX_CAPACITY);
    // Total counts every byte ever received: 131089 + 9 = 131098.
    EXPECT_EQ(BufferIO_GetTotal(in()), static_cast<int64_t>(wire_->inbox.size()));
    EXPECT_TRUE(gMessages.empty());
}

// A full buffer of small messages taken one by one, with a message split across two reads:
// every message comes out whole and in order, and the split one is completed by the next read.
TEST_F(StreamTest, ManySmallMessagesAcrossReads) {
    std::string stream;
    // Every seventh entry is a 4-byte keep-alive (length 0), the rest 9-byte HAVE frames: 5715 × 4
    // + 34285 × 9 = 331425 bytes.
    for (int i = 0; i < 40000; ++i) stream += i % 7 == 0 ? Be32(0) : Frame(STREAM_HAVE, Be32(static_cast<uint32_t>(i)));
    wire_->inbox = stream;
    std::string seen;
    int reads = 0;
    while (seen.size() < stream.size()) {
        // Reads with and without a budget leave taken bytes at the front in different places.
        ASSERT_LT(reads++, 200);
        // Odd-numbered reads get a budget of 50001 bytes, even ones none.
        ASSERT_EQ(Stream_Read(stream_, reads % 2 ? 50001 : 0), 1);
        int complete = 0;
        // Drains only complete messages; a split one waits for the next read.
        while (Stream_HasMessage(stream_, &complete) && complete) {
            const uint8_t* data = nullptr;
            int length = 0;
            Stream_GetInput(stream_, &data, &length);
            const uint32_t size = Load32(data);
            // The length field does not count its own 4 bytes, hence size + 4.
            seen.append(reinterpret_cast<const char*>(data), size + 4);
            ASSERT_EQ(Stream_ConsumeMessage(stream_), 1);
        }
    }
    EXPECT_EQ(seen, stream);
    // More than one read proves that messages split across reads were completed correctly.
    EXPECT_GT(reads, 1);
    EXPECT_EQ(Input(), "");
}

TEST_F(StreamTest, ConsumeTakesOnlyWhatIsThere) {
    wire_->inbox = "abcdef";
    ASSERT_EQ(Stream_Read(stream_, 0), 1);
    // A negative count or one beyond the 6 held bytes is refused and leaves the input untouched.
    EXPECT_EQ(Stream_Consume(stream_, -1), 0);
    EXPECT_EQ(Stream_Consume(stream_, 7), 0);
    EXPECT_EQ(Stream_Consume(stream_, 2), 1);
    EXPECT_EQ(Input(), "cdef");
    EXPECT_EQ(Stream_Consume(stream_, 4), 1);
    EXPECT_EQ(Input(), "");
}

// --- Reading ----------------------------------------------------------------------------------

TEST_F(StreamTest, ReadTakesAllThereIsUnlessABudgetStopsIt) {
    wire_->inbox = std::string(100000, 'x');
    wire_->receiveChunk = 1000;
    // With 1000-byte chunks, the 3000-byte budget stops after exactly three chunks.
    ASSERT_EQ(Stream_Read(stream_, 3000), 1);
    EXPECT_EQ(Input().size(), 3000u);
    // A budget of 0 means no limit: the rest of the 100000 bytes arrives.
    ASSERT_EQ(Stream_Read(stream_, 0), 1);
    EXPECT_EQ(Input(), wire_->inbox);
    EXPECT_EQ(BufferIO_GetTotal(in()), 100000);
    // The read went on until a call found nothing; the next read asks once and finds nothing.
    const int calls = wire_->receiveCalls;
    ASSERT_EQ(Stream_Read(stream_, 0), 1);
    EXPECT_EQ(wire_->receiveCalls, calls + 1);
}

TEST_F(StreamTest, PeerCloseKeepsWhatArrivedAndStopsReading) {
    wire_->inbox = Frame(STREAM_HAVE, Be32(3));
    wire_->receiveChunk = 4;
    wire_->peerClosed = true;
    // A peer close makes Read return 0 and marks the stream failed, while the bytes delivered
    // before it stay.
    EXPECT_EQ(Stream_Read(stream_, 0), 0);
    EXPECT_EQ(Stream_HasFailed(stream_), 1);
    EXPECT_EQ(Input(), wire_->inbox);
    // 9 = the whole HAVE frame, received in 4-byte chunks.
    EXPECT_EQ(BufferIO_GetTotal(in()), 9);
    const int calls = wire_->receiveCalls;
    EXPECT_EQ(Stream_Read(stream_, 0), 0);
    // A failed stream no longer calls receive at all.
    EXPECT_EQ(wire_->receiveCalls, calls);
    // What arrived before the close can still be handled.
    int complete = 0;
    ASSERT_EQ(Stream_HasMessage(stream_, &complete), 1);
    EXPECT_EQ(complete, 1);
}

TEST_F(StreamTest, FullInputAtItsLimitFailsTheReadWithoutClosing) {
    // Ten bytes more than the input buffer can hold.
    wire_->inbox = std::string(BUFFERIO_MAX_CAPACITY + 10, 'z');
    ASSERT_EQ(Stream_Read(stream_, 0), 1);
    EXPECT_EQ(Input().size(), static_cast<size_t>(BUFFERIO_MAX_CAPACITY));
    // A read into a full buffer returns 0 but does not fail the stream, unlike a dead connection.
    EXPECT_EQ(Stream_Read(stream_, 0), 0);
    EXPECT_EQ(Stream_HasFailed(stream_), 0);
    // Taking some out makes room again.
    ASSERT_EQ(Stream_Consume(stream_, BUFFERIO_FILL_ROOM), 1);
    ASSERT_EQ(Stream_Read(stream_, 0), 1);
    // Once BUFFERIO_FILL_ROOM bytes are consumed, the last 10 bytes fit: MAX - FILL_ROOM + 10.
    EXPECT_EQ(Input().size(), static_cast<size_t>(BUFFERIO_MAX_CAPACITY - BUFFERIO_FILL_ROOM + 10));
}

// --- Writing ----------------------------------------------------------------------------------

TEST_F(StreamTest, ShortSendsLeaveTheRestBufferedAndCountOnlyWhatWentOut) {
    // Sends move one byte per call, and the wire has room for five bytes in all.
    wire_->sendChunk = 1;
    wire_->sendRoom = 5;
    ASSERT_EQ(Stream_WriteHave(stream_, 0x01020304), 1);
    // Only the first five of the nine-byte HAVE frame reached the wire.
    EXPECT_EQ(wire_->outbox, Frame(STREAM_HAVE, Be32(0x01020304)).substr(0, 5));
    // Total counts bytes actually sent, 5, not the 9 appended.
    EXPECT_EQ(BufferIO_GetTotal(out()), 5);
    EXPECT_EQ(Stream_OutputPending(stream_), 1);
    EXPECT_EQ(Output(), Frame(STREAM_HAVE, Be32(0x01020304)).substr(5));

    wire_->sendRoom = INT64_MAX;
    // The keep-alive write first sends the four queued bytes, so the frame order on the wire is
    // kept.
    ASSERT_EQ(Stream_WriteKeepAlive(stream_), 1);
    EXPECT_EQ(wire_->outbox, Frame(STREAM_HAVE, Be32(0x01020304)) + Be32(0));
    // 13 = the 9-byte HAVE frame + the 4-byte keep-alive.
    EXPECT_EQ(BufferIO_GetTotal(out()), 13);
    EXPECT_EQ(Stream_OutputPending(stream_), 0);
}

TEST_F(StreamTest, RequestsAndCancelsWaitForTheCallersFlush) {
    ASSERT_EQ(Stream_WriteRequest(stream_, 1, 16384, 16384), 1);
    ASSERT_EQ(Stream_WriteCancel(stream_, 2, 0, 16384), 1);
    // No send call yet: request and cancel frames are only queued.
    EXPECT_EQ(wire_->sendCalls, 0);
    EXPECT_EQ(Stream_OutputPending(stream_), 1);
    ASSERT_EQ(Stream_Flush(stream_), 1);
    EXPECT_EQ(wire_->outbox, Frame(STREAM_REQUEST, Be32(1) + Be32(16384) + Be32(16384)) +
                                 Frame(STREAM_CANCEL, Be32(2) + Be32(0) + Be32(16384)));
    // Requests beyond what fits flush the earlier ones first instead of failing.
    wire_->outbox.clear();
    // 1000 requests of 17 bytes each (4 + 1 + 12) exceed the initial capacity several times over.
    std::string expected;
    for (int i = 0; i < 1000; ++i) {
        ASSERT_EQ(Stream_WriteRequest(stream_, i, 0, 16384), 1);
        expected += Frame(STREAM_REQUEST, Be32(static_cast<uint32_t>(i)) + Be32(0) + Be32(16384));
    }
    ASSERT_EQ(Stream_Flush(stream_), 1);
    EXPECT_EQ(wire_->outbox, expected);
    // The capacity did not grow, which shows that earlier frames were flushed to make room rather
    // than the buffer being enlarged.
    EXPECT_EQ(BufferIO_GetCapacity(out()), BUFFERIO_INITIAL_CAPACITY);
}

TEST_F(StreamTest, WritersProduceTheirFramesAndLines) {
    // The bitfield bytes are sent unchanged; the log shows the byte count.
    const uint8_t bits[3] = {0xFF, 0x80, 0x01};
    struct Case {
        const char* line;
        std::string bytes;
        std::function<int()> write;
    } const cases[] = {
        {"[Write] Keep alive", Be32(0), [&] { return Stream_WriteKeepAlive(stream_); }},
        {"[Write] Flow [0:Choke]", Frame(0, ""), [&] { return Stream_WriteFlow(stream_, STREAM_CHOKE); }},
        {"[Write] Flow [1:Unchoke]", Frame(1, ""), [&] { return Stream_WriteFlow(stream_, STREAM_UNCHOKE); }},
        {"[Write] Flow [2:Interested]", Frame(2, ""), [&] { return Stream_WriteFlow(stream_, STREAM_INTERESTED); }},
        {"[Write] Flow [3:Not Interested]", Frame(3, ""),
         [&] { return Stream_WriteFlow(stream_, STREAM_NOT_INTERESTED); }},
        {"[Write] Have it [258]", Frame(4, Be32(258)), [&] { return Stream_WriteHave(stream_, 258); }},
        {"[Write] BitField [3]", Frame(5, "\xFF\x80\x01"), [&] { return Stream_WriteBitField(stream_, bits, 3); }},
        {"[Write] BitField [0]", Frame(5, ""), [&] { return Stream_WriteBitField(stream_, nullptr, 0); }},
        {"[Write] Looking for [7:32768:16384]", Frame(6, Be32(7) + Be32(32768) + Be32(16384)),
         [&] { return Stream_WriteRequest(stream_, 7, 32768, 16384) && Stream_Flush(stream_); }},
        {"[Write] Send Piece (9:16:5)", Frame(7, Be32(9) + Be32(16) + "block"),
         [&] {
             // taken reports how many block bytes were queued; 5 means the whole block.
             int taken = 0;
             return Stream_WritePiece(stream_, 9, 16, "block", 5, &taken) && taken == 5;
         }},
        {"[Write] Cancel [7:32768:16384]", Frame(8, Be32(7) + Be32(32768) + Be32(16384)),
         [&] { return Stream_WriteCancel(stream_, 7, 32768, 16384) && Stream_Flush(stream_); }},
        {"[Write] Suggest [65536]", Frame(13, Be32(65536)), [&] { return Stream_WriteSuggest(stream_, 65536); }},
        {"[Write] Have all", Frame(14, ""), [&] { return Stream_WriteHaveAll(stream_); }},
        {"[Write] Have none", Frame(15, ""), [&] { return Stream_WriteHaveNone(stream_); }},
        {"[Write] Send Reject (1:2:3)", Frame(16, Be32(1) + Be32(2) + Be32(3)),
         [&] { return Stream_WriteReject(stream_, 1, 2, 3); }},
        {"[Write] Allow Fast [-1]", Frame(17, "\xFF\xFF\xFF\xFF"), [&] { return Stream_WriteAllowFast(stream_, -1); }},
        {"[Write] Buffer [4]", "\x13" "Bit", [&] { return Stream_WriteBytes(stream_, "\x13" "Bit", 4); }},
    };
    // Each writer logs exactly one line and leaves nothing pending; the request and cancel cases
    // flush themselves.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        wire_->outbox.clear();
        gLines.clear();
        ASSERT_EQ(c.write(), 1);
        EXPECT_EQ(wire_->outbox, c.bytes);
        EXPECT_EQ(gLines, std::vector<std::string>{c.line});
        EXPECT_EQ(Stream_OutputPending(stream_), 0);
    }
}

// The reservation covers the whole message or nothing is written: a header without its block
// would desynchronise the peer.
TEST_F(StreamTest, PieceThatDoesNotFitIsNotWrittenAndGoesLater) {
    const std::string block(16384, 'p');
    // The wire accepts nothing, so pieces pile up in the output buffer until one no longer fits.
    wire_->sendRoom = 0;
    int queued = 0;
    for (;;) {
        int taken = -1;
        ASSERT_EQ(Stream_WritePiece(stream_, queued, 0, block.data(), 16384, &taken), 1);
        // taken 0 with result 1 means no room now, not failure.
        if (taken == 0) break;
        EXPECT_EQ(taken, 16384);
        ++queued;
        ASSERT_LT(queued, 20);
    }
    // Each piece frame is 16384 + 13 bytes (4 length, 1 id, 4 index, 4 begin), so the count is how
    // many whole frames fit in the maximum capacity.
    EXPECT_EQ(queued, BUFFERIO_MAX_CAPACITY / (16384 + 13));
    EXPECT_EQ(BufferIO_GetLength(out()), queued * (16384 + 13));
    // One log line per queued piece; the refused one logged nothing.
    EXPECT_EQ(gLines.size(), static_cast<size_t>(queued));

    // With room again, the next piece first pushes out all queued ones, in order.
    wire_->sendRoom = INT64_MAX;
    int taken = 0;
    ASSERT_EQ(Stream_WritePiece(stream_, queued, 0, block.data(), 16384, &taken), 1);
    EXPECT_EQ(taken, 16384);
    EXPECT_EQ(Stream_OutputPending(stream_), 0);
    std::string expected;
    for (int i = 0; i <= queued; ++i) expected += Frame(STREAM_PIECE, Be32(static_cast<uint32_t>(i)) + Be32(0) + block);
    EXPECT_EQ(wire_->outbox, expected);
}

TEST_F(StreamTest, DeadConnectionIsToldApartFromAFullOutput) {
    // Full output: no room now, the connection is fine.
    ASSERT_EQ(BufferIO_Append(out(), transport_, std::string(BUFFERIO_MAX_CAPACITY - 100, 'q').data(),
                              BUFFERIO_MAX_CAPACITY - 100),
              1);
    wire_->sendRoom = 0;
    // Only 100 bytes are free and the wire takes nothing, so reserving 200 fails, yet the buffer
    // is not marked failed.
    EXPECT_EQ(BufferIO_Reserve(out(), transport_, 200), 0);
    EXPECT_EQ(BufferIO_HasFailed(out()), 0);
    EXPECT_EQ(BufferIO_Append(out(), transport_, std::string(200, 'r').data(), 200), 0);
    EXPECT_EQ(BufferIO_HasFailed(out()), 0);
    int taken = -1;
    // A piece that cannot fit returns 1 with taken 0, and the buffer length is unchanged.
    EXPECT_EQ(Stream_WritePiece(stream_, 0, 0, "x", 1000, &taken), 1);
    EXPECT_EQ(taken, 0);
    EXPECT_EQ(BufferIO_GetLength(out()), BUFFERIO_MAX_CAPACITY - 100);

    // The flush that would make room fails: every path reports it, nothing is appended.
    wire_->sendFails = true;
    // Once the flush's send fails, the buffer is marked failed and every later append is refused.
    EXPECT_EQ(BufferIO_Reserve(out(), transport_, 200), 0);
    EXPECT_EQ(BufferIO_HasFailed(out()), 1);
    EXPECT_EQ(BufferIO_Append(out(), transport_, "r", 1), 0);
    // Now the piece write itself returns 0 and takes nothing.
    EXPECT_EQ(Stream_WritePiece(stream_, 0, 0, "x", 1, &taken), 0);
    EXPECT_EQ(taken, 0);
    EXPECT_EQ(Stream_WriteHave(stream_, 1), 0);
    EXPECT_EQ(Stream_HasFailed(stream_), 1);
    EXPECT_EQ(BufferIO_GetLength(out()), BUFFERIO_MAX_CAPACITY - 100);
    const int calls = wire_->sendCalls;
    // A failed stream's Flush returns 0 without calling send.
    EXPECT_EQ(Stream_Flush(stream_), 0);
    EXPECT_EQ(wire_->sendCalls, calls);

    // Closing starts over.
    Stream_Close(stream_);
    // Close clears the failure and discards the queued output.
    EXPECT_EQ(Stream_HasFailed(stream_), 0);
    EXPECT_EQ(Stream_OutputPending(stream_), 0);
}

TEST_F(StreamTest, PieceNoOutputCouldHoldIsRefused) {
    struct Case {
        int length;
        int result, taken;
    } const cases[] = {{-1, 0, 0}, {BUFFERIO_MAX_CAPACITY - 12, 0, 0}, {BUFFERIO_MAX_CAPACITY - 13, 1, BUFFERIO_MAX_CAPACITY - 13}};
    const std::string block(BUFFERIO_MAX_CAPACITY, 'w');
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        wire_->outbox.clear();
        int taken = -1;
        EXPECT_EQ(Stream_WritePiece(stream_, 1, 0, block.data(), c.length, &taken), c.result);
        EXPECT_EQ(taken, c.taken);
        // When accepted, the whole frame reaches the wire; when refused, nothing does.
        EXPECT_EQ(wire_->outbox.size(), static_cast<size_t>(c.taken ? c.taken + 13 : 0));
        // A refusal of an impossible size does not fail the stream.
        EXPECT_EQ(Stream_HasFailed(stream_), 0);
    }
}

TEST_F(StreamTest, OutputGrowsDoublingUpToItsLimit) {
    // The wire takes nothing, so all appends stay buffered and capacity growth can be seen.
    wire_->sendRoom = 0;
    struct Case {
        // Trace: INITIAL bytes fit without growth, and one more byte doubles the capacity. Since
        // the final append of MAX - 35121 ends exactly at MAX, INITIAL + 1 + 30000 = 35121 and
        // INITIAL is 5120. A length of 35121 exceeds 4 × 5120 = 20480, so capacity doubles again
        // to 40960.
        int append, result, capacity;
    } const cases[] = {
        {BUFFERIO_INITIAL_CAPACITY, 1, BUFFERIO_INITIAL_CAPACITY},
        {1, 1, 2 * BUFFERIO_INITIAL_CAPACITY},
        {30000, 1, 8 * BUFFERIO_INITIAL_CAPACITY},
        {BUFFERIO_MAX_CAPACITY - 35121, 1, BUFFERIO_MAX_CAPACITY},
        {1, 0, BUFFERIO_MAX_CAPACITY},
    };
    // One byte longer than MAX, so any case can take its slice.
    const std::string bytes(BUFFERIO_MAX_CAPACITY + 1, 'g');
    int length = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.append);
        EXPECT_EQ(BufferIO_Append(out(), transport_, bytes.data(), c.append), c.result);
        length += c.result ? c.append : 0;
        EXPECT_EQ(BufferIO_GetLength(out()), length);
        EXPECT_EQ(BufferIO_GetCapacity(out()), c.capacity);
    }
    EXPECT_EQ(length, BUFFERIO_MAX_CAPACITY);
    BufferIO* fresh = nullptr;
    BufferIO_Create(&fresh);
    // A single append above MAX is refused outright, while exactly MAX bytes fit in one call.
    EXPECT_EQ(BufferIO_Append(fresh, transport_, bytes.data(), BUFFERIO_MAX_CAPACITY + 1), 0);
    EXPECT_EQ(BufferIO_Append(fresh, transport_, bytes.data(), BUFFERIO_MAX_CAPACITY), 1);
    // The extra buffer must be freed here, or TearDown's memory check fails.
    BufferIO_Delete(&fresh);
}

// --- Cipher placement -------------------------------------------------------------------------

TEST_F(StreamTest, OutputIsEncryptedWhenAppendedNotWhenSent) {
    const std::string key = "output key";
    // The wire accepts nothing, so all three writes stay queued; the cipher state at append time
    // decides their bytes.
    wire_->sendRoom = 0;
    BufferIO_SetKey(out(), key.data(), static_cast<int>(key.size()));
    BufferIO_SetCipher(out(), 1);
    ASSERT_EQ(Stream_WriteBytes(stream_, "handshake", 9), 1);
    ASSERT_EQ(Stream_WriteHave(stream_, 5), 1);
    // The keep-alive appended after switching off stays clear, although it leaves in the same
    // flush.
    BufferIO_SetCipher(out(), 0);
    ASSERT_EQ(Stream_WriteKeepAlive(stream_), 1);
    EXPECT_EQ(wire_->outbox, "");
    wire_->sendRoom = INT64_MAX;
    ASSERT_EQ(Stream_Flush(stream_), 1);
    // One key stream runs over the handshake bytes and then the HAVE frame, so the expected bytes
    // encrypt their concatenation.
    EXPECT_EQ(wire_->outbox, Crypted(key, "handshake" + Frame(STREAM_HAVE, Be32(5))) + Be32(0));
}

TEST_F(StreamTest, InputBufferedBeforeTheSwitchStaysAsItArrived) {
    const std::string key = "input key";
    const std::string clear = "clear bytes";
    const std::string secret(20000, 's');
    // These bytes arrive before any key is set and stay clear.
    wire_->inbox = clear;
    ASSERT_EQ(Stream_Read(stream_, 0), 1);
    BufferIO_SetKey(in(), key.data(), static_cast<int>(key.size()));
    BufferIO_SetCipher(in(), 1);
    // Arrives in odd pieces: the key stream runs on across calls and reads.
    wire_->inbox += Crypted(key, secret);
    // 333-byte chunks under a 5000-byte budget, then unlimited: decryption must carry the key
    // stream across calls and reads.
    wire_->receiveChunk = 333;
    ASSERT_EQ(Stream_Read(stream_, 5000), 1);
    ASSERT_EQ(Stream_Read(stream_, 0), 1);
    // Bytes buffered before the switch are not decrypted retroactively.
    EXPECT_EQ(Input(), clear + secret);

    // The caller decrypts what predates the switch with the same state: the stream goes on.
    Stream_Close(stream_);
    wire_->open = true;
    BufferIO_SetKey(in(), key.data(), static_cast<int>(key.size()));
    wire_->inbox = Crypted(key, "early" + secret);
    wire_->delivered = 0;
    // Only the first five encrypted bytes are delivered, read with the cipher still off.
    wire_->inbox.resize(5);
    ASSERT_EQ(Stream_Read(stream_, 0), 1);
    // Decrypting them with the buffer's own RC4 advances its state by five, so the later enabled
    // cipher continues at byte five.
    Rc4_Crypt(BufferIO_GetCipher(in()), BufferIO_GetData(in()), 5);
    BufferIO_SetCipher(in(), 1);
    // delivered is not reset, so the wire resumes right after the five bytes already handed out.
    wire_->inbox = Crypted(key, "early" + secret);
    ASSERT_EQ(Stream_Read(stream_, 0), 1);
    EXPECT_EQ(Input(), "early" + secret);
}

TEST_F(StreamTest, ResetClearsCipherAndCounts) {
    const std::string key = "k";
    BufferIO_SetKey(out(), key.data(), 1);
    BufferIO_SetCipher(out(), 1);
    ASSERT_EQ(Stream_WriteBytes(stream_, "abc", 3), 1);
    // Reset switches the cipher off and zeroes the total, so the next write goes out plain.
    BufferIO_Reset(out());
    EXPECT_EQ(BufferIO_GetCipherOn(out()), 0);
    EXPECT_EQ(BufferIO_GetTotal(out()), 0);
    ASSERT_EQ(Stream_WriteBytes(stream_, "abc", 3), 1);
    // The same key after a reset starts the key stream over.
    BufferIO_SetKey(out(), key.data(), 1);
    BufferIO_SetCipher(out(), 1);
    ASSERT_EQ(Stream_WriteBytes(stream_, "abc", 3), 1);
    // The third write matches a fresh key stream from its start, not one continued after the first
    // "abc".
    EXPECT_EQ(wire_->outbox, Crypted(key, "abc") + "abc" + Crypted(key, "abc"));
}

// --- Owner and end ----------------------------------------------------------------------------

TEST_F(StreamTest, DeleteReportsAnOpenTransportAndTheBufferSizes) {
    char id[16];
    std::snprintf(id, sizeof id, "%.8X", Stream_GetIdentifier(stream_));
    {
        // Captures the diagnostic text printed when a stream is deleted.
        testsupport::DiagnosticCapture capture;
        Stream* open = nullptr;
        Stream_Create(&open);
        Stream_SetTransport(open, transport_);
        Stream_SetLog(open, KeepLine);
        // The wire takes nothing, so 9000 bytes stay queued and the output grows past its initial
        // 5k.
        wire_->sendRoom = 0;
        ASSERT_EQ(Stream_WriteBytes(open, std::string(9000, 'a').data(), 9000), 1);
        gLines.clear();
        Stream_Delete(&open);
        EXPECT_EQ(open, nullptr);
        // Deleting a stream whose transport is still open logs this one line.
        EXPECT_EQ(gLines, std::vector<std::string>{"Stream not closed on exit"});
        // Buffer sizes in k: input at its initial 5k, output doubled to 10k.
        EXPECT_EQ(capture.text(), std::string(id) + ": Buffer (In:5k  Out:10k)\n");
    }
    {
        // Without a log function the lines go out as engine messages with the identifier.
        testsupport::DiagnosticCapture capture;
        Stream* open = nullptr;
        Stream_Create(&open);
        Stream_SetTransport(open, transport_);
        gMessages.clear();
        Stream_Delete(&open);
        // With no log function the line becomes a severity-0 engine message prefixed with the
        // identifier.
        EXPECT_EQ(gMessages, std::vector<std::string>{"0 " + std::string(id) + ": Stream not closed on exit"});
    }
    {
        testsupport::DiagnosticCapture capture;
        Stream* closed = nullptr;
        Stream_Create(&closed);
        Stream_SetTransport(closed, transport_);
        Stream_SetLog(closed, KeepLine);
        gLines.clear();
        ASSERT_EQ(Stream_Close(closed), 1);
        // Closing the stream closed the shared transport; the fixture still deletes it in
        // TearDown.
        EXPECT_EQ(Transport_IsOpen(transport_), 0);
        Stream_Delete(&closed);
        EXPECT_TRUE(gLines.empty());
        // Streams on transport_ print the same identifier as the fixture's stream.
        EXPECT_EQ(capture.text(), std::string(id) + ": Buffer (In:5k  Out:5k)\n");
        Stream* bare = nullptr;
        Stream_Create(&bare);
        capture.clear();
        Stream_Delete(&bare);
        // A stream with no transport prints an identifier of all zeros.
        EXPECT_EQ(capture.text(), "00000000: Buffer (In:5k  Out:5k)\n");
    }
}

TEST_F(StreamTest, OwnerIsSetOnce) {
    // Any non-null address serves as the owner; the test only compares pointers.
    BitPeer* owner = reinterpret_cast<BitPeer*>(&gLines);
    Stream_SetParent(stream_, owner);
    EXPECT_EQ(Stream_GetParent(stream_), owner);
    // A second set ends the process with exit code 1 and this message; EXPECT_EXIT runs it in a
    // child process.
    EXPECT_EXIT(Stream_SetParent(stream_, owner), ::testing::ExitedWithCode(1), "Parent handle already set");
}

// --- Over real sockets ------------------------------------------------------------------------

struct TcpPair {
    // Listener, connecting end a and accepted end b over loopback; b and a are non-blocking once
    // set up.
    Transport* listener = nullptr;
    Transport* a = nullptr;
    Transport* b = nullptr;
    TcpPair() {
        // Port 0 lets the system choose; the real port is read back with GetLocalAddress.
        const IpAddress loopback = {{127, 0, 0, 1}};
        Transport_Create(&listener);
        Transport_SetType(listener, TRANSPORT_TYPE_NORMAL);
        Transport_Open(listener, TRANSPORT_PROTOCOL_STREAM);
        Transport_Bind(listener, loopback, 0);
        Transport_Listen(listener);
        IpAddress address{};
        int port = 0;
        Transport_GetLocalAddress(listener, &address, &port);
        Transport_Create(&a);
        Transport_SetType(a, TRANSPORT_TYPE_NORMAL);
        Transport_Open(a, TRANSPORT_PROTOCOL_STREAM);
        // The connect is non-blocking, so it returns at once and is completed later by
        // PollConnect.
        Transport_SetBlocking(a, 0);
        Transport_Connect(a, loopback, port);
        // Accepts are retried up to 200 times, 5 ms apart; b may stay null, which the test checks.
        for (int i = 0; i < 200 && !b; ++i) {
            Transport_Accept(listener, &b);
            if (!b) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (b) Transport_SetBlocking(b, 0);
        int connected = 0;
        // Waits for a's connect to finish; the result is not checked here.
        Transport_PollConnect(a, 1000, &connected);
    }
    ~TcpPair() {
        Transport_Delete(&b);
        Transport_Delete(&a);
        Transport_Delete(&listener);
    }
};

// Encrypted blocks one way over loopback, then the receiver goes away: the sender's stream
// reports the dead connection (no signal), the receiver's read reports the close.
TEST(StreamOverTcp, EncryptedBlocksArriveWholeAndACloseIsSeen) {
    TcpPair pair;
    // Without an accepted end there is nothing to test.
    ASSERT_NE(pair.b, nullptr);
    Stream* sender = nullptr;
    Stream* receiver = nullptr;
    Stream_Create(&sender);
    Stream_Create(&receiver);
    Stream_SetTransport(sender, pair.a);
    Stream_SetTransport(receiver, pair.b);
    // The sender's per-piece log lines are dropped.
    Stream_SetLog(sender, [](BitPeer*, const char*) {});
    const std::string key = "keyA";
    // Both sides use the same key, and since all data flows one way, the two key streams stay in
    // step from their first byte.
    BufferIO_SetKey(Stream_GetOutputBuffer(sender), key.data(), 4);
    BufferIO_SetCipher(Stream_GetOutputBuffer(sender), 1);
    BufferIO_SetKey(Stream_GetInputBuffer(receiver), key.data(), 4);
    BufferIO_SetCipher(Stream_GetInputBuffer(receiver), 1);

    constexpr int kBlocks = 200;
    std::vector<uint8_t> block(16384);
    int sent = 0, received = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Runs until all blocks arrive or 20 seconds pass.
    while (received < kBlocks && std::chrono::steady_clock::now() < deadline) {
        if (sent < kBlocks) {
            // The contents depend on the block number and offset, truncated to a byte.
            for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(sent * 7 + i);
            int taken = 0;
            ASSERT_EQ(Stream_WritePiece(sender, sent, 0, block.data(), 16384, &taken), 1);
            // taken 0 means the output is full; the same block is tried again next pass.
            if (taken) ++sent;
        } else {
            // Once everything is queued, only flushing remains.
            ASSERT_EQ(Stream_Flush(sender), 1);
        }
        ASSERT_EQ(Stream_Read(receiver, 0), 1);
        int complete = 0;
        while (Stream_HasMessage(receiver, &complete) && complete) {
            const uint8_t* data = nullptr;
            int length = 0;
            Stream_GetInput(receiver, &data, &length);
            // 16393 = 1 id byte + 4 index + 4 begin + 16384 block bytes.
            ASSERT_EQ(Load32(data), 16384u + 9);
            ASSERT_EQ(data[4], STREAM_PIECE);
            ASSERT_EQ(Load32(data + 5), static_cast<uint32_t>(received));
            // Samples every 4097th byte; the block starts after the 13-byte header.
            for (int i = 0; i < 16384; i += 4097) ASSERT_EQ(data[13 + i], static_cast<uint8_t>(received * 7 + i));
            ++received;
            ASSERT_EQ(Stream_ConsumeMessage(receiver), 1);
        }
    }
    EXPECT_EQ(received, kBlocks);
    // 200 frames of 16384 + 13 bytes each, counted the same on both ends.
    EXPECT_EQ(BufferIO_GetTotal(Stream_GetInputBuffer(receiver)), int64_t{kBlocks} * (16384 + 13));
    EXPECT_EQ(BufferIO_GetTotal(Stream_GetOutputBuffer(sender)), int64_t{kBlocks} * (16384 + 13));

    // The receiver closes; the sender's writes fail within a few tries, and its read sees it.
    ASSERT_EQ(Stream_Close(receiver), 1);
    int result = 1;
    // Writes may still be accepted locally for a while after the peer closes, so up to 100 tries
    // are made, 5 ms apart.
    for (int i = 0; i < 100 && result; ++i) {
        result = Stream_WriteHave(sender, i);
        if (result) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(result, 0);
    EXPECT_EQ(Stream_HasFailed(sender), 1);
    // Reading on the failed sender returns 0.
    EXPECT_EQ(Stream_Read(sender, 0), 0);

    // Closing before deletion avoids the "Stream not closed on exit" line.
    Stream_Close(sender);
    Stream_Delete(&sender);
    Stream_Delete(&receiver);
}

}  // namespace
