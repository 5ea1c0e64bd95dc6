/*
 * Checks the wrapping of a 32-byte pouch key to a P-256 public key and the opening of that wrap by
 * the holder of the private key. The fixture holds one key pair, one secret and one AAD, so a test
 * can change a single input and know what caused the result. ecWrap takes its ephemeral scalar and
 * nonce from the random source it is given: a seeded source makes runs repeatable, and an injected
 * stream makes the wrap predictable. A good wrap is opened through a raw scalar, an agreement
 * handle and a callback, and all three must give the same key.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "PouchCore/Crypto/KAesGcm.h"
#include "PouchCore/Crypto/KDigest.h"
#include "PouchCore/Crypto/KEcWrap.h"
#include "PouchCore/Crypto/KP256.h"
#include "PouchCore/Crypto/KSoftwareKey.h"
#include "PrimitivesTestSupport.h"
#include "model/Base64.h"

namespace morvane {
namespace {

using testing_support::bytesOf;
using testing_support::revealed;
using testing_support::throwsCoreError;
using Bytes = std::vector<std::uint8_t>;

// An agreement handle that counts its uses and can refuse like a protected key.
class CountingAgreement final : public KAgreementKey {
public:
    explicit CountingAgreement(const SecretBytes& scalar) : key_(scalar) {}
    std::vector<std::uint8_t> publicKey() const override { return key_.publicKey(); }
    SecretBytes agree(std::span<const std::uint8_t> peer, AuthContext* context) override {
        // Counted before the lock check, so a refused use counts too, and a count of 0 proves that
        // the key was not asked at all.
        ++calls;
        lastContext = context;
        if (locked) throw CoreError("locked", "the agree key needs an evaluated context");
        return key_.agree(peer, context);
    }
    int calls = 0;
    bool locked = false;
    AuthContext* lastContext = nullptr;

private:
    KSoftwareKey key_;
};

class KeyWrapTest : public ::testing::Test {
protected:
    // Members are initialised in the order they are declared, so scalar has to stand before
    // publicKey, which is computed from it.
    const SecretBytes scalar = scalarFromBytes(KSeededRandom("device agree key").bytes(32));
    const Bytes publicKey = publicKeyOfScalar(scalar);
    const SecretBytes pouchKey = KSeededRandom("pouch key").secret(32);
    const Bytes aad = bytesOf("dev|keyring|gen|3|device|a1b2");
    // Each ecWrap call moves this stream on, so two wraps in one test differ. The fixture is built
    // anew for each test, so every run sees the same values.
    KSeededRandom random{"wrap"};
};

TEST_F(KeyWrapTest, WrapsFreshEachTimeAndEveryFormUnwraps) {
    const KEcWrap first = ecWrap(random, publicKey, pouchKey, aad);
    const KEcWrap second = ecWrap(random, publicKey, pouchKey, aad);
    EXPECT_NE(first.epk, second.epk);
    EXPECT_NE(first.n, second.n);
    EXPECT_NE(first.c, second.c);
    // 65 bytes are an uncompressed point (0x04, X, Y), 12 are the GCM nonce, and 48 are the
    // 32-byte key plus the 16-byte tag.
    EXPECT_EQ(base64Decode(first.epk)->size(), 65u);
    EXPECT_EQ(base64Decode(first.n)->size(), 12u);
    EXPECT_EQ(base64Decode(first.c)->size(), 32u + 16u);

    for (const KEcWrap& wrap : {first, second}) {
        EXPECT_TRUE(ecUnwrapWithScalar(wrap, publicKey, aad, "device wrap", scalar).equalBytes(pouchKey));
        // A new handle for each wrap starts counting at 0, so the 1 below means one agreement for
        // one unwrap.
        CountingAgreement handle(scalar);
        EXPECT_TRUE(ecUnwrapWithAgreement(wrap, publicKey, aad, "device wrap", handle, nullptr).equalBytes(pouchKey));
        EXPECT_EQ(handle.calls, 1);
        EXPECT_TRUE(ecUnwrapWithSecret(wrap, publicKey, aad, "device wrap",
                                       [&](std::span<const std::uint8_t> epk) { return ecdh(scalar, epk); })
                        .equalBytes(pouchKey));
    }
}

// Recomputes the wrap from its parts and so pins the format: HKDF-SHA256 over the ECDH secret,
// salted with the ephemeral public key and then the recipient's. Swapping the two halves of the
// salt would give another key and leave existing wraps unopenable.
TEST_F(KeyWrapTest, WrapIsBuiltFromTheRandomStreamInOrder) {
    const Bytes ephemeralBytes = KSeededRandom("e").bytes(32);
    const Bytes nonce = KSeededRandom("n").bytes(12);
    Bytes stream = ephemeralBytes;
    stream.insert(stream.end(), nonce.begin(), nonce.end());
    KStreamRandom injected(stream);
    const KEcWrap wrap = ecWrap(injected, publicKey, pouchKey, aad);
    // 32 bytes for the ephemeral scalar, then 12 for the nonce; nothing is drawn beyond these 44.
    EXPECT_EQ(injected.at(), 44);

    const SecretBytes ephemeral = scalarFromBytes(ephemeralBytes);
    const Bytes epk = publicKeyOfScalar(ephemeral);
    Bytes salt = epk;
    salt.insert(salt.end(), publicKey.begin(), publicKey.end());
    const SecretBytes key = hkdfSha256(ecdh(ephemeral, publicKey), salt, bytesOf(kEcWrapLabel), 32);
    EXPECT_TRUE(ecWrapKey(ecdh(ephemeral, publicKey), epk, publicKey).equalBytes(key));
    const Bytes sealed =
        pouchKey.withBytes([&](std::span<const std::uint8_t> k) { return aesGcmSeal(key, nonce, k, aad); });
    EXPECT_EQ(wrap, (KEcWrap{base64Encode(epk), base64Encode(nonce), base64Encode(sealed)}));
    EXPECT_EQ(kEcWrapLabel.size(), 18u);

    // 40 bytes cover the scalar but leave only 8 of the 12 nonce bytes, so the source must refuse
    // instead of handing out a short nonce.
    KStreamRandom tooShort(Bytes(40, 1));
    EXPECT_TRUE(throwsCoreError([&] { ecWrap(tooShort, publicKey, pouchKey, aad); }, "bad-input",
                                "the injected random stream ran out"));
}

TEST_F(KeyWrapTest, WrapRefusesARecipientThatIsNotAPoint) {
    Bytes offCurve = publicKey;
    // Byte 0 is the prefix, 1 to 32 are X and 33 to 64 are Y. Changing the last byte of Y keeps
    // length and prefix right, so only the curve equation fails.
    offCurve[64] ^= 1;
    EXPECT_TRUE(throwsCoreError([&] { ecWrap(random, offCurve, pouchKey, aad); }, "bad-input",
                                "the peer key is not a P-256 public key"));
}

TEST_F(KeyWrapTest, UnwrapRefusals) {
    const KEcWrap wrap = ecWrap(random, publicKey, pouchKey, aad);
    Bytes epk = *base64Decode(wrap.epk);
    Bytes compressedPrefix = epk;
    // Still 65 bytes long, so only the prefix is wrong: 0x02 announces a compressed point, which
    // would be 33 bytes.
    compressedPrefix[0] = 0x02;
    Bytes offCurve = epk;
    offCurve[33] ^= 1;
    Bytes sealed = *base64Decode(wrap.c);
    sealed[5] ^= 1;
    const Bytes otherPublic = publicKeyOfScalar(scalarFromBytes(Bytes(32, 8)));

    auto with = [&](auto change) {
        KEcWrap w = wrap;
        change(w);
        return w;
    };
    const std::string noKey = "the keyring wrap has no valid ephemeral key";
    const std::string noOpen = "could not open the keyring wrap";
    struct Case {
        const char* name;
        KEcWrap wrap;
        Bytes ownPublic, aad;
        const char* code;
        std::string message;
    };
    // A fault in epk is a bad envelope, because no agreement can be made with it. Everything later
    // gives the one decrypt-failed message, even an n or c that is not base64 or has a wrong
    // length. Another own public key fails there too, since it changes the HKDF salt and with it
    // the key. 15 bytes is one short of a GCM tag.
    const Case cases[] = {
        {"epk with 02 prefix", with([&](KEcWrap& w) { w.epk = base64Encode(compressedPrefix); }), publicKey, aad,
         "bad-envelope", noKey},
        {"epk off the curve", with([&](KEcWrap& w) { w.epk = base64Encode(offCurve); }), publicKey, aad,
         "bad-envelope", noKey},
        {"epk not base64", with([](KEcWrap& w) { w.epk = "not base64!"; }), publicKey, aad, "bad-envelope", noKey},
        {"epk with a line break", with([](KEcWrap& w) { w.epk.insert(20, "\n"); }), publicKey, aad, "bad-envelope",
         noKey},
        {"empty epk", with([](KEcWrap& w) { w.epk.clear(); }), publicKey, aad, "bad-envelope", noKey},
        {"other own public key", wrap, otherPublic, aad, "decrypt-failed", noOpen},
        {"changed AAD", wrap, publicKey, bytesOf("dev|keyring|gen|4|device|a1b2"), "decrypt-failed", noOpen},
        {"changed ciphertext", with([&](KEcWrap& w) { w.c = base64Encode(sealed); }), publicKey, aad,
         "decrypt-failed", noOpen},
        {"n not base64", with([](KEcWrap& w) { w.n = "@@@@"; }), publicKey, aad, "decrypt-failed", noOpen},
        {"c not base64", with([](KEcWrap& w) { w.c = "%"; }), publicKey, aad, "decrypt-failed", noOpen},
        {"8-byte n", with([](KEcWrap& w) { w.n = base64Encode(Bytes(8, 0)); }), publicKey, aad, "decrypt-failed",
         noOpen},
        {"c shorter than a tag", with([](KEcWrap& w) { w.c = base64Encode(Bytes(15, 0)); }), publicKey, aad,
         "decrypt-failed", noOpen},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(throwsCoreError([&] { ecUnwrapWithScalar(c.wrap, c.ownPublic, c.aad, "keyring wrap", scalar); },
                                    c.code, c.message))
            << c.name;
        CountingAgreement handle(scalar);
        EXPECT_TRUE(throwsCoreError(
            [&] { ecUnwrapWithAgreement(c.wrap, c.ownPublic, c.aad, "keyring wrap", handle, nullptr); }, c.code,
            c.message))
            << c.name << " (agreement)";
        // A bad ephemeral key is refused before the key is asked.
        if (std::string(c.code) == "bad-envelope") {
            EXPECT_EQ(handle.calls, 0) << c.name;
        }
    }
}

TEST_F(KeyWrapTest, AgreementErrorsPassThroughUnchanged) {
    const KEcWrap wrap = ecWrap(random, publicKey, pouchKey, aad);
    CountingAgreement handle(scalar);
    // The wrap itself is good here. The handle's own code must come through, because
    // decrypt-failed would make a locked key look like damaged data.
    handle.locked = true;
    EXPECT_TRUE(throwsCoreError([&] { ecUnwrapWithAgreement(wrap, publicKey, aad, "device wrap", handle, nullptr); },
                                "locked", "the agree key needs an evaluated context"));
    EXPECT_TRUE(throwsCoreError(
        [&] {
            ecUnwrapWithSecret(wrap, publicKey, aad, "device wrap", [](std::span<const std::uint8_t>) -> SecretBytes {
                throw CoreError("not-found", "no agree key on this computer");
            });
        },
        "not-found", "no agree key on this computer"));
}

}  // namespace
}  // namespace morvane
