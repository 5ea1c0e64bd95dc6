/*
 * Checks the low-level crypto building blocks against known answers, a second implementation and
 * malformed input. Byte strings are written as hex, secrets are copied out with revealed(), and
 * throwsCoreError() compares both code and message, so the wording of an error is part of what is
 * fixed here. The later P-256 tests build on the earlier ones: scalarFromBytes turns seeded bytes
 * into private scalars, which then feed the public key, ECDH and signature checks. Seeded sources
 * make those inputs the same on each run, so a failure can be repeated.
 */
#include <gtest/gtest.h>
#include <openssl/bn.h>

#include <memory>
#include <string>
#include <vector>

#include "PouchCore/Crypto/KAesGcm.h"
#include "PouchCore/Crypto/KByteReader.h"
#include "PouchCore/Crypto/KDigest.h"
#include "PouchCore/Crypto/KP256.h"
#include "PouchCore/Crypto/KRandom.h"
#include "PouchCore/Crypto/KSoftwareKey.h"
#include "PrimitivesTestSupport.h"

namespace morvane {
namespace {

using testing_support::bytesOf;
using testing_support::hex;
using testing_support::revealed;
using testing_support::throwsCoreError;
using Bytes = std::vector<std::uint8_t>;

// The P-256 base point in uncompressed form: 04, then x, then y. It is also the public key of
// scalar 1, which PublicKeyOfScalar relies on.
const char* const kGenerator =
    "046b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c2964fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ec"
    "ecbb6406837bf51f5";
// The group order n, followed by n - 1 and n - 2. Keep the digits in lower case: kOrderMinusOne is
// also compared as text with toHex output.
const char* const kOrder = "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551";
const char* const kOrderMinusOne = "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632550";
const char* const kOrderMinusTwo = "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc63254f";

// The first argument is taken by value, so appending to it leaves the caller's bytes unchanged.
Bytes concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// ---- random sources

TEST(KRandomTest, SeededStreamIsDigestOfSeedAndCounter) {
    // Block i of the stream is SHA-256 of "seed|i". Forty bytes need block 0 in full and 8 bytes
    // of block 1, which leaves the counter at 2.
    KSeededRandom random("s", 0);
    const Bytes out = random.bytes(40);
    const Bytes first = sha256(bytesOf("s|0"));
    const Bytes second = sha256(bytesOf("s|1"));
    EXPECT_EQ(out, concat(first, Bytes(second.begin(), second.begin() + 8)));
    EXPECT_EQ(random.counter(), 2);

    // An empty draw must not use up a counter, or the draws after it would shift.
    EXPECT_TRUE(random.bytes(0).empty());
    EXPECT_EQ(random.counter(), 2);

    // Leftovers are dropped: two 16-byte draws use two counters.
    KSeededRandom halves("s", 0);
    EXPECT_EQ(halves.bytes(16), Bytes(first.begin(), first.begin() + 16));
    EXPECT_EQ(halves.bytes(16), Bytes(second.begin(), second.begin() + 16));
    EXPECT_EQ(halves.counter(), 2);

    // The start counter goes into the digest as decimal text, and secret() draws from the same
    // stream as bytes().
    KSeededRandom later("seed", 41);
    EXPECT_EQ(later.secret(32).withBytes([](auto b) { return Bytes(b.begin(), b.end()); }), sha256(bytesOf("seed|41")));
}

TEST(KRandomTest, StreamHandsOutInOrderAndRefusesOverrun) {
    // Ten bytes, taken as 4 and 6, end the stream exactly. One more byte is refused, while an
    // empty draw at the end still succeeds.
    KStreamRandom random(hex("00010203040506070809"));
    EXPECT_EQ(random.bytes(4), hex("00010203"));
    EXPECT_EQ(random.bytes(6), hex("040506070809"));
    EXPECT_TRUE(throwsCoreError([&] { random.bytes(1); }, "bad-input", "the injected random stream ran out"));
    EXPECT_EQ(random.at(), 10);
    EXPECT_TRUE(random.bytes(0).empty());

    // A refused request consumes nothing.
    KStreamRandom short5(hex("aabbccddee"), 1);
    // Starting at offset 1 leaves four of the five bytes, so a draw of five is one too many. The
    // position stays at 1 and the four bytes can still be drawn.
    EXPECT_TRUE(throwsCoreError([&] { short5.secret(5); }, "bad-input", "the injected random stream ran out"));
    EXPECT_EQ(short5.at(), 1);
    EXPECT_EQ(short5.bytes(4), hex("bbccddee"));
}

TEST(KRandomTest, SystemRandomFillsAndDiffers) {
    KSystemRandom random;
    EXPECT_TRUE(random.bytes(0).empty());
    const Bytes a = random.bytes(64);
    const Bytes b = random.bytes(64);
    EXPECT_EQ(a.size(), 64u);
    // Two independent 64-byte draws are equal with probability 2^-512, so a match here means the
    // source is not filling the buffer with fresh bytes.
    EXPECT_NE(a, b);
    EXPECT_EQ(random.secret(32).count(), 32u);
}

// ---- byte reader

TEST(KByteReaderTest, FieldsAreReadFrontToBack) {
    // Three parts: a 4-byte length 3 with "abc", a 2-byte length 2 with ffee, and a lone 07. The
    // argument of readField32 and readField16 is the largest length allowed, and a field of
    // exactly that length passes.
    const Bytes record = concat(concat(hex("00000003616263"), hex("0002ffee")), hex("07"));
    KByteReader reader(record, "envelope");
    EXPECT_EQ(reader.readField32(3), bytesOf("abc"));
    EXPECT_EQ(reader.readField16(2), hex("ffee"));
    // The 07 is still unread, so finish() refuses. It does not consume the byte, which is why the
    // next read gets it.
    EXPECT_TRUE(throwsCoreError([&] { reader.finish(); }, "bad-envelope", "envelope has trailing bytes"));
    EXPECT_EQ(reader.read(1), hex("07"));
    EXPECT_NO_THROW(reader.finish());
    EXPECT_TRUE(reader.read(0).empty());
}

TEST(KByteReaderTest, RefusesShortAndOversizedFields) {
    // The prefix announces 5 bytes but just 2 follow, so the same record can fail as truncated or
    // as oversized, depending on the limit passed.
    const Bytes record = hex("000000054142");
    {
        KByteReader reader(record, "keyring");
        EXPECT_TRUE(throwsCoreError([&] { reader.readField32(10); }, "bad-envelope", "keyring is truncated"));
    }
    {
        KByteReader reader(record, "keyring");
        // With limit 4 the field is both too long and cut short. The limit is checked first, so
        // the oversized message wins.
        EXPECT_TRUE(throwsCoreError([&] { reader.readField32(4); }, "bad-envelope", "keyring has an oversized field"));
    }
    {
        // The same order for the 16-bit form: length 5 is over the limit of 4, although only 3
        // bytes follow.
        KByteReader reader(hex("0005414243"), "body");
        EXPECT_TRUE(throwsCoreError([&] { reader.readField16(4); }, "bad-envelope", "body has an oversized field"));
    }
    {
        KByteReader reader(record, "body");
        EXPECT_TRUE(throwsCoreError([&] { reader.read(7); }, "bad-envelope", "body is truncated"));
        // A negative count gets the same refusal as one past the end; it must not be turned into a
        // huge unsigned size.
        EXPECT_TRUE(throwsCoreError([&] { reader.read(-1); }, "bad-envelope", "body is truncated"));
        EXPECT_EQ(reader.at(), 0);  // a failed read does not move
        EXPECT_EQ(reader.read(6), record);
    }
    {
        // One byte cannot hold the 2-byte length, so the prefix itself is subject to the
        // truncation check.
        KByteReader reader(hex("00"), "envelope");
        EXPECT_TRUE(throwsCoreError([&] { reader.readField16(10); }, "bad-envelope", "envelope is truncated"));
    }
}

TEST(KByteReaderTest, BigEndian32RoundTrips) {
    EXPECT_EQ(bigEndianBytes32(0x01020304u), hex("01020304"));
    EXPECT_EQ(bigEndianBytes32(0xffffffffu), hex("ffffffff"));
    // Reading from offset 1 skips the leading 00, which would otherwise give 0x00a1b2c3.
    EXPECT_EQ(readBigEndian32(hex("00a1b2c3d4"), 1), 0xa1b2c3d4u);
}

// ---- digests

TEST(DigestTest, Sha256KnownAnswers) {
    EXPECT_EQ(sha256({}), hex("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"));
    EXPECT_EQ(sha256(bytesOf("abc")), hex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
}

TEST(DigestTest, HkdfRefusesTooLongOutputAndAcceptsLimit) {
    const Bytes ikm(32, 1);
    // HKDF numbers its 32-byte output blocks with a single byte starting at 1, so 255 blocks, or
    // 8160 bytes, is the most it can produce. Byte 8161 would need a block 256.
    EXPECT_EQ(hkdfSha256(ikm, {}, {}, 255 * 32).count(), 255u * 32u);
    EXPECT_TRUE(throwsCoreError([&] { hkdfSha256(ikm, {}, {}, 255 * 32 + 1); }, "bad-input",
                                "HKDF output is too long"));
    // The SecretBytes form gives the same bytes as the span form.
    EXPECT_TRUE(hkdfSha256(testing_support::secretOf(ikm), hex("01"), hex("02"), 42)
                    .equalBytes(hkdfSha256(ikm, hex("01"), hex("02"), 42)));
}

TEST(DigestTest, HkdfTakesEmptyInputsAndLongInfoAndItsHalvesMakeTheWhole) {
    struct Case {
        Bytes ikm;
        Bytes salt;
        Bytes info;
        std::size_t length;
        const char* okm;
    };
    const Bytes ikm22 = hex("000102030405060708090a0b0c0d0e0f101112131415");
    // The lengths cover both sides of a block: 32 fills one, 33 and 42 need a second, 1 cuts the
    // first short and 0 yields nothing. The 1500-byte info must be used in full.
    const Case cases[] = {
        {{}, {}, {}, 32, "eb70f01dede9afafa449eee1b1286504e1f62388b3f7dd4f956697b0e828fe18"},
        {{}, hex("0102"), bytesOf("x"), 42,
         "ab89316514cb44121b10ad3637a550a71965bd252170eefd2a5184a34ec62a5b811940d0bc49a7bbdaef"},
        {ikm22, {}, {}, 1, "29"},
        {ikm22, bytesOf("salt"), Bytes(1500, 'i'), 33,
         "ee2f7417bb6b2344b9c30ccb8c3151b8cf241d9e72e01586eb938574f10581d41a"},
        {ikm22, {}, {}, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.okm);
        EXPECT_EQ(revealed(hkdfSha256(c.ikm, c.salt, c.info, c.length)), hex(c.okm));
        // Extract followed by expand must match the one-call form. Mind the order:
        // hkdfExtractSha256 takes the salt first, hkdfSha256 the key material first, and as both
        // are byte strings a swap still compiles.
        EXPECT_EQ(revealed(hkdfExpandSha256(hkdfExtractSha256(c.salt, c.ikm), c.info, c.length)), hex(c.okm));
    }
}

TEST(DigestTest, ConstantTimeEqualCases) {
    struct Case {
        const char* a;
        const char* b;
        bool equal;
    };
    // Differences are placed in the first byte (ff01) and in the last (0103), so a comparison that
    // skips either end fails. A prefix such as 0102 of 010203 counts as unequal, and two empty
    // inputs as equal.
    const Case cases[] = {
        {"", "", true},         {"00", "00", true},    {"00", "", false},       {"0102", "0103", false},
        {"ff01", "0001", false}, {"0102", "010203", false}, {"abcdef", "abcdef", true},
    };
    for (const auto& c : cases) EXPECT_EQ(constantTimeEqual(hex(c.a), hex(c.b)), c.equal) << c.a << " vs " << c.b;
}

// ---- AES-256-GCM

TEST(AesGcmTest, SealChecksKeyThenNonce) {
    const Bytes key(32, 7), nonce(12, 9), text = bytesOf("hello");
    // Key and nonce are both the wrong size here, so the message shows that the key is checked
    // first.
    EXPECT_TRUE(throwsCoreError([&] { aesGcmSeal(Bytes(16, 7), Bytes(8, 0), text, {}); }, "bad-input",
                                "AES-256-GCM needs a 32-byte key"));
    EXPECT_TRUE(throwsCoreError([&] { aesGcmSeal(key, Bytes(16, 0), text, {}); }, "bad-input",
                                "AES-GCM needs a 12-byte nonce"));
    // The output is the ciphertext, as long as the text, plus a 16-byte tag. Empty text therefore
    // seals to the tag alone.
    EXPECT_EQ(aesGcmSeal(key, nonce, {}, {}).size(), 16u);
    EXPECT_EQ(aesGcmSeal(key, nonce, text, {}).size(), text.size() + 16);
}

TEST(AesGcmTest, OpenRoundTripsAndRefusesEveryFault) {
    const Bytes key(32, 7), nonce(12, 9), text = bytesOf("a content key"), aad = bytesOf("ctx|1");
    const Bytes sealed = aesGcmSeal(key, nonce, text, aad);
    EXPECT_TRUE(aesGcmOpen(key, nonce, sealed, aad, "content key").equalBytes(testing_support::secretOf(text)));
    // The shortest input that can open: 16 bytes of tag and no text, giving an empty secret and
    // not an error.
    EXPECT_EQ(aesGcmOpen(key, nonce, aesGcmSeal(key, nonce, {}, aad), aad, "x").count(), 0u);

    // The ciphertext comes first and the tag last, so changing byte 0 damages the text and
    // changing the final byte damages the tag.
    Bytes flipped = sealed;
    flipped[0] ^= 1;
    Bytes flippedTag = sealed;
    flippedTag.back() ^= 0x80;
    struct Case {
        const char* name;
        Bytes key, nonce, sealed, aad;
    };
    // Each case changes one argument of a call that otherwise opens. The 15-byte input is shorter
    // than a tag, so it must be refused before a text length is worked out as size minus 16.
    const Case cases[] = {
        {"short key", Bytes(16, 7), nonce, sealed, aad},
        {"long nonce", key, Bytes(16, 9), sealed, aad},
        {"15 bytes", key, nonce, Bytes(sealed.begin(), sealed.begin() + 15), aad},
        {"changed AAD", key, nonce, sealed, bytesOf("ctx|2")},
        {"changed text", key, nonce, flipped, aad},
        {"changed tag", key, nonce, flippedTag, aad},
        {"other key", Bytes(32, 8), nonce, sealed, aad},
        {"tag cut off", key, nonce, Bytes(sealed.begin(), sealed.end() - 1), aad},
    };
    for (const auto& c : cases) {
        // Wrong sizes and failed authentication give the same code and message, so a caller cannot
        // tell them apart; sealing, by contrast, reports wrong sizes as bad-input. The last
        // argument supplies the noun in the message.
        EXPECT_TRUE(throwsCoreError([&] { aesGcmOpen(c.key, c.nonce, c.sealed, c.aad, "content key"); },
                                    "decrypt-failed", "could not open the content key"))
            << c.name;
    }
}

// ---- P-256

Bytes referenceScalar(const Bytes& material) {
    // (c mod (n - 1)) + 1 with OpenSSL's big numbers, to check the bitwise
    // constant-time reduction.
    std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), BN_CTX_free);
    // Reads big-endian bytes into a number that frees itself when its pointer goes out of scope.
    auto bn = [](const Bytes& b) {
        return std::unique_ptr<BIGNUM, decltype(&BN_free)>(BN_bin2bn(b.data(), static_cast<int>(b.size()), nullptr),
                                                           BN_free);
    };
    auto c = bn(material);
    auto m = bn(hex(kOrderMinusOne));
    std::unique_ptr<BIGNUM, decltype(&BN_free)> r(BN_new(), BN_free);
    // The remainder lies in 0 to n - 2, so adding 1 gives 1 to n - 1, exactly the range of valid
    // private scalars. Reducing by n instead could give 0.
    BN_mod(r.get(), c.get(), m.get(), ctx.get());
    BN_add_word(r.get(), 1);
    Bytes out(32);
    // Pads with leading zeros to 32 bytes. Without the padding a small result such as 1 would take
    // one byte and not match the fixed-width scalar.
    BN_bn2binpad(r.get(), out.data(), 32);
    return out;
}

TEST(P256Test, ScalarFromBytesEdgeValues) {
    struct Case {
        const char* name;
        Bytes input;
        Bytes expected;
    };
    Bytes one(32, 0);
    one[31] = 1;
    Bytes two(32, 0);
    two[31] = 2;
    // Worked through (c mod (n - 1)) + 1: zero gives 0 + 1 = 1, n - 1 also gives 0 + 1 = 1, n - 2
    // gives n - 1, the largest scalar, and n leaves 1, which gives 2.
    const Case cases[] = {
        {"zero", Bytes(32, 0), one},
        {"n - 1", hex(kOrderMinusOne), one},
        {"n - 2", hex(kOrderMinusTwo), hex(kOrderMinusOne)},
        {"n", hex(kOrder), two},
        {"all ones", Bytes(32, 0xff), referenceScalar(Bytes(32, 0xff))},
        {"48 bytes are all used", Bytes(48, 0xab), referenceScalar(Bytes(48, 0xab))},
    };
    for (const auto& c : cases) EXPECT_EQ(revealed(scalarFromBytes(c.input)), c.expected) << c.name;

    // Not truncated: 48 bytes differ from their first 32.
    EXPECT_NE(revealed(scalarFromBytes(Bytes(48, 0xab))), revealed(scalarFromBytes(Bytes(32, 0xab))));
    // Short input is refused, not padded, even though 31 bytes would also reduce to a valid
    // scalar.
    EXPECT_TRUE(throwsCoreError([] { scalarFromBytes(Bytes(31, 1)); }, "bad-input", "a P-256 scalar needs 32 bytes"));
    EXPECT_EQ(testing_support::toHex(p256OrderMinusOne()), kOrderMinusOne);
}

TEST(P256Test, ScalarFromBytesMatchesBigNumberReduction) {
    KSeededRandom random("scalar-differential");
    // Lengths 32, 36 and so on up to 96 make 17 sizes with 8 rounds each, so 136 comparisons.
    // Sizes that are not multiples of 32 are included on purpose, to exercise input that does not
    // fill whole blocks.
    for (std::size_t length = 32; length <= 96; length += 4) {
        for (int round = 0; round < 8; ++round) {
            const Bytes material = random.bytes(length);
            ASSERT_EQ(revealed(scalarFromBytes(material)), referenceScalar(material)) << "length " << length;
        }
    }
}

TEST(P256Test, PublicKeyFormatChecks) {
    const Bytes g = hex(kGenerator);
    Bytes offCurve = g;
    // Flips the lowest bit of y. The length, prefix and x stay valid, so the curve equation is
    // what has to refuse this key.
    offCurve.back() ^= 1;
    // Still 65 bytes long, so the prefix alone makes this key and compressed3 wrong.
    Bytes compressed2(g.begin(), g.end());
    compressed2[0] = 0x02;
    Bytes compressed3 = compressed2;
    compressed3[0] = 0x03;
    Bytes infinity(65, 0);
    infinity[0] = 0x04;
    Bytes bigX = g;  // x >= p
    // Bytes 1 to 32 hold x. All ones is 2^256 - 1, which is above the field prime, and such a
    // coordinate must be refused and not reduced into range.
    std::fill(bigX.begin() + 1, bigX.begin() + 33, 0xff);
    struct Case {
        const char* name;
        Bytes key;
        bool valid;
    };
    // The 33-byte case is the generator's true compressed form, since its y ends in f5 and is odd,
    // which calls for prefix 03. It names a real point and is refused for its format alone.
    const Case cases[] = {
        {"generator", g, true},
        {"64 bytes", Bytes(g.begin(), g.end() - 1), false},
        {"66 bytes", concat(g, hex("00")), false},
        {"prefix 02", compressed2, false},
        {"prefix 03", compressed3, false},
        {"compressed 33 bytes", concat(hex("03"), Bytes(g.begin() + 1, g.begin() + 33)), false},
        {"off the curve", offCurve, false},
        {"all zero coordinates", infinity, false},
        {"x above the field", bigX, false},
        {"empty", Bytes{}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(isP256PublicKey(c.key), c.valid) << c.name;
}

TEST(P256Test, PublicKeyOfScalar) {
    Bytes one(32, 0);
    one[31] = 1;
    EXPECT_EQ(publicKeyOfScalar(testing_support::secretOf(one)), hex(kGenerator));
    // Zero, n and all ones fall outside 1 to n - 1, and the last two have the wrong length. Unlike
    // scalarFromBytes, this function does not reduce its input, so out-of-range values are errors.
    const Bytes bad[] = {Bytes(32, 0), hex(kOrder), Bytes(32, 0xff), Bytes(31, 1), Bytes(33, 1)};
    for (const auto& b : bad) {
        EXPECT_TRUE(throwsCoreError([&] { publicKeyOfScalar(testing_support::secretOf(b)); },
                                    "bad-input", "not a P-256 private scalar"));
    }
}

TEST(P256Test, EcdhAgreesBothWaysAndRefusesBadKeys) {
    KSeededRandom random("ecdh");
    const SecretBytes a = scalarFromBytes(random.bytes(32));
    const SecretBytes b = scalarFromBytes(random.bytes(32));
    // Both sides reach the same point, since a times b's public key equals b times a's public key.
    const SecretBytes ab = ecdh(a, publicKeyOfScalar(b));
    EXPECT_EQ(ab.count(), 32u);
    EXPECT_TRUE(ab.equalBytes(ecdh(b, publicKeyOfScalar(a))));

    Bytes offCurve = publicKeyOfScalar(b);
    // Byte 40 lies in y, which fills bytes 33 to 64. A bad peer key has its own message, while a
    // bad private scalar ends in the general "ECDH failed" below.
    offCurve[40] ^= 1;
    EXPECT_TRUE(throwsCoreError([&] { ecdh(a, offCurve); }, "bad-input", "the peer key is not a P-256 public key"));
    const Bytes badScalars[] = {Bytes(32, 0), hex(kOrder), Bytes(16, 1)};
    for (const auto& s : badScalars) {
        EXPECT_TRUE(throwsCoreError([&] { ecdh(testing_support::secretOf(s), publicKeyOfScalar(b)); },
                                    "bad-input", "ECDH failed"));
    }
}

TEST(P256Test, VerifyRefusesWithoutThrowing) {
    KSoftwareKey key(scalarFromBytes(KSeededRandom("signer").bytes(32)));
    const Bytes message = bytesOf("the signed bytes");
    const Bytes signature = key.sign(message);
    const Bytes pub = key.publicKey();
    EXPECT_TRUE(verifyP256Signature(pub, message, signature));

    Bytes changed = message;
    changed[0] ^= 1;
    // A complete signature followed by one more byte. Accepting it would give one signature
    // several valid encodings.
    Bytes trailing = concat(signature, hex("00"));
    // r || s as 64 raw bytes instead of DER.
    Bytes raw(64, 0x11);
    struct Case {
        const char* name;
        Bytes pub, message, signature;
    };
    // The 64-byte key is x and y without the 04 prefix. The "other key" case is well formed
    // throughout, so it fails on the signature equation and not on a format check.
    const Case cases[] = {
        {"changed message", pub, changed, signature},
        {"raw r||s", pub, message, raw},
        {"empty signature", pub, message, {}},
        {"trailing byte", pub, message, trailing},
        {"64-byte key", Bytes(pub.begin() + 1, pub.end()), message, signature},
        {"other key", publicKeyOfScalar(scalarFromBytes(Bytes(32, 3))), message, signature},
    };
    // Malformed input gives false just as a wrong signature does; an exception here would fail the
    // test.
    for (const auto& c : cases) EXPECT_FALSE(verifyP256Signature(c.pub, c.message, c.signature)) << c.name;
}

// Parsed verifying keys are kept between calls: across more signers than
// are kept, and back again to the first, every signature is checked against
// its own key and refused under each neighbour's.
TEST(P256Test, VerifyKeepsEachSignersKeyApart) {
    KSeededRandom random("many-signers");
    std::vector<KSoftwareKey> signers;
    std::vector<Bytes> keys, signatures;
    const Bytes message = bytesOf("one round of records");
    // The signers all sign the same message, so the key is the one thing that tells their
    // signatures apart.
    for (int i = 0; i < 90; ++i) {
        signers.push_back(KSoftwareKey::generate(random));
        keys.push_back(signers.back().publicKey());
        signatures.push_back(signers.back().sign(message));
    }
    for (int pass = 0; pass < 2; ++pass) {
        for (std::size_t i = 0; i < signers.size(); ++i) {
            // The remainder wraps the last signer round to the first: for i = 89, next is 0.
            const std::size_t next = (i + 1) % signers.size();
            EXPECT_TRUE(verifyP256Signature(keys[i], message, signatures[i])) << "pass " << pass << " signer " << i;
            // On the first pass this is usually the first use of the neighbour's key. The refusal
            // must not spoil that key, because the next step checks it with its own signature.
            EXPECT_FALSE(verifyP256Signature(keys[next], message, signatures[i])) << "pass " << pass << " signer " << i;
        }
    }
    // Differs from keys[0] in the last byte alone, so a kept key must be looked up by all 65
    // bytes. The final check shows that the refusal leaves the real key usable.
    Bytes offCurve = keys[0];
    offCurve[64] ^= 1;
    EXPECT_FALSE(verifyP256Signature(offCurve, message, signatures[0]));
    EXPECT_TRUE(verifyP256Signature(keys[0], message, signatures[0]));
}

TEST(SoftwareKeyTest, WorksOnlyThroughHandles) {
    KSeededRandom random("software-key");
    KSoftwareKey alice = KSoftwareKey::generate(random);
    KSoftwareKey bob = KSoftwareKey::generate(random);
    // The same objects are used through their signing and agreement interfaces, which shows that
    // neither job needs the private scalar to be handed out.
    KSigningKey& signer = alice;
    KAgreementKey& agreement = bob;
    EXPECT_EQ(signer.publicKey().size(), 65u);
    EXPECT_TRUE(isP256PublicKey(agreement.publicKey()));

    const Bytes message = bytesOf("keyring outer bytes");
    EXPECT_TRUE(verifyP256Signature(signer.publicKey(), message, signer.sign(message)));
    EXPECT_TRUE(agreement.agree(alice.publicKey(), nullptr).equalBytes(alice.agree(bob.publicKey(), nullptr)));
    // A bare prefix with no coordinates; agree() reports it with the same message as ecdh().
    EXPECT_TRUE(throwsCoreError([&] { agreement.agree(hex("04"), nullptr); }, "bad-input",
                                "the peer key is not a P-256 public key"));

    // The key keeps its own copy: wiping the caller's scalar changes nothing.
    SecretBytes scalar = scalarFromBytes(Bytes(32, 5));
    KSoftwareKey held(scalar);
    // Taken before the wipe, so the signature made afterwards is checked against the key as it was
    // built.
    const Bytes before = held.publicKey();
    scalar.wipe();
    EXPECT_TRUE(verifyP256Signature(before, message, held.sign(message)));

    // Zero is refused in the constructor, so a key object with an unusable scalar does not come
    // into being and fail later in sign().
    EXPECT_TRUE(throwsCoreError([] { KSoftwareKey(testing_support::secretOf(Bytes(32, 0))); },
                                "bad-input", "not a P-256 private scalar"));
}

}  // namespace
}  // namespace morvane
