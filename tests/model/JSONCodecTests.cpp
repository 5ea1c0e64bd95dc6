/*
 * Tests the layer between plain JSON values and typed records: ISO dates, Base64, enumeration
 * names, and the object writer and reader. The first tests use tables for the text forms alone.
 * The later ones send a small record through toJSON, write, parse and fromJSON, which brings those
 * forms together. Bad input must end in a JSONError that says where the trouble is, while dates
 * and Base64 read on their own give an empty result instead.
 */
#include "model/JSONCodec.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

using namespace morvane;

TEST(Date, IsoFormTable) {
    struct Case {
        double seconds;
        const char* text;
    };
    // Seconds are rounded down, not toward zero: -0.5 belongs to 23:59:59 of the day before, where
    // cutting off the fraction would give midnight. The last row is the final second of year 9999.
    const std::vector<Case> cases = {
        {0, "1970-01-01T00:00:00Z"},
        {1772357400, "2026-03-01T09:30:00Z"},
        {1772357400.999, "2026-03-01T09:30:00Z"},  // rounded down to the second
        {951782400, "2000-02-29T00:00:00Z"},
        {-1, "1969-12-31T23:59:59Z"},
        {-0.5, "1969-12-31T23:59:59Z"},
        {253402300799, "9999-12-31T23:59:59Z"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(isoString(dateFromSeconds(c.seconds)), c.text);
        auto back = parseIsoDate(c.text);
        ASSERT_TRUE(back);
        // The fraction is lost in the text, so the way back gives the floor: 1772357400.999
        // returns as 1772357400.
        EXPECT_EQ(secondsSince1970(*back), std::floor(c.seconds));
    }
    // One second past the last row above would need a five-digit year, so it throws, as does a
    // value that is not a number.
    EXPECT_THROW(isoString(dateFromSeconds(253402300800.0)), std::out_of_range);
    EXPECT_THROW(isoString(dateFromSeconds(std::nan(""))), std::out_of_range);
}

TEST(Date, ParseRefusesOtherForms) {
    // Only the form with whole seconds and a final Z is read. 2026 is not a leap year, so February
    // 29 fails. "2026-3-01T09:30:00ZZ" and "+026-03-01T09:30:00Z" have the right length of 20
    // characters, so checking the length alone would let them through.
    for (const char* bad : {"2026-03-01T09:30:00", "2026-03-01T09:30:00.5Z", "2026-03-01T09:30:00+00:00",
                            "2026-02-29T00:00:00Z", "2026-13-01T00:00:00Z", "2026-04-31T00:00:00Z",
                            "2026-03-01T24:00:00Z", "2026-03-01T09:60:00Z", "2026-03-01T09:30:60Z",
                            "2026-03-01 09:30:00Z", "2026-3-01T09:30:00ZZ", "+026-03-01T09:30:00Z", ""}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(parseIsoDate(bad));
    }
}

TEST(Base64, EncodeDecodeTable) {
    // The lengths cover all three padding cases, and the last row yields the two symbols + and /
    // of the standard alphabet.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xFB\xFF\xBF", "+/+/"},
    };
    for (const auto& [raw, text] : cases) {
        std::vector<std::uint8_t> bytes(raw.begin(), raw.end());
        EXPECT_EQ(base64Encode(bytes), text);
        auto back = base64Decode(text);
        ASSERT_TRUE(back) << text;
        EXPECT_EQ(*back, bytes);
    }
    // Padding is required and may stand only at the end. Line breaks, spaces and the URL-safe
    // symbols - and _ are refused, not skipped.
    for (const char* bad : {"Zg", "Zg=", "Z===", "Zm9v\n", "Zm9-", "Zm_v", "Zg==Zg==", "=Zg=", "Zm=v", " Zm9v"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(base64Decode(bad));
    }
}

namespace {

enum class Colour { red, green };
constexpr EnumNames<Colour, 2> colourNames{{{{Colour::red, "red"}, {Colour::green, "green"}}}};

// A record with one field for each kind of value the writer and reader handle, optionals included,
// used by the tests below.
struct Sample {
    std::string name;
    std::int64_t count = 0;
    Date when;
    std::vector<std::uint8_t> blob;
    std::optional<std::string> note;
    std::optional<Date> seen;
    Colour colour = Colour::red;

    // The order of the set calls does not matter, since keys are sorted on output. Empty optionals
    // add no key.
    JSONValue toJSON() const {
        JSONObjectWriter w;
        w.set("name", name).set("count", count).setDate("when", when).setBytes("blob", blob);
        w.setOptional("note", note).setOptionalDate("seen", seen);
        w.set("colour", std::string(colourNames.name(colour)));
        // build() is called on the writer as an rvalue, so the writer is not to be used
        // afterwards.
        return std::move(w).build();
    }
    static Sample fromJSON(const JSONValue& v) {
        JSONObjectReader r(v, "Sample");
        Sample s;
        s.name = r.string("name");
        s.count = r.integer("count");
        s.when = r.date("when");
        s.blob = r.bytes("blob");
        s.note = r.optString("note");
        s.seen = r.optDate("seen");
        // Enumerations go through their name table. The second argument is the path that an error
        // message can quote.
        s.colour = colourNames.fromJSON(r.required("colour"), "Sample.colour");
        return s;
    }
};

}  // namespace

TEST(JSONCodec, WritesRecordsWithOptionalsLeftOut) {
    // Values are given in the order the fields are declared, so moving a field in Sample breaks
    // this line.
    Sample s{"a/b", 3, dateFromSeconds(1772357400), {1, 2, 3}, std::nullopt, std::nullopt, Colour::green};
    EXPECT_EQ(s.toJSON().write(),
              R"({"blob":"AQID","colour":"green","count":3,"name":"a/b","when":"2026-03-01T09:30:00Z"})");
    s.note = "n";
    s.seen = dateFromSeconds(0);
    const auto back = Sample::fromJSON(JSONValue::parse(s.toJSON().write()));
    EXPECT_EQ(back.note, "n");
    EXPECT_EQ(back.seen, dateFromSeconds(0));
    EXPECT_EQ(back.blob, s.blob);
    EXPECT_EQ(back.colour, Colour::green);
}

TEST(JSONCodec, ReaderRefusesBadShapesWithClearErrors) {
    // Left without its closing brace so that cases can append a member. It already has a count,
    // which makes the appended one a duplicate.
    const std::string good = R"({"blob":"AQID","colour":"green","count":3,"name":"x","when":"2026-03-01T09:30:00Z")";
    struct Case {
        std::string json;
        std::string mentions;
    };
    const std::vector<Case> cases = {
        {"[]", "Sample: expected an object"},
        {R"({"blob":"AQID","colour":"green","count":3,"when":"2026-03-01T09:30:00Z"})", "Sample: missing key name"},
        {R"({"blob":"AQID","colour":"green","count":3,"name":null,"when":"2026-03-01T09:30:00Z"})", "missing key name"},
        {good + R"(,"count":"3"})", ""},  // duplicate key is refused by the reader
        {R"({"blob":"AQID","colour":"green","count":"3","name":"x","when":"2026-03-01T09:30:00Z"})", "Sample.count"},
        {R"({"blob":"AQID","colour":"green","count":3.5,"name":"x","when":"2026-03-01T09:30:00Z"})", "Sample.count"},
        {R"({"blob":"AQID","colour":"Green","count":3,"name":"x","when":"2026-03-01T09:30:00Z"})", "unknown value"},
        {R"({"blob":"AQID","colour":"green","count":3,"name":"x","when":"2026-03-01"})", "Sample.when"},
        {R"({"blob":"AQ!D","colour":"green","count":3,"name":"x","when":"2026-03-01T09:30:00Z"})", "Sample.blob"},
        {good + R"(,"note":5})", "Sample.note"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        // The message matters as well as the type, so the error is caught by hand. ADD_FAILURE
        // records a read that wrongly succeeds and lets the remaining cases run.
        try {
            Sample::fromJSON(JSONValue::parse(c.json));
            ADD_FAILURE() << "read succeeded";
        } catch (const JSONError& e) {
            EXPECT_NE(std::string(e.what()).find(c.mentions), std::string::npos) << e.what();
        }
    }
    // Null optionals and unknown keys are fine; 7.0 reads as an integer.
    const auto s = Sample::fromJSON(JSONValue::parse(
        R"({"blob":"","colour":"red","count":7.0,"extra":[1],"name":"x","note":null,"when":"2026-03-01T09:30:00Z"})"));
    EXPECT_EQ(s.count, 7);
    EXPECT_FALSE(s.note);
}

TEST(JSONCodec, DateOutOfRangeIsAJSONError) {
    JSONObjectWriter w;
    // isoString reports such a date as std::out_of_range; the writer has to turn that into the one
    // error type its callers expect.
    EXPECT_THROW(w.setDate("when", dateFromSeconds(1e300)), JSONError);
}
