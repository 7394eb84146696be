// Rules from settings.xml: the section read into rule sets, the classes bound per metafile, and
// settings that would shape nothing or stop a class reported and made harmless.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/assoclist.h"
#include "runtime/xml.h"
#include "shaping/trafficshape.h"
#include "shaping_rig.h"
#include "support/test_support.h"

using namespace shaping;

namespace {

const char kSettings[] = R"(<?xml version="1.0"?>
<Application>
  <User><SavePath>x</SavePath></User>
  <TrafficShape>
    <Enabled>1</Enabled>
    <Logging>0</Logging>
    <StatusInterval>10</StatusInterval>
    <Rules>
      <RuleSet ID="day">
        <RuleRoot ID="all" Bandwidth="100">
          <Rule ID="peers" CeilingRate="70" AssuredRate="20"/>
          <Rule ID="web" CeilingRate="30" AllowBorrow="no"/>
        </RuleRoot>
        <TimeSpan><StartTime>08:00</StartTime><EndTime>24:00</EndTime></TimeSpan>
        <Direction>Incoming</Direction>
        <Active>1</Active>
      </RuleSet>
      <RuleSet ID="up">
        <RuleRoot ID="total" Bandwidth="50">
          <Rule ID="group" CeilingRate="100">
            <Rule ID="peers" CeilingRate="1"/>
            <Rule ID="web" CeilingRate="1" Regulated="0"/>
          </Rule>
        </RuleRoot>
      </RuleSet>
    </Rules>
    <Objects>
      <Object>
        <MetaFile>other.torrent</MetaFile>
        <TrafficShapeRule>nobody</TrafficShapeRule>
      </Object>
      <Object>
        <MetaFile>Big.Torrent</MetaFile>
        <TrafficShapeRule Type="Peer">first</TrafficShapeRule>
        <TrafficShapeRule>peers</TrafficShapeRule>
        <TrafficShapeRule Type="ReliableSource" ID="web">http://a.example/x</TrafficShapeRule>
        <TrafficShapeRule Type="ReliableSource">http://b.example/x?a=1&amp;b=2</TrafficShapeRule>
        <TrafficShapeRule Type="ReliableSource" ID="web2">HTTP://A.example/x</TrafficShapeRule>
      </Object>
    </Objects>
  </TrafficShape>
</Application>
)";

// Owns one parsed XML document for the length of a scope. Copying is deleted so Xml_Delete runs
// only once per Xml_Create. A failed load is recorded as a test failure through EXPECT_EQ, but the
// object is still built.
struct Doc {
    XmlDocument* doc = nullptr;
    explicit Doc(const std::string& text) {
        Xml_Create(&doc);
        EXPECT_EQ(Xml_LoadText(doc, text.c_str()), 1);
    }
    ~Doc() { Xml_Delete(&doc); }
    Doc(const Doc&) = delete;
    Doc& operator=(const Doc&) = delete;
};

// Wraps the given elements in an Application/TrafficShape section that has Enabled set to 1. The
// result is found under the path "Application.TrafficShape", as every Configure call here uses it.
std::string Section(const std::string& inner) {
    return "<Application><TrafficShape><Enabled>1</Enabled>" + inner + "</TrafficShape></Application>";
}

// Holds the shaper lock around the query and returns the set for one direction. The tests expect a
// null pointer when no set is active in that direction.
RuleSetStruct* Active(TrafficShape* shaper, int direction) {
    RuleSetStruct* set = nullptr;
    TrafficShape_Lock(shaper);
    TrafficShape_GetActiveRuleSet(shaper, direction, &set);
    TrafficShape_Unlock(shaper);
    return set;
}

// Returns an empty ID for a null set, so a direction with no active set compares equal to "". Only
// the ID is requested; the other outputs are passed as null.
std::string SetId(TrafficShape* shaper, RuleSetStruct* set) {
    char id[TRAFFICSHAPE_ID_ROOM] = "";
    if (set) TrafficShape_GetRuleSetInfo(shaper, set, id, sizeof id, nullptr, nullptr, nullptr, nullptr);
    return id;
}

}  // namespace

