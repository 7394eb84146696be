// A tracker's answer body from outside, through the decoder the tracker client uses on
// every answer. Whatever arrives, the decode ends without reading outside the body, keeps
// at most the peer limit, and hands on only addresses that can be peers.
#include <cstdint>
#include <cstdlib>

#include "runtime/core.h"
#include "swarm/tracker.h"

namespace {

void Quiet(int, int, const char*) {}

void Check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Tracker* tracker = [] {
        Print_SetCallback(Quiet);
        Tracker* created = nullptr;
        Tracker_Create(&created);
        return created;
    }();
    if (size > static_cast<size_t>(TRACKER_BODY_LIMIT)) return 0;
    const IpAddress trackerAddress{{192, 0, 2, 1}};
    const int ok = Tracker_DecodeBody(tracker, data, static_cast<int64_t>(size), trackerAddress);
    Check(ok == 0 || ok == 1);
    const int count = Tracker_GetDecodedPeerCount(tracker);
    Check(count >= 0 && count <= TRACKER_MAX_PEERS);
    for (int i = 0; i < count; ++i) {
        TrackerPeer peer{};
        Check(Tracker_GetDecodedPeer(tracker, i, &peer) == 1);
        Check(peer.port >= 1 && peer.port <= 65535);
        Check(peer.address.bytes[0] != 0 && peer.address.bytes[0] < 224);
    }
    const int interval = Tracker_GetInterval(tracker);
    Check(interval == 0 || (interval >= TRACKER_MIN_INTERVAL && interval <= TRACKER_MAX_INTERVAL));
    int known = 0;
    IpAddress address{};
    int port = 0;
    Tracker_GetTraverseServer(tracker, &known, &address, &port);
    if (known) Check(port >= 1 && port <= 65535 && address.bytes[0] != 0 && address.bytes[0] < 224);
    int idLength = -1;
    uint8_t id[TRACKER_ID_MAX];
    Tracker_GetTrackerId(tracker, id, sizeof id, &idLength);
    Check(idLength >= 0 && idLength <= TRACKER_ID_MAX);
    char status[TRACKER_TEXT_ROOM];
    Tracker_GetStatusText(tracker, status, sizeof status);
    return 0;
}
