// A scripted transport for tests and fuzz targets, registered as the UDT kind
// (Transport_RegisterUdt(&fakewire::kFake)): no sockets, every byte under the caller's control.
#pragma once

#include <climits>
#include <cstdint>
#include <cstring>
#include <string>

#include "transport/transport.h"

namespace fakewire {

// Registered as the UDT kind: it delivers its inbox in pieces of at most receiveChunk bytes
// per call and accepts at most sendChunk bytes per call while sendRoom lasts, so tests choose
// exactly where reads and writes stop short.
struct FakeWire {
    std::string inbox;
    size_t delivered = 0;
    int receiveChunk = INT_MAX;
    bool peerClosed = false;     // once the inbox is delivered, the receive fails
    std::string outbox;
    int sendChunk = INT_MAX;
    int64_t sendRoom = INT64_MAX;
    bool sendFails = false;
    bool open = true;
    int receiveCalls = 0;
    int sendCalls = 0;
    bool accepted = false;       // Transport_IsAccepted: the far end connected to us
};

FakeWire* Of(TransportNative* native) { return reinterpret_cast<FakeWire*>(native); }

template <typename Result, typename... Args>
Result Unused(Args...) noexcept {
    return Result();
}

constexpr TransportOperations kFake = {
    .selectCapacity = []() noexcept { return 1; },
    .selectClear = Unused,
    .selectAdd = Unused,
    .selectIsSet = Unused,
    .selectWait = Unused,
    .selectCreate = [](TransportNativeSet** set) noexcept {
        *set = nullptr;
        return 0;
    },
    .selectDestroy = [](TransportNativeSet** set) noexcept { *set = nullptr; },
    .open = Unused,
    .isOpen = [](TransportNative* s) noexcept { return Of(s)->open ? 1 : 0; },
    .isConnected = [](TransportNative* s) noexcept { return Of(s)->accepted ? 1 : 0; },
    .bind = Unused,
    .connect = Unused,
    .listen = Unused,
    .accept = [](TransportNative*, TransportNative** accepted) noexcept {
        *accepted = nullptr;
        return 0;
    },
    .close = [](TransportNative* s) noexcept {
        Of(s)->open = false;
        return 1;
    },
    .send = [](TransportNative* s, const void* data, int length, int* sent) noexcept {
        FakeWire* w = Of(s);
        ++w->sendCalls;
        if (w->sendFails || !w->open) return 0;
        int64_t n = length < w->sendChunk ? length : w->sendChunk;
        if (n > w->sendRoom) n = w->sendRoom;
        w->outbox.append(static_cast<const char*>(data), static_cast<size_t>(n));
        w->sendRoom -= n;
        *sent = static_cast<int>(n);
        return 1;
    },
    .receive = [](TransportNative* s, void* buffer, int length, int* received) noexcept {
        FakeWire* w = Of(s);
        ++w->receiveCalls;
        const size_t left = w->inbox.size() - w->delivered;
        if (left == 0) return w->peerClosed ? 0 : 1;
        size_t n = left < static_cast<size_t>(length) ? left : static_cast<size_t>(length);
        if (n > static_cast<size_t>(w->receiveChunk)) n = static_cast<size_t>(w->receiveChunk);
        std::memcpy(buffer, w->inbox.data() + w->delivered, n);
        w->delivered += n;
        *received = static_cast<int>(n);
        return 1;
    },
    .getPeerAddress = Unused,
    .getLocalAddress = Unused,
    .getRemoteAddress = [](TransportNative*, IpAddress* address, int* port) noexcept {
        *address = IpAddress{{10, 1, 2, 3}};
        *port = 6881;
        return 1;
    },
    .formatRemoteAddress = Unused,
    .setBlocking = Unused,
    .setReuseAddress = Unused,
    .setBacklog = Unused,
    .resetStatistics = Unused,
    .getAverageRates = Unused,
    .getPeakRates = Unused,
    .getCurrentRates = Unused,
    .setRateLimits = Unused,
    .getReceiveWait = Unused,
    .getSendWait = Unused,
    .getLastError = [](TransportNative*) noexcept { return 0; },
    .getLastErrorText = [](TransportNative*) noexcept { return ""; },
    .create = [](TransportNative** s) noexcept {
        *s = reinterpret_cast<TransportNative*>(new FakeWire);
        return 1;
    },
    .destroy = [](TransportNative** s) noexcept {
        delete Of(*s);
        *s = nullptr;
    },
    .pollConnect = [](TransportNative*, int, int* connected) noexcept {
        *connected = 1;
        return 1;
    },
    .startup = []() noexcept { return 1; },
    .cleanup = []() noexcept { return 1; },
};

}  // namespace fakewire