// The example section: both sets with their rates, span, direction and flags; classes bind and
// traffic through them is held at the configured rate.
TEST(ShapeRules, ReadsTheSection) {
    Doc doc(kSettings);
    Rig rig;
    // The clock is set to 09:00, which lies inside the 08:00 to 24:00 span of "day", so that set
    // is the active incoming one. "up" has no Direction element, yet it is expected as the
    // outgoing set.
    rig.clock.minute = 9 * 60;
    ASSERT_EQ(TrafficShape_Configure(doc.doc, rig.shaper, "Application.TrafficShape"), 1);
    EXPECT_EQ(TrafficShape_GetEnabled(rig.shaper), 1);
    RuleSetStruct* day = Active(rig.shaper, TRAFFICSHAPE_INCOMING);
    RuleSetStruct* up = Active(rig.shaper, TRAFFICSHAPE_OUTGOING);
    ASSERT_EQ(SetId(rig.shaper, day), "day");
    ASSERT_EQ(SetId(rig.shaper, up), "up");
    int start = 0, end = 0;
    // Span bounds come back as minutes since midnight: 08:00 gives 480 and 24:00 gives 1440.
    TrafficShape_GetRuleSetInfo(rig.shaper, day, nullptr, 0, &start, &end, nullptr, nullptr);
    EXPECT_EQ(start, 8 * 60);
    EXPECT_EQ(end, 24 * 60);

    // Expected rates are in bytes per second, with Bandwidth counted in KiB, so 100 gives 102400.
    // CeilingRate acts as a share among siblings: 70 and 30 of 102400 give 71680 and 30720, and 1
    // and 1 under the 51200 of "group" give 25600 each. The assured 20 yields 20480 for "peers",
    // and the same value is expected on its root.
    const struct {
        RuleSetStruct* set;
        const char* id;
        int64_t ceiling;
        int64_t assured;
        int allowBorrow;
        int regulated;
    } rules[] = {
        {day, "all", 102400, 20480, 1, 1},  {day, "peers", 71680, 20480, 1, 1}, {day, "web", 30720, 0, 0, 1},
        {up, "total", 51200, 0, 1, 1},      {up, "group", 51200, 0, 1, 1},      {up, "peers", 25600, 0, 1, 1},
        {up, "web", 25600, 0, 1, 0},
    };
    // Each rule is looked up by ID within its own set, because "peers" and "web" exist in both
    // sets with different values.
    for (const auto& r : rules) {
        const TrafficShapeRuleInfo info = Info(rig.shaper, r.set, r.id);
        EXPECT_EQ(info.ceilingRateBytes, r.ceiling) << r.id;
        EXPECT_EQ(info.assuredRateBytes, r.assured) << r.id;
        EXPECT_EQ(info.allowBorrow, r.allowBorrow) << r.id;
        EXPECT_EQ(info.regulated, r.regulated) << r.id;
    }

    char peerClass[TRAFFICSHAPE_CLASS_ROOM];
    AssocList* sources = nullptr;
    AssocList_Create(&sources);
    // "big.torrent" matches the object written as "Big.Torrent", so metafile names are compared
    // without regard to case. The call returns 1 when an object matched.
    ASSERT_EQ(TrafficShape_BindClasses(doc.doc, "Application.TrafficShape.Objects", "big.torrent", peerClass,
                                       sizeof peerClass, sources),
              1);
    EXPECT_STREQ(peerClass, "peers");   // a later Peer rule replaces the first
    std::vector<std::string> pairs;
    AssocEntry* entry = nullptr;
    for (AssocList_First(sources, &entry); entry; AssocList_Next(sources, &entry)) {
        char name[ASSOC_TEXT_ROOM], value[ASSOC_TEXT_ROOM];
        AssocList_GetEntry(sources, entry, name, sizeof name, value, sizeof value);
        pairs.push_back(std::string(name) + " " + value);
    }
    // The second pair for the same source replaces the class; the class defaults to the text.
    EXPECT_EQ(pairs, (std::vector<std::string>{"http://a.example/x web2", "http://b.example/x?a=1&b=2 http://b.example/x?a=1&b=2"}));
    AssocList_Delete(&sources);

    // Incoming peers at 70 % of 100 KiB/s while web is idle: web lends nothing (AllowBorrow no).
    std::vector<Demand> demand{{rig.Handle(peerClass), TRAFFICSHAPE_INCOMING, 16384},
                               {rig.Handle("web"), TRAFFICSHAPE_OUTGOING, 16384, false}};
    // A three-second warm-up whose counts are discarded, so only the steady 20 seconds that follow
    // are measured.
    rig.Run(demand, 3);
    auto got = rig.Run(demand, 20);
    // Bytes over 20 seconds, divided by the 71680 ceiling of "peers", must come within 5 % of 1.
    EXPECT_NEAR(static_cast<double>(got[0]) / 20 / 71680, 1.0, 0.05);
    // Outgoing "web" is unregulated: it passes uncounted, peers hold their half.
    demand[1].busy = true;
    demand[0].direction = TRAFFICSHAPE_OUTGOING;
    demand[1].block = 100;
    got = rig.Run(demand, 0.05);
    // Expected count is block size times 100000 rounds per step times 5 steps: 100 * 100000 * 5 is
    // 50000000 bytes, the same total an unlimited direction yields below.
    EXPECT_EQ(got[1], 100 * 100000 * 5);
}

