// Traffic shape rules from settings.xml: the switches, the rule sets and their rule trees, and
// the classes a metafile's transfer binds. The publisher writes this section, but a typing
// slip must not leave a transfer that never moves: every such setting is reported as a
// warning and turned into one that limits nothing.
#include <cstdint>

#include "runtime/assoclist.h"
#include "runtime/text.h"
#include "runtime/xml.h"
#include "shaping/trafficshape.h"

// Source tag for the CORE_CHECK_POINTER checks in this file.
static const char* const kCoreSource = "BASE\\tshlpr";

namespace {

// Room, in characters, of each local text buffer; it is also the room passed to the decode and
// copy calls that fill them.
constexpr int kTextRoom = 320;

// The element's text, entities decoded and blanks around it dropped; "" when it has none.
void ValueOf(XmlNode* node, char* dst, int room) {
    // Cleared first, so a null node or one without text gives "" and the trimming below runs on an
    // empty string.
    dst[0] = 0;
    const char* raw = node ? Xml_GetValue(node) : nullptr;
    if (raw) Xml_DecodeText(raw, dst, room);
    // Example: "  12 \r\n" decodes, start stops at 2, end trims back to 4, and the copy below
    // moves "12" to the front.
    int start = 0;
    while (dst[start] == ' ' || dst[start] == '\t' || dst[start] == '\r' || dst[start] == '\n') ++start;
    int end = Text_Length(dst);
    while (end > start && (dst[end - 1] == ' ' || dst[end - 1] == '\t' || dst[end - 1] == '\r' || dst[end - 1] == '\n'))
        --end;
    dst[end] = 0;
    // Shifts the trimmed text down to dst's start; skipped when nothing led it.
    if (start) Text_Copy(dst, dst + start, room);
}

// 1 when the attribute exists; its text decoded and trimmed.
int AttributeOf(XmlNode* node, const char* name, char* dst, int room) {
    dst[0] = 0;
    char raw[kTextRoom];
    // A missing attribute returns 0 with dst left as "", so callers can tell an absent attribute
    // from an empty one.
    if (!Xml_GetAttribute(node, name, raw, sizeof raw)) return 0;
    Xml_DecodeText(raw, dst, room);
    int start = 0;
    while (dst[start] == ' ' || dst[start] == '\t') ++start;
    int end = Text_Length(dst);
    while (end > start && (dst[end - 1] == ' ' || dst[end - 1] == '\t')) --end;
    dst[end] = 0;
    if (start) Text_Copy(dst, dst + start, room);
    return 1;
}

bool IsElement(XmlNode* node, const char* name) {
    // node must be non-null; every caller passes a node from a child walk.
    if (node->kind != XML_ELEMENT) return false;
    const char* n = Xml_GetName(node);
    return n && Text_EqualNoCase(n, name);
}

XmlNode* ChildNamed(XmlNode* node, const char* name) {
    // Only the first match counts, compared without case; later elements of the same name are
    // ignored.
    for (XmlNode* c = Xml_GetFirstChild(node); c; c = Xml_GetNext(c)) {
        if (IsElement(c, name)) return c;
    }
    return nullptr;
}

void Warn(const char* format, ...) TORVA_PRINTF(1, 2);
// Formats into a 1024-character line and issues it as one warning message, without writing to the
// shaper's log.
void Warn(const char* format, ...) {
    char line[1024];
    va_list args;
    va_start(args, format);
    Text_FormatArgs(line, sizeof line, format, args);
    va_end(args);
    Print_Message(SEVERITY_WARNING, VERBOSITY_NORMAL, "%s", line);
}

// A rate attribute: a whole number; a negative one counts as 0 (reported).
int64_t RateAttribute(XmlNode* node, const char* name, const char* ruleId) {
    char text[kTextRoom];
    // An absent attribute is 0 without a warning.
    if (!AttributeOf(node, name, text, sizeof text)) return 0;
    const int64_t value = Text_ToInt64(text);
    if (value < 0) {
        Warn("TrafficShape rule '%s': %s '%s' is negative, taken as 0", ruleId, name, text);
        return 0;
    }
    return value;
}

// The rule at node under parent (0: the root) and, recursively, its "Rule" children.
void ReadRule(TrafficShape* s, RuleSetStruct* set, const char* setId, XmlNode* node, int parent) {
    char id[kTextRoom];
    // An empty or missing ID drops this rule and, because the return comes before the child loop,
    // every rule below it.
    if (!AttributeOf(node, "ID", id, sizeof id) || !id[0]) {
        Warn("TrafficShape RuleSet '%s': a rule without ID is skipped with the rules below it", setId);
        return;
    }
    // The rule is still added; NewRule copies the ID into its fixed-size id field, which is where
    // it is cut.
    if (Text_Length(id) >= TRAFFICSHAPE_ID_ROOM)
        Warn("TrafficShape rule ID '%s' cut to %d characters", id, TRAFFICSHAPE_ID_ROOM - 1);
    int index = 0;
    char text[kTextRoom];
    if (parent == 0) {
        // The root's rate is in kilobytes per second, while the children's CeilingRate and
        // AssuredRate are percentages that ComputeRates turns into bytes.
        TrafficShape_AddRootRule(s, set, id, &index);
        // Kilobytes per second; the ceiling that cannot be written in bytes is clamped where
        // the rates are computed.
        int64_t bandwidth = RateAttribute(node, "Bandwidth", id);
        // Clamped so that the multiply by 1024 cannot overflow: any larger value becomes exactly
        // INT64_MAX/1024, whose product still fits.
        if (bandwidth > INT64_MAX / 1024) bandwidth = INT64_MAX / 1024;
        TrafficShape_SetRuleCeilingRate(s, set, index, bandwidth * 1024);
    } else {
        // A failed add, where the parent index is not found, skips this rule and its children.
        if (!TrafficShape_AddRule(s, set, id, parent, &index)) return;
        TrafficShape_SetRuleCeilingRate(s, set, index, RateAttribute(node, "CeilingRate", id));
        TrafficShape_SetRuleAssuredRate(s, set, index, RateAttribute(node, "AssuredRate", id));
    }
    // An absent flag keeps the rule's default from NewRule, which is 1 for both.
    if (AttributeOf(node, "AllowBorrow", text, sizeof text))
        TrafficShape_SetRuleAllowBorrow(s, set, index, Text_ToBool(text, 1));
    if (AttributeOf(node, "Regulated", text, sizeof text))
        TrafficShape_SetRuleRegulated(s, set, index, Text_ToBool(text, 1));
    for (XmlNode* c = Xml_GetFirstChild(node); c; c = Xml_GetNext(c)) {
        // This rule's index becomes the children's parent, so XML nesting becomes tree depth; text
        // and other non-element nodes are passed over without a warning.
        if (IsElement(c, "Rule")) ReadRule(s, set, setId, c, index);
        else if (c->kind == XML_ELEMENT)
            Warn("TrafficShape rule '%s': element '%s' is not a Rule, skipped", id, Xml_GetName(c));
    }
}

// One "RuleSet"; true when it can limit traffic (a positive root ceiling, active, a span).
bool ReadRuleSet(TrafficShape* s, XmlNode* node) {
    char id[kTextRoom];
    // A missing ID leaves "" as the set's ID. The set is appended in any case, so it takes part in
    // selection even when it turns out unusable.
    AttributeOf(node, "ID", id, sizeof id);
    RuleSetStruct* set = nullptr;
    TrafficShape_AddRuleSet(s, id, &set);
    XmlNode* root = ChildNamed(node, "RuleRoot");
    // Without a RuleRoot no rule is added, GetRootIndex reports 0 and the set is reported as
    // limiting nothing.
    if (root) ReadRule(s, set, id, root, 0);
    int rootIndex = 0;
    if (!TrafficShape_GetRootIndex(s, set, &rootIndex))
        Warn("TrafficShape RuleSet '%s' has no RuleRoot: it limits nothing", id);

    char text[kTextRoom];
    // A missing StartTime or EndTime passes "", which ParseTime reads as minute 0; with both
    // missing the span is 0 to 0, which the check below reports as never active.
    if (XmlNode* span = ChildNamed(node, "TimeSpan")) {
        char start[kTextRoom], end[kTextRoom];
        ValueOf(ChildNamed(span, "StartTime"), start, sizeof start);
        ValueOf(ChildNamed(span, "EndTime"), end, sizeof end);
        TrafficShape_SetRuleSetTimes(s, set, start, end);
    }
    if (XmlNode* direction = ChildNamed(node, "Direction")) {
        ValueOf(direction, text, sizeof text);
        int d = 0;
        // An unknown direction keeps the default Outgoing that AddRuleSet gave the set.
        if (TrafficShape_ParseDirection(text, &d)) TrafficShape_SetRuleSetDirection(s, set, d);
        else Warn("TrafficShape RuleSet '%s': Direction '%s' is neither Outgoing nor Incoming, Outgoing taken", id, text);
    }
    // After the direction, so that what it reports names the right one.
    TrafficShape_ComputeRates(s, set);
    // A missing Active element keeps the set active, as AddRuleSet made it; SetRuleSetActive also
    // reselects the shaper's active sets.
    if (XmlNode* active = ChildNamed(node, "Active")) {
        ValueOf(active, text, sizeof text);
        TrafficShape_SetRuleSetActive(s, set, Text_ToBool(text, 0));
    }

    int start = 0, end = 0, direction = 0, isActive = 0;
    TrafficShape_GetRuleSetInfo(s, set, nullptr, 0, &start, &end, &direction, &isActive);
    int64_t ceiling = 0;
    // The ceiling is read in bytes after ComputeRates, so a 0 here also covers a root whose
    // Bandwidth was absent or negative.
    if (rootIndex) TrafficShape_GetRuleCeilingRateBytes(s, set, rootIndex, &ceiling);
    if (!isActive) Warn("TrafficShape RuleSet '%s' is not active: it limits nothing", id);
    if (start == end)
        Warn("TrafficShape RuleSet '%s' starts and ends at %02d:%02d: it is never active", id, start / 60, start % 60);
    // Example: an active root with Bandwidth 100 (102400 bytes, within TRAFFICSHAPE_MAX_RATE) and
    // a span of 22:00 to 06:00 (1320 != 360) counts as usable.
    return rootIndex && ceiling > 0 && isActive && start != end;
}

}  // namespace

