// The update decision, staleness, what a verified manifest must match, and
// the refusal texts.
#include "feed/FeedDecision.h"
#include "feed/FeedVerifier.h"
#include "feed/UpdateRefusal.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FeedTestSupport.h"

using namespace morvane;

TEST(FeedDecision, Decide) {
    struct Case {
        std::string running, offered, minimum;
        OSVersion system;
        FeedDecision expected;
    };
    // The minimum is inclusive: with "14.0" a system at 14.0.0 gets the update and one at 13.6.1
    // doesn't. If the running or the offered version can't be read, the answer is upToDate, so
    // nothing is offered. A minimum that can't be read doesn't hold the update back, even on
    // system 1.0.0. A beta ranks below its final version, and beta numbers compare as numbers:
    // beta.2 is older than beta.11, though as text "11" would sort before "2".
    const std::vector<Case> cases = {
        {"1.0.0", "1.1.0", "14.0", OSVersion(13, 6, 1), FeedDecision::needsNewerSystem},
        {"1.0.0", "1.1.0", "14.0", OSVersion(14, 0, 0), FeedDecision::available},
        {"1.0.0", "1.1.0", "14.0", OSVersion(14, 0, 1), FeedDecision::available},
        {"dev", "1.1.0", "14.0", OSVersion(14, 0, 0), FeedDecision::upToDate},
        {"1.1.0", "1.1.0", "14.0", OSVersion(14, 0, 0), FeedDecision::upToDate},
        {"1.2.0", "1.1.0", "14.0", OSVersion(14, 0, 0), FeedDecision::upToDate},
        {"1.0.0", "not a version", "14.0", OSVersion(14, 0, 0), FeedDecision::upToDate},
        {"1.0.0", "1.1.0", "fourteen", OSVersion(1, 0, 0), FeedDecision::available},
        {"1.2.0-beta.3", "1.2.0", "2.36", OSVersion(2, 36, 0), FeedDecision::available},
        {"1.2.0", "1.2.0-beta.3", "2.36", OSVersion(2, 36, 0), FeedDecision::upToDate},
        {"1.2.0-beta.2", "1.2.0-beta.11", "2.36", OSVersion(2, 36, 0), FeedDecision::available},
    };
    for (const auto& c : cases) {
        // Each case starts from a fresh record and changes just the two fields under test. Records
        // such as the one offering "not a version" would fail the manifest's content rules, so
        // decide has to cope with a record that was not validated.
        auto m = feedtest::manifest();
        m.version = c.offered;
        m.minimumSystemVersion = c.minimum;
        EXPECT_EQ(FeedDecisions::decide(m, c.running, c.system), c.expected) << c.running << " -> " << c.offered;
    }
}