// Binding fails with 0 for an unknown name, an empty name or a missing section path. A null source
// list is accepted when only the peer class is wanted.
TEST(ShapeRules, BindsOnlyAMatchingObject) {
    Doc doc(kSettings);
    char peerClass[TRAFFICSHAPE_CLASS_ROOM] = "stale";
    EXPECT_EQ(TrafficShape_BindClasses(doc.doc, "Application.TrafficShape.Objects", "none.torrent", peerClass,
                                       sizeof peerClass, nullptr),
              0);
    // A miss clears the output, so the earlier "stale" text does not survive.
    EXPECT_STREQ(peerClass, "");
    EXPECT_EQ(TrafficShape_BindClasses(doc.doc, "Application.TrafficShape.Objects", "", peerClass, sizeof peerClass,
                                       nullptr),
              0);
    EXPECT_EQ(TrafficShape_BindClasses(doc.doc, "Application.Nothing", "big.torrent", peerClass, sizeof peerClass,
                                       nullptr),
              0);
    EXPECT_EQ(TrafficShape_BindClasses(doc.doc, "Application.TrafficShape.Objects", "OTHER.torrent", peerClass,
                                       sizeof peerClass, nullptr),
              1);
    // "OTHER.torrent" matches "other.torrent", and its single untyped rule becomes the peer class.
    EXPECT_STREQ(peerClass, "nobody");
}

