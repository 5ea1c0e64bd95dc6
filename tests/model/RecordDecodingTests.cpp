// Every decoder of the shared records meets damaged input with a JSONError,
// never a crash or another kind of error: each member of a valid form (and
// of its nested objects) is removed or replaced by values of every JSON type.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "model/Choice.h"
#include "model/DeviceInfo.h"
#include "model/DraftHead.h"
#include "model/HistoryLine.h"
#include "model/ItemHead.h"
#include "model/ItemPatch.h"
#include "model/PouchError.h"
#include "model/PouchSettings.h"
#include "model/PouchState.h"
#include "model/SplitRow.h"
#include "model/TidySuggestion.h"

using namespace morvane;

namespace {

// Gives decoders of different record types one shape, so that a single loop can run them all. The
// name only serves the failure messages.
struct Decoder {
    const char* name;
    std::function<void(const JSONValue&)> decode;
    // A valid form. Damage is done only to members present here, so a new optional member is
    // tested only once it is added to the sample.
    const char* sample;
};

template <class T>
Decoder decoder(const char* name, const char* sample) {
    // The decoded record is thrown away; only whether and what fromJSON throws matters.
    return Decoder{name, [](const JSONValue& v) { (void)T::fromJSON(v); }, sample};
}

// Thirteen values that cover each JSON type, with some near misses. 1.5 and 1e300 are numbers that
// fit no 64-bit integer, the date has a month 13, and the last object looks like a localized text
// without its "ko".
std::vector<JSONValue> replacements() {
    JSONValue::Object nested;
    nested["en"] = JSONValue("x");
    return {JSONValue(nullptr),       JSONValue(true),          JSONValue(0),
            JSONValue(-1),            JSONValue(1.5),           JSONValue(1e300),
            JSONValue(""),            JSONValue("KEY"),         JSONValue("2026-13-01T00:00:00Z"),
            JSONValue::array(),       JSONValue(JSONValue::Array{JSONValue(1)}),
            JSONValue::object(),      JSONValue(nested)};
}

// Runs the decoder; a JSONError is a fine answer, anything else fails the test.
void tryDecode(const Decoder& d, const JSONValue& v) {
    // A decode that succeeds is fine too, because a replacement may be valid where it lands, such
    // as "KEY" as a title. Handlers are tried in order, so the one for JSONError must stay ahead
    // of the general one.
    try {
        d.decode(v);
    } catch (const JSONError&) {
    } catch (const std::exception& e) {
        ADD_FAILURE() << d.name << " threw " << e.what() << " for " << v.write();
    } catch (...) {
        // Catches what isn't a std::exception, which would otherwise end the whole loop and hide
        // which decoder and input caused it.
        ADD_FAILURE() << d.name << " threw a non-standard error for " << v.write();
    }
}

// Calls `visit` with every variant of `v` in which one member of one object
// (at any depth) is removed or replaced.
void forEachDamage(const JSONValue& v, const std::function<void(const JSONValue&)>& visit) {
    // Array elements aren't removed or replaced themselves; only objects inside them are damaged.
    // An array of strings, such as names, therefore yields nothing here, though as a member it is
    // still replaced as a whole.
    if (v.isArray()) {
        for (std::size_t i = 0; i < v.asArray().size(); ++i) {
            forEachDamage(v.asArray()[i], [&](const JSONValue& inner) {
                // Each level puts the damaged part back into a full copy of its own value, so
                // visit at the top always gets a whole record with exactly one fault.
                JSONValue copy = v;
                copy.asArray()[i] = inner;
                visit(copy);
            });
        }
        return;
    }
    // Plain values have no members, which ends the recursion.
    if (!v.isObject()) return;
    // Every object member gives 1 removal and 13 replacements. The Choice sample has 4 members,
    // and its label has 2 more, so it yields 6 x 14 = 84 variants.
    for (const auto& [key, member] : v.asObject()) {
        // Changes go to a copy, never to v, whose members the loop is still walking through.
        JSONValue removed = v;
        removed.asObject().erase(key);
        visit(removed);
        for (const auto& r : replacements()) {
            JSONValue replaced = v;
            replaced.asObject()[key] = r;
            visit(replaced);
        }
        // Goes one level down. For "mac" in PouchState the damage is put back into pausedPurges,
        // then into sync, then into the state. The callback runs only during this call, so its
        // references to v and visit stay valid.
        forEachDamage(member, [&, k = key](const JSONValue& inner) {
            JSONValue copy = v;
            copy.asObject()[k] = inner;
            visit(copy);
        });
    }
}

}  // namespace

