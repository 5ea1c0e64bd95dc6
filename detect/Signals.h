#pragma once
// Not-secret signals and randomness: what a value that no rule recognised
// looks like, from its shape alone (helped by the name and label it was
// found under and the app it came from). No entropy is measured: fixed
// tests of characters, lengths and word lists run in a fixed order and the
// first that answers wins.

#include <optional>
#include <span>
#include <string_view>

#include "detect/RuleMatcher.h"
#include "detect/Units.h"

namespace morvane::detect {

enum class NotSecretWhy { commitHash, hash, uuid, publicKey, certificate, modelName, prose, url, email, number, path,
                          dbUrlNoPassword };
std::string_view notSecretWhyName(NotSecretWhy why) noexcept;

enum class RandomEncoding { hex, base64, base64url, alnum };
std::string_view randomEncodingName(RandomEncoding encoding) noexcept;

struct Signal {
    enum class Kind { random, notSecret, uuid, plainValue, none };

    Kind kind = Kind::none;
    RandomEncoding encoding = RandomEncoding::hex;  // random
    std::optional<int> bytes;                       // random: bytes the text encodes
    NotSecretWhy why = NotSecretWhy::prose;         // notSecret

    static Signal random(RandomEncoding e, std::optional<int> bytes) { return Signal{Kind::random, e, bytes, {}}; }
    static Signal notSecret(NotSecretWhy w) { return Signal{Kind::notSecret, {}, std::nullopt, w}; }
    static Signal uuid() { return Signal{Kind::uuid, {}, std::nullopt, {}}; }
    static Signal plainValue() { return Signal{Kind::plainValue, {}, std::nullopt, {}}; }
    static Signal none() { return Signal{}; }

    friend bool operator==(const Signal&, const Signal&) = default;
    friend void PrintTo(const Signal& s, std::ostream* os);
};

namespace Signals {

// The first answer of the fixed sequence of tests. Of the context only
// sourceApp is read. Never fails.
Signal classify(const Units& value, const std::optional<Units>& name, const std::optional<Units>& label,
                const DetectContext& context);

// "_" + lower-case ASCII letters and digits, "_" for every other unit, + "_";
// "_" alone for no name or an empty one.
Units nameForm(const std::optional<Units>& name);
// True when "_" followed by one of the words occurs in the name form.
bool hasWord(const Units& nameForm, std::span<const std::u16string_view> words);

bool isProse(const Units& value);
bool isEmail(const Units& value);
bool isURL(const Units& value);
bool isPath(const Units& value);
bool isModelName(const Units& value);
bool isUUID(const Units& value);

// The word lists, in their search order.
extern const std::u16string_view kSecretNameWords[20];
extern const std::u16string_view kSecretLabelWords[5];
extern const std::u16string_view kHashNameWords[14];

}  // namespace Signals
}  // namespace morvane::detect
