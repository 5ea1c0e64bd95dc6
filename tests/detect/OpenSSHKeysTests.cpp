#include "detect/OpenSSHKeys.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "detect/PemKeys.h"
#include "model/Base64.h"
#include "tests/detect/KeyMaker.h"

namespace morvane::detect {
namespace {

using testing_keys::KeyMaker;
using B = std::vector<std::uint8_t>;

void putU32(B& b, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<std::uint8_t>(v >> shift));
}
void putString(B& b, const B& s) {
    putU32(b, static_cast<std::uint32_t>(s.size()));
    b.insert(b.end(), s.begin(), s.end());
}
B bytes(const std::string& s) { return B(s.begin(), s.end()); }

// An openssh-key-v1 blob up to its first public key.
B keyBlob(const B& cipher, std::uint32_t count, const B& publicKey) {
    B b = bytes("openssh-key-v1");
    b.push_back(0);
    putString(b, cipher);
    putString(b, bytes(cipher == bytes("none") ? "none" : "bcrypt"));
    putString(b, {});
    putU32(b, count);
    putString(b, publicKey);
    putString(b, B(40, 0x11));  // the private part, never read
    return b;
}

B publicKeyOf(const std::string& type, std::initializer_list<B> more = {}) {
    B pub;
    putString(pub, bytes(type));
    for (const auto& m : more) putString(pub, m);
    return pub;
}

Units base64(const B& b) { return Units::fromString(base64Encode(b)); }

TEST(OpenSSHKeys, SyntheticBodies) {
    B modulus257(257, 0xC3);
    modulus257[0] = 0;
    B modulus256(256, 0xC3);
    B modulus384(384, 0xC3);
    B badUTF8{0xFF, 0xFE};
    struct Case {
        const char* what;
        B blob;
        std::optional<Structure::OpenSSHKey> want;
    };
    const std::vector<Case> cases{
        {"ed25519", keyBlob(bytes("none"), 1, publicKeyOf("ssh-ed25519", {B(32, 1)})),
         Structure::OpenSSHKey{"ed25519", false}},
        {"encrypted ed25519", keyBlob(bytes("aes256-ctr"), 1, publicKeyOf("ssh-ed25519", {B(32, 1)})),
         Structure::OpenSSHKey{"ed25519", true}},
        {"cipher not UTF-8 counts as encrypted", keyBlob(badUTF8, 1, publicKeyOf("ssh-ed25519")),
         Structure::OpenSSHKey{"ed25519", true}},
        {"ecdsa 384", keyBlob(bytes("none"), 1, publicKeyOf("ecdsa-sha2-nistp384", {bytes("nistp384"), B(97, 4)})),
         Structure::OpenSSHKey{"ecdsa-384", false}},
        {"fido ed25519", keyBlob(bytes("none"), 1, publicKeyOf("sk-ssh-ed25519@openssh.com")),
         Structure::OpenSSHKey{"sk-ed25519", false}},
        {"fido ecdsa unchanged", keyBlob(bytes("none"), 1, publicKeyOf("sk-ecdsa-sha2-nistp256@openssh.com")),
         Structure::OpenSSHKey{"sk-ecdsa-sha2-nistp256@openssh.com", false}},
        {"dss unchanged", keyBlob(bytes("none"), 1, publicKeyOf("ssh-dss")), Structure::OpenSSHKey{"ssh-dss", false}},
        {"rsa, 257-byte modulus", keyBlob(bytes("none"), 1, publicKeyOf("ssh-rsa", {B{1, 0, 1}, modulus257})),
         Structure::OpenSSHKey{"rsa-2048", false}},
        {"rsa, 256-byte modulus", keyBlob(bytes("none"), 1, publicKeyOf("ssh-rsa", {B{1, 0, 1}, modulus256})),
         Structure::OpenSSHKey{"rsa-2048", false}},
        {"rsa, 384-byte modulus", keyBlob(bytes("none"), 1, publicKeyOf("ssh-rsa", {B{1, 0, 1}, modulus384})),
         Structure::OpenSSHKey{"rsa-3072", false}},
        {"rsa without modulus", keyBlob(bytes("none"), 1, publicKeyOf("ssh-rsa", {B{1, 0, 1}})),
         Structure::OpenSSHKey{"rsa", false}},
        {"rsa with only a zero byte", keyBlob(bytes("none"), 1, publicKeyOf("ssh-rsa", {B{1, 0, 1}, B{0}})),
         Structure::OpenSSHKey{"rsa", false}},
        {"type name not UTF-8", keyBlob(bytes("none"), 1, publicKeyOf(std::string("\xFF\xFE", 2))),
         Structure::OpenSSHKey{"", false}},
        {"type longer than the key", keyBlob(bytes("none"), 1, B{0, 0, 0, 50, 's', 's', 'h', '-', 'x'}),
         Structure::OpenSSHKey{"ssh-x", false}},
        {"no keys", keyBlob(bytes("none"), 0, publicKeyOf("ssh-ed25519")), std::nullopt},
        {"public key under 4 bytes", keyBlob(bytes("none"), 1, B{0, 0, 0}), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Structure::openSSHKey(base64(c.blob)), c.want);
    }

    // Truncated inside the cipher name, a wrong magic, not base64.
    B truncated = bytes("openssh-key-v1");
    truncated.push_back(0);
    putU32(truncated, 10);
    truncated.insert(truncated.end(), {'a', 'e', 's'});
    EXPECT_EQ(Structure::openSSHKey(base64(truncated)), std::nullopt);
    B wrongMagic = keyBlob(bytes("none"), 1, publicKeyOf("ssh-ed25519"));
    wrongMagic[14] = '!';
    EXPECT_EQ(Structure::openSSHKey(base64(wrongMagic)), std::nullopt);
    EXPECT_EQ(Structure::openSSHKey(Units(u"not*base64")), std::nullopt);
    EXPECT_EQ(Structure::openSSHKey(Units()), std::nullopt);
}

TEST(OpenSSHKeys, KeysFromSshKeygen) {
    auto& maker = KeyMaker::shared();
    struct Case {
        const char* file;
        const char* command;
        const char* type;
        bool encrypted;
    };
    const std::vector<Case> cases{
        {"ed", "ssh-keygen -q -t ed25519 -N '' -C t -f {dir}/ed", "ed25519", false},
        {"ed-enc", "ssh-keygen -q -t ed25519 -N 'test passphrase' -C t -f {dir}/ed-enc", "ed25519", true},
        {"rsa", "ssh-keygen -q -t rsa -b 2048 -N '' -C t -f {dir}/rsa", "rsa-2048", false},
        {"ecdsa", "ssh-keygen -q -t ecdsa -b 384 -N '' -C t -f {dir}/ecdsa", "ecdsa-384", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const auto text = maker.make(c.file, c.command);
        if (!text) GTEST_SKIP() << "ssh-keygen is not available";
        const auto block = Structure::firstBlock(*text);
        ASSERT_TRUE(block.has_value());
        EXPECT_EQ(block->label, Units(u"OPENSSH PRIVATE KEY"));
        EXPECT_EQ(Structure::openSSHKey(block->body), (Structure::OpenSSHKey{c.type, c.encrypted}));

        // Its public half is public-key text, also with a comment line.
        const auto pub = KeyMaker::read(maker.dir() + "/" + c.file + ".pub");
        ASSERT_TRUE(pub.has_value());
        EXPECT_TRUE(Structure::isPublicKeyText(pub->trimmed()));
        EXPECT_TRUE(Structure::isPublicKeyText(testing_keys::concat({*pub, Units(u"# laptop\n\n")})));
        EXPECT_FALSE(Structure::isPublicKeyText(testing_keys::concat({*pub, Units(u"not a key\n")})));
    }
}

TEST(OpenSSHKeys, PublicKeyText) {
    const Units age(u"age1qpzry9x8gf2tvdw0s3jn54khce6mua7lqpzry9x8gf2tvdw0s3jn54khce");
    ASSERT_EQ(age.size(), 62u);
    struct Case {
        const char* what;
        Units text;
        bool want;
    };
    const std::vector<Case> cases{
        {"key line", u"ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIB user@host", true},
        {"key then comment line", u"ssh-ed25519 AAAAC3Nz\n# a comment", true},
        {"key then prose", u"ssh-ed25519 AAAAC3Nz\nhello world", false},
        {"only comments and blanks", u"# one\n\n   \n# two", false},
        {"known-hosts line", u"github.com,140.82.1.1 ssh-rsa AAAAB3NzaC1yc2E", true},
        {"type as third word", u"@cert-authority *.example.org ecdsa-sha2-nistp256 AAAAE2Vj", true},
        {"type as fourth word", u"a b c ssh-ed25519 AAAAC3Nz", false},
        {"tab separated", u"ssh-ed25519\tAAAAC3Nz", false},
        {"runs of spaces, long words", u"  host.example.org,192.0.2.10    ecdsa-sha2-nistp384      AAAAE2VjZHNhLXNoYTItbmlz", true},
        {"a long first word without a space", Units(std::u16string(70, u'x') + u"ssh-ed25519 AAAAC3Nz"), false},
        {"key lines, one long", u"ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIBxxxxxxxxxxxxxxxxxxxxxxxxxx me@a\n\n  ssh-rsa AAAAB3Nz\n", true},
        {"key without AAAA", u"ssh-ed25519 BBBBC3Nz", false},
        {"unknown type", u"ssh-foo AAAAC3Nz", false},
        {"fido type", u"sk-ssh-ed25519@openssh.com AAAAGnNr", true},
        {"empty", u"", false},
        {"age recipient", age, true},
        {"age recipient, 61 units", age.slice(0, 61), false},
        {"age recipient, 63 units", testing_keys::concat({age, Units(u"q")}), false},
        {"age with b", testing_keys::concat({age.slice(0, 61), Units(u"b")}), false},
        {"age with i", testing_keys::concat({age.slice(0, 61), Units(u"i")}), false},
        {"age with o", testing_keys::concat({age.slice(0, 61), Units(u"o")}), false},
        {"age with 1", testing_keys::concat({age.slice(0, 61), Units(u"1")}), false},
        {"age with a capital", testing_keys::concat({age.slice(0, 61), Units(u"Q")}), false},
        {"age lines", testing_keys::concat({age, Units(u"\n"), age}), true},
    };
    for (const auto& c : cases) EXPECT_EQ(Structure::isPublicKeyText(c.text), c.want) << c.what;
}

TEST(OpenSSHKeys, ReaderStopsAtTheEnd) {
    const B b{0, 0, 0, 2, 'a', 'b', 0, 0, 0, 9, 'x'};
    SSHReader r(b);
    const auto first = r.readString();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->size(), 2u);
    EXPECT_EQ(r.readString(), std::nullopt);
    EXPECT_EQ(r.position(), 6u);
    EXPECT_EQ(r.readUInt32(), 9u);
    EXPECT_EQ(r.readUInt32(), std::nullopt);
}

}  // namespace
}  // namespace morvane::detect
