/*
 * Turns the two opaque values a database hands out, the system fields of a record and a change
 * token, into bytes and back. Both forms open with a five-byte mark and then hold texts with a
 * length in front, which putText writes and Reader takes apart in the same order. Decoding gives
 * none when the mark, a length or the total size does not fit, so a holder can pass in stored
 * bytes of unknown origin and start over on none.
 */
#include "PouchCore/Ports/CloudDatabase.h"

#include <array>
#include <string_view>

namespace morvane {

namespace {

constexpr std::string_view fieldsMagic = "MCSF\x01";
constexpr std::string_view tokenMagic = "MCTK\x01";
// A length above this is refused before any text is copied out, so a damaged prefix cannot ask for
// a huge string.
constexpr std::size_t maxPiece = 4096;

// Writes a four-byte length, highest byte first, then the text: "Item" becomes 00 00 00 04 and its
// four letters.
void putText(CloudBytes& out, std::string_view text) {
    const auto n = static_cast<std::uint32_t>(text.size());
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(n >> shift));
    out.insert(out.end(), text.begin(), text.end());
}

// Reads the pieces back; every read fails once the bytes run out.
class Reader {
public:
    // Keeps a reference, so the bytes must outlive the reader.
    explicit Reader(const CloudBytes& bytes) : bytes_(bytes) {}

    bool magic(std::string_view m) {
        if (bytes_.size() - pos_ < m.size()) return false;
        for (char c : m)
            if (bytes_[pos_++] != static_cast<std::uint8_t>(c)) return false;
        return true;
    }
    // Highest byte first: 00 00 01 02 gives 258. The result holds 64 bits, so width may be at most
    // 8.
    std::optional<std::uint64_t> number(int width) {
        if (bytes_.size() - pos_ < static_cast<std::size_t>(width)) return std::nullopt;
        std::uint64_t n = 0;
        for (int i = 0; i < width; ++i) n = (n << 8) | bytes_[pos_++];
        return n;
    }
    std::optional<std::string> text() {
        const auto n = number(4);
        if (!n || *n > maxPiece || bytes_.size() - pos_ < *n) return std::nullopt;
        std::string s(bytes_.begin() + static_cast<std::ptrdiff_t>(pos_),
                      bytes_.begin() + static_cast<std::ptrdiff_t>(pos_ + *n));
        pos_ += *n;
        return s;
    }
    std::optional<std::uint8_t> byte() {
        if (pos_ >= bytes_.size()) return std::nullopt;
        return bytes_[pos_++];
    }
    bool atEnd() const { return pos_ == bytes_.size(); }

private:
    const CloudBytes& bytes_;
    // Stays at or below the size, which keeps the unsigned subtractions above from wrapping.
    std::size_t pos_ = 0;
};

}  // namespace

CloudBytes CloudSystemFields::encode() const {
    CloudBytes out(fieldsMagic.begin(), fieldsMagic.end());
    // The order of the pieces is the format: decode fills the same five in the same order.
    for (const std::string* piece : {&database, &zone, &recordName, &recordType, &tag}) putText(out, *piece);
    return out;
}

std::optional<CloudSystemFields> CloudSystemFields::decode(const CloudBytes& bytes) {
    Reader r(bytes);
    if (!r.magic(fieldsMagic)) return std::nullopt;
    CloudSystemFields f;
    for (std::string* piece : {&f.database, &f.zone, &f.recordName, &f.recordType, &f.tag}) {
        auto text = r.text();
        if (!text) return std::nullopt;
        *piece = std::move(*text);
    }
    // Bytes left over mean another form, so they are refused as well.
    if (!r.atEnd()) return std::nullopt;
    return f;
}

// The bytes are built once from the members, and equality compares just them. The layout is mark,
// kind letter, database, incarnation, then seq in eight bytes.
CloudChangeToken::CloudChangeToken(Kind kind, std::string database, std::string zoneIncarnation, std::int64_t seq)
    : kind_(kind), database_(std::move(database)), incarnation_(std::move(zoneIncarnation)), seq_(seq) {
    bytes_.assign(tokenMagic.begin(), tokenMagic.end());
    bytes_.push_back(kind_ == Kind::database ? 'd' : 'z');
    putText(bytes_, database_);
    putText(bytes_, incarnation_);
    const auto n = static_cast<std::uint64_t>(seq_);
    for (int shift = 56; shift >= 0; shift -= 8) bytes_.push_back(static_cast<std::uint8_t>(n >> shift));
}

std::optional<CloudChangeToken> CloudChangeToken::fromBytes(const CloudBytes& bytes) {
    Reader r(bytes);
    if (!r.magic(tokenMagic)) return std::nullopt;
    const auto kind = r.byte();
    if (!kind || (*kind != 'd' && *kind != 'z')) return std::nullopt;
    auto database = r.text();
    auto incarnation = r.text();
    const auto seq = r.number(8);
    // The reads above go on after one has failed; whatever they gave is dropped here.
    if (!database || !incarnation || !seq || !r.atEnd()) return std::nullopt;
    // A larger number would turn negative as a signed seq.
    if (*seq > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return CloudChangeToken(*kind == 'd' ? Kind::database : Kind::zone, std::move(*database), std::move(*incarnation),
                            static_cast<std::int64_t>(*seq));
}

}  // namespace morvane
