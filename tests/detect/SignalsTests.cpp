#include "detect/Signals.h"
#include "detect/TextChecks.h"

#include <gtest/gtest.h>

#include <string>

namespace morvane::detect {
namespace {

using W = NotSecretWhy;

std::optional<Units> opt(const char16_t* s) { return s ? std::optional<Units>(Units(s)) : std::nullopt; }

struct SignalCase {
    std::u16string value;
    const char16_t* name;
    const char16_t* label;
    const char* app;
    Signal expected;
};

void check(const std::vector<SignalCase>& cases) {
    for (const auto& c : cases) {
        DetectContext context;
        if (c.app) context.sourceApp = c.app;
        SCOPED_TRACE(Units(c.value).toPlainString());  // made-up, non-secret examples
        EXPECT_EQ(Signals::classify(Units(c.value), opt(c.name), opt(c.label), context), c.expected);
    }
}

const std::u16string kHex40 = u"9fceb02d0ae598e95dc970b74767f19372d61af8";
const std::u16string kHex64 = u"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
const std::u16string kUUID = u"123e4567-e89b-12d3-a456-426614174000";

TEST(Signals, NotSecretShapes) {
    check({
        {u"the quick brown fox jumps", nullptr, nullptr, nullptr, Signal::notSecret(W::prose)},
        {u"two words", nullptr, nullptr, nullptr, Signal::none()},
        {u"jane.doe@example.com", nullptr, nullptr, nullptr, Signal::notSecret(W::email)},
        {u"https://example.com/docs/page", nullptr, nullptr, nullptr, Signal::notSecret(W::url)},
        {u"HTTPS://example.com/a?page=2", nullptr, nullptr, nullptr, Signal::notSecret(W::url)},
        {u"/usr/local/bin", nullptr, nullptr, nullptr, Signal::notSecret(W::path)},
        {u"~/.ssh", nullptr, nullptr, nullptr, Signal::notSecret(W::path)},
        {u"./run.sh", nullptr, nullptr, nullptr, Signal::notSecret(W::path)},
        {u"gpt-4o", nullptr, nullptr, nullptr, Signal::notSecret(W::modelName)},
        {u"openai/gpt-4o", nullptr, nullptr, nullptr, Signal::notSecret(W::modelName)},
        {u"Claude-3-Opus", nullptr, nullptr, nullptr, Signal::notSecret(W::modelName)},
        {u"o1", nullptr, nullptr, nullptr, Signal::notSecret(W::modelName)},
        {u"sha256:" + kHex64, nullptr, nullptr, nullptr, Signal::notSecret(W::hash)},
        {u"sha512-abc+/=", u"API_TOKEN", nullptr, nullptr, Signal::notSecret(W::hash)},
        {u"12345678901234567890", nullptr, nullptr, nullptr, Signal::notSecret(W::number)},
    });
}

TEST(Signals, NearMissesFallThroughToLaterTests) {
    check({
        // Two "@", no dot in the domain, a domain of three units.
        {u"a@b@example.com", nullptr, nullptr, nullptr, Signal::none()},
        {u"jane@localhost", nullptr, nullptr, nullptr, Signal::none()},
        {u"jane@a.b", nullptr, nullptr, nullptr, Signal::none()},
        // A credential in the query: not a plain URL (and not a path either).
        {u"https://example.com/x?api_key=abc", nullptr, nullptr, nullptr, Signal::none()},
        {u"https://example.com/x?a=1&token=abc", nullptr, nullptr, nullptr, Signal::none()},
        {u"mailto:jane", nullptr, nullptr, nullptr, Signal::none()},
        // "/usr" has no "/" after its first unit; a path with a space must start at the root.
        {u"/usr", nullptr, nullptr, nullptr, Signal::none()},
        // 65 units are never a model name.
        {u"gpt-" + std::u16string(61, u'x'), nullptr, nullptr, nullptr, Signal::none()},
        {u"SHA256:" + kHex64, nullptr, nullptr, nullptr, Signal::none()},
        // 21 digits are hex that is too short to be random.
        {u"123456789012345678901", nullptr, nullptr, nullptr, Signal::none()},
    });
}

TEST(Signals, UUIDsNumbersAndHexUnderNames) {
    check({
        {kUUID, nullptr, nullptr, nullptr, Signal::uuid()},
        {kUUID, u"REQUEST_ID", nullptr, nullptr, Signal::uuid()},
        // Secret-named: never a UUID; its dashes make it neither hex nor base64.
        {kUUID, u"API_TOKEN", nullptr, nullptr, Signal::none()},
        {u"12345", u"DB_PASSWORD", nullptr, nullptr, Signal::none()},
        {u"1234", nullptr, u"my password", nullptr, Signal::none()},
        // 40 lower-case hex: a commit without a name, under a hash word or from a terminal.
        {kHex40, nullptr, nullptr, nullptr, Signal::notSecret(W::commitHash)},
        {kHex40, u"GIT_SHA", nullptr, nullptr, Signal::notSecret(W::commitHash)},
        {kHex40, u"BUILD", nullptr, "com.googlecode.iterm2", Signal::notSecret(W::commitHash)},
        {kHex40, u"BUILD", nullptr, nullptr, Signal::random(RandomEncoding::hex, 20)},
        {kHex40, u"MONKEY", nullptr, nullptr, Signal::random(RandomEncoding::hex, 20)},
        {kHex40, u"DEPLOY_KEY", nullptr, nullptr, Signal::random(RandomEncoding::hex, 20)},
        // Short hashes only count from a terminal.
        {u"9fceb02", nullptr, nullptr, "Ghostty", Signal::notSecret(W::commitHash)},
        {u"9fceb02", nullptr, nullptr, "com.apple.Safari", Signal::none()},
        {u"abcdef1", nullptr, nullptr, "ghostty", Signal::none()},  // apps match exactly
        // 32/64/128 hex: a hash under a hash word, random otherwise.
        {kHex64, u"FILE_CHECKSUM", nullptr, nullptr, Signal::notSecret(W::hash)},
        {kHex64, nullptr, u"integrity", nullptr, Signal::notSecret(W::hash)},
        {kHex64, u"SECRET_KEY_BASE", nullptr, nullptr, Signal::random(RandomEncoding::hex, 32)},
        {kHex64, nullptr, nullptr, nullptr, Signal::random(RandomEncoding::hex, 32)},
        {u"ABCDEF0123456789ABCDEF0123456789AB", nullptr, nullptr, nullptr, Signal::random(RandomEncoding::hex, 17)},
        {u"ABCDEF0123456789ABCDEF0123456789A", nullptr, nullptr, nullptr, Signal::none()},
    });
}

TEST(Signals, ShortPlainValuesAndBase64) {
    check({
        {u"true", nullptr, nullptr, nullptr, Signal::plainValue()},
        {u"false", u"ENABLED", nullptr, nullptr, Signal::plainValue()},
        {u"production", nullptr, nullptr, nullptr, Signal::plainValue()},
        {u"abcdefghijklmno", nullptr, nullptr, nullptr, Signal::plainValue()},
        {u"abcdefghijklmnop", nullptr, nullptr, nullptr, Signal::none()},
        {u"Production", nullptr, nullptr, nullptr, Signal::none()},
        {u"production", u"SESSION", nullptr, nullptr, Signal::none()},
        {u"", nullptr, nullptr, nullptr, Signal::plainValue()},
        {u"", u"PASSWORD", nullptr, nullptr, Signal::none()},
        {u"c2VjcmV0LXZhbHVlLWZvci10ZXN0cy1vbmx5LTEyMzQ=", nullptr, nullptr, nullptr,
         Signal::random(RandomEncoding::base64, 32)},
        {u"c2VjcmV0LXZhbHVlLWZvci10ZXN0cy1vbmx5LTEyMz==", nullptr, nullptr, nullptr,
         Signal::random(RandomEncoding::base64, 31)},
        {u"abc+def/ghi+jkl/mnopqrst", nullptr, nullptr, nullptr, Signal::random(RandomEncoding::base64, 18)},
        // Letters and digits only, or a length that is no multiple of 4.
        {u"AbCdEfGhIjKlMnOpQrStUvWx", nullptr, nullptr, nullptr, Signal::none()},
        {u"abc+def/ghi+jkl/mnopqrs", nullptr, nullptr, nullptr, Signal::none()},
    });
}

TEST(Signals, TheFixedOrderDecidesOverlaps) {
    check({
        // An e-mail address wins over the later tests, even under a secret name.
        {u"jane.doe@example.com", u"SMTP_PASSWORD", nullptr, nullptr, Signal::notSecret(W::email)},
        // Prose needs a blank; a URL with spaces is prose, not a URL.
        {u"see https://example.com for the docs", nullptr, nullptr, nullptr, Signal::notSecret(W::prose)},
        // A path made of a model name's characters is a path first.
        {u"/models/gpt-4o", nullptr, nullptr, nullptr, Signal::notSecret(W::path)},
    });
}

TEST(Signals, TheTellingUnitMayStandAnywhere) {
    // The units that make prose, an address, a URL or a path are found in
    // any place of the value, in blocks of eight and in the rest.
    check({
        {u"abcdefghijklmnop qrs tuv", nullptr, nullptr, nullptr, Signal::notSecret(W::prose)},
        {u"abcdefghijklmnop\tqrs\ntuv", nullptr, nullptr, nullptr, Signal::notSecret(W::prose)},
        {u"abcdefghijklmnopqrstuvw@example.com", nullptr, nullptr, nullptr, Signal::notSecret(W::email)},
        {u"abcdefghijklmnop@ab.io", nullptr, nullptr, nullptr, Signal::notSecret(W::email)},
        {u"https://a.example", nullptr, nullptr, nullptr, Signal::notSecret(W::url)},
        {u"wss://a.b", nullptr, nullptr, nullptr, Signal::notSecret(W::url)},
        {u"../a/b", nullptr, nullptr, nullptr, Signal::notSecret(W::path)},
        {u"/abcdefghijklmnop/q", nullptr, nullptr, nullptr, Signal::notSecret(W::path)},
        {u"acme-labs/models/llama-3-70b", nullptr, nullptr, nullptr, Signal::notSecret(W::modelName)},
        {u"acme/MISTRAL-large", nullptr, nullptr, nullptr, Signal::notSecret(W::modelName)},
        {u"llama/abc", nullptr, nullptr, nullptr, Signal::none()},  // the part after the last "/" counts
        {u"Gemma-2b", nullptr, nullptr, nullptr, Signal::notSecret(W::modelName)},
        {u"sha1:" + kHex40, nullptr, nullptr, nullptr, Signal::notSecret(W::hash)},
        // Secret and hash words in the name and the label, either first.
        {kHex40, u"COMMIT_TOKEN", nullptr, nullptr, Signal::random(RandomEncoding::hex, 20)},
        {kHex40, u"TOKEN_COMMIT", nullptr, nullptr, Signal::random(RandomEncoding::hex, 20)},
        {kHex40, u"BUILD", u"last revision", nullptr, Signal::notSecret(W::commitHash)},
        {kHex40, u"GIT_REV", u"the api_key", nullptr, Signal::random(RandomEncoding::hex, 20)},
        {kHex64, u"X_SHA256", nullptr, nullptr, Signal::notSecret(W::hash)},
        {kHex64, u"XSHA256", nullptr, nullptr, Signal::random(RandomEncoding::hex, 32)},
    });
}

TEST(Signals, NameAndLabelWordsAgreeWithTheWordTests) {
    // The words of the name and the label are found in forms made on the
    // stack (or on the heap for long names), eight units at a time and unit
    // by unit: classify answers as the slow word tests say, for words at
    // either end, cut by the end, beside units above U+007F, and for names
    // of every length around the blocks.
    // A UUID is a UUID unless the name or label holds a secret word; a
    // 40-unit lower-case hex value under a name is a commit hash when a
    // hash word is there, random hex otherwise.
    std::vector<std::u16string> names{
        u"TOKEN", u"X_TOKEN", u"TOKEN_X", u"MYTOKEN", u"TOKENS", u"X_TOKE", u"API_KEY", u"APIKEY", u"X_API",
        u"SERVICE_1_HOST", u"SERVICE_1_SECRET", u"S_E_C_R_E_T", u"x-secret", u"x secret", u"x.secret",
        u"\u00e9secret", u"\u0161ecret", u"caf\u00e9_key", u"\u0100key", u"\u8000_key", u"\uFFFF_key",
        u"\U0001F600_pass", std::u16string{0xD83D, u'_', u'p', u'w', u'd'}, u"Ktoken", u"K_ENCRYPTION", u"K_ENCRYPTIO", u"K_CREDENTIALS", u"GIT_SHA",
        u"GIT_SHA1", u"GIT_SHA256X", u"SHA", u"BUILD_REV", u"BUILD_REVISION", u"X_ETAG", u"FINGERPRINT",
        u"_FINGERPRIN", u"X_MD5", u"CHECKSUM_", u"_", u"__", u"A",
    };
    // Every length around the blocks of eight, the word last.
    for (std::size_t pad = 0; pad <= 20; ++pad) {
        names.push_back(std::u16string(pad, u'Q') + u"_DSN");
        names.push_back(std::u16string(pad, u'Q') + u"_HASH");
        names.push_back(std::u16string(pad, u'Q') + u"_HAS");
    }
    // Long names (past the forms kept on the stack).
    for (const std::size_t pad : {std::size_t{100}, std::size_t{108}, std::size_t{109}, std::size_t{110},
                                  std::size_t{120}, std::size_t{300}}) {
        names.push_back(std::u16string(pad, u'Q') + u"_JWT");
        names.push_back(std::u16string(pad, u'Q') + u"_DIGEST");
        names.push_back(std::u16string(pad, u'Q') + u"JWT");
        names.push_back(u"JWT_" + std::u16string(pad, u'Q'));
    }
    const DetectContext context;
    for (const auto& n : names) {
        SCOPED_TRACE(Units(n).toPlainString());
        const Units form = Signals::nameForm(Units(n));
        const bool secret = Signals::hasWord(form, Signals::kSecretNameWords);
        const bool hash = Signals::hasWord(form, Signals::kHashNameWords);
        EXPECT_EQ(Signals::classify(Units(kUUID), Units(n), std::nullopt, context) == Signal::uuid(), !secret);
        if (!secret) {
            EXPECT_EQ(Signals::classify(Units(kHex40), Units(n), std::nullopt, context),
                      hash ? Signal::notSecret(W::commitHash) : Signal::random(RandomEncoding::hex, 20));
        }
        // The same text as a label, under a name with no word.
        const bool secretLabel = Signals::hasWord(form, Signals::kSecretLabelWords);
        EXPECT_EQ(Signals::classify(Units(kUUID), Units(u"X"), Units(n), context) == Signal::uuid(), !secretLabel);
        if (!secretLabel) {
            EXPECT_EQ(Signals::classify(Units(kHex40), Units(u"X"), Units(n), context),
                      hash ? Signal::notSecret(W::commitHash) : Signal::random(RandomEncoding::hex, 20));
        }
    }
}

// The answer of the last tests of classify, from the counts of stats: for
// a value no earlier test (prose, address, URL, path, model, hash prefix,
// UUID) takes.
Signal byCounts(const std::u16string& v, bool secretNamed, bool hashNamed, bool noName, bool fromTerminal) {
    const CharStats stats = TextChecks::stats(Units(v));
    const std::size_t n = v.size();
    if (!secretNamed && n >= 1 && n <= 20 && stats.digits == n) return Signal::notSecret(W::number);
    bool goRandom = false;
    if (!secretNamed && stats.hexLower) {
        if (n == 40) {
            if (hashNamed || fromTerminal || noName) return Signal::notSecret(W::commitHash);
            return Signal::random(RandomEncoding::hex, 20);
        }
        if (n >= 7 && n <= 12 && fromTerminal) return Signal::notSecret(W::commitHash);
        if (n == 32 || n == 64 || n == 128) {
            if (hashNamed) return Signal::notSecret(W::hash);
            goRandom = true;
        }
    }
    if (!goRandom && !secretNamed && n <= 15) {
        if (n == 0 || v == u"true" || v == u"false" || (n >= 1 && stats.smalls == n)) return Signal::plainValue();
    }
    if ((stats.hexLower || stats.hexUpper) && n >= 32 && n % 2 == 0)
        return Signal::random(RandomEncoding::hex, static_cast<int>(n / 2));
    if (stats.base64 && n >= 22 && (stats.plusOrSlash || stats.equals >= 1) && n % 4 == 0)
        return Signal::random(RandomEncoding::base64, static_cast<int>(n / 2 + n / 4 - stats.equals));
    return Signal::none();
}

TEST(Signals, ValueTestsAgreeWithTheCounts) {
    // The last tests read only the units they need; they answer as the
    // counts of the whole value say, for values of every length around the
    // ones that matter (7-12, 15, 20, 22, 32, 40, 64, 128), of one alphabet
    // with one odd unit first, in the middle or last.
    const std::vector<std::u16string> bodies{u"0123456789", u"9fceb02d0ae598e9", u"9FCEB02D0AE598E9",
                                             u"abcxyzqrs",  u"aZ09+/bY",         u"aZ09-_bY",
                                             u"QUJD",       u"truefalse"};
    const std::vector<char16_t> odd{u'=', u'+', u'/', u'G', u'g', u'A', u'a', u'0', u'-', u'\x80', 0x0130,
                                    0x0661, 0xFF10, 0xFF41, 0xD83D, 0xFFFF};
    std::vector<std::u16string> values{u"", u"true", u"false", u"True"};
    for (const auto& body : bodies) {
        for (std::size_t length = 1; length <= 130; ++length) {
            if (length > 44 && length != 63 && length != 64 && length != 65 && length != 127 && length != 128 &&
                length != 129)
                continue;
            std::u16string text;
            while (text.size() < length) text += body;
            text.resize(length);
            values.push_back(text);
            for (const char16_t u : odd) {
                for (const std::size_t at : {std::size_t{0}, length / 2, length - 1}) {
                    std::u16string changed = text;
                    changed[at] = u;
                    values.push_back(changed);
                }
            }
            values.push_back(text.substr(0, length > 2 ? length - 2 : 0) + u"==");
        }
    }
    struct Names {
        const char16_t* name;
        const char16_t* label;
        bool secret, hash;
    };
    const std::vector<Names> names{{nullptr, nullptr, false, false},
                                   {u"BUILD", nullptr, false, false},
                                   {u"API_TOKEN", nullptr, true, false},
                                   {u"GIT_SHA", nullptr, false, true},
                                   {u"X", u"the password", true, false},
                                   {u"", u"checksum", false, true}};
    std::size_t compared = 0;
    for (const auto& value : values) {
        const Units u(value);
        if (Signals::isProse(u) || Signals::isEmail(u) || Signals::isURL(u) || Signals::isPath(u) ||
            Signals::isModelName(u) || Signals::isUUID(u) || value.starts_with(u"sha"))
            continue;
        for (const auto& nm : names) {
            for (const bool terminal : {false, true}) {
                DetectContext context;
                if (terminal) context.sourceApp = "Terminal";
                const bool noName = nm.name == nullptr || *nm.name == u'\0';
                const Signal want = byCounts(value, nm.secret, nm.hash, noName, terminal);
                EXPECT_EQ(Signals::classify(u, opt(nm.name), opt(nm.label), context), want)
                    << "length " << value.size() << " first " << static_cast<unsigned>(value.empty() ? 0 : value[0]);
                ++compared;
            }
        }
    }
    EXPECT_GT(compared, 10000u);
}

TEST(Signals, NameFormAndWordTests) {
    EXPECT_EQ(Signals::nameForm(Units(u"OpenAI API-Key")), Units(u"_openai_api_key_"));
    EXPECT_EQ(Signals::nameForm(std::nullopt), Units(u"_"));
    EXPECT_EQ(Signals::nameForm(Units()), Units(u"_"));
    EXPECT_EQ(Signals::nameForm(Units(u"Ä1")), Units(u"__1_"));
    EXPECT_TRUE(Signals::hasWord(Signals::nameForm(Units(u"api_key")), Signals::kSecretNameWords));
    EXPECT_TRUE(Signals::hasWord(Signals::nameForm(Units(u"keyring")), Signals::kSecretNameWords));
    EXPECT_FALSE(Signals::hasWord(Signals::nameForm(Units(u"monkey")), Signals::kSecretNameWords));
    EXPECT_FALSE(Signals::hasWord(Signals::nameForm(Units(u"bypass")), Signals::kSecretNameWords));

    EXPECT_TRUE(Signals::isPath(u"/usr/bin"));
    EXPECT_TRUE(Signals::isPath(u"/Applications/My App.app"));
    EXPECT_FALSE(Signals::isPath(u"./my dir/x"));  // a space needs a leading "/" or "~"
    EXPECT_FALSE(Signals::isPath(u"/"));
    EXPECT_FALSE(Signals::isPath(u"usr/bin"));
    EXPECT_FALSE(Signals::isProse(u""));
    EXPECT_FALSE(Signals::isProse(u"1 2 3 4"));
    EXPECT_TRUE(Signals::isProse(u"안녕 하세요 여러분"));  // letters above U+007F count
    EXPECT_FALSE(Signals::isUUID(Units(kUUID.substr(1))));
    EXPECT_TRUE(Signals::isUUID(u"123E4567-E89B-12D3-A456-426614174000"));
    EXPECT_FALSE(Signals::isModelName(u"gpt-4o/"));  // nothing after the last "/"
    EXPECT_FALSE(Signals::isModelName(u"gpt 4"));
    EXPECT_FALSE(Signals::isURL(u"://example.com"));
}

}  // namespace
}  // namespace morvane::detect