TEST(RecordDecoding, DamagedFormsAreRefusedCleanly) {
    // Each sample is one JSON text split over raw string literals, which the compiler joins. The
    // samples include optional and nested members so that those get damaged as well.
    const Decoder decoders[] = {
        decoder<ItemHead>(
            "ItemHead",
            R"({"account":"a","addedOn":"M","category":"accounts","codes":{"left":7,"total":10},)"
            R"("createdAt":"2026-03-01T09:30:00Z","deletedAt":"2026-03-01T09:34:00Z","envName":"E",)"
            R"("expiresAt":"2026-03-01T09:33:00Z","file":{"name":"f","size":1,"type":"t"},"id":"i","kind":"codes",)"
            R"("kindLabel":{"en":"C","ko":"C"},"lastUsedAt":"2026-03-01T09:32:00Z","length":1,"lines":1,"memo":"m",)"
            R"("names":["a"],"pinned":true,"previousValueAt":"2026-03-01T09:35:00Z","ruleId":"r","site":"s",)"
            R"("source":{"app":"A","host":"h","how":"paste"},"title":"T","updatedAt":"2026-03-01T09:31:00Z"})"),
        decoder<ItemPatch>("ItemPatch",
                           R"({"account":null,"category":"home","envName":"E","expiresAt":"2026-03-01T09:30:00Z",)"
                           R"("memo":"","pinned":false,"site":"s","title":"T"})"),
        decoder<DraftHead>("DraftHead",
                           R"({"account":"a","category":"documents","codes":3,"envName":"E",)"
                           R"("expiresAt":"2026-03-01T09:30:00Z","file":{"name":"f","size":2,"type":"t"},)"
                           R"("kind":"file","kindLabel":{"en":"F","ko":"F"},"lines":4,"names":["n"],"ruleId":"r",)"
                           R"("site":"s","source":{"how":"drop"},"title":"T"})"),
        decoder<Choice>("Choice", R"({"id":"c","label":{"en":"x","ko":"y"},"ruleId":"r","title":"t"})"),
        decoder<SplitRow>("SplitRow", R"({"category":"dev","envName":"A","kindLabel":{"en":"T","ko":"T"},)"
                                      R"("length":1,"ruleId":"r","secret":true,"title":"R"})"),
        decoder<PouchState>(
            "PouchState",
            R"({"count":99,"exists":true,"limit":100,"lockMode":"always","locked":true,"passwordOn":true,)"
            R"("recoveryKeyMade":false,"secureInputApp":"T","setup":"joining","sync":{"lastSyncAt":)"
            R"("2026-03-01T09:30:00Z","pausedPurges":{"ids":["a","b"],"mac":"L"},"status":"paused"},"thisMac":"D",)"
            R"("update":{"lastCheck":"2026-03-01T09:31:00Z","notes":"n","phase":"ready","refusal":{"en":"N",)"
            R"("ko":"N"},"version":"1"}})"),
        decoder<PouchSettings>("PouchSettings",
                               R"({"appearance":"dark","clipboardSeconds":45,"dockIconWhileOpen":false,)"
                               R"("hotkey":"cmd+p","language":"ko","lockMode":"onSleep","openAtLogin":false,)"
                               R"("updates":"off"})"),
        decoder<HistoryLine>("HistoryLine",
                             R"({"at":"2026-03-01T09:30:00Z","detail":{"en":"W","ko":"W"},"id":"h","itemId":"i",)"
                             R"("itemTitle":"N","mac":"D","what":"renamed"})"),
        decoder<DeviceInfo>("DeviceInfo", R"({"id":"d","isThisMac":false,"joinedAt":"2026-03-01T09:30:00Z",)"
                                          R"("lastSeenAt":"2026-03-01T09:31:00Z","model":"B","name":"L"})"),
        decoder<TidySuggestion>("TidySuggestion", R"({"id":"i","reason":"expired"})"),
        decoder<PouchError>("PouchError", R"({"code":"notFound","itemId":"i","message":{"en":"G","ko":"G"}})"),
    };
    for (const auto& d : decoders) {
        const JSONValue sample = JSONValue::parse(d.sample);
        // Comes first because a sample that doesn't decode would make the rest pointless: each
        // damaged variant could then be refused for the sample's own fault.
        EXPECT_NO_THROW(d.decode(sample)) << d.name;
        // forEachDamage changes only what lies inside the record, so the whole record is replaced
        // here, for example by null or an array.
        for (const auto& r : replacements()) tryDecode(d, r);
        forEachDamage(sample, [&](const JSONValue& damaged) { tryDecode(d, damaged); });
    }
}
