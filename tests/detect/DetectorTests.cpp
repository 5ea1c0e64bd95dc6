#include "detect/Detector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "detect/Codecs.h"
#include "detect/FileFacts.h"
#include "model/Limits.h"
#include "tests/detect/DetectTestSupport.h"

namespace morvane::detect {
namespace {

using namespace testing_support;

// A classic GitHub token with a valid checksum; `seed` varies its body.
std::string githubToken(char seed = 'a') {
    std::u16string body = u"bcdefghijABCDEFGHIJ0123456789";
    body.insert(body.begin(), static_cast<char16_t>(seed));
    const Units sum = Codecs::base62(Codecs::crc32(Units(body)), 6);
    return "ghp_" + Units(body).toPlainString() + sum.toPlainString();
}

Detection pasted(const std::string& text, std::optional<Source> source = std::nullopt) {
    return detector().detect(SecretBytes(text), source, Language::en);
}

Detection dropped(const std::string& file, const std::string& bytes, std::optional<std::int64_t> size = std::nullopt) {
    return detector().detect(file, SecretBytes(bytes), size, std::nullopt, Language::en);
}

void expectPlainNote(const Detection& d, Refusal refusal, ItemKind kind = ItemKind::note) {
    EXPECT_EQ(d.proposal.refusal, refusal);
    EXPECT_EQ(d.proposal.kind, kind);
    EXPECT_EQ(d.proposal.title, "");
    EXPECT_EQ(d.proposal.category, Category::other);
    EXPECT_EQ(d.proposal.kindLabel, kind == ItemKind::file ? LocalizedText("File", "파일") : LocalizedText("Note", "노트"));
    EXPECT_FALSE(d.proposal.known);
    EXPECT_FALSE(d.value);
    EXPECT_TRUE(d.splitValues.empty());
}

TEST(DetectText, SizeLimitCountsBytes) {
    // A token followed by white space up to the limit is read; one byte more is refused.
    std::string text = githubToken() + "\n";
    text.resize(static_cast<std::size_t>(Detector::kMaxTextBytes), ' ');
    const Detection atLimit = pasted(text);
    EXPECT_FALSE(atLimit.proposal.refusal);
    EXPECT_EQ(atLimit.proposal.ruleId, "github.pat.classic");
    EXPECT_TRUE(holds(atLimit.value, githubToken()));

    text.push_back(' ');
    expectPlainNote(pasted(text), Refusal::tooMuchText);
}

TEST(DetectText, SizeLimitIsInBytesWhateverTheCharacters) {
    // A token, then white space of one, two or three bytes a character up
    // to the limit's neighbours: the text is read up to 1,048,576 UTF-8
    // bytes, however few units or characters they make, and refused from
    // one byte more. Padding that is trimmed away leaves the token alone,
    // so a text that gets through is read as the token.
    struct Case {
        const char* what;
        const char* pad;  // one white-space character, UTF-8
        std::int64_t bytes;
    };
    const std::int64_t limit = Detector::kMaxTextBytes;
    const std::vector<Case> cases = {
        {"spaces, one under", " ", limit - 1},
        {"spaces, at", " ", limit},
        {"spaces, one over", " ", limit + 1},
        {"no-break spaces (2 bytes), at", "\xC2\xA0", limit},
        {"no-break spaces (2 bytes), one over", "\xC2\xA0", limit + 1},
        {"ideographic spaces (3 bytes), one under", "\xE3\x80\x80", limit - 1},
        {"ideographic spaces (3 bytes), at", "\xE3\x80\x80", limit},
        {"ideographic spaces (3 bytes), one over", "\xE3\x80\x80", limit + 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string text = githubToken() + "\n";
        const std::string pad = c.pad;
        const auto want = static_cast<std::size_t>(c.bytes);
        while (text.size() + pad.size() <= want) text += pad;
        text.resize(want, ' ');  // the bytes the wide characters leave over
        ASSERT_EQ(text.size(), want);
        const Detection d = pasted(text);
        if (c.bytes > limit) {
            expectPlainNote(d, Refusal::tooMuchText);
        } else {
            EXPECT_FALSE(d.proposal.refusal);
            EXPECT_EQ(d.proposal.ruleId, "github.pat.classic");
            EXPECT_TRUE(holds(d.value, githubToken()));
        }
    }
}

TEST(DetectText, RefusalsForBytesThatAreNotText) {
    struct Case {
        const char* what;
        std::string bytes;
        Refusal refusal;
    };
    const std::vector<Case> cases = {
        {"lone C0", std::string("\xC0", 1), Refusal::binary},
        {"encoded surrogate", "\xED\xA0\x80", Refusal::binary},
        {"above U+10FFFF", "\xF4\x90\x80\x80", Refusal::binary},
        {"truncated", "abc\xE2\x82", Refusal::binary},
        {"NUL inside", std::string("key\0value", 9), Refusal::binary},
        {"only white space", "  \n\n \t \n", Refusal::empty},
        {"nothing", "", Refusal::empty},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        expectPlainNote(pasted(c.bytes), c.refusal);
    }
}

TEST(DetectText, SizeCapsOnTheProposedKind) {
    // A Wi-Fi password of 70,000 bytes is more than a password may hold: a note.
    const std::string wifi = "WIFI:S:home;T:WPA;P:" + std::string(70000, 'p') + ";;";
    const Detection note = pasted(wifi);
    EXPECT_EQ(note.proposal.kind, ItemKind::note);
    EXPECT_EQ(note.proposal.category, Category::home);
    EXPECT_EQ(note.proposal.kindLabel, LocalizedText("Note", "노트"));
    EXPECT_TRUE(note.proposal.known);
    EXPECT_EQ(note.proposal.title, "");
    EXPECT_FALSE(note.proposal.ruleId);
    EXPECT_FALSE(note.proposal.site);
    EXPECT_FALSE(note.proposal.refusal);
    ASSERT_TRUE(note.value);
    EXPECT_EQ(note.value->count(), 70000u);

    // 300,000 bytes are more than a note may hold: refused without a value.
    expectPlainNote(pasted("WIFI:S:home;T:WPA;P:" + std::string(300000, 'p') + ";;"), Refusal::tooMuchText);
    // Prose of 300,000 bytes too.
    std::string prose;
    while (prose.size() < 300000) prose += "the quick brown fox jumps over the lazy dog. ";
    expectPlainNote(pasted(prose), Refusal::tooMuchText);
}

TEST(DetectText, AWholeTextLongerThanANoteIsRefusedUnlessAShapeOrStructureHoldsLess) {
    // Past 65,536 units a text is one value, refused once it is longer than
    // a note may hold; what the structure scan or the Wi-Fi and login shapes
    // take out of it is kept.
    const auto fill = [](std::string text, std::size_t bytes, char pad) {
        text.resize(bytes, pad);
        return text;
    };
    std::string prose;
    while (prose.size() < static_cast<std::size_t>(Detector::kMaxTextBytes))
        prose += "the quick brown fox jumps over the lazy dog. ";
    prose.resize(static_cast<std::size_t>(Detector::kMaxTextBytes));
    prose.back() = 'x';
    expectPlainNote(pasted(prose), Refusal::tooMuchText);
    // One byte past the note's limit and exactly at it.
    std::string random = fill("", static_cast<std::size_t>(Limits::noteBytes) + 1, 'q');
    expectPlainNote(pasted(random), Refusal::tooMuchText);
    random.pop_back();
    const Detection atNote = pasted(random);
    EXPECT_FALSE(atNote.proposal.refusal);
    ASSERT_TRUE(atNote.value);
    EXPECT_EQ(atNote.value->count(), static_cast<std::size_t>(Limits::noteBytes));
    // Two-byte characters count two: 131,073 of them are over the limit.
    std::string wide;
    for (int i = 0; i < 131073; ++i) wide += "\xC3\xA9";
    expectPlainNote(pasted(wide), Refusal::tooMuchText);

    // A network whose name is long and whose password fits a note.
    const Detection wifi = pasted("WIFI:S:" + std::string(300000, 's') + ";T:WPA;P:" + std::string(70000, 'p') + ";;");
    EXPECT_FALSE(wifi.proposal.refusal);
    EXPECT_EQ(wifi.proposal.kind, ItemKind::note);
    EXPECT_EQ(wifi.proposal.category, Category::home);
    ASSERT_TRUE(wifi.value);
    EXPECT_EQ(wifi.value->count(), 70000u);
    // A login whose lines are far apart.
    const Detection login = pasted("User: ann\n" + std::string(300000, ' ') + "\nPassword: hunter22");
    EXPECT_FALSE(login.proposal.refusal);
    EXPECT_EQ(login.proposal.kind, ItemKind::password);
    EXPECT_TRUE(holds(login.value, "hunter22"));
    // A token alone in a megabyte of white space.
    const Detection token = pasted(fill(" " + githubToken() + "\n", static_cast<std::size_t>(Detector::kMaxTextBytes), ' '));
    EXPECT_EQ(token.proposal.ruleId, "github.pat.classic");
    EXPECT_TRUE(holds(token.value, githubToken()));
}

TEST(DetectText, RulesAreMatchedUpTo65536UnitsOnly) {
    // A token in prose is found through the token step while the text has
    // at most 65,536 units; above that only the signals look at it.
    const auto padded = [](std::size_t units) {
        std::string text = githubToken() + " was pasted here";
        while (text.size() < units) text += " and then some words";
        text.resize(units);
        text.back() = 'x';  // nothing for the normaliser to trim
        return text;
    };
    const Detection at = pasted(padded(65536));
    EXPECT_EQ(at.proposal.ruleId, "github.pat.classic");
    EXPECT_TRUE(holds(at.value, githubToken()));
    const Detection above = pasted(padded(65537));
    EXPECT_FALSE(above.proposal.ruleId);
    EXPECT_EQ(above.proposal.kind, ItemKind::note);
    EXPECT_EQ(above.value->count(), 65537u);
}

TEST(DetectText, AClipboardOf65536UnitsFitsTheBudget) {
    // Detection runs on the main thread for every copy: a text of 65,536
    // units must be read in under 10 ms in a release build. Sanitized and
    // unoptimised builds get a wider budget; the fastest of a few runs is
    // taken so that a busy machine does not decide.
#if defined(__SANITIZE_ADDRESS__) || !defined(NDEBUG)
    constexpr double kBudgetMs = 250;
#else
    constexpr double kBudgetMs = 10;
#endif
    std::uint64_t seed = 0x9E3779B97F4A7C15ull;
    const auto next = [&] {
        seed ^= seed << 13;
        seed ^= seed >> 7;
        seed ^= seed << 17;
        return seed;
    };
    static constexpr char kAlnum[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    const auto token = [&](std::size_t n) {
        std::string t;
        for (std::size_t i = 0; i < n; ++i) t += kAlnum[next() % 62];
        return t;
    };
    // Prose with a token now and then, and a text of nothing but tokens.
    std::string clipboard;
    while (clipboard.size() < 65536) {
        for (int w = 0; w < 120; ++w) clipboard += (w % 7 == 0) ? "secrets " : "the pouch keeps ";
        clipboard += "token " + token(40) + " ";
    }
    clipboard.resize(65536);
    std::string tokens;
    while (tokens.size() < 65536) tokens += token(8 + next() % 9) + " ";
    tokens.resize(65536);
    tokens.back() = 'x';

    for (const std::string* text : {&clipboard, &tokens}) {
        double fastest = 1e9;
        for (int run = 0; run < 3; ++run) {
            const auto t0 = std::chrono::steady_clock::now();
            Detection d = pasted(*text);
            const auto t1 = std::chrono::steady_clock::now();
            d.wipe();
            fastest = std::min(fastest, std::chrono::duration<double, std::milli>(t1 - t0).count());
        }
        EXPECT_LT(fastest, kBudgetMs);
        std::printf("65,536 units: %.2f ms (budget %.0f ms)\n", fastest, kBudgetMs);
    }
}

std::string envBlock(int lines) {
    std::string text;
    for (int i = 0; i < lines; ++i) {
        text += "TOKEN_" + std::to_string(i) + "=" + githubToken(static_cast<char>('a' + i)) + "\n";
    }
    return text;
}

TEST(DetectText, BlockKindsByRowCount) {
    for (const int rows : {2, 3, 10, 11}) {
        SCOPED_TRACE(rows);
        const Detection d = pasted(envBlock(rows));
        const bool key = rows <= 10;
        EXPECT_EQ(d.proposal.kind, key ? ItemKind::key : ItemKind::note);
        EXPECT_EQ(d.proposal.splitByDefault, key);
        EXPECT_EQ(d.proposal.kindLabel, LocalizedText(".env block", ".env 블록"));
        EXPECT_EQ(d.proposal.category, Category::dev);
        ASSERT_EQ(d.proposal.split.size(), static_cast<std::size_t>(rows));
        ASSERT_EQ(d.splitValues.size(), static_cast<std::size_t>(rows));
        EXPECT_TRUE(holds(d.splitValues[1], githubToken('b')));
        EXPECT_EQ(d.proposal.split[1].envName, "TOKEN_1");
        EXPECT_EQ(d.proposal.split[1].ruleId, "github.pat.classic");
        EXPECT_TRUE(d.proposal.split[1].secret);
        ASSERT_TRUE(d.proposal.names);
        EXPECT_EQ(d.proposal.names->size(), static_cast<std::size_t>(rows));
    }
}

TEST(DetectText, SingleValuesEndToEnd) {
    const Source typed{std::nullopt, std::nullopt, Source::How::typed};
    struct Case {
        const char* what;
        std::string text;
        std::optional<Source> source;
        ItemKind kind;
        std::optional<std::string> ruleId;
        std::string value;
    };
    const std::vector<Case> cases = {
        {"token", githubToken(), std::nullopt, ItemKind::key, "github.pat.classic", githubToken()},
        {"assignment", "export GH=" + githubToken(), std::nullopt, ItemKind::key, "github.pat.classic", githubToken()},
        {"Wi-Fi", "WIFI:S:home;T:WPA;P:pw123456;;", std::nullopt, ItemKind::password, "wifi.password", "pw123456"},
        {"login", "User: ann\nPassword: hunter22", std::nullopt, ItemKind::password, std::nullopt, "hunter22"},
        {"typed word", "xK9vQ2mZ7pL4", typed, ItemKind::password, std::nullopt, "xK9vQ2mZ7pL4"},
        {"pasted word", "xK9vQ2mZ7pL4", std::nullopt, ItemKind::key, std::nullopt, "xK9vQ2mZ7pL4"},
        {"four digits", "1234", std::nullopt, ItemKind::password, std::nullopt, "1234"},
        {"app-specific password", "abcd-efgh-ijkl-mnop", std::nullopt, ItemKind::password,
         "apple.app-specific-password", "abcd-efgh-ijkl-mnop"},
        {"prose", "see you at the cafe tomorrow", std::nullopt, ItemKind::note, std::nullopt,
         "see you at the cafe tomorrow"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Detection d = pasted(c.text, c.source);
        EXPECT_EQ(d.proposal.kind, c.kind);
        EXPECT_EQ(d.proposal.ruleId, c.ruleId);
        EXPECT_TRUE(holds(d.value, c.value));
        EXPECT_FALSE(d.proposal.refusal);
    }
    EXPECT_EQ(pasted("xK9vQ2mZ7pL4").proposal.kindLabel, LocalizedText("A 12-character key", "12자 길이의 키"));
}

// A Google API key and a Gemini key share one shape, and the name GOOGLE_API_KEY
// is read by both services: the card names the family it certainly is and
// offers both readings, rather than calling the key unknown.
TEST(DetectText, AKeyTwoRulesShareIsKnownByItsFamilyWithBothReadings) {
    const std::string key = "AIzaSyB7qX2mN9pL4vR8tK1wZ6cH3jF5dG0sY2e";
    for (const std::string& text : {key, "GOOGLE_API_KEY=" + key}) {
        SCOPED_TRACE(text);
        const Detection d = pasted(text);
        EXPECT_TRUE(d.proposal.known);
        EXPECT_EQ(d.proposal.title, "Google API key");
        EXPECT_EQ(d.proposal.kindLabel, LocalizedText("Google API key", "Google API 키"));
        std::vector<std::optional<std::string>> readings;
        for (const auto& choice : d.proposal.choices) readings.push_back(choice.ruleId);
        EXPECT_EQ(readings, (std::vector<std::optional<std::string>>{"google.api-key", "google.gemini"}));
        EXPECT_TRUE(holds(d.value, key));
    }
    // The name only one of them reads settles it.
    const Detection gemini = pasted("GEMINI_API_KEY=" + key);
    EXPECT_EQ(gemini.proposal.ruleId, "google.gemini");
    EXPECT_EQ(gemini.proposal.title, "Gemini API key");
}

TEST(DetectText, LoginIsTriedOnlyWhenNoValueHasACandidate) {
    const Detection d = pasted("User: ann\nPassword: " + githubToken());
    EXPECT_NE(d.proposal.kindLabel, LocalizedText("Password", "암호"));
    EXPECT_FALSE(d.proposal.account);
}

TEST(DetectText, ReturnedValuesAreTheCallersOwnCopies) {
    SecretBytes input(githubToken());
    Detection d = detector().detect(input, std::nullopt, Language::en);
    ASSERT_TRUE(d.value);
    EXPECT_FALSE(d.value->sharesStorageWith(input));
    input.wipe();
    EXPECT_TRUE(holds(d.value, githubToken()));
    d.wipe();
    EXPECT_TRUE(holds(d.value, std::string(40, '\0')));

    // propose keeps only the proposal.
    const Proposal p = detector().propose(SecretBytes(githubToken()), std::nullopt, Language::en);
    EXPECT_EQ(p.ruleId, "github.pat.classic");
}

TEST(DetectFile, SizeLimitsAndEmptyFiles) {
    const Detection atLimit = dropped("big.bin", "x", Limits::fileBytes);
    EXPECT_FALSE(atLimit.proposal.refusal);
    EXPECT_EQ(atLimit.proposal.kind, ItemKind::file);
    EXPECT_EQ(atLimit.proposal.file->size, Limits::fileBytes);

    const Detection over = dropped("big.bin", "x", Limits::fileBytes + 1);
    EXPECT_EQ(over.proposal.refusal, Refusal::tooBig);
    EXPECT_EQ(over.proposal.kind, ItemKind::file);
    EXPECT_EQ(over.proposal.category, Category::documents);
    EXPECT_EQ(over.proposal.title, "big");
    EXPECT_FALSE(over.value);

    // The bytes themselves count, whatever size is claimed.
    const std::string tooMany(static_cast<std::size_t>(Limits::fileBytes) + 1, 'z');
    EXPECT_EQ(dropped("big.bin", tooMany, 10).proposal.refusal, Refusal::tooBig);

    const Detection empty = dropped("empty.txt", "");
    EXPECT_EQ(empty.proposal.refusal, Refusal::empty);
    EXPECT_FALSE(empty.value);
}

TEST(DetectFile, EnvFileIsABlockWithTheFileAsValue) {
    const std::string bytes = envBlock(3);
    const Detection d = dropped("/home/ann/api/.env", bytes);
    EXPECT_EQ(d.proposal.title, "api .env");
    EXPECT_EQ(d.proposal.kind, ItemKind::note);
    EXPECT_EQ(d.proposal.split.size(), 3u);
    EXPECT_TRUE(holds(d.value, bytes));
    ASSERT_EQ(d.splitValues.size(), 3u);
    EXPECT_TRUE(holds(d.splitValues[2], githubToken('c')));
    ASSERT_TRUE(d.proposal.file);
    EXPECT_EQ(d.proposal.file->name, ".env");
}

TEST(DetectFile, TextFileWithOneKeyKeepsTheKey) {
    const Detection d = dropped("notes.txt", "my token: " + githubToken() + "\n");
    EXPECT_EQ(d.proposal.ruleId, "github.pat.classic");
    EXPECT_EQ(d.proposal.kind, ItemKind::key);
    EXPECT_TRUE(holds(d.value, githubToken()));
    ASSERT_TRUE(d.proposal.file);
    EXPECT_EQ(d.proposal.file->name, "notes.txt");

    // Nothing recognised: the file stays a file.
    const Detection other = dropped("notes.txt", "see you at the cafe tomorrow\n");
    EXPECT_EQ(other.proposal.kind, ItemKind::file);
    EXPECT_TRUE(holds(other.value, "see you at the cafe tomorrow\n"));
    // A YAML file with a block is not a configuration file: a file.
    EXPECT_EQ(dropped("config.yaml", envBlock(3)).proposal.kind, ItemKind::file);
}

TEST(DetectFile, ContentSniffingAndBinaryFilesAreNeverRead) {
    const std::string pdf = "%PDF-1.7\n" + githubToken();
    const Detection d = dropped("scan", pdf);
    EXPECT_EQ(d.proposal.kind, ItemKind::file);
    EXPECT_EQ(d.proposal.kindLabel, LocalizedText("PDF document", "PDF 문서"));
    EXPECT_EQ(d.proposal.file->type, Files::typeIdentifier("pdf"));
    EXPECT_FALSE(d.proposal.ruleId);
    EXPECT_TRUE(holds(d.value, pdf));

    // A binary extension is never read as text either.
    EXPECT_EQ(dropped("photo.png", githubToken()).proposal.kind, ItemKind::file);
    // More than 65,536 bytes are not read as text.
    std::string big = githubToken() + "\n";
    big.resize(65537, ' ');
    const Detection large = dropped("notes.txt", big);
    EXPECT_EQ(large.proposal.kind, ItemKind::file);
    EXPECT_EQ(large.value->count(), 65537u);
}

TEST(DetectFile, LargeEnvFilesAreKeptAsFiles) {
    // A note holds at most 262,144 bytes; a larger env file is kept as a file.
    std::string bytes = "A=1\n";
    bytes.resize(static_cast<std::size_t>(Limits::noteBytes) + 1, '#');
    const Detection d = dropped(".env", bytes);
    EXPECT_EQ(d.proposal.kind, ItemKind::file);
    EXPECT_FALSE(d.proposal.refusal);
    EXPECT_EQ(d.value->count(), bytes.size());
    EXPECT_TRUE(Limits::valueFits(d.proposal.kind, static_cast<std::int64_t>(d.value->count())));
    // A smaller claimed size does not hide the bytes.
    EXPECT_EQ(dropped(".env", bytes, 100).proposal.kind, ItemKind::file);
    EXPECT_EQ(detector().facts(".env", Limits::noteBytes + 1, false, Language::en).kind, ItemKind::file);
    // At the limit it is still the .env note.
    bytes.resize(static_cast<std::size_t>(Limits::noteBytes));
    EXPECT_EQ(detector().facts(".env", Limits::noteBytes, false, Language::en).kind, ItemKind::note);
}

TEST(FileFactsByName, FoldersP8AndEnvFiles) {
    const std::string longName = std::string(59, 'f') + " long folder name";
    const Proposal folder = detector().facts("/Users/ann/" + longName, 4096, true, Language::en);
    EXPECT_EQ(folder.refusal, Refusal::folder);
    EXPECT_EQ(folder.title, std::string(59, 'f'));  // 60 characters, trimmed
    EXPECT_EQ(folder.kind, ItemKind::file);
    EXPECT_EQ(folder.file->name, longName);
    EXPECT_EQ(folder.file->type, "public.folder");

    const Proposal p8 = detector().facts("AuthKey_ABC123.p8", 257, false, Language::en);
    EXPECT_EQ(p8.kind, ItemKind::file);
    ASSERT_EQ(p8.choices.size(), 2u);
    EXPECT_EQ(p8.choices[0].label, LocalizedText("App Store Connect", "App Store Connect"));
    EXPECT_EQ(p8.choices[0].id, "apple.asc-key");
    EXPECT_EQ(p8.choices[1].id, "apple.apns-key");
    EXPECT_EQ(p8.ruleId, "apple.asc-key");
    EXPECT_EQ(p8.title, p8.choices[0].title);
    EXPECT_TRUE(p8.known);

    const Proposal env = detector().facts("/srv/app/.env.local", 120, false, Language::en);
    EXPECT_EQ(env.kind, ItemKind::note);
    EXPECT_EQ(env.kindLabel, LocalizedText(".env block", ".env 블록"));
    EXPECT_EQ(env.title, "app .env.local");
    EXPECT_EQ(env.category, Category::dev);

    EXPECT_EQ(detector().facts("a.txt", 0, false, Language::en).refusal, Refusal::empty);
    EXPECT_EQ(detector().facts("a.txt", Limits::fileBytes + 1, false, Language::en).refusal, Refusal::tooBig);
}

TEST(FileFactsByName, P8WithoutBothAppleRulesTakesTheTypeFacts) {
    const Detector bare(RuleTable::fromJSON(std::string(R"({"schema": 1, "rules": [
      {"id": "apple.asc-key", "vendor": "Apple", "label": {"en": "ASC key", "ko": "ASC 키"},
       "kind": "privateKey", "class": "secret", "match": {"regex": "^x$"}, "names": {"canonical": "ASC_KEY"}}]})")),
                        [] { return dateFromSeconds(0); });
    const Proposal p = bare.facts("AuthKey.p8", 257, false, Language::en);
    EXPECT_TRUE(p.choices.empty());
    EXPECT_EQ(p.kindLabel, Files::typeFacts("p8").label);
}

TEST(Detector, ChooseAndRecastGoThroughTheTable) {
    const Detection d = pasted("sk_live_4eC39HqLyjWDarjtT1zdp7dc");
    ASSERT_EQ(d.proposal.ruleId, "stripe.secret-key");
    Choice test;
    test.id = "stripe.secret-key|test";
    const Proposal chosen = detector().choose(test, d.proposal, Language::en);
    EXPECT_EQ(chosen.title, "Stripe test secret key");
    const Proposal note = detector().recast(chosen, ItemKind::note, Language::en);
    EXPECT_EQ(note.kind, ItemKind::note);
    EXPECT_EQ(detector().recast(note, ItemKind::key, Language::en).kindLabel,
              LocalizedText("Stripe secret key", "Stripe 비밀 키"));
}

// Whatever comes in, a proposal either is refused without values or carries
// values the pouch accepts for its kind, one per split row.
void expectKeepable(const Detection& d) {
    if (d.proposal.refusal) {
        EXPECT_FALSE(d.value);
        EXPECT_TRUE(d.splitValues.empty());
        return;
    }
    ASSERT_TRUE(d.value);
    EXPECT_TRUE(Limits::valueFits(d.proposal.kind, static_cast<std::int64_t>(d.value->count())))
        << toString(d.proposal.kind) << " of " << d.value->count() << " bytes";
    EXPECT_EQ(d.splitValues.size(), d.proposal.split.size());
    for (const auto& v : d.splitValues) {
        EXPECT_TRUE(Limits::valueFits(ItemKind::key, static_cast<std::int64_t>(v.count())) ||
                    Limits::valueFits(ItemKind::note, static_cast<std::int64_t>(v.count())));
    }
    EXPECT_LE(Files::characterCount(d.proposal.title), 60u);
}

TEST(Detector, EveryProposalFitsThePouch) {
    std::uint64_t state = 0x2545F4914F6CDD1Dull;
    const auto next = [&state] {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    };
    const std::vector<std::string> seeds = {
        githubToken(), envBlock(4), "WIFI:S:net;T:WPA;P:pw;;", "User: a\nPassword: b", "1234",
        "{\"api_key\": \"" + githubToken() + "\"}", "abcd-efgh-ijkl-mnop", "see you at noon",
        "-----BEGIN PRIVATE KEY-----\nMIIB\n-----END PRIVATE KEY-----\n", "postgres://u:p@h/db"};
    const std::vector<std::string> files = {"a.txt", ".env", "x", "k.p8", "c.conf", "d.yaml", "p.png", "credentials"};
    for (int round = 0; round < 60; ++round) {
        std::string text = seeds[next() % seeds.size()];
        // Grow, repeat and damage the seed.
        const int repeats = static_cast<int>(next() % 4);
        for (int r = 0; r < repeats; ++r) text += (next() % 2 ? "\n" : " ") + seeds[next() % seeds.size()];
        if (next() % 3 == 0) text.append(static_cast<std::size_t>(next() % 300000), static_cast<char>('a' + next() % 26));
        for (int flips = static_cast<int>(next() % 3); flips > 0 && !text.empty(); --flips) {
            text[next() % text.size()] = static_cast<char>(next() % 256);
        }
        SCOPED_TRACE(round);
        expectKeepable(pasted(text));
        expectKeepable(dropped(files[next() % files.size()], text));
    }
}

}  // namespace
}  // namespace morvane::detect
