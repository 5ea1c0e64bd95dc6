#pragma once
// Why a capture cannot be tucked in: one of the shared refusals (with the
// file's name and byte size when a file was involved), or a symbolic link
// where a file was expected.

#include <cstdint>
#include <optional>
#include <string>

#include "model/Refusal.h"

namespace morvane {

struct CardProblem {
    enum class Kind { refusal, link };

    Kind kind = Kind::refusal;
    Refusal refusal = Refusal::empty;  // only for Kind::refusal
    std::optional<std::string> file;
    std::optional<std::int64_t> size;

    static CardProblem of(Refusal r, std::optional<std::string> file = std::nullopt,
                          std::optional<std::int64_t> size = std::nullopt) {
        return CardProblem{Kind::refusal, r, std::move(file), std::move(size)};
    }
    static CardProblem link() { return CardProblem{Kind::link, Refusal::empty, std::nullopt, std::nullopt}; }

    bool isRefusal(Refusal r) const { return kind == Kind::refusal && refusal == r; }

    friend bool operator==(const CardProblem&, const CardProblem&) = default;
};

}  // namespace morvane