// Holds the shaper's lock across the whole walk, so the rule sets are rebuilt as one step; returns
// 0 and changes nothing only when path is not found.
int TrafficShape_Configure(XmlDocument* document, TrafficShape* shaper, const char* path) noexcept {
    CORE_CHECK_POINTER(document);
    CORE_CHECK_POINTER(path);
    XmlNode* level = Xml_FindPath(document, path);
    if (!level) return 0;
    TrafficShape_Lock(shaper);
    int usable = 0;
    char text[kTextRoom];
    for (XmlNode* c = Xml_GetFirstChild(level); c; c = Xml_GetNext(c)) {
        if (c->kind != XML_ELEMENT || !Xml_GetName(c)) continue;
        const char* name = Xml_GetName(c);
        ValueOf(c, text, sizeof text);
        if (Text_EqualNoCase(name, "Enabled")) {
            TrafficShape_SetEnabled(shaper, Text_ToBool(text, 0));
        } else if (Text_EqualNoCase(name, "Logging")) {
            TrafficShape_SetLogging(shaper, Text_ToBool(text, 0));
        } else if (Text_EqualNoCase(name, "Verbose")) {
            TrafficShape_SetVerbose(shaper, Text_ToBool(text, 0));
        } else if (Text_EqualNoCase(name, "AllowAssuredBorrow")) {
            TrafficShape_SetAllowAssuredBorrow(shaper, Text_ToBool(text, 1));
        } else if (Text_EqualNoCase(name, "StatusInterval")) {
            TrafficShape_SetStatusInterval(shaper, Text_ToDouble(text));
        } else if (Text_EqualNoCase(name, "Rules")) {
            // Each Rules element drops every earlier rule set and restarts the count, so when
            // there are several Rules elements only the last one stands.
            TrafficShape_ClearRules(shaper);
            usable = 0;
            for (XmlNode* r = Xml_GetFirstChild(c); r; r = Xml_GetNext(r)) {
                if (IsElement(r, "RuleSet")) {
                    if (ReadRuleSet(shaper, r)) ++usable;
                } else if (r->kind == XML_ELEMENT) {
                    Warn("TrafficShape Rules: element '%s' is not a RuleSet, skipped", Xml_GetName(r));
                }
            }
        } else if (!Text_EqualNoCase(name, "Objects")) {
            // Objects are read when the transfer binds its classes.
            Debug_Print("Unknown config traffic shape function [%s]\n", name);
        }
    }
    // With no Rules element usable stays 0, so the warning fires whenever Enabled is on.
    if (TrafficShape_GetEnabled(shaper) && usable == 0)
        Warn("TrafficShape is enabled but no rule set limits any traffic");
    // Unlocked before ApplySettings and PrintStatus, which take the mutex themselves.
    TrafficShape_Unlock(shaper);
    TrafficShape_ApplySettings(shaper);
    TrafficShape_PrintStatus(shaper);
    return 1;
}

