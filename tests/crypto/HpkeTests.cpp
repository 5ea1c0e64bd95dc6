/*
 * Checks the HPKE code at two levels. KHpkeContext is run against published base-mode vectors,
 * which readBaseVectors parses from a Markdown file, with sender and recipient stepping through
 * the sequence numbers together. hpkeSeal and hpkeOpen, which handle a single value, are then
 * tested through the HpkeSuiteTest fixture for round trips, repeatable output and refusals. A
 * context counts its messages, so the order of seal and open calls matters in the first group and
 * not in the second.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "PouchCore/Crypto/KHpke.h"
#include "PouchCore/Crypto/KP256.h"
#include "PrimitivesTestSupport.h"

namespace morvane {
namespace {

using testing_support::bytesOf;
using testing_support::hex;
using testing_support::revealed;
using testing_support::throwsCoreError;
using Bytes = std::vector<std::uint8_t>;

// One base-mode block of the published HPKE vectors: its set-up fields and
// its encryptions by sequence number.
struct HpkeVector {
    // Field values stay as the text from the file, since some are numbers and others hex;
    // operator[] decodes the hex ones.
    std::map<std::string, std::string> setup;
    struct Encryption {
        std::uint64_t sequence;
        Bytes pt, aad, nonce, ct;
    };
    std::vector<Encryption> encryptions;

    // at throws when a field is missing, so a misread file fails the test instead of comparing
    // empty bytes.
    Bytes operator[](const std::string& key) const { return hex(setup.at(key)); }
};

// Reads "key: value" lines inside ~~~ fences; a value may run on over the
// following lines. Only sections in base mode (mode 0) are kept.
std::vector<HpkeVector> readBaseVectors() {
    std::istringstream in(testing_support::readTextFile(std::string(MORVANE_TESTVECTORS_DIR) +
                                                        "/hpke/p256-hkdf-sha256-aes128gcm.md"));
    std::vector<HpkeVector> out;
    // The heading last seen outside a fence decides how the next fenced block is read.
    enum class Where { none, setup, encryptions, other } where = Where::none;
    bool fenced = false;
    // A list of pairs and not a map, because one block can hold several encryptions that repeat
    // the same keys and are told apart by their order.
    std::vector<std::pair<std::string, std::string>> fields;
    std::string line;
    auto flush = [&] {
        if (fields.empty()) return;
        // Set-ups of other modes are stored too. Encryptions attach to out.back(), so dropping
        // such a set-up here would hang its encryptions on the base-mode set-up before it.
        if (where == Where::setup) {
            HpkeVector v;
            for (auto& [k, val] : fields) v.setup[k] = val;
            out.push_back(std::move(v));
        } else if (where == Where::encryptions && !out.empty() && out.back().setup["mode"] == "0") {
            HpkeVector::Encryption e{};
            for (auto& [k, val] : fields) {
                // A sequence number opens a new encryption, so the one collected so far is stored
                // first. At the first number e is still empty and the ciphertext test skips it.
                if (k == "sequence number") {
                    if (e.ct.size() > 0) out.back().encryptions.push_back(e);
                    e = {};
                    e.sequence = std::stoull(val);
                } else if (k == "pt") e.pt = hex(val);
                else if (k == "aad") e.aad = hex(val);
                else if (k == "nonce") e.nonce = hex(val);
                else if (k == "ct") e.ct = hex(val);
            }
            // No further sequence number follows the last encryption, so it is stored here.
            if (e.ct.size() > 0) out.back().encryptions.push_back(e);
        }
        // Cleared for ignored sections as well, or their fields would leak into the next block.
        fields.clear();
    };
    while (std::getline(in, line)) {
        if (line.rfind("~~~", 0) == 0) {
            // The closing fence ends a block; at the opening fence there is nothing to flush.
            if (fenced) flush();
            fenced = !fenced;
            continue;
        }
        if (!fenced) {
            // A line starting with four # signs does not match "### ", whose fourth character is a
            // space. The Encryptions heading has to be tested before the general fourth-level one,
            // which would match it too.
            if (line.rfind("### ", 0) == 0) where = Where::setup;
            else if (line.rfind("#### Encryptions", 0) == 0) where = Where::encryptions;
            else if (line.rfind("#### ", 0) == 0) where = Where::other;
            continue;
        }
        const auto colon = line.find(':');
        if (colon != std::string::npos) {
            std::string value = line.substr(colon + 1);
            // For an empty value such as "aad:", find_first_not_of gives npos and erase clears the
            // whole string, leaving a valid empty field.
            value.erase(0, value.find_first_not_of(' '));
            fields.emplace_back(line.substr(0, colon), value);
        } else if (!fields.empty()) {
            // A line without a colon continues the last value, which joins hex wrapped over
            // several lines.
            fields.back().second += line;
        }
    }
    std::vector<HpkeVector> base;
    // Filtered at the end, when the encryptions have found their set-ups.
    for (auto& v : out) {
        if (v.setup["mode"] == "0") base.push_back(std::move(v));
    }
    return base;
}

KHpkeAead aeadOf(const HpkeVector& v) {
    return v.setup.at("aead_id") == "1" ? KHpkeAead::aes128Gcm : KHpkeAead::aes256Gcm;
}

TEST(HpkeTest, PublishedBaseModeVectors) {
    const auto vectors = readBaseVectors();
    ASSERT_FALSE(vectors.empty());
    for (const HpkeVector& v : vectors) {
        // These fields are decimal text in the file; a set-up for another KEM or KDF stops the
        // test here instead of failing in the comparisons below.
        ASSERT_EQ(v.setup.at("kem_id"), "16");
        ASSERT_EQ(v.setup.at("kdf_id"), "1");
        // Both key pairs are derived from the published input and compared, so a fault in
        // derivation shows up before the key schedule is tested.
        const SecretBytes skE = hpkeDeriveKeyPair(v["ikmE"]);
        const SecretBytes skR = hpkeDeriveKeyPair(v["ikmR"]);
        EXPECT_EQ(revealed(skE), v["skEm"]);
        EXPECT_EQ(revealed(skR), v["skRm"]);
        EXPECT_EQ(publicKeyOfScalar(skE), v["pkEm"]);
        EXPECT_EQ(publicKeyOfScalar(skR), v["pkRm"]);

        Bytes enc;
        // Passing the ephemeral key skE in, where a sealer would normally draw one, makes enc and
        // everything after it repeatable. enc is filled by this call and used by the recipient
        // below.
        KHpkeContext sender = KHpkeContext::setupBaseSender(v["pkRm"], skE, v["info"], aeadOf(v), enc);
        EXPECT_EQ(enc, v["enc"]);
        EXPECT_EQ(revealed(sender.sharedSecret()), v["shared_secret"]);
        EXPECT_EQ(revealed(sender.key()), v["key"]);
        EXPECT_EQ(sender.baseNonce(), v["base_nonce"]);
        EXPECT_EQ(revealed(sender.exporterSecret()), v["exporter_secret"]);

        // The recipient gets the key agreement as a callback, so the context itself is not handed
        // skR. The lambda refers to skR, which lives until the end of this pass.
        KHpkeContext recipient = KHpkeContext::setupBaseRecipient(
            enc, [&](std::span<const std::uint8_t> pkE) { return ecdh(skR, pkE); }, v["pkRm"], v["info"], aeadOf(v));
        EXPECT_EQ(revealed(recipient.key()), v["key"]);

        ASSERT_FALSE(v.encryptions.empty());
        // Ordered by sequence number, so rbegin is the highest one; the assertion above makes sure
        // that it exists.
        std::map<std::uint64_t, const HpkeVector::Encryption*> bySequence;
        for (const auto& e : v.encryptions) bySequence[e.sequence] = &e;
        // A context can't jump to a number. If the file lists 2 and 4, step 3 seals and opens a
        // filler so that both counters stand at 4 for the next published message.
        for (std::uint64_t seq = 0; seq <= bySequence.rbegin()->first; ++seq) {
            const auto found = bySequence.find(seq);
            if (found == bySequence.end()) {
                // Steps between the published sequence numbers.
                const Bytes filler = sender.seal(bytesOf("filler"), {});
                ASSERT_TRUE(recipient.open(filler, {}).has_value()) << seq;
                continue;
            }
            const auto& e = *found->second;
            // Equality with the published bytes also proves the nonce, which depends on the
            // counter.
            EXPECT_EQ(sender.seal(e.pt, e.aad), e.ct) << "sequence " << seq;
            const auto opened = recipient.open(e.ct, e.aad);
            ASSERT_TRUE(opened.has_value()) << "sequence " << seq;
            EXPECT_EQ(revealed(*opened), e.pt);
        }
        EXPECT_EQ(sender.sequence(), recipient.sequence());
    }
}

TEST(HpkeTest, RecipientContextOpensOnlyInOrder) {
    const auto vectors = readBaseVectors();
    ASSERT_FALSE(vectors.empty());
    const HpkeVector& v = vectors.front();
    const SecretBytes skR = testing_support::secretOf(v["skRm"]);
    KHpkeContext recipient = KHpkeContext::setupBaseRecipient(
        v["enc"], [&](std::span<const std::uint8_t> pkE) { return ecdh(skR, pkE); }, v["pkRm"], v["info"],
        aeadOf(v));
    // The second listed encryption is taken to be sequence 1; the closing check relies on this.
    const auto& second = v.encryptions.at(1);
    EXPECT_FALSE(recipient.open(second.ct, second.aad).has_value());  // sequence 1 at 0
    EXPECT_EQ(recipient.sequence(), 0u);                              // a failed open does not advance
    // Opening sequence 0 moves the counter to 1, and the ciphertext refused before is now
    // accepted.
    EXPECT_TRUE(recipient.open(v.encryptions.at(0).ct, v.encryptions.at(0).aad).has_value());
    EXPECT_TRUE(recipient.open(second.ct, second.aad).has_value());
}

// Holds one recipient key pair and one labelled value. GoogleTest builds a new fixture for each
// test, and members are initialised in the order written, so recipient must stay above
// recipientPublic.
class HpkeSuiteTest : public ::testing::Test {
protected:
    // A seeded source gives the same scalar on each run.
    const SecretBytes recipient = scalarFromBytes(KSeededRandom("values key").bytes(32));
    const Bytes recipientPublic = publicKeyOfScalar(recipient);
    const Bytes info = bytesOf("morvane.value.v1/label");  // 22 bytes, as the engine's value label
    const Bytes aad = bytesOf("morvane.value.v1/label|item|3");
    const SecretBytes value{std::string_view("correct horse battery staple")};
};

TEST_F(HpkeSuiteTest, RoundTripsOurSuite) {
    KSeededRandom random("hpke");
    const KHpkeSealed sealed = hpkeSeal(value, recipientPublic, info, aad, random);
    // An uncompressed P-256 point has 1 + 32 + 32 bytes, and AES-GCM adds a 16-byte tag to the
    // text.
    EXPECT_EQ(sealed.encapsulatedKey.size(), 65u);
    EXPECT_EQ(sealed.ciphertext.size(), value.count() + 16);
    EXPECT_TRUE(hpkeOpen(sealed.encapsulatedKey, sealed.ciphertext, recipient, info, aad).equalBytes(value));

    // With the system random source every seal differs.
    const KHpkeSealed a = hpkeSeal(value, recipientPublic, info, aad);
    const KHpkeSealed b = hpkeSeal(value, recipientPublic, info, aad);
    EXPECT_NE(a.encapsulatedKey, b.encapsulatedKey);
    EXPECT_TRUE(hpkeOpen(b.encapsulatedKey, b.ciphertext, recipient, info, aad).equalBytes(value));

    const SecretBytes empty;
    // An empty value still yields a tag to verify, so opening it gives zero bytes and not an
    // error.
    const KHpkeSealed none = hpkeSeal(empty, recipientPublic, {}, {});
    EXPECT_EQ(hpkeOpen(none.encapsulatedKey, none.ciphertext, recipient, {}, {}).count(), 0u);
}

TEST_F(HpkeSuiteTest, SealIsReproducibleFromTheRandomSource) {
    // Two sources with one seed; a single shared source would have moved on before the second
    // seal.
    KSeededRandom first("same"), second("same");
    const KHpkeSealed a = hpkeSeal(value, recipientPublic, info, aad, first);
    const KHpkeSealed b = hpkeSeal(value, recipientPublic, info, aad, second);
    EXPECT_EQ(a.encapsulatedKey, b.encapsulatedKey);
    EXPECT_EQ(a.ciphertext, b.ciphertext);
}

TEST_F(HpkeSuiteTest, OpenRefusesEveryFaultAlike) {
    const KHpkeSealed sealed = hpkeSeal(value, recipientPublic, info, aad);
    Bytes changedCt = sealed.ciphertext;
    changedCt[3] ^= 0x40;
    Bytes changedEnc = sealed.encapsulatedKey;
    changedEnc[10] ^= 1;  // no longer on the curve
    // A valid point, so it passes the curve check and fails later, because the agreement gives
    // another secret.
    const Bytes otherEnc = publicKeyOfScalar(scalarFromBytes(Bytes(32, 9)));
    const SecretBytes otherKey = scalarFromBytes(Bytes(32, 4));
    const SecretBytes shortScalar = testing_support::secretOf(Bytes(31, 1));
    const SecretBytes zeroScalar = testing_support::secretOf(Bytes(32, 0));
    struct Case {
        const char* name;
        Bytes enc, ct;
        // Points at one of the keys above, which must outlive the table.
        const SecretBytes* key;
        Bytes info, aad;
    };
    const Case cases[] = {
        {"other info", sealed.encapsulatedKey, sealed.ciphertext, &recipient, bytesOf("other"), aad},
        {"other AAD", sealed.encapsulatedKey, sealed.ciphertext, &recipient, info, bytesOf("x|1")},
        {"other key", sealed.encapsulatedKey, sealed.ciphertext, &otherKey, info, aad},
        {"changed ciphertext", sealed.encapsulatedKey, changedCt, &recipient, info, aad},
        {"encapsulated key off the curve", changedEnc, sealed.ciphertext, &recipient, info, aad},
        {"other encapsulated key", otherEnc, sealed.ciphertext, &recipient, info, aad},
        {"short encapsulated key", Bytes(sealed.encapsulatedKey.begin(), sealed.encapsulatedKey.end() - 1),
         sealed.ciphertext, &recipient, info, aad},
        {"ciphertext shorter than a tag", sealed.encapsulatedKey, Bytes(15, 0), &recipient, info, aad},
        {"31-byte scalar", sealed.encapsulatedKey, sealed.ciphertext, &shortScalar, info, aad},
        {"zero scalar", sealed.encapsulatedKey, sealed.ciphertext, &zeroScalar, info, aad},
    };
    for (const auto& c : cases) {
        // The code and message are the same for each row, so a caller can't tell a bad key from
        // changed data or a wrong label.
        EXPECT_TRUE(throwsCoreError([&] { hpkeOpen(c.enc, c.ct, *c.key, c.info, c.aad); }, "decrypt-failed",
                                    "could not open the value"))
            << c.name;
    }
}

TEST_F(HpkeSuiteTest, SealRefusesAKeyThatIsNotAPoint) {
    Bytes offCurve = recipientPublic;
    // Byte 64 is the last byte of the Y coordinate.
    offCurve[64] ^= 1;
    // Prefix 02 with the 32-byte X is the compressed form; it is refused because the public key
    // has to be the 65-byte uncompressed one.
    Bytes compressed(recipientPublic.begin(), recipientPublic.begin() + 33);
    compressed[0] = 0x02;
    for (const Bytes& key : {offCurve, compressed, Bytes{}}) {
        EXPECT_TRUE(throwsCoreError([&] { hpkeSeal(value, key, info, aad); }, "bad-input",
                                    "pub_values is not a P-256 public key"));
    }
}

}  // namespace
}  // namespace morvane
