// The tracker client: every Base owns one. It announces the transfer to the torrent's HTTP
// trackers ("started" when the Base starts, updates at the interval the tracker asks for,
// "completed" when the content becomes complete, "stopped" when the Base stops), puts the
// peers of each answer into the Base's address list, and moves on to the next announce URL
// when one fails repeatedly; when every URL has been given up it waits an hour and starts
// over. Answers may name a traverse server (hole punching) and carry an "X-TrackerParam"
// header whose tokens switch on the Fast extension, ask for extra counters in the next
// announces and carry client options for the application.
//
// The engine thread ticks the client (Tracker_Tick); the HTTP request runs in stepped mode,
// one step per tick, so a tick never blocks (host names go to the resolver's workers).
//
// Everything a tracker sends is hostile until checked: the body is at most
// TRACKER_BODY_LIMIT bytes, at most TRACKER_MAX_PEERS peers are read from one answer, the
// interval is clamped to TRACKER_MIN_INTERVAL..TRACKER_MAX_INTERVAL, addresses that can be
// no peer (0.0.0.0/8, 224.0.0.0 and above, port 0) are dropped, partial entries are not
// read, and outside texts reach log lines only escaped and cut.
//
// Announce URLs may carry a private tracker's passkey: log lines show a URL as its scheme,
// host and port only; the query is never printed.
//
// Threads: the tick (engine thread) and the state setters (any thread) take the client's
// lock; the phase, Fast flag and last ping are atomics read without it. The HTTP client
// and the response reader belong to the tick.
#pragma once

#include <cstdint>

#include "net/socket.h"
#include "runtime/core.h"

struct Base;
struct Tracker;

extern const char TrackerClass[];   // "BASE\tracker"

// Phases.
enum : int {
    TRACKER_PHASE_IDLE = 0,
    TRACKER_PHASE_STARTING = 1,    // the next request says "started"
    TRACKER_PHASE_LEECHING = 2,
    TRACKER_PHASE_COMPLETED = 3,   // the next request says "completed"
    TRACKER_PHASE_SEEDING = 4,
    TRACKER_PHASE_STOPPING = 5,    // the next request says "stopped"
};

// Request steps.
enum : int {
    TRACKER_STEP_WAITING = 0,    // waiting for the next contact
    TRACKER_STEP_TO_SEND = 1,
    TRACKER_STEP_RUNNING = 2,
    TRACKER_STEP_ANSWERED = 3,
};

inline constexpr int TRACKER_TEXT_ROOM = 320;
inline constexpr int TRACKER_AGENT_ROOM = 80;
// A longer tracker id is not kept (a cut id would name nobody).
inline constexpr int TRACKER_ID_MAX = 64;
// A query that does not fit is not sent (never a cut one).
inline constexpr int TRACKER_QUERY_ROOM = 2048;
inline constexpr int64_t TRACKER_BODY_LIMIT = 2ll << 20;
inline constexpr int TRACKER_MAX_PEERS = 1000;
inline constexpr int TRACKER_MIN_INTERVAL = 30;
inline constexpr int TRACKER_MAX_INTERVAL = 7200;
// After every announce URL has been given up.
inline constexpr int TRACKER_GIVE_UP_INTERVAL = 3600;
inline constexpr int TRACKER_TIMEOUT = 15;    // seconds without progress on one request
inline constexpr int TRACKER_DEADLINE = 60;   // seconds for one whole request

// Called after each answer with the Base, the client, the data and the "X-TrackerParam"
// text ("" when the answer had none); outside the client's lock.
typedef void (*TrackerOptionsReceiver)(Base* base, Tracker* tracker, void* data, const char* parameters);
// A clock in seconds (Clock_Seconds by default); tests install their own.
typedef double (*TrackerClock)();

// One peer read from an answer.
struct TrackerPeer {
    IpAddress address;
    int port;
};