// The name is the text after the last / or \. A query or fragment is cut from a URL, but the local
// path keeps "odd?name.torrent" whole. The result is 1 only when the name is non-empty.
TEST(ShapeRules, MetafileNames) {
    const struct {
        const char* source;
        const char* name;
    } cases[] = {
        {"http://host/dir/big.torrent?key=1#x", "big.torrent"},
        {"C:\\Downloads\\big.torrent", "big.torrent"},
        {"/home/u/odd?name.torrent", "odd?name.torrent"},
        {"big.torrent", "big.torrent"},
        {"http://host/", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        // The buffer is seeded with "x" to show that the output is overwritten even when the name
        // comes out empty.
        char name[320] = "x";
        EXPECT_EQ(TrafficShape_MetafileName(c.source, name, sizeof name), c.name[0] ? 1 : 0) << c.source;
        EXPECT_STREQ(name, c.name) << c.source;
    }
}

// Settings that would limit nothing or stop a class: each is reported, and traffic flows.
TEST(ShapeRules, GapsWarnAndAdmit) {
    // Each case carries a part of the expected warning text and whether incoming traffic stays
    // limited. Bandwidth 10 means 10240 bytes per second. The lowercase <ruleset> is not taken as
    // a RuleSet. "maybe" is not a boolean, so that set is off. 09:30 and 9:30 name the same
    // minute, which leaves an empty span.
    const struct {
        const char* name;
        std::string rules;
        const char* warning;
        int limitsIncoming;   // 1: the incoming direction stays shaped (at 10 KiB/s)
    } cases[] = {
        {"no Bandwidth",
         R"(<RuleSet ID="s"><RuleRoot ID="r"><Rule ID="Peer" CeilingRate="100"/></RuleRoot>
            <Direction>Incoming</Direction></RuleSet>)",
         "RuleSet 's' has no positive ceiling: Incoming traffic is not limited", 0},
        {"zero Bandwidth",
         R"(<RuleSet ID="s"><RuleRoot ID="r" Bandwidth="0"><Rule ID="Peer" CeilingRate="100"/></RuleRoot>
            <Direction>Incoming</Direction></RuleSet>)",
         "has no positive ceiling", 0},
        {"negative Bandwidth",
         R"(<RuleSet ID="s"><RuleRoot ID="r" Bandwidth="-10"><Rule ID="Peer" CeilingRate="100"/></RuleRoot>
            <Direction>Incoming</Direction></RuleSet>)",
         "Bandwidth '-10' is negative", 0},
        {"no RuleRoot", R"(<RuleSet ID="s"><Direction>Incoming</Direction></RuleSet>)",
         "RuleSet 's' has no RuleRoot: it limits nothing", 0},
        {"root without ID",
         R"(<RuleSet ID="s"><RuleRoot Bandwidth="10"><Rule ID="Peer"/></RuleRoot><Direction>Incoming</Direction></RuleSet>)",
         "a rule without ID is skipped", 0},
        {"not active",
         R"(<RuleSet ID="s"><RuleRoot ID="r" Bandwidth="10"><Rule ID="Peer" CeilingRate="1"/></RuleRoot>
            <Direction>Incoming</Direction><Active>maybe</Active></RuleSet>)",
         "RuleSet 's' is not active", 0},
        {"empty span",
         R"(<RuleSet ID="s"><RuleRoot ID="r" Bandwidth="10"><Rule ID="Peer" CeilingRate="1"/></RuleRoot>
            <TimeSpan><StartTime>09:30</StartTime><EndTime>9:30</EndTime></TimeSpan>
            <Direction>Incoming</Direction></RuleSet>)",
         "starts and ends at 09:30: it is never active", 0},
        {"no RuleSet at all", R"(<ruleset ID="s"/>)", "no rule set limits any traffic", 0},
        {"children without CeilingRate",
         R"(<RuleSet ID="s"><RuleRoot ID="r" Bandwidth="10"><Rule ID="Peer"/><Rule ID="other"/></RuleRoot>
            <Direction>Incoming</Direction></RuleSet>)",
         "rules under 'r' have no ceiling: they share 10240 bytes per second equally", 1},
        {"unknown direction",
         R"(<RuleSet ID="s"><RuleRoot ID="r" Bandwidth="10"><Rule ID="Peer" CeilingRate="1"/></RuleRoot>
            <Direction>Sideways</Direction></RuleSet>)",
         "Direction 'Sideways' is neither Outgoing nor Incoming", 0},
    };
    // Each case gets a fresh document, rig and diagnostic capture, so warnings and state from one
    // case cannot leak into the next.
    for (const auto& c : cases) {
        Doc doc(Section("<Rules>" + c.rules + "</Rules>"));
        Rig rig;
        testsupport::DiagnosticCapture capture;
        // Configure still returns 1 when a setting is faulty; the fault shows only as a warning.
        ASSERT_EQ(TrafficShape_Configure(doc.doc, rig.shaper, "Application.TrafficShape"), 1) << c.name;
        EXPECT_NE(capture.text().find(c.warning), std::string::npos) << c.name << "\n" << capture.text();
        EXPECT_EQ(TrafficShape_IsLimited(rig.shaper, TRAFFICSHAPE_INCOMING), c.limitsIncoming) << c.name;
        // One peer-class flow asks for 1024 bytes per round in the incoming direction.
        std::vector<Demand> demand{{rig.Handle(TRAFFICSHAPE_CLASS_PEER), TRAFFICSHAPE_INCOMING, 1024}};
        if (c.limitsIncoming) {
            rig.Run(demand, 2);
            const auto got = rig.Run(demand, 10);
            // After a two-second warm-up, the measured average must be 10240 bytes per second
            // within 512, about 5 %. In that case the two rules without a ceiling share the whole
            // root.
            EXPECT_NEAR(static_cast<double>(got[0]) / 10, 10240, 512) << c.name;
        } else {
            // Unlimited: every one of the 100000 rounds of every step passed.
            const auto got = rig.Run(demand, 0.05);
            EXPECT_EQ(got[0], int64_t{1024} * 100000 * 5) << c.name;
        }
    }
}

