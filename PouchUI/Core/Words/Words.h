#pragma once
// Texts in one language from the words table: lookup with placeholders
// filled, count phrases, sizes, short dates, the reasons shown in the
// owner's confirmation prompt, and the names of kinds, categories, set-up
// stages and password strengths. A Words is just its language; make one
// wherever texts are needed. Everything here is a pure function of its
// arguments and the constant table.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "PouchUI/Core/Words/CutText.h"
#include "PouchUI/Core/Words/WordKey.h"
#include "model/Category.h"
#include "model/Date.h"
#include "model/ItemKind.h"
#include "model/Language.h"
#include "model/LocalizedText.h"
#include "model/PasswordStrength.h"
#include "model/PouchSetup.h"

namespace morvane {

// One placeholder's value: `name` without braces ("n" fills "{n}").
struct WordArg {
    std::string_view name;
    std::string_view value;
};

class Words {
public:
    // The host of the product's web site, named in the download hints.
    static constexpr std::string_view webHost = "morvane.app";

    explicit Words(Language lang) : lang_(lang) {}
    Language lang() const { return lang_; }

    // Both texts of a row, placeholders unfilled.
    static LocalizedText both(WordKey key);

    // The key's text with its placeholders filled. One pass from left to
    // right: each "{name}" that has an argument is replaced by the value as
    // it is, and inserted values are never searched again, so a value that
    // itself looks like a placeholder stays as written. A placeholder
    // without an argument stays; an argument without a placeholder changes
    // nothing. With two arguments of one name the first counts.
    std::string t(WordKey key, std::initializer_list<WordArg> args = {}) const;
    std::string t(WordKey key, std::span<const WordArg> args) const;

    // The key's text filled as t() fills it, for a one-line place: the
    // values of the arguments named in `giving` give way when the line is
    // too narrow (see CutText), the table's own words never do.
    CutText cut(WordKey key, std::initializer_list<WordArg> args,
                std::initializer_list<std::string_view> giving) const;

    // The text of a key that holds "{name}", for the owner's confirmation
    // prompt: the name is cleaned as sanitize() does, and when the text
    // would pass `limit` user-perceived characters the name is cut (never
    // below four characters) and ends in "…".
    std::string reason(WordKey key, std::string_view name, std::size_t limit) const;

    // Count phrases: "1 thing" / "3 things"; Korean has one form.
    std::string things(std::int64_t n) const;
    std::string characters(std::int64_t n) const;
    std::string names(std::int64_t n) const;
    std::string files(std::int64_t n) const;
    std::string lines(std::int64_t n) const;
    std::string codes(std::int64_t n) const;

    // A byte count in decimal units: bytes up to 999, whole kilobytes up to
    // 999,999, then megabytes with one decimal below 10 and whole above.
    std::string size(std::int64_t bytes) const;

    // The day of a date in a time zone (an IANA name such as
    // "Europe/London"): "5 Mar" in English, "3월 5일" in Korean.
    std::string shortDate(Date date, std::string_view timeZone) const;

    // The set-up stage's text; none for `ready`.
    std::optional<std::string> setup(PouchSetup stage) const;
    std::string kind(ItemKind kind) const;
    std::string category(Category category) const;
    std::string strength(PasswordStrength::Level level) const;

    // "Expires today" below 1 day, "1 day left", "{n} days left".
    std::string daysLeft(std::int64_t n) const;
    // "1 match", else "{n} matches" (0 included).
    std::string matches(std::int64_t n) const;

    // A name made safe to place inside other texts: control characters and
    // bidirectional formatting characters dropped, white space trimmed at
    // both ends (inner white space stays).
    static std::string sanitize(std::string_view text);

private:
    std::string_view text(WordKey key) const;

    Language lang_;
};

}  // namespace morvane
