// Fuzz target for the structure scan and its recognisers.
//
// The first input byte picks a file name for the context (none, an App
// Store Connect key name, a ".p8" file); the rest is taken as raw UTF-16
// code units. The scan must never fail, and every hit must have one of the
// shapes the recognisers produce: a not-secret hit has no rules and no
// evidence, a secret hit has rules and exactly the structure evidence; a
// prefix only on URL hits, a pair secret only on the credentials CSV; the
// value is the text, or a part of it for a labelled key block or a CSV (a
// key block whose lines were indented is rebuilt, so each of its lines is
// a part of the text). The search for a key or URL inside longer text
// gives only secret hits, whose value is part of the text (a URL) or whose
// every line is (a key rebuilt from literals, escapes or indentation).

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "detect/EmbeddedSecrets.h"
#include "detect/StructureScan.h"

namespace {

using namespace morvane::detect;

[[noreturn]] void fault(const char* what) {
    std::fprintf(stderr, "FuzzStructureScan: %s\n", what);
    std::abort();
}

const RuleTable& table() {
    static const RuleTable t = RuleTable::fromJSON(std::string(
        R"({"schema": 1, "rules": [{"id": "url.hosted", "vendor": "V", "label": {"en": "L", "ko": "K"},)"
        R"( "kind": "connectionUrl", "class": "secret", "match": {"regex": "^postgres://[^\\s]+$"},)"
        R"( "context": {"hosts": ["hosted.example"]}, "names": {"canonical": "DATABASE_URL"}}]})"));
    return t;
}

// Whether every line of the value occurs somewhere in the text.
bool everyLineInText(const Units& value, const Units& text) {
    for (const auto& line : value.split(Units(u"\n")))
        if (!line.empty() && text.index(line) < 0) return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    DetectContext context;
    if (data[0] % 3 == 1) context.fileName = Units(u"/tmp/AuthKey_ABCDEFGHIJ.p8");
    if (data[0] % 3 == 2) context.fileName = Units(u"key.P8");
    Units text;
    for (size_t i = 1; i + 1 < size; i += 2) text.a.push_back(static_cast<char16_t>(data[i] | (data[i + 1] << 8)));

    if (const auto inner = Structure::embeddedHit(text, context, table())) {
        if (inner->notSecret || inner->ruleIds.empty()) fault("inner hit that is no secret");
        if (!everyLineInText(inner->value, text)) fault("inner value is not made of the text's parts");
    }

    const auto hit = Structure::scan(text, context, table());
    if (!hit) return 0;
    if (hit->notSecret) {
        if (!hit->ruleIds.empty() || !hit->evidence.empty()) fault("not-secret hit with rules or evidence");
    } else {
        if (hit->ruleIds.empty()) fault("secret hit without rules");
        if (hit->evidence.size() != 1 || hit->evidence[0].kind != Evidence::Kind::structure)
            fault("secret hit without structure evidence");
    }
    const bool csv = !hit->ruleIds.empty() && hit->ruleIds[0] == "aws.credentials-csv";
    if (hit->pairSecret.has_value() != csv) fault("pair secret on the wrong hit");
    if (hit->prefix && (hit->notSecret || !hit->value.hasPrefix(*hit->prefix))) fault("prefix on the wrong hit");
    if (!(hit->value == text) && text.index(hit->value) < 0 && !everyLineInText(hit->value, text))
        fault("value is not part of the text");
    return 0;
}