TEST(FeedDecision, StaleAfterNinetyDays) {
    const Date now = dateFromSeconds(1'800'000'000);
    // Positive seconds go back from now and negative ones go forward, so ago(-200 * day) is a time
    // 200 days ahead.
    auto ago = [&](double seconds) { return dateFromSeconds(1'800'000'000 - seconds); };
    const double day = 86400;
    // With neither a last check nor a start time there is nothing to count from, and the answer is
    // not stale.
    EXPECT_FALSE(FeedDecisions::stale(std::nullopt, std::nullopt, now));
    EXPECT_FALSE(FeedDecisions::stale(ago(89 * day + 23 * 3600), std::nullopt, now));
    // 90 days of 86400 seconds are 7,776,000 seconds. The limit itself already counts as stale,
    // and one second less does not.
    EXPECT_TRUE(FeedDecisions::stale(ago(7'776'000), std::nullopt, now));
    EXPECT_FALSE(FeedDecisions::stale(ago(7'775'999), std::nullopt, now));
    // Without a last check it counts from the start time; a last check wins.
    EXPECT_TRUE(FeedDecisions::stale(std::nullopt, ago(100 * day), now));
    EXPECT_FALSE(FeedDecisions::stale(ago(day), ago(100 * day), now));
    EXPECT_TRUE(FeedDecisions::stale(ago(100 * day), ago(day), now));
    // A time in the future is never stale.
    EXPECT_FALSE(FeedDecisions::stale(ago(-200 * day), std::nullopt, now));
}

TEST(FeedExpect, AManifestIsTrustedOnlyWhenItMatchesWhatIsExpected) {
    // What a caller sees: the verifier opens a beta manifest of 2.0.0,
    // sequence 7, under each expectation, or refuses it.
    const P256PrivateKey key = P256PrivateKey::generate();
    // The verifier holds the public half of the key that signs here, so the signature is good in
    // every case and a refusal can come only from the expectation.
    const SoftwareFeedSigner signer{key};
    const FeedVerifier verifier({FeedKey(key.publicKey(), FeedKey::Role::release)}, {});
    const auto bytes = feedtest::manifest(UpdateChannel::beta, "2.0.0", 7).canonicalBytes();
    // The signature is made for the name "beta.json", the same name that verify is given below.
    const auto signature = FeedSignature::file(bytes, "beta.json", signer);
    using C = FeedError::Case;
    struct Case {
        const char* name;
        FeedExpect expect;
        // No value means that verify has to accept the manifest.
        std::optional<C> error;
    };
    // Parts left out of an expectation are not checked: a case with no version still passes on its
    // channel and sequence. The sequence is a lower bound that includes itself, so the manifest's
    // 7 passes a least value of 7 or 3, and a least value of 8 is reported as a rollback.
    const std::vector<Case> cases = {
        {"nothing expected", FeedExpect(), std::nullopt},
        {"its channel", FeedExpect(UpdateChannel::beta), std::nullopt},
        {"another channel", FeedExpect(UpdateChannel::stable), C::wrongChannel},
        {"its version", FeedExpect(UpdateChannel::beta, "2.0.0"), std::nullopt},
        {"another version", FeedExpect(UpdateChannel::beta, "2.0.1"), C::otherVersion},
        {"its sequence as the least", FeedExpect(UpdateChannel::beta, "2.0.0", 7), std::nullopt},
        {"a lower least sequence", FeedExpect(UpdateChannel::beta, std::nullopt, 3), std::nullopt},
        {"a higher least sequence", FeedExpect(UpdateChannel::beta, std::nullopt, 8), C::rollback},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // This stays empty unless verify throws, so the single comparison after the try block
        // covers both outcomes: an unexpected refusal and a manifest accepted where an error was
        // due.
        std::optional<C> error;
        try {
            EXPECT_EQ(verifier.verify("beta.json", bytes, signature, c.expect).manifest.version, "2.0.0");
        } catch (const FeedError& e) {
            error = e.which();
        }
        EXPECT_EQ(error, c.error);
    }
}

TEST(UpdateRefusal, CasesAndRawValues) {
    const auto all = allCases<UpdateRefusal>();
    // The count has to hold before the list is indexed, because all[7] below would otherwise read
    // past the end of a shorter list. The first, eighth and last entries then pin the order of the
    // cases.
    ASSERT_EQ(all.size(), 13u);
    EXPECT_EQ(all.front(), UpdateRefusal::notInApplications);
    EXPECT_EQ(all.back(), UpdateRefusal::nothingReady);
    EXPECT_EQ(all[7], UpdateRefusal::staleCheck);
    // Every case must survive the trip to text and back, so no two cases can share a text.
    for (auto r : all) EXPECT_EQ(fromString<UpdateRefusal>(toString(r)), r);
    EXPECT_EQ(fromString<UpdateRefusal>("staleCheck"), UpdateRefusal::staleCheck);
    // Names match exactly: another letter case, a hyphenated spelling and the empty string all
    // give no value.
    for (const char* text : {"StaleCheck", "stale-check", ""}) EXPECT_FALSE(fromString<UpdateRefusal>(text)) << text;
}

TEST(UpdateRefusal, Texts) {
    // The expected texts are built around the value from updateSite, so they hold whatever site it
    // returns.
    const std::string site(updateSite());
    using R = UpdateRefusal;
    const std::optional<std::string> none;
    struct Case {
        R refusal;
        // A value that is absent and one that is present but empty are different inputs, and the
        // cases below try both.
        std::optional<std::string> version, current, minimum;
        std::string en, ko;
    };
    // Missing values choose the wording. Without a version the texts speak of "this update" or
    // "the latest", and with one they name it. An empty version counts as given and is inserted as
    // it stands, which leaves two spaces in a row. An empty minimum, however, is treated like a
    // missing one and gives the general glibc text. didntInstall names versions only when it has
    // both the new and the current one: with 2.1.0 alone it uses the general sentence.
    // notInApplications, offline and nothingReady ignore the values they are given.
    const std::vector<Case> cases = {
        {R::notInApplications, "2.1.0", "2.0.3", "2.36",
         "Morvane updates itself only from your ~/Applications folder. Move it there, then check again.",
         "모르베인은 ~/Applications 폴더에 있을 때만 스스로 업데이트합니다. 그곳으로 옮긴 뒤 다시 확인하십시오."},
        {R::readOnly, none, none, none,
         "Morvane can't update itself here, because an administrator installed it. Download the latest Morvane from " +
             site + ".",
         "관리자가 설치한 모르베인이라 이곳에서는 스스로 업데이트할 수 없습니다. " + site +
             " 사이트에서 최신 모르베인을 내려받으십시오."},
        {R::readOnly, "2.1.0", none, none,
         "Morvane can't update itself here, because an administrator installed it. Download Morvane 2.1.0 from " +
             site + ".",
         "관리자가 설치한 모르베인이라 이곳에서는 스스로 업데이트할 수 없습니다. " + site +
             " 사이트에서 모르베인 2.1.0 버전을 내려받으십시오."},
        {R::didntCheckOut, none, none, none, "This update wasn't installed: it didn't check out. Nothing changed.",
         "이 업데이트는 확인되지 않아 설치하지 않았습니다. 바뀐 것은 없습니다."},
        {R::didntCheckOut, "", none, none, "Morvane  wasn't installed: it didn't check out. Nothing changed.",
         "모르베인  버전은 확인되지 않아 설치하지 않았습니다. 바뀐 것은 없습니다."},
        {R::rollback, none, none, none,
         "This update is older than one Morvane already saw, so it wasn't installed. Nothing changed.",
         "모르베인이 이미 확인한 업데이트보다 오래된 업데이트라서 설치하지 않았습니다. 바뀐 것은 없습니다."},
        {R::needsNewerSystem, "2.1.0", none, "",
         "The next Morvane needs a newer glibc. Update this computer with your distribution's updater, then check again.",
         "다음 모르베인에는 더 새로운 glibc 버전이 필요합니다. 배포판의 업데이트 도구로 이 컴퓨터를 업데이트한 뒤 다시 확인하십시오."},
        {R::needsNewerSystem, "2.1.0", none, none,
         "The next Morvane needs a newer glibc. Update this computer with your distribution's updater, then check again.",
         "다음 모르베인에는 더 새로운 glibc 버전이 필요합니다. 배포판의 업데이트 도구로 이 컴퓨터를 업데이트한 뒤 다시 확인하십시오."},
        {R::needsNewerSystem, "2.1.0", none, "2.38",
         "Morvane 2.1.0 needs glibc 2.38 or later. Update this computer with your distribution's updater, then check again.",
         "모르베인 2.1.0 버전에는 glibc 2.38 이상이 필요합니다. 배포판의 업데이트 도구로 이 컴퓨터를 업데이트한 뒤 다시 확인하십시오."},
        {R::offline, "2.1.0", "2.0.3", none, "This computer is offline, so Morvane couldn't check. It tries again later.",
         "이 컴퓨터가 오프라인이라 확인하지 못했습니다. 나중에 다시 시도합니다."},
        {R::couldntCheck, none, none, none, "Morvane couldn't check for updates this time. It tries again later.",
         "이번에는 모르베인이 업데이트를 확인하지 못했습니다. 나중에 다시 시도합니다."},
        {R::staleCheck, none, none, none,
         "Morvane hasn't been able to check for updates for 90 days. Download the latest Morvane from " + site + ".",
         "모르베인이 90일 동안 업데이트를 확인하지 못했습니다. " + site + " 사이트에서 최신 모르베인을 내려받으십시오."},
        {R::didntInstall, "2.1.0", none, none,
         "The update didn't install, and this Morvane stays as it was. Download Morvane again from " + site + ".",
         "업데이트가 설치되지 않아 모르베인은 그대로입니다. " + site + " 사이트에서 모르베인을 다시 내려받으십시오."},
        {R::didntInstall, "2.1.0", "2.0.3", none,
         "Morvane 2.1.0 didn't install, so this is still 2.0.3. Download it again from " + site + ".",
         "모르베인 2.1.0 버전이 설치되지 않아 아직 2.0.3 버전입니다. " + site + " 사이트에서 다시 내려받으십시오."},
        {R::missingUpdater, none, none, none,
         "This copy of Morvane is missing its updater. Download Morvane again from " + site + ".",
         "이 모르베인에는 업데이트 도구가 없습니다. " + site + " 사이트에서 모르베인을 다시 내려받으십시오."},
        {R::feedFormat, none, none, none,
         "The next update needs a newer Morvane to read it. Download the latest Morvane from " + site + ".",
         "다음 업데이트를 읽으려면 더 새로운 모르베인이 필요합니다. " + site + " 사이트에서 최신 모르베인을 내려받으십시오."},
        {R::downloadAgain, none, none, none,
         "The update has to download again. Morvane does that the next time it checks.",
         "업데이트를 다시 내려받아야 합니다. 모르베인이 다음에 확인할 때 다시 내려받습니다."},
        {R::downloadAgain, "2.1.0", none, none, "Morvane 2.1.0 has to download again. It does that the next time it checks.",
         "모르베인 2.1.0 버전을 다시 내려받아야 합니다. 다음에 확인할 때 다시 내려받습니다."},
        {R::nothingReady, "2.1.0", "2.0.3", "2.36", "No update is ready yet. Check for updates first.",
         "아직 준비된 업데이트가 없습니다. 먼저 업데이트를 확인하십시오."},
    };
    for (const auto& c : cases) {
        // Both languages come from one call with the same values, so a case checks that they
        // choose the same kind of wording.
        const auto text = refusalText(c.refusal, c.version, c.current, c.minimum);
        EXPECT_EQ(text.en, c.en) << toString(c.refusal);
        EXPECT_EQ(text.ko, c.ko) << toString(c.refusal);
    }
    // No text names a macOS thing.
    for (auto r : allCases<UpdateRefusal>()) {
        // All three values are given here, so refusals that have a wording with versions use that
        // one.
        const auto text = refusalText(r, "1.0.0", "0.9.0", "2.36");
        // The space and the full stop after "Mac" keep longer words such as "Machine" from
        // matching. The Korean entry has a particle attached, because Korean writes it without a
        // space.
        for (const char* word : {"Mac ", "Mac.", "Mac이", "macOS", "System Settings", "Finder"}) {
            EXPECT_EQ(text.en.find(word), std::string::npos) << toString(r);
            EXPECT_EQ(text.ko.find(word), std::string::npos) << toString(r);
        }
    }
}
