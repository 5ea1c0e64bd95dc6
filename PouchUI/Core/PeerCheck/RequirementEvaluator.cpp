/*
 * Compiles a requirement text into a list of clauses and checks a signature against them.
 * tokenize() first cuts the whole text into words, quoted texts and equals signs; compile() then
 * matches clauses by looking ahead in that list, and satisfiedBy() later walks the clauses. Errors
 * come back as text beside an empty requirement, never as a partly compiled one.
 */
#include "PouchUI/Core/PeerCheck/RequirementEvaluator.h"

namespace morvane {

namespace {

// The offset counts bytes from the start of the text, for error messages; for a quoted text it is
// that of the opening quote, which the text itself leaves out.
struct Token {
    enum class Kind { word, quoted, equals };
    Kind kind;
    std::string text;
    std::size_t offset;
};

// Words run up to white space, "=" or a quote; quoted texts up to the next
// quote. Fails on an unterminated quote.
bool tokenize(std::string_view text, std::vector<Token>& tokens, std::string& error) {
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            ++i;
        } else if (c == '=') {
            // A token of its own even without spaces around it, so OU]="X" and OU] = "X" compile
            // alike.
            tokens.push_back({Token::Kind::equals, "=", i});
            ++i;
        } else if (c == '"') {
            const auto end = text.find('"', i + 1);
            if (end == std::string_view::npos) {
                error = "unterminated quoted text at offset " + std::to_string(i);
                return false;
            }
            tokens.push_back({Token::Kind::quoted, std::string(text.substr(i + 1, end - i - 1)), i});
            i = end + 1;
        } else {
            std::size_t j = i;
            while (j < text.size() && text[j] != ' ' && text[j] != '\t' && text[j] != '\n' && text[j] != '\r' &&
                   text[j] != '=' && text[j] != '"')
                ++j;
            tokens.push_back({Token::Kind::word, std::string(text.substr(i, j - i)), i});
            i = j;
        }
    }
    return true;
}

// Each is matched as one whole word, which works because none holds white space, an equals sign or
// a quote.
constexpr std::string_view kIntermediateMarker = "1[field.1.2.840.113635.100.6.2.6]";
constexpr std::string_view kLeafMarker = "leaf[field.1.2.840.113635.100.6.1.13]";
constexpr std::string_view kLeafTeam = "leaf[subject.OU]";

}  // namespace

Requirement::Compiled Requirement::compile(std::string_view text) {
    std::vector<Token> tokens;
    std::string error;
    if (!tokenize(text, tokens, error)) return {std::nullopt, error};
    if (tokens.empty()) return {std::nullopt, "empty requirement"};

    Requirement requirement;
    std::size_t i = 0;
    // Past the end this is false, so the clause tests may look ahead freely. The kind counts too:
    // a quoted "and" is no keyword.
    auto isWord = [&](std::size_t k, std::string_view w) {
        return k < tokens.size() && tokens[k].kind == Token::Kind::word && tokens[k].text == w;
    };
    auto isQuoted = [&](std::size_t k) { return k < tokens.size() && tokens[k].kind == Token::Kind::quoted; };
    auto unexpected = [&](std::size_t k) -> Compiled {
        if (k >= tokens.size()) return {std::nullopt, "unexpected end of requirement"};
        return {std::nullopt, "unexpected \"" + tokens[k].text + "\" at offset " + std::to_string(tokens[k].offset)};
    };

    // Each round takes one clause, then needs the end or an "and". After a trailing "and" no
    // clause matches, which gives "unexpected end of requirement". A half-matched clause is
    // reported at its first word: identifier foo names identifier, not foo.
    for (;;) {
        if (isWord(i, "anchor") && isWord(i + 1, "apple") && isWord(i + 2, "generic")) {
            requirement.clauses_.push_back({Clause::Kind::anchor, {}});
            i += 3;
        } else if (isWord(i, "identifier") && isQuoted(i + 1)) {
            requirement.clauses_.push_back({Clause::Kind::identifier, tokens[i + 1].text});
            i += 2;
        } else if (isWord(i, "certificate") && (isWord(i + 1, kIntermediateMarker) || isWord(i + 1, kLeafMarker))) {
            // Which marker it was is not kept, as satisfiedBy() tests both the same way.
            requirement.clauses_.push_back({Clause::Kind::marker, {}});
            i += 2;
        } else if (isWord(i, "certificate") && isWord(i + 1, kLeafTeam) && i + 2 < tokens.size() &&
                   tokens[i + 2].kind == Token::Kind::equals && isQuoted(i + 3)) {
            requirement.clauses_.push_back({Clause::Kind::team, tokens[i + 3].text});
            i += 4;
        } else {
            return unexpected(i);
        }
        if (i == tokens.size()) break;
        if (!isWord(i, "and")) return unexpected(i);
        ++i;
    }
    // At least one clause was pushed by now, so a compiled requirement is never empty.
    return {std::move(requirement), std::nullopt};
}

// The first clause that fails decides. Repeated clauses are all checked, so two different
// identifiers compile but no signature can satisfy them.
bool Requirement::satisfiedBy(const CodeSignature& signature) const {
    for (const auto& clause : clauses_) {
        switch (clause.kind) {
            case Clause::Kind::anchor:
            case Clause::Kind::marker:
                if (!signature.valid) return false;
                break;
            case Clause::Kind::identifier:
                if (signature.identifier != clause.value) return false;
                break;
            case Clause::Kind::team:
                if (signature.teamId != clause.value) return false;
                break;
        }
    }
    return true;
}

}  // namespace morvane
