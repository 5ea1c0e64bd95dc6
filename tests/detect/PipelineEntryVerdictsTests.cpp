// A block read for its proposal builds only the kind of each entry's
// verdict; everything else the pipeline gives must be what the full
// reading gives, for every kind of entry the shipped rules and the signals
// produce.

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <string>

#include "detect/DetectJSON.h"
#include "detect/Pipeline.h"
#include "detect/RuleTable.h"
#include "tests/detect/DetectTestSupport.h"

namespace morvane::detect {
namespace {

using namespace testing_support;

// One NAME=value line per shipped example and near miss, then values that
// only the signals decide.
Units blockOfEveryKind() {
    const auto text =
        Units::fromUTF8(readFile(std::string(MORVANE_SOURCE_DIR) + "/tests/detect/fixtures/shipped-rules.json"));
    EXPECT_TRUE(text);
    const auto json = JSONValue::parse(*text);
    EXPECT_TRUE(json && json->isArray());
    std::u16string block;
    std::size_t i = 0;
    const auto line = [&](const std::u16string& name, const Units& value) {
        if (value.contains(u'\n') || value.contains(u'\r')) return;
        block += name + u"=" + std::u16string(value.data(), value.size()) + u"\n";
    };
    for (const JSONValue& item : *json->array()) {
        const JSONValue* n = item["name"];
        const std::u16string name = n ? std::u16string(n->string()->data(), n->string()->size())
                                      : u"VALUE_" + std::u16string(1, static_cast<char16_t>(u'A' + i % 26));
        line(name, *item["example"]->string());
        line(name, *item["nearMiss"]->string());
        ++i;
    }
    block += u"REQUEST_ID=123e4567-e89b-12d3-a456-426614174000\n"
             u"GIT_SHA=0123456789abcdef0123456789abcdef01234567\n"
             u"SESSION_SECRET=0123456789abcdef0123456789abcdef01234567\n"
             u"PORT=5432\n"
             u"DEBUG=true\n"
             u"HOME_URL=https://example.com/start\n"
             u"CONTACT=someone@example.com\n"
             u"DATA_DIR=/var/lib/example/data\n"
             u"MODEL=gpt-4o-mini\n"
             u"SIGNING_KEY=Zm9vYmFyYmF6cXV4Zm9vYmFyYmF6cXV4Zm9vYmFy+/8=\n"
             u"GREETING=hello there general\n"
             u"OPAQUE=x7Qp-2mZ_9rT\n";
    return Units(block);
}

TEST(PipelineEntryVerdicts, KindOnlyGivesTheFullReadingsKindsAndAllElse) {
    const auto table = std::make_shared<const RuleTable>(
        RuleTable::load(std::string(MORVANE_SOURCE_DIR) + "/detect/Resources/rules.json"));
    const Pipeline pipeline(table);
    const Units text = blockOfEveryKind();
    const DetectContext context;

    PipelineResult full = pipeline.run(text, context);
    PipelineResult lean = pipeline.run(Units(text), context, Pipeline::EntryVerdicts::kindOnly);

    ASSERT_EQ(full.format, PipelineFormat::block);
    EXPECT_EQ(lean.format, full.format);
    EXPECT_EQ(lean.verdict, full.verdict);
    EXPECT_EQ(lean.blockFormat, full.blockFormat);
    EXPECT_EQ(lean.steps, full.steps);
    EXPECT_EQ(lean.text, full.text);
    ASSERT_EQ(lean.findings.size(), full.findings.size());
    std::set<VerdictKind> kinds;
    for (std::size_t i = 0; i < full.findings.size(); ++i) {
        const Finding& f = *full.findings[i];
        const Finding& l = *lean.findings[i];
        kinds.insert(f.verdict.kind);
        EXPECT_EQ(l.verdict.kind, f.verdict.kind) << "entry " << i;
        EXPECT_EQ(l.name, f.name) << "entry " << i;
        EXPECT_EQ(l.value, f.value) << "entry " << i;
        EXPECT_EQ(l.line, f.line) << "entry " << i;
        EXPECT_EQ(l.candidates, f.candidates) << "entry " << i;
        EXPECT_EQ(l.facts, f.facts) << "entry " << i;
    }
    // The block holds entries of every kind an entry can have.
    for (VerdictKind k : {VerdictKind::secret, VerdictKind::identifier, VerdictKind::random, VerdictKind::config,
                          VerdictKind::notSecret, VerdictKind::unknown})
        EXPECT_TRUE(kinds.count(k)) << verdictKindName(k);
    full.wipe();
    lean.wipe();
}

}  // namespace
}  // namespace morvane::detect