int Tracker_Create(Tracker** tracker) noexcept;
// Frees everything; a null *tracker is ignored; *tracker becomes null.
void Tracker_Delete(Tracker** tracker) noexcept;
// Once: a second call stops the process with "Parent handle already set\n".
int Tracker_SetBase(Tracker* tracker, Base* base) noexcept;

// 1: from idle, phase "starting" with a contact at the next tick. 0: from any other phase,
// phase "stopping" with a contact at the next tick. A start asked for while a stop is still
// being announced takes effect once the stop has ended.
int Tracker_SetActive(Tracker* tracker, int active) noexcept;
// The phase is not idle (an announce is still to be finished).
int Tracker_IsActive(Tracker* tracker) noexcept;
int Tracker_GetPhase(Tracker* tracker) noexcept;
int Tracker_GetStep(Tracker* tracker) noexcept;
// The next tick contacts the tracker (a phase-2 request then says "completed" when the
// content is complete).
int Tracker_AnnounceNow(Tracker* tracker) noexcept;
int Tracker_SetVerbose(Tracker* tracker, int verbose) noexcept;
// Below 1 counts as 1.
int Tracker_SetRetryInterval(Tracker* tracker, int seconds) noexcept;
int Tracker_SetMaxFailures(Tracker* tracker, int failures) noexcept;
int Tracker_SetOptionsReceiver(Tracker* tracker, void* data, TrackerOptionsReceiver receiver) noexcept;
// Null restores Clock_Seconds.
int Tracker_SetClock(Tracker* tracker, TrackerClock clock) noexcept;

// The last "failure reason" received (escaped).
int Tracker_GetStatusText(Tracker* tracker, char* dst, int room) noexcept;
// The last answer's "X-TrackerParam" header held the token "UseFast".
int Tracker_GetUseFast(Tracker* tracker) noexcept;
int Tracker_GetParameters(Tracker* tracker, char* dst, int room) noexcept;
int Tracker_GetInterval(Tracker* tracker) noexcept;
int Tracker_GetFailures(Tracker* tracker) noexcept;
int Tracker_GetPrivate(Tracker* tracker) noexcept;
// The tracker id held (at most TRACKER_ID_MAX bytes); *length 0 when none.
int Tracker_GetTrackerId(Tracker* tracker, void* dst, int room, int* length) noexcept;
// Whether the last decoded answer named a traverse server, and which.
int Tracker_GetTraverseServer(Tracker* tracker, int* known, IpAddress* address, int* port) noexcept;
double Tracker_GetLastPing(Tracker* tracker) noexcept;
int Tracker_SetLastPing(Tracker* tracker, double seconds) noexcept;

// On the engine thread, once per pass: one step of the announce cycle.
void Tracker_Tick(Tracker* tracker) noexcept;

// Decodes an answer's body into the client: status text, interval, tracker id, private
// flag, traverse server (a zero first byte stands for trackerAddress) and the peers, which
// Tracker_GetDecodedPeer then reads (the tick adds them to the Base's address list). 1 on
// success; 0 for an unusable body or a "failure reason".
int Tracker_DecodeBody(Tracker* tracker, const void* body, int64_t length, IpAddress trackerAddress) noexcept;
int Tracker_GetDecodedPeerCount(Tracker* tracker) noexcept;
int Tracker_GetDecodedPeer(Tracker* tracker, int index, TrackerPeer* peer) noexcept;

// The percent-encoding of tracker values: A-Z a-z 0-9 - . _ ~ as they are, every other byte
// as %XX (upper-case). 0 (and dst "") when the result does not fit room - 1 characters.
int Tracker_EncodeBytes(const void* bytes, int length, char* dst, int room) noexcept;

// Formats into the last line (at most 319 characters) and counts it; when verbose, also
// Print_Message severity 0, verbosity 1000.
void Tracker_Log(Tracker* tracker, const char* format, ...) noexcept TORVA_PRINTF(2, 3);
// The last line; returns the line counter.
int Tracker_GetLastLine(Tracker* tracker, char* dst, int room) noexcept;