// Values that are out of range are clamped or kept at their defaults, with a warning.
TEST(ShapeRules, OutOfRangeValues) {
    // The section packs several faults together: a negative status interval, unknown Verbose and
    // Bogus elements, a Bandwidth too large for 64 bits, a negative CeilingRate, an oversized
    // AssuredRate and a non-Rule child.
    Doc doc(Section(R"(<StatusInterval>-3</StatusInterval><Verbose>1</Verbose><Bogus/>
        <Rules><RuleSet ID="s"><RuleRoot ID="r" Bandwidth="99999999999999999999">
          <Rule ID="Peer" CeilingRate="-5" AssuredRate="1000000000000"/><Rule ID="b" CeilingRate="50"/>
          <Other/></RuleRoot></RuleSet></Rules>)"));
    Rig rig;
    testsupport::DiagnosticCapture capture;
    // Configure accepts the whole section despite these faults and reports each one.
    ASSERT_EQ(TrafficShape_Configure(doc.doc, rig.shaper, "Application.TrafficShape"), 1);
    const std::string text = capture.text();
    EXPECT_NE(text.find("status interval -3 ignored"), std::string::npos) << text;
    EXPECT_NE(text.find("Unknown config traffic shape function [Bogus]"), std::string::npos) << text;
    EXPECT_NE(text.find("ceiling 9223372036854774784 taken as 1099511627776"), std::string::npos) << text;
    EXPECT_NE(text.find("CeilingRate '-5' is negative"), std::string::npos) << text;
    EXPECT_NE(text.find("rule 'Peer' has no ceiling: it sends on borrowed tokens only"), std::string::npos) << text;
    EXPECT_NE(text.find("element 'Other' is not a Rule"), std::string::npos) << text;
    // The set has no Direction element and is still found as the active outgoing set.
    RuleSetStruct* set = Active(rig.shaper, TRAFFICSHAPE_OUTGOING);
    ASSERT_NE(set, nullptr);
    // Both the clamped root and "b", its only child with a ceiling, end at TRAFFICSHAPE_MAX_RATE.
    EXPECT_EQ(Info(rig.shaper, set, "r").ceilingRateBytes, TRAFFICSHAPE_MAX_RATE);
    EXPECT_EQ(Info(rig.shaper, set, "b").ceilingRateBytes, TRAFFICSHAPE_MAX_RATE);
    // The negative ceiling becomes 0, and the oversized assured rate of "Peer" ends at 0 as well.
    EXPECT_EQ(Info(rig.shaper, set, "Peer").ceilingRateBytes, 0);
    EXPECT_EQ(Info(rig.shaper, set, "Peer").assuredRateBytes, 0);
}

// Rules clears what was there; the Active element's default is off while a set without it
// stays active; the first of two sets in their spans is used.
TEST(ShapeRules, RulesReplaceAndActiveDefaults) {
    // A single rig is reused for every case, so each Configure has to replace the rules that came
    // before. kSettings first installs "day" as the incoming set, and the null incoming check in
    // every case shows that set is gone.
    Rig rig;
    {
        Doc first(kSettings);
        TrafficShape_Configure(first.doc, rig.shaper, "Application.TrafficShape");
    }
    const struct {
        const char* name;
        std::string rules;
        const char* activeOutgoing;   // ID of the active outgoing set, "" for none
    } cases[] = {
        {"no Active element", R"(<RuleSet ID="a"><RuleRoot ID="r" Bandwidth="1"/></RuleSet>)", "a"},
        {"Active yes", R"(<RuleSet ID="a"><RuleRoot ID="r" Bandwidth="1"/><Active>YES</Active></RuleSet>)", "a"},
        {"Active not a boolean", R"(<RuleSet ID="a"><RuleRoot ID="r" Bandwidth="1"/><Active>x</Active></RuleSet>)", ""},
        {"first of two", R"(<RuleSet ID="a"><RuleRoot ID="r" Bandwidth="1"/></RuleSet>
                            <RuleSet ID="b"><RuleRoot ID="r" Bandwidth="1"/></RuleSet>)", "a"},
        {"first inactive", R"(<RuleSet ID="a"><RuleRoot ID="r" Bandwidth="1"/><Active>0</Active></RuleSet>
                              <RuleSet ID="b"><RuleRoot ID="r" Bandwidth="1"/></RuleSet>)", "b"},
        {"empty Rules", "", ""},
    };
    for (const auto& c : cases) {
        Doc doc(Section("<Rules>" + c.rules + "</Rules>"));
        testsupport::DiagnosticCapture capture;
        TrafficShape_Configure(doc.doc, rig.shaper, "Application.TrafficShape");
        EXPECT_EQ(SetId(rig.shaper, Active(rig.shaper, TRAFFICSHAPE_OUTGOING)), c.activeOutgoing) << c.name;
        // None of these sets names a direction, so the incoming side stays empty in each case.
        EXPECT_EQ(Active(rig.shaper, TRAFFICSHAPE_INCOMING), nullptr) << c.name;
    }
    Doc missing("<Application/>");
    // A document without the section makes Configure return 0.
    EXPECT_EQ(TrafficShape_Configure(missing.doc, rig.shaper, "Application.TrafficShape"), 0);
}
