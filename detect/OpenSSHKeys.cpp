/*
 * Gets the key type and encryption state out of an OpenSSH private key, and separately decides
 * whether a text is made of public-key lines. openSSHKey decodes the base64 body, checks the magic
 * and then walks the length-prefixed fields with SSHReader, stopping after the first public key,
 * so the private part is not parsed. Its reads must stay in field order, because the reader's
 * position is the only thing that says which field comes next. isPublicKeyText works on views of
 * the text and hands each line to isPublicKeyLine.
 */
#include "detect/OpenSSHKeys.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

#include "detect/Codecs.h"

namespace morvane::detect {

std::optional<std::uint32_t> SSHReader::readUInt32() {
    // The size is tested first because size() - 4 would wrap round for fewer than four bytes.
    if (bytes_.size() < 4 || pos_ > bytes_.size() - 4) return std::nullopt;
    const std::uint32_t v = (std::uint32_t{bytes_[pos_]} << 24) | (std::uint32_t{bytes_[pos_ + 1]} << 16) |
                            (std::uint32_t{bytes_[pos_ + 2]} << 8) | std::uint32_t{bytes_[pos_ + 3]};
    pos_ += 4;
    return v;
}

std::optional<std::span<const std::uint8_t>> SSHReader::readString() {
    const std::size_t start = pos_;
    const auto length = readUInt32();
    // readUInt32 has already moved past the length, so the subtraction gives the bytes left and
    // cannot wrap; adding the length to the position instead could overflow.
    if (!length || *length > bytes_.size() - pos_) {
        pos_ = start;
        return std::nullopt;
    }
    // A view into the reader's bytes, valid only as long as they are.
    const auto s = bytes_.subspan(pos_, *length);
    pos_ += *length;
    return s;
}

namespace Structure {

namespace {

constexpr std::u16string_view kFidoEd25519 = u"sk-ssh-ed25519@openssh.com";
constexpr std::u16string_view kFidoECDSA = u"sk-ecdsa-sha2-nistp256@openssh.com";

constexpr std::array<std::u16string_view, 8> kKeyTypes{
    u"ssh-ed25519",         u"ssh-rsa",     u"ssh-dss",     u"ecdsa-sha2-nistp256", u"ecdsa-sha2-nistp384",
    u"ecdsa-sha2-nistp521", kFidoEd25519,   kFidoECDSA,
};

constexpr std::u16string_view kBech32 = u"qpzry9x8gf2tvdw0s3jn54khce6mua7l";

// Units of UTF-8 bytes; invalid UTF-8 gives the empty text.
Units utf8OrEmpty(std::span<const std::uint8_t> bytes) {
    auto u = Codecs::utf8Units(bytes);
    return u ? std::move(*u) : Units();
}

std::string plain(const Units& u) { return u.toPlainString(); }

bool isAgeRecipient(const Units& text) {
    // 62 units are the 4 of the prefix and 58 of the lower-case alphabet above.
    if (text.size() != 62 || !text.hasPrefix(std::u16string_view(u"age1"))) return false;
    return std::all_of(text.begin() + 4, text.end(),
                       [](char16_t u) { return kBech32.find(u) != std::u16string_view::npos; });
}

// Where the unit is first found in the text from `from`, or the text's
// size: eight units at a time, as a text of a megabyte is read here whole.
std::size_t unitAt(std::u16string_view text, std::size_t from, char16_t unit) noexcept {
    const char16_t* const base = text.data();
    return static_cast<std::size_t>(Units::find(base + from, base + text.size(), unit) - base);
}

bool isPublicKeyLine(std::u16string_view line) {
    // Only the first four words (between spaces) can say it, so only they
    // are looked at, in place.
    std::array<std::u16string_view, 4> words;
    std::size_t count = 0;
    for (std::size_t i = 0; i < line.size() && count < words.size();) {
        if (line[i] == u' ') {
            ++i;
            continue;
        }
        const std::size_t end = unitAt(line, i, u' ');
        words[count++] = line.substr(i, end - i);
        i = end;
    }
    // The type may be word one ("ssh-rsa AAAA..."), two (after a host) or three (after a marker
    // and a host), with the key straight after it. The key begins with the four-byte length of its
    // type name; the top three bytes are zero for so short a name, and three zero bytes are "AAAA"
    // in base64.
    for (std::size_t k = 1; k <= 3 && k < count; ++k) {
        const bool keyType = std::find(kKeyTypes.begin(), kKeyTypes.end(), words[k - 1]) != kKeyTypes.end();
        if (keyType && words[k].starts_with(u"AAAA")) return true;
    }
    // Testing the size on the view first means only lines of exactly 62 units are copied.
    return line.size() == 62 && isAgeRecipient(Units(line));
}

bool isTrimBlank(char16_t u) { return Units::isWhiteSpace(u); }

}  // namespace

std::optional<OpenSSHKey> openSSHKey(const Units& body) {
    const auto decoded = Codecs::base64Decode(body, kMaxOpenSSHBytes);
    if (!decoded) return std::nullopt;
    const Bytes& bytes = *decoded;
    static constexpr char kMagic[] = "openssh-key-v1";  // with its terminating zero: 15 bytes
    if (bytes.size() < sizeof kMagic || std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0) return std::nullopt;

    SSHReader reader(bytes, sizeof kMagic);
    const auto cipher = reader.readString();
    // The two strings passed over are the key derivation's name and its options.
    if (!cipher || !reader.readString() || !reader.readString()) return std::nullopt;
    const auto count = reader.readUInt32();
    if (!count || *count == 0) return std::nullopt;
    const auto publicKey = reader.readString();
    if (!publicKey || publicKey->size() < 4) return std::nullopt;

    const std::span<const std::uint8_t> pub = *publicKey;
    const std::uint32_t nameLength = SSHReader(pub).readUInt32().value_or(0);
    // Clamped so that subspan stays inside the blob when the stated length is too large. For
    // "ssh-ed25519" the length is 11 and the name ends at 15.
    const std::size_t nameEnd = std::min<std::size_t>(pub.size(), std::size_t{4} + nameLength);
    const Units name = utf8OrEmpty(pub.subspan(4, nameEnd - 4));

    OpenSSHKey key;
    if (name == Units(u"ssh-ed25519")) {
        key.keyType = "ed25519";
    } else if (view(name) == kFidoEd25519) {
        key.keyType = "sk-ed25519";
    } else if (name.hasPrefix(std::u16string_view(u"ecdsa-sha2-nistp"))) {
        // The prefix is 16 units long, so "ecdsa-sha2-nistp384" becomes "ecdsa-384".
        key.keyType = "ecdsa-" + plain(name.slice(16));
    } else if (name == Units(u"ssh-rsa")) {
        key.keyType = "rsa";
        SSHReader rest(pub, nameEnd);
        // Only an unclamped name end is where the next field starts. The string read and dropped
        // here is the exponent; the modulus follows it.
        if (nameEnd == std::size_t{4} + nameLength && rest.readString()) {
            if (const auto modulus = rest.readString()) {
                std::size_t length = modulus->size();
                // A modulus with its top bit set carries a leading zero byte to stay positive: 257
                // bytes count as 256, giving "rsa-2048".
                if (length > 0 && (*modulus)[0] == 0) --length;
                if (length >= 1) key.keyType = "rsa-" + std::to_string(8 * length);
            }
        }
    } else {
        // Other types keep their full name, the FIDO ECDSA one included, as its "sk-" in front
        // misses the prefix test above.
        key.keyType = plain(name);
    }
    // Anything but "none" counts as encrypted, even a cipher name that is not valid UTF-8.
    key.encrypted = !(utf8OrEmpty(*cipher) == Units(u"none"));
    return key;
}

bool isPublicKeyText(const Units& text) {
    const std::u16string_view all = view(text);
    if (unitAt(all, 0, u'\n') != all.size()) {
        bool any = false;
        // With <=, a text ending in a line feed gives one last empty line, which is skipped; start
        // then passes the size and ends the loop.
        for (std::size_t start = 0; start <= all.size();) {
            const std::size_t end = unitAt(all, start, u'\n');
            std::u16string_view t = all.substr(start, end - start);
            while (!t.empty() && isTrimBlank(t.front())) t.remove_prefix(1);
            while (!t.empty() && isTrimBlank(t.back())) t.remove_suffix(1);
            start = end + 1;
            if (t.empty() || t.front() == u'#') continue;
            any = true;
            if (!isPublicKeyLine(t)) return false;
        }
        // False when the text held nothing but blank lines and # comments.
        return any;
    }
    return isPublicKeyLine(all);
}

}  // namespace Structure
}  // namespace morvane::detect
