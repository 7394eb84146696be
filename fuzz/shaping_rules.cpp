// Traffic shape rules from a settings document: configure a shaper, bind the classes of a
// metafile, then admit and update on a simulated clock across midnight. Whatever the rules
// say, nothing may abort, overflow or read outside the document.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "runtime/assoclist.h"
#include "runtime/core.h"
#include "runtime/xml.h"
#include "shaping/trafficshape.h"

namespace {

// Simulated clock for the shaper: the static callbacks read it back through the user pointer set
// in the hook, and starting at minute 1438 (23:58) lets the run cross midnight.
struct Clock {
    double seconds = 10.0;
    int minute = 23 * 60 + 58;
    static double Seconds(void* user) { return static_cast<Clock*>(user)->seconds; }
    static int Minute(void* user) { return static_cast<Clock*>(user)->minute; }
};

void Quiet(int, int, const char*) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Inputs above 1 << 18 bytes (262144) are skipped.
    if (size > (1 << 18)) return 0;
    Print_SetCallback(Quiet);
    XmlDocument* doc = nullptr;
    Xml_Create(&doc);
    // An exact-size copy, so any read past the document falls outside its heap block.
    std::vector<uint8_t> bytes(data, data + size);
    if (Xml_LoadBytes(doc, bytes.data(), static_cast<int64_t>(bytes.size()))) {
        TrafficShape* shaper = nullptr;
        TrafficShape_Create(&shaper);
        Clock clock;
        // The hook points at this local clock, so the shaper is deleted inside this block, before
        // the clock goes away.
        TrafficShapeClock hook{&clock, Clock::Seconds, Clock::Minute};
        TrafficShape_SetClock(shaper, &hook);
        // A document may switch logging on: its lines go nowhere.
        TrafficShape_SetLogPath(shaper, "/dev/null");
        TrafficShape_Configure(doc, shaper, "Application.TrafficShape");
        char peerClass[TRAFFICSHAPE_CLASS_ROOM];
        AssocList* sources = nullptr;
        AssocList_Create(&sources);
        TrafficShape_BindClasses(doc, "Application.TrafficShape.Objects", "a.torrent", peerClass, sizeof peerClass,
                                 sources);
        // A lookup that fails leaves its handle at 0, and the later calls still use it.
        int handles[3] = {0, 0, 0};
        TrafficShape_GetLookupHandle(shaper, peerClass[0] ? peerClass : TRAFFICSHAPE_CLASS_PEER, &handles[0]);
        TrafficShape_GetLookupHandleFromID(shaper, TRAFFICSHAPE_INCOMING, "b", &handles[1]);
        AssocEntry* entry = nullptr;
        // Only the first bound source class is looked up.
        if (AssocList_First(sources, &entry)) {
            char cls[ASSOC_TEXT_ROOM];
            AssocList_GetEntry(sources, entry, nullptr, 0, cls, sizeof cls);
            TrafficShape_GetLookupHandle(shaper, cls, &handles[2]);
        }
        TrafficShape_SetBurstAllowance(shaper, handles[0], TRAFFICSHAPE_OUTGOING, 20000);
        for (int step = 0; step < 200; ++step) {
            // Steps 49, 99, 149 and 199 jump one hour and the rest move 0.05 s; the minute
            // advances at steps 39, 79, 119, 159 and 199, going 1438, 1439, then wrapping to 0 at
            // step 79.
            clock.seconds += (step % 50 == 49) ? 3600.0 : 0.05;
            if (step % 40 == 39) clock.minute = (clock.minute + 1) % 1440;
            TrafficShape_Update(shaper);
            for (int h = 0; h < 3; ++h) {
                // Sizes are 1000+step for handle 0, 8000+step for handle 1 and 15000+step for
                // handle 2, each sent for direction values 0 and 1.
                for (int d = 0; d < 2; ++d) TrafficShape_AllowSend(shaper, handles[h], d, 1000 + 7000 * h + step);
            }
        }
        TrafficShape_PrintStatus(shaper);
        AssocList_Delete(&sources);
        TrafficShape_Delete(&shaper);
    }
    Xml_Delete(&doc);
    return 0;
}