int TrafficShape_BindClasses(XmlDocument* document, const char* path, const char* metafileName, char* peerClass,
                             int peerClassRoom, AssocList* sources) noexcept {
    // Uses the first child of path whose MetaFile text matches metafileName without case, and
    // reads its TrafficShapeRule children. Peer rules fill peerClass, and ReliableSource rules map
    // a source to a class in sources. Returns 1 once such an object is found, even one without
    // rules, and 0 otherwise.
    CORE_CHECK_POINTER(document);
    CORE_CHECK_POINTER(path);
    CORE_CHECK_POINTER(peerClass);
    // peerClass stays "" unless a Peer rule fills it, on every early return as well.
    if (peerClassRoom > 0) peerClass[0] = 0;
    if (!metafileName || !metafileName[0]) return 0;
    XmlNode* objects = Xml_FindPath(document, path);
    if (!objects) return 0;
    char text[kTextRoom];
    for (XmlNode* object = Xml_GetFirstChild(objects); object; object = Xml_GetNext(object)) {
        if (object->kind != XML_ELEMENT) continue;
        ValueOf(ChildNamed(object, "MetaFile"), text, sizeof text);
        if (!Text_EqualNoCase(text, metafileName)) continue;
        for (XmlNode* rule = Xml_GetFirstChild(object); rule; rule = Xml_GetNext(rule)) {
            if (!IsElement(rule, "TrafficShapeRule")) continue;
            char type[kTextRoom];
            // A missing or empty Type counts as Peer.
            if (!AttributeOf(rule, "Type", type, sizeof type) || !type[0]) Text_Copy(type, "Peer", sizeof type);
            ValueOf(rule, text, sizeof text);
            if (Text_EqualNoCase(type, "Peer")) {
                // Each Peer rule overwrites peerClass, so the last one wins; a false result from
                // Text_Copy is reported as a cut.
                if (!Text_Copy(peerClass, text, peerClassRoom)) Warn("TrafficShape peer class '%s' cut", text);
            } else if (Text_EqualNoCase(type, "ReliableSource")) {
                char cls[kTextRoom];
                // Without an ID attribute the class is the source text itself; with sources null,
                // pairs are read but not kept.
                if (!AttributeOf(rule, "ID", cls, sizeof cls) || !cls[0]) Text_Copy(cls, text, sizeof cls);
                if (!text[0]) Warn("TrafficShape reliable source rule without a source, skipped");
                else if (sources) AssocList_Set(sources, text, cls);
            } else {
                Warn("TrafficShapeRule of unknown Type '%s' skipped", type);
            }
        }
        return 1;
    }
    return 0;
}

int TrafficShape_MetafileName(const char* source, char* name, int room) noexcept {
    CORE_CHECK_POINTER(name);
    if (room > 0) name[0] = 0;
    if (!source) return 0;
    // A URL's query and fragment are not part of the name; a path keeps every character.
    const bool url = Text_Find(source, "://") != nullptr;
    int end = 0;
    while (source[end] && !(url && (source[end] == '?' || source[end] == '#'))) ++end;
    int start = end;
    while (start > 0 && source[start - 1] != '/' && source[start - 1] != '\\') --start;
    if (end - start + 1 > room) return 0;
    for (int i = start; i < end; ++i) name[i - start] = source[i];
    name[end - start] = 0;
    return end > start ? 1 : 0;
}
