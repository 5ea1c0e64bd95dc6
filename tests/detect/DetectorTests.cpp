#include "detect/Detector.h"

#include <gtest/gtest.h>

#include <iostream>

#include "detect/Codecs.h"

namespace morvane::detect {
namespace {

const Detector& detector() {
    static const Detector d = Detector::bundled([] { return dateFromSeconds(1.7e9); });
    return d;
}

std::string ghp() {
    const std::u16string body = u"abcdefghijABCDEFGHIJ0123456789";
    const Units sum = Codecs::base62(Codecs::crc32(Units(body)), 6);
    return "ghp_" + Units(body).toPlainString() + sum.toPlainString();
}

void show(const std::string& text, std::optional<Source> src = std::nullopt) {
    Detection d = detector().detect(SecretBytes(text), src, Language::en);
    const Proposal& p = d.proposal;
    std::cout << "title=[" << p.title << "] kind=" << toString(p.kind) << " cat=" << toString(p.category) << " label=["
              << p.kindLabel.en << "] rule=" << p.ruleId.value_or("-") << " env=" << p.envName.value_or("-")
              << " known=" << p.known << " len=" << p.length.value_or(-1) << " split=" << p.split.size()
              << " choices=" << p.choices.size() << " lines=" << p.lines.value_or(-1)
              << " refusal=" << (p.refusal ? toString(*p.refusal) : std::string_view("-"))
              << " value=" << (d.value ? d.value->count() : 0) << "\n";
}

TEST(Explore, Print) {
    show(ghp());
    show("GITHUB=" + ghp());
    show("sk_live_4eC39HqLyjWDarjtT1zdp7dc");
    show("A=sk_live_4eC39HqLyjWDarjtT1zdp7dc\nB=" + ghp() + "\nC=hello\n");
    show("hello world this is prose");
    show("WIFI:S:home;T:WPA;P:secretpw;;");
    show("User: ann\nPassword: hunter22");
    show("1234");
    show("xK9vQ2mZ7pL4");
    show("xK9vQ2mZ7pL4", Source{std::nullopt, std::nullopt, Source::How::typed});
    show("abcd-efgh-ijkl-mnop");
    show("   \n ");
    show("AKIAIOSFODNN7EXAMPLE");
}

}  // namespace
}  // namespace morvane::detect
