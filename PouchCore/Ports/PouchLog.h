#pragma once
// The engine's and the agent's log. A PouchLogLine can be built only from
// string literals, integers and error codes, so no value, title, name, path
// or message can reach the log:
//
//     env.log("sync started");
//     env.log({"local state not saved: ", codeOf(error)});
//     env.log({"the pouch can't open, attempt ", attempts});
//
// Any runtime text (std::string, a pointer to a built string, a view) is
// refused by the compiler. Text known to hold no secret and nothing a peer
// or a file sent (the path the kernel names for a process's program, the
// agent's own words) goes in only wrapped, so that each such use is seen:
//
//     env.log({"client refused: ", PouchLogLine::NotSecret(reason)});
//
// The live sink writes to syslog under the agent's bundle identifier with
// the category in the message.

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "model/CoreError.h"
#include "model/PouchError.h"

namespace morvane {

namespace detail {
template <class T>
concept LogInteger = std::integral<T> && !std::same_as<std::remove_cv_t<T>, bool> &&
                     !std::same_as<std::remove_cv_t<T>, char> && !std::same_as<std::remove_cv_t<T>, wchar_t> &&
                     !std::same_as<std::remove_cv_t<T>, char8_t> && !std::same_as<std::remove_cv_t<T>, char16_t> &&
                     !std::same_as<std::remove_cv_t<T>, char32_t>;
}  // namespace detail

class PouchLogLine {
public:
    // Longer lines are cut at this length.
    static constexpr std::size_t capacity = 480;

    // The code of an error as the log takes it: a CoreError's code, or the
    // code text of the PouchError any other error converts to.
    class Code {
    public:
        explicit Code(const CoreError& error);
        constexpr Code(PouchError::Code code) { set(toString(code)); }  // NOLINT: implicit by design
        std::string_view text() const { return {text_.data(), size_}; }

    private:
        constexpr void set(std::string_view t) {
            size_ = t.size() < text_.size() ? t.size() : text_.size();
            for (std::size_t i = 0; i < size_; ++i) text_[i] = t[i];
        }
        std::array<char, 48> text_{};
        std::size_t size_ = 0;
    };

    // Runtime text that is no secret and nothing a peer or a file sent. A
    // control character or backslash in it is written as \xNN, so that it
    // can't start a line of its own or pass for one of these.
    class NotSecret {
    public:
        explicit NotSecret(std::string_view text) : text_(text) {}
        std::string_view text() const { return text_; }

    private:
        std::string_view text_;
    };

    // One piece of a line: a literal, an integer, a code or text that is no
    // secret.
    class Piece {
    public:
        consteval Piece(const char* literal) : literal_(literal) {}  // NOLINT: implicit by design
        template <detail::LogInteger T>
        constexpr Piece(T number) : kind_(Kind::number), number_(static_cast<std::int64_t>(number)) {  // NOLINT
            if constexpr (std::is_unsigned_v<T>) {
                if (number > static_cast<std::make_unsigned_t<std::int64_t>>(INT64_MAX)) {
                    kind_ = Kind::unsignedNumber;
                    unsignedNumber_ = static_cast<std::uint64_t>(number);
                }
            }
        }
        constexpr Piece(const Code& code) : kind_(Kind::code), code_(code) {}                   // NOLINT
        constexpr Piece(PouchError::Code code) : kind_(Kind::code), code_(Code(code)) {}         // NOLINT
        Piece(NotSecret text) : kind_(Kind::text), text_(text.text()) {}                         // NOLINT

    private:
        friend class PouchLogLine;
        enum class Kind { literal, number, unsignedNumber, code, text };
        Kind kind_ = Kind::literal;
        const char* literal_ = "";
        std::int64_t number_ = 0;
        std::uint64_t unsignedNumber_ = 0;
        Code code_{PouchError::Code::internal};
        std::string_view text_;
    };

    // A line that is one literal.
    consteval PouchLogLine(const char* literal) { append(literal); }  // NOLINT: implicit by design
    // A line joined from pieces, in order.
    PouchLogLine(std::initializer_list<Piece> pieces);

    std::string_view description() const { return {text_.data(), size_}; }

    friend bool operator==(const PouchLogLine& a, const PouchLogLine& b) { return a.description() == b.description(); }

private:
    constexpr void append(std::string_view t) {
        for (char c : t) {
            if (size_ == capacity) return;
            text_[size_++] = c;
        }
    }
    constexpr void append(const char* t) {
        for (; *t != '\0'; ++t) {
            if (size_ == capacity) return;
            text_[size_++] = *t;
        }
    }
    void appendEscaped(std::string_view t);
    std::array<char, capacity> text_{};
    std::size_t size_ = 0;
};

// The code of an error for a log line.
PouchLogLine::Code codeOf(const std::exception& error);
PouchLogLine::Code codeOf(std::exception_ptr error);

// Where the environment sends its lines.
using PouchLogSink = std::function<void(const PouchLogLine&)>;

struct PouchLog {
    static constexpr const char* subsystem = "dev.morvane.app.agent";
    static constexpr const char* category = "pouch";

    // Writes the line to syslog (identity `subsystem`, default level, the
    // category in front of the text). Never fails.
    static void emit(const PouchLogLine& line);
    // The engine's and the agent's sink; both are emit.
    static void system(const PouchLogLine& line) { emit(line); }
    static void agent(const PouchLogLine& line) { emit(line); }
    // A sink that drops every line (the preview environment's).
    static void discard(const PouchLogLine&) {}
    // The text emit writes for a line: "pouch: " + the line.
    static std::string formatted(const PouchLogLine& line);
};

// A sink that keeps every line, for tests. Safe from any thread.
class CapturingLog {
public:
    PouchLogSink sink();
    std::vector<std::string> lines() const;
    void clear();

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

}  // namespace morvane
