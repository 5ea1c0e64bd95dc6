/*
 * Checks the keyring record from end to end: building, framing, parsing, authentication and the
 * opening of the wraps it carries. A record is a framed canonical JSON outer part and a signature;
 * the outer part holds a MAC and an inner part sealed under a key derived from the root key.
 * Parsing checks form only, so the tests go on to macMatches, then openInner, and take the
 * author's signing key from the inner part to verify the signature. The Pouch fixture draws its
 * keys and wraps from one seeded stream, so the order of draws decides the values. Refusals are
 * compared as "code: message" text, with "no error" for success.
 */
#include "PouchCore/Crypto/Keyring.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "PouchCore/Crypto/KAesGcm.h"
#include "PouchCore/Crypto/KByteReader.h"
#include "PouchCore/Crypto/KDigest.h"
#include "PouchCore/Crypto/KP256.h"
#include "PouchCore/Crypto/KSoftwareKey.h"
#include "PouchCore/Crypto/RecoveryWords.h"
#include "model/Base64.h"
#include "model/CoreError.h"
#include "model/Hex.h"
#include "tests/crypto/SignerTestSupport.h"

using namespace morvane;

namespace {

using testing_support::FixedSigner;
using testing_support::KeySigner;
using testing_support::failure;

using Bytes = std::vector<std::uint8_t>;

std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }
Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The stored framing around any outer text and signature.
Bytes frame(const Bytes& outer, const Bytes& signature, std::string_view magic = "MPK1") {
    // No length is checked here, so the refusal tests can frame sizes that the parser must reject.
    Bytes out(magic.begin(), magic.end());
    // Both lengths are big-endian, 4 bytes for the outer part and 2 for the signature; a 71-byte
    // signature is announced as 00 47.
    const auto length = bigEndianBytes32(static_cast<std::uint32_t>(outer.size()));
    out.insert(out.end(), length.begin(), length.end());
    out.insert(out.end(), outer.begin(), outer.end());
    out.push_back(static_cast<std::uint8_t>(signature.size() >> 8));
    out.push_back(static_cast<std::uint8_t>(signature.size()));
    out.insert(out.end(), signature.begin(), signature.end());
    return out;
}

// An object with one member set (or removed when `value` is empty).
KJSON withMember(const KJSON& object, std::u16string key, std::optional<KJSON> value) {
    // Works on a copy of the members, so the caller's object stays unchanged for the next case.
    KJSON::Object members = *object.objectValue();
    if (value)
        members[key] = *value;
    else
        members.erase(key);
    return KJSON::object(std::move(members));
}

// A small pouch with every kind of wrap: one member, a recovery key, one
// earlier generation, optionally a password.
struct Pouch {
    // Declared first because members below draw from it while they are initialised, in declaration
    // order. Moving, adding or removing a draw changes the keys drawn after it. Two Pouch objects
    // made the same way hold equal keys, which the twin in the layout test depends on.
    KSeededRandom random{"keyring-tests"};
    std::string pouchId = "3f2b6c1e-9a4d-4e7b-8c21-5d0f6a7b8c9d";
    std::string deviceId = "0a1b2c3d-4e5f-4061-8273-94a5b6c7d8e9";
    std::string hlc = "018bcfe56800-0001-0a1b2c3d4e5f4061";
    SecretBytes rootKey = random.secret(32);
    SecretBytes pouchKey = random.secret(32);
    SecretBytes earlierKey = random.secret(32);
    SecretBytes recoveryKey = random.secret(32);
    // Derived from pouchKey and not drawn, so it must be declared after that key.
    SecretBytes names = PouchKDF::namesKey(pouchKey);
    KSoftwareKey signKey = KSoftwareKey::generate(random);
    KSoftwareKey agreeKey = KSoftwareKey::generate(random);
    // Built from signKey, which therefore has to be initialised before it.
    KeySigner signer{signKey};
    std::optional<KeyringKDF> kdf;
    SecretBytes kek;

    explicit Pouch(bool password = false) {
        // Only a password pouch has a kdf, and the salt is drawn only then, so the streams of the
        // two kinds of pouch part from here on.
        if (password) kdf = KeyringKDF{Argon2Params{65536, 3, 4}, random.bytes(16)};
        SecretBytes passwordKey = random.secret(32);  // stands in for the Argon2 output
        // The root key and the pouch id go in either way. A null password key marks a pouch
        // without a password, although passwordKey was drawn in that case too.
        kek = PouchKDF::kek(rootKey, password ? &passwordKey : nullptr, pouchId);
    }

    PouchKDF::SymmetricWrap seal(const SecretBytes& key, const SecretBytes& secret, const Bytes& aad) {
        PouchKDF::SymmetricWrap w;
        // A new nonce for every seal: AES-GCM must not see the same nonce twice under one key, and
        // several previous keys can be sealed under the same prevWrapKey.
        w.n = random.bytes(12);
        w.c = secret.withBytes([&](std::span<const std::uint8_t> s) { return aesGcmSeal(key, w.n, s, aad); });
        return w;
    }

    // Makes one consistent set of wraps for generation `gen`; the pouch id and generation go into
    // the AAD of each. The default is 2 because the earlier entry gets gen - 1, and the parser
    // refuses generation 0. Each call draws new nonces and ephemeral keys, so a test has to keep
    // the returned parts if it wants to compare with them later.
    KeyringParts parts(std::int64_t gen = 2) {
        KeyringParts p;
        p.pouchId = pouchId;
        p.gen = gen;
        // Mode and kdf have to agree: the inner parser refuses pw without a kdf and nopw with one.
        p.mode = kdf ? PouchKDF::Mode::pw : PouchKDF::Mode::nopw;
        p.kdf = kdf;
        p.kek = seal(kek, pouchKey, keyringKekWrapAAD(pouchId, gen, p.mode, kdf));
        KeyringDevice d;
        d.id = deviceId;
        d.signPublic = signKey.publicKey();
        d.agreePublic = agreeKey.publicKey();
        d.joinedAt = 1700000000123;
        // The device id goes into the AAD as well, which ties the wrap to this one device entry.
        d.wrap = ecWrap(random, d.agreePublic, pouchKey, PouchKDF::deviceWrapAAD(pouchId, gen, deviceId));
        p.devices.push_back(d);
        p.valuesPublic = PouchKDF::valuesKeyPair(pouchKey);
        auto [scalar, recoveryPublic] = recoveryKeyPair(recoveryKey);
        p.recoveryPublic = recoveryPublic;
        p.recovery = ecWrap(random, recoveryPublic, pouchKey, PouchKDF::recoveryWrapAAD(pouchId, gen));
        p.recoveryBy = deviceId;
        // The earlier key is sealed under a key derived from the current pouch key, so whoever
        // holds the current key can reach the earlier one. The AAD names both generations, 2 and 1
        // by default.
        p.previous.push_back(KeyringPrevious{
            gen - 1, seal(PouchKDF::prevWrapKey(pouchKey), earlierKey, keyringPreviousWrapAAD(pouchId, gen, gen - 1))});
        p.removed = {"5e6f7a8b-0000-4000-8000-000000000001"};
        // The two keys lead to each other: the pouch key opens the root key here, and the KEK
        // derived from the root key opens the pouch key above.
        p.rootWrap = seal(PouchKDF::rootWrapKey(pouchKey), rootKey, PouchKDF::rootWrapAAD(pouchId, gen));
        return p;
    }

    // Revision, time and author are given here and not in the parts, so the same parts can be
    // written again under a new revision.
    Keyring build(const KeyringParts& p, std::int64_t rev = 7) {
        return Keyring::build(p, rev, hlc, deviceId, rootKey, names, signer, random);
    }
};

}  // namespace

TEST(Keyring, BuildThenParseRoundTripAndEveryWrapOpens) {
    // The two modes differ in how the KEK is derived and in the AAD of its wrap, so every check
    // runs for both.
    for (bool password : {false, true}) {
        SCOPED_TRACE(password ? "password" : "no password");
        Pouch pouch(password);
        const KeyringParts parts = pouch.parts();
        const Keyring built = pouch.build(parts);

        const Bytes record = built.recordBytes();
        // Read back from bytes, so the checks below work on what survives storage and not on the
        // object that was built.
        const Keyring read = Keyring::parse(record);
        EXPECT_EQ(read, built);
        EXPECT_EQ(read.recordBytes(), record);
        EXPECT_EQ(read.gen, 2);
        EXPECT_EQ(read.rev, 7);
        EXPECT_EQ(read.author, pouch.deviceId);

        EXPECT_TRUE(read.macMatches(pouch.names));
        // Neither a wrong key nor an empty one throws; both just do not match.
        EXPECT_FALSE(read.macMatches(PouchKDF::namesKey(pouch.earlierKey)));
        EXPECT_FALSE(read.macMatches(SecretBytes()));

        const KeyringInner inner = read.openInner(pouch.rootKey);
        EXPECT_EQ(inner, parts.inner());
        // The author's public key comes from the sealed inner part, so the signature can be
        // verified only after openInner has succeeded. It covers the outer bytes exactly as they
        // were read, MAC included.
        const auto author = inner.device(read.author);
        ASSERT_TRUE(author.has_value());
        EXPECT_TRUE(verifyP256Signature(author->signPublic, read.outerBytes, read.signature));
        EXPECT_FALSE(inner.device("someone-else").has_value());

        EXPECT_TRUE(read.openRootWrap(pouch.pouchKey).equalBytes(pouch.rootKey));
        EXPECT_TRUE(read.openPouchKey(pouch.kek, inner).equalBytes(pouch.pouchKey));
        EXPECT_TRUE(read.openRecoveryWrap(pouch.recoveryKey).equalBytes(pouch.pouchKey));
        const auto earlier = read.openPreviousKeys(pouch.pouchKey, inner);
        ASSERT_EQ(earlier.size(), 1u);
        // The map is keyed by generation: the keyring is at 2, so its one earlier key stands under
        // 1.
        ASSERT_EQ(earlier.count(1), 1u);
        EXPECT_TRUE(earlier.at(1).equalBytes(pouch.earlierKey));

        // The inner part stored beside the record reads back the same.
        EXPECT_EQ(KeyringInner::parse(inner.kjson().canonicalUTF8()), inner);

        // The next record is made from this one and its inner part.
        const KeyringParts next(read, inner);
        // Only the revision moves on, from 7 to 8. The wraps are bound to the generation and not
        // to the revision, so they are carried over unchanged and still open. The inner part is
        // sealed again, because its AAD holds the revision.
        const Keyring again = Keyring::parse(pouch.build(next, read.rev + 1).recordBytes());
        EXPECT_EQ(again.rev, 8);
        EXPECT_EQ(again.gen, read.gen);
        EXPECT_EQ(again.root, read.root);
        EXPECT_EQ(again.recovery, read.recovery);
        EXPECT_EQ(again.openInner(pouch.rootKey), inner);
        EXPECT_TRUE(again.macMatches(pouch.names));
    }
}

TEST(Keyring, StoredLayoutMacAndInnerSealFollowTheRecordFormat) {
    Pouch pouch;
    // A fixed answer makes the whole record predictable. These bytes are no real signature, and
    // build accepts them because it looks at the length and does not verify.
    FixedSigner signer(Bytes(71, 0x30));
    const KeyringParts parts = pouch.parts();
    const Keyring k =
        Keyring::build(parts, 7, pouch.hlc, pouch.deviceId, pouch.rootKey, pouch.names, signer, pouch.random);
    EXPECT_EQ(signer.calls, 1);

    // "MPK1", the outer length, the outer bytes, the signature length and the signature.
    const Bytes record = k.recordBytes();
    ASSERT_EQ(record.size(), 4 + 4 + k.outerBytes.size() + 2 + 71);
    EXPECT_EQ(text(Bytes(record.begin(), record.begin() + 4)), "MPK1");
    EXPECT_EQ(readBigEndian32(record, 4), k.outerBytes.size());
    EXPECT_EQ(Bytes(record.begin() + 8, record.begin() + 8 + static_cast<std::ptrdiff_t>(k.outerBytes.size())),
              k.outerBytes);
    // 71 is below 256, so the high byte of the two-byte length is 0.
    EXPECT_EQ(record[8 + k.outerBytes.size()], 0);
    EXPECT_EQ(record[9 + k.outerBytes.size()], 71);
    EXPECT_EQ(Bytes(record.end() - 71, record.end()), Bytes(71, 0x30));

    // The outer part is canonical, in key order, with the MAC in it.
    const KJSON outer = KJSON::parseUTF8(k.outerBytes);
    EXPECT_EQ(outer.canonicalUTF8(), k.outerBytes);
    // rfind from position 0 can match only at the start, so this is a prefix test; 0 means found.
    EXPECT_EQ(text(k.outerBytes)
                  .rfind(R"({"author":")" + pouch.deviceId + R"(","gen":2,"hlc":")" + pouch.hlc + R"(","mac":")", 0),
              0u);
    // Key order holds inside nested objects too: in root, c comes before n.
    EXPECT_NE(text(k.outerBytes).find(R"(,"rev":7,"root":{"c":")"), std::string::npos);
    EXPECT_EQ(text(k.outerBytes).substr(k.outerBytes.size() - 6), R"("v":1})");

    // The MAC is HMAC-SHA256 of the outer part without "mac", under the
    // keyring-MAC key of the names key.
    const Bytes unmaced = withMember(outer, u"mac", std::nullopt).canonicalUTF8();
    EXPECT_EQ(hexEncode(hmacSha256(PouchKDF::keyringMacKey(pouch.names), unmaced)), hexEncode(k.mac));

    // The inner part is its canonical JSON sealed under the keyring key with the inner AAD.
    EXPECT_EQ(text(k.innerAAD()), "morvane/pouch/keyring/v1|" + pouch.pouchId + "|2|7|" + pouch.deviceId);
    // Opened with the bare AES-GCM call and not with openInner, so a mistake shared by build and
    // openInner would still show.
    const SecretBytes plain =
        aesGcmOpen(PouchKDF::keyringKey(pouch.rootKey, pouch.pouchId), k.sealed.n, k.sealed.c, k.innerAAD(), "t");
    plain.withBytes([&](std::span<const std::uint8_t> b) {
        EXPECT_TRUE(Bytes(b.begin(), b.end()) == parts.inner().kjson().canonicalUTF8());
    });

    // One random draw: the inner nonce. The same stream and signer give the same record.
    Pouch twin;
    FixedSigner twinSigner(Bytes(71, 0x30));
    // The parts must be made from the twin as well, because that moves its stream to the point
    // where the first pouch's stream stood before build.
    const KeyringParts twinParts = twin.parts();
    const std::int64_t before = twin.random.counter();
    const Keyring t =
        Keyring::build(twinParts, 7, twin.hlc, twin.deviceId, twin.rootKey, twin.names, twinSigner, twin.random);
    EXPECT_EQ(twin.random.counter(), before + 1);
    EXPECT_EQ(t.recordBytes(), record);
}

// These texts are the AAD of stored wraps. Changing a label, the order of the fields or the
// separator would leave existing wraps unopenable, so they are compared literally.
TEST(Keyring, WrapTextsUseTheirLabels) {
    EXPECT_EQ(text(keyringInnerAAD("p", 3, 12, "a")), "morvane/pouch/keyring/v1|p|3|12|a");
    EXPECT_EQ(text(keyringKekWrapAAD("p", 3, PouchKDF::Mode::nopw, std::nullopt)),
              "morvane/pouch/kek-wrap/v1|p|3|nopw");
    // In the pw text, memory, passes and lanes come before the salt in base64. Sixteen 0xFF bytes
    // are five groups of three, giving 20 slashes, and one last byte giving /w==, so 21 slashes
    // stand before the w.
    const KeyringKDF kdf{Argon2Params{65536, 3, 4}, Bytes(16, 0xFF)};
    EXPECT_EQ(text(keyringKekWrapAAD("p", 3, PouchKDF::Mode::pw, kdf)),
              "morvane/pouch/kek-wrap/v1|p|3|pw|65536|3|4|/////////////////////w==");
    EXPECT_EQ(text(keyringPreviousWrapAAD("p", 3, 2)), "morvane/pouch/prev-wrap/v1|p|3|2");
    // The length of the label alone, without the bar after it: morvane/pouch/keyring/v1 has 24
    // characters.
    EXPECT_EQ(PouchKDF::labels::keyring.size(), 24u);
    EXPECT_EQ(PouchKDF::labels::kekWrap.size(), 25u);
    EXPECT_EQ(PouchKDF::labels::prevWrap.size(), 26u);
}

TEST(Keyring, AChangedByteAnywhereFailsTheReadTheMacOrTheSignature) {
    Pouch pouch;
    const Keyring k = pouch.build(pouch.parts());
    const Bytes record = k.recordBytes();
    const Bytes signPublic = pouch.signKey.publicKey();
    std::size_t parseRefusals = 0, macRefusals = 0, signatureRefusals = 0;
    for (std::size_t i = 0; i < record.size(); ++i) {
        // 0x01 often gives another ASCII character, so the change can pass the parser and reach
        // the MAC and the signature. 0x80 turns an ASCII byte of the JSON into invalid UTF-8,
        // which the parser refuses.
        for (std::uint8_t flip : {0x01, 0x80}) {
            Bytes changed = record;
            changed[i] ^= flip;
            Keyring r;
            try {
                r = Keyring::parse(changed);
            } catch (const CoreError& e) {
                EXPECT_TRUE(e.code() == "bad-keyring" || e.code() == "bad-envelope") << e.code() << " at " << i;
                ++parseRefusals;
                // Nothing was read, so there is no MAC or signature to check for this change.
                continue;
            }
            const bool macOK = r.macMatches(pouch.names);
            const bool signatureOK = verifyP256Signature(signPublic, r.outerBytes, r.signature);
            // One failing check is enough. The MAC covers only the outer part, so a change in the
            // signature bytes leaves it right and only the signature check catches it.
            EXPECT_FALSE(macOK && signatureOK) << "byte " << i << " flip " << int(flip);
            macRefusals += !macOK;
            signatureRefusals += !signatureOK;
        }
    }
    // Every path of refusal is taken.
    EXPECT_GT(parseRefusals, 0u);
    EXPECT_GT(macRefusals, 0u);
    EXPECT_GT(signatureRefusals, 0u);
}

TEST(Keyring, InnerPartIsBoundToRevisionAuthorAndRootKey) {
    Pouch pouch;
    const Keyring k = Keyring::parse(pouch.build(pouch.parts()).recordBytes());
    const std::string refused = "decrypt-failed: could not open the keyring";

    // The changes are made to the parsed object, so the parser's checks play no part. rev, author,
    // gen and pouchId enter the inner AAD, and pouchId also enters the key derivation. The last
    // three change the ciphertext or nonce itself; 15 bytes is one short of a GCM tag.
    const std::vector<std::pair<std::string, std::function<void(Keyring&)>>> changes = {
        {"rev", [](Keyring& x) { x.rev += 1; }},
        {"author", [](Keyring& x) { x.author = "5e6f7a8b-0000-4000-8000-000000000001"; }},
        {"gen", [](Keyring& x) { x.gen += 1; }},
        {"pouch", [](Keyring& x) { x.pouchId = "another-pouch"; }},
        {"sealed", [](Keyring& x) { x.sealed.c.back() ^= 1; }},
        {"nonce", [](Keyring& x) { x.sealed.n[0] ^= 1; }},
        {"short", [](Keyring& x) { x.sealed.c.resize(15); }},
    };
    for (const auto& [name, change] : changes) {
        Keyring changed = k;
        change(changed);
        EXPECT_EQ(failure([&] { changed.openInner(pouch.rootKey); }), refused) << name;
    }
    // A wrong key and an empty key get the same answer as changed data, so the message does not
    // tell which of them was at fault.
    EXPECT_EQ(failure([&] { k.openInner(pouch.pouchKey); }), refused);
    EXPECT_EQ(failure([&] { k.openInner(SecretBytes()); }), refused);
}

TEST(Keyring, WrapsRefuseTheWrongKeyOrContext) {
    // Needs a password, because the changes below reach into x.kdf, which is empty in a pouch
    // without one.
    Pouch pouch(true);
    const Keyring k = pouch.build(pouch.parts());
    const KeyringInner inner = k.openInner(pouch.rootKey);

    EXPECT_EQ(failure([&] { k.openRootWrap(pouch.earlierKey); }), "decrypt-failed: could not open the root wrap");
    // The KEK is derived from the root key but differs from it, so the root key itself does not
    // open this wrap.
    EXPECT_EQ(failure([&] { k.openPouchKey(pouch.rootKey, inner); }), "decrypt-failed: could not open the pouch key");
    EXPECT_EQ(failure([&] { k.openPreviousKeys(pouch.earlierKey, inner); }),
              "decrypt-failed: could not open the earlier pouch key");

    // The KEK wrap's text binds the mode and every KDF setting.
    const std::vector<std::pair<std::string, std::function<void(KeyringInner&)>>> changes = {
        {"mode",
         [](KeyringInner& x) {
             // Mode and kdf change together, so the object stays a valid nopw combination and only
             // the binding to the AAD is tested.
             x.mode = PouchKDF::Mode::nopw;
             x.kdf.reset();
         }},
        {"memory", [](KeyringInner& x) { x.kdf->params.memoryKiB = 1024; }},
        {"passes", [](KeyringInner& x) { x.kdf->params.iterations = 1; }},
        {"lanes", [](KeyringInner& x) { x.kdf->params.parallelism = 1; }},
        {"salt", [](KeyringInner& x) { x.kdf->salt[0] ^= 1; }},
    };
    for (const auto& [name, change] : changes) {
        KeyringInner changed = inner;
        change(changed);
        // The right KEK is passed each time, so only the AAD can cause the failure. Changing the
        // memory, for example, turns pw|65536|3|4 into pw|1024|3|4 in that text.
        EXPECT_EQ(failure([&] { k.openPouchKey(pouch.kek, changed); }), "decrypt-failed: could not open the pouch key")
            << name;
    }
    // The root and previous wraps are bound to the generation.
    Keyring otherGen = k;
    // The wraps were sealed for generation 2. The keys used below are the right ones, yet the AAD
    // is now rebuilt with 3 and no longer fits.
    otherGen.gen = 3;
    EXPECT_EQ(failure([&] { otherGen.openRootWrap(pouch.pouchKey); }), "decrypt-failed: could not open the root wrap");
    EXPECT_EQ(failure([&] { otherGen.openPreviousKeys(pouch.pouchKey, inner); }),
              "decrypt-failed: could not open the earlier pouch key");
    EXPECT_EQ(failure([&] { otherGen.openRecoveryWrap(pouch.recoveryKey); }),
              "decrypt-failed: could not open the recovery wrap");
}

TEST(Keyring, RecoveryWrap) {
    Pouch pouch;
    KeyringParts parts = pouch.parts();
    const Keyring with = pouch.build(parts);
    // 31 bytes are refused for their length. The root key in the next check has the right 32
    // bytes, so it gets further and fails at the wrap itself.
    EXPECT_EQ(failure([&] { with.openRecoveryWrap(SecretBytes(Bytes(31, 1))); }),
              "bad-input: a recovery key is 32 bytes");
    EXPECT_EQ(failure([&] { with.openRecoveryWrap(pouch.rootKey); }),
              "decrypt-failed: could not open the recovery wrap");

    // All three go together: build refuses a wrap without its public key and the reverse, and the
    // inner parser refuses a recoveryBy without a recoveryPublic.
    parts.recovery.reset();
    parts.recoveryPublic.reset();
    parts.recoveryBy.reset();
    const Keyring without = Keyring::parse(pouch.build(parts).recordBytes());
    EXPECT_FALSE(without.recovery.has_value());
    // The member is left out altogether and not written as null, which the parser would refuse as
    // a malformed recovery wrap.
    EXPECT_EQ(text(without.outerBytes).find("recovery"), std::string::npos);
    // Refused before the key's length is looked at.
    EXPECT_EQ(failure([&] { without.openRecoveryWrap(SecretBytes(Bytes(5, 1))); }),
              "no-wrap: this pouch has no recovery key");
}

TEST(Keyring, PreviousKeysLaterEntryOfAGenerationWins) {
    Pouch pouch;
    // At generation 5 the fixture already supplies an entry for generation 4 that holds
    // earlierKey. With the two added below the list runs 4, 3, 4, so the last entry repeats a
    // generation.
    KeyringParts parts = pouch.parts(5);
    const SecretBytes newer = pouch.random.secret(32);
    const SecretBytes gen3 = pouch.random.secret(32);
    const SecretBytes prev = PouchKDF::prevWrapKey(pouch.pouchKey);
    parts.previous.push_back({3, pouch.seal(prev, gen3, keyringPreviousWrapAAD(pouch.pouchId, 5, 3))});
    parts.previous.push_back({4, pouch.seal(prev, newer, keyringPreviousWrapAAD(pouch.pouchId, 5, 4))});
    const Keyring k = pouch.build(parts);
    const KeyringInner inner = k.openInner(pouch.rootKey);
    const auto keys = k.openPreviousKeys(pouch.pouchKey, inner);
    // Three entries give two keys, since the map has one place for each generation.
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_TRUE(keys.at(3).equalBytes(gen3));
    EXPECT_TRUE(keys.at(4).equalBytes(newer));  // the second entry for generation 4

    // An entry sealed for another earlier generation does not open.
    KeyringInner moved = inner;
    // Entry 1 is the one sealed for generation 3. Its AAD ended in 5|3 and is now rebuilt with
    // 5|2, so the tag no longer fits.
    moved.previous[1].gen = 2;
    EXPECT_EQ(failure([&] { k.openPreviousKeys(pouch.pouchKey, moved); }),
              "decrypt-failed: could not open the earlier pouch key");
}

TEST(Keyring, BuildRefusals) {
    Pouch pouch;
    const KeyringParts good = pouch.parts();
    const std::string needsKey = "bad-input: a recovery wrap needs its public key";
    // Either half of the recovery pair without the other is refused with the same message: the
    // wrap sits in the outer part and its public key in the inner part, and a reader needs both to
    // agree.
    KeyringParts noPublic = good;
    noPublic.recoveryPublic.reset();
    KeyringParts noWrap = good;
    noWrap.recovery.reset();
    for (const KeyringParts* p : {&noPublic, &noWrap}) {
        FixedSigner signer(Bytes(70, 1));
        EXPECT_EQ(
            failure([&] { Keyring::build(*p, 1, pouch.hlc, "a", pouch.rootKey, pouch.names, signer, pouch.random); }),
            needsKey);
        // Refused before signing, so the signing key is not used for a record that cannot be
        // written.
        EXPECT_EQ(signer.calls, 0);
    }

    // A signature may have 1 to 80 bytes, so 0 and 81 are the nearest lengths outside. The length
    // is known only after the signer has answered, hence the port-failed code and not bad-input.
    for (std::size_t size : {0u, 81u}) {
        FixedSigner signer(Bytes(size, 1));
        EXPECT_EQ(
            failure([&] { Keyring::build(good, 1, pouch.hlc, "a", pouch.rootKey, pouch.names, signer, pouch.random); }),
            "port-failed: the signing key returned an unexpected signature");
    }
    FixedSigner eighty(Bytes(80, 1));
    const Keyring longest = Keyring::build(good, 1, pouch.hlc, "a", pouch.rootKey, pouch.names, eighty, pouch.random);
    // The parser has the same upper limit of 80, so the longest signature that build accepts can
    // also be read back.
    EXPECT_EQ(Keyring::parse(longest.recordBytes()).signature.size(), 80u);

    // An inner part so large that the outer part passes the reader's limit.
    KeyringParts huge = good;
    // Base64 turns 3 bytes into 4, so 200000 characters grow to more than 266666, above the 262144
    // bytes that an outer part may have.
    huge.removed.assign(1, std::string(200000, 'x'));
    FixedSigner signer(Bytes(70, 1));
    EXPECT_EQ(
        failure([&] { Keyring::build(huge, 1, pouch.hlc, "a", pouch.rootKey, pouch.names, signer, pouch.random); }),
        "too-large: the keyring is too large");
    // The size of the outer part is checked before the signer is called, too.
    EXPECT_EQ(signer.calls, 0);

    // A signer's own failure passes through.
    class Failing : public KSigner {
        Bytes sign(std::span<const std::uint8_t>) override { throw CoreError("locked", "the key is locked"); }
    } failing;
    // The signer's code and message are kept and not replaced by port-failed, so a caller can
    // still tell a locked key from a faulty one.
    EXPECT_EQ(
        failure([&] { Keyring::build(good, 1, pouch.hlc, "a", pouch.rootKey, pouch.names, failing, pouch.random); }),
        "locked: the key is locked");
}

TEST(Keyring, ParseRefusesDamagedFraming) {
    Pouch pouch;
    const Keyring k = pouch.build(pouch.parts());
    const Bytes outer = k.outerBytes;
    const Bytes sig = k.signature;
    Bytes trailing = frame(outer, sig);
    trailing.push_back(0);
    Bytes oversizedOuter = bytes("MPK1");
    // One more than the limit of 262144. The body and two bytes for the signature length are
    // really present, so it is the limit that refuses this record and not a missing byte.
    for (auto b : bigEndianBytes32(262145)) oversizedOuter.push_back(b);
    oversizedOuter.resize(oversizedOuter.size() + 262145 + 2, ' ');
    Bytes oversizedSig = frame(outer, Bytes(81, 1));
    Bytes shortSig = frame(outer, sig);
    shortSig.pop_back();

    // Framing is judged before content. MPK is too short for a magic and counts as truncated,
    // while a complete but different magic is no pouch keyring. A length of 5 with only 2 bytes
    // behind it is truncated again. Once the framing holds, the outer text must be JSON in valid
    // UTF-8; C0 80 is an overlong form and is refused.
    const std::vector<std::pair<Bytes, std::string>> cases = {
        {{}, "bad-envelope: keyring is truncated"},
        {bytes("MPK"), "bad-envelope: keyring is truncated"},
        {frame(outer, sig, "MVN2"), "bad-keyring: not a pouch keyring"},
        {frame(outer, sig, "MPK2"), "bad-keyring: not a pouch keyring"},
        {bytes("MPK1"), "bad-envelope: keyring is truncated"},
        {Bytes{'M', 'P', 'K', '1', 0, 0, 0, 5, '{', '}'}, "bad-envelope: keyring is truncated"},
        {oversizedOuter, "bad-envelope: keyring has an oversized field"},
        {oversizedSig, "bad-envelope: keyring has an oversized field"},
        {shortSig, "bad-envelope: keyring is truncated"},
        {trailing, "bad-envelope: keyring has trailing bytes"},
        {frame(bytes("{\"v\":1"), sig), "bad-keyring: the keyring is not JSON"},
        {frame(Bytes{0xC0, 0x80}, sig), "bad-keyring: the keyring is not JSON"},
        {frame({}, sig), "bad-keyring: the keyring is not JSON"},
        {frame(Bytes(262144, ' '), sig), "bad-keyring: the keyring is not JSON"},  // the longest outer part frames
    };
    for (const auto& [record, expected] : cases)
        EXPECT_EQ(failure([&record = record] { Keyring::parse(record); }), expected) << hexEncode(record).substr(0, 40);

    // A record with an empty signature reads (the reader does not verify).
    EXPECT_TRUE(Keyring::parse(frame(outer, {})).signature.empty());
}

TEST(Keyring, ParseChecksEveryOuterField) {
    Pouch pouch;
    const Keyring k = pouch.build(pouch.parts());
    const KJSON outer = KJSON::parseUTF8(k.outerBytes);
    const std::string malformed = "bad-keyring: the keyring is malformed";
    const std::string recoveryMalformed = "bad-keyring: the keyring's recovery wrap is malformed";
    // Always valid base64, so a case with a wrong length fails for that length and not for its
    // encoding.
    const auto b64 = [](std::size_t n) { return KJSON::string(base64Encode(Bytes(n, 7))); };
    const auto wrap = [&](std::size_t n) { return KJSON::makeObject({{"n", b64(n)}, {"c", b64(20)}}); };
    // 64 of these characters take 128 UTF-16 units and 256 UTF-8 bytes. They are accepted as a
    // pouch id while 65 plain letters are not, so the limit counts code points.
    const std::u16string smile64 = [] {
        std::u16string s;
        for (int i = 0; i < 64; ++i) s += u"\U0001F600";
        return s;
    }();

    struct Case {
        std::string name;
        std::u16string key;
        std::optional<KJSON> value;
        std::string expected;
    };
    // Each case changes one member of a good record. 9007199254740992 is 2^53, one above the
    // largest integer that a double represents without ambiguity. A root wrap needs valid base64
    // and a 12-byte nonce, though its c may be empty. A recovery wrap needs three text members and
    // nothing else; text that is not base64 passes here and is refused only when the wrap is
    // opened.
    const std::vector<Case> cases = {
        {"extra member", u"signature", b64(70), malformed},
        {"v 2", u"v", KJSON::integer(2), malformed},
        {"v text", u"v", KJSON::string(std::string_view("1")), malformed},
        {"no v", u"v", std::nullopt, malformed},
        {"pouch empty", u"pouch", KJSON::string(std::string_view("")), malformed},
        {"pouch 65", u"pouch", KJSON::string(std::string(65, 'p')), malformed},
        {"pouch 64 astral", u"pouch", KJSON::string(smile64), "no error"},
        {"pouch lone surrogate", u"pouch", KJSON::string(std::u16string(u"p\xD800")), malformed},
        {"gen 0", u"gen", KJSON::integer(0), malformed},
        {"gen 1.5", u"gen", KJSON::number(1.5), malformed},
        {"gen 2^53", u"gen", KJSON::number(9007199254740992.0), malformed},
        {"gen text", u"gen", KJSON::string(std::string_view("2")), malformed},
        {"rev 0", u"rev", KJSON::integer(0), malformed},
        {"rev -1", u"rev", KJSON::integer(-1), malformed},
        {"no rev", u"rev", std::nullopt, malformed},
        {"hlc upper case", u"hlc", KJSON::string(std::string_view("018BCFE56800-0001-abc")), malformed},
        {"hlc number", u"hlc", KJSON::integer(5), malformed},
        {"author empty", u"author", KJSON::string(std::string_view("")), malformed},
        {"author 65", u"author", KJSON::string(std::string(65, 'a')), malformed},
        {"root n 13", u"root", wrap(13), malformed},
        {"root n 11", u"root", wrap(11), malformed},
        {"root third member", u"root", KJSON::makeObject({{"n", b64(12)}, {"c", b64(20)}, {"x", b64(1)}}), malformed},
        {"root c not base64", u"root",
         KJSON::makeObject({{"n", b64(12)}, {"c", KJSON::string(std::string_view("abc"))}}), malformed},
        {"root empty c", u"root", KJSON::makeObject({{"n", b64(12)}, {"c", b64(0)}}), "no error"},
        {"no sealed", u"sealed", std::nullopt, malformed},
        {"sealed array", u"sealed", KJSON::array({}), malformed},
        {"mac 31", u"mac", b64(31), malformed},
        {"mac 33", u"mac", b64(33), malformed},
        {"no mac", u"mac", std::nullopt, malformed},
        {"recovery fourth member", u"recovery",
         KJSON::makeObject({{"epk", b64(65)}, {"n", b64(12)}, {"c", b64(48)}, {"to", b64(1)}}), recoveryMalformed},
        {"recovery number member", u"recovery",
         KJSON::makeObject({{"epk", KJSON::integer(1)}, {"n", b64(12)}, {"c", b64(48)}}), recoveryMalformed},
        {"recovery null", u"recovery", KJSON::null(), recoveryMalformed},
        {"recovery not base64", u"recovery",
         KJSON::makeObject({{"epk", KJSON::string(std::string_view("?"))}, {"n", b64(12)}, {"c", b64(48)}}),
         "no error"},
        {"no recovery", u"recovery", std::nullopt, "no error"},
    };
    for (const auto& c : cases) {
        // Written canonically, so the change reaches the field checks and is not refused for its
        // form. The MAC and signature no longer fit the text, which does not matter because parse
        // checks neither.
        const Bytes changed = withMember(outer, c.key, c.value).canonicalUTF8();
        EXPECT_EQ(failure([&] { Keyring::parse(frame(changed, k.signature)); }), c.expected) << c.name;
    }

    // Field checks run before the recovery wrap's.
    const KJSON both = withMember(withMember(outer, u"gen", KJSON::integer(0)), u"recovery", KJSON::null());
    EXPECT_EQ(failure([&] { Keyring::parse(frame(both.canonicalUTF8(), k.signature)); }), malformed);
    // Not an object at all.
    EXPECT_EQ(failure([&] { Keyring::parse(frame(bytes("[1]"), k.signature)); }), malformed);
    EXPECT_EQ(failure([&] { Keyring::parse(frame(bytes("null"), k.signature)); }), malformed);
}

TEST(Keyring, ParseRefusesTextThatIsNotCanonical) {
    Pouch pouch;
    const Keyring k = pouch.build(pouch.parts());
    const std::string outer = text(k.outerBytes);
    const std::string refused = "bad-keyring: the keyring is not canonical";
    auto replaced = [&](const std::string& from, const std::string& to) {
        std::string s = outer;
        const auto at = s.find(from);
        // Names a missing fragment in the test output before replace is called with a position
        // that does not exist.
        EXPECT_NE(at, std::string::npos) << from;
        s.replace(at, from.size(), to);
        return s;
    };
    // To a JSON reader each variant says the same as the good record: 2, 2.0 and 2e0 are one
    // number, and the escape stands for the digit 0. Only one spelling may pass, because the MAC
    // is computed over canonical text.
    const std::vector<std::string> variants = {
        " " + outer,
        outer + "\n",
        replaced(R"("gen":2)", R"("gen": 2)"),
        replaced(R"("gen":2)", R"("gen":2.0)"),
        replaced(R"("gen":2)", R"("gen":2e0)"),
        replaced(R"("v":1})", R"("v":1.0})"),
        replaced("\"hlc\":\"0", "\"hlc\":\"\\u0030"),  // an escape where none is needed
        // "author" moved behind "gen": members out of order.
        [&] {
            const auto start = outer.find(R"("author":)");
            const auto end = outer.find(R"(,"gen":)");
            std::string author = outer.substr(start, end - start);
            // Skips the comma before gen; the next line drops the closing brace and appends
            // author. With three members, {author, gen, v} becomes {gen, v, author}.
            std::string rest = outer.substr(end + 1);
            return "{" + rest.substr(0, rest.size() - 1) + "," + author + "}";
        }(),
    };
    for (const auto& v : variants)
        EXPECT_EQ(failure([&] { Keyring::parse(frame(bytes(v), k.signature)); }), refused) << v.substr(0, 60);
}

TEST(KeyringInner, ReadsFieldByField) {
    // Made with a password so that the kdf member exists and can be changed case by case.
    Pouch pouch(true);
    const KeyringParts parts = pouch.parts();
    const KJSON inner = parts.inner().kjson();
    const KJSON kdf = *inner.member("kdf");
    const KJSON device = (*inner.member("devices")->arrayValue())[0];
    const std::string malformed = "bad-keyring: the keyring's inner part is malformed";
    const auto b64 = [](const Bytes& b) { return KJSON::string(base64Encode(b)); };
    const auto str = [](std::string_view s) { return KJSON::string(s); };
    // The point (0, 0) with the right prefix and length; it does not satisfy the P-256 equation,
    // so only the curve check can refuse it.
    Bytes offCurve(65, 0);
    offCurve[0] = 0x04;
    Bytes compressedLength = pouch.signKey.publicKey();
    // 64 bytes, one short of an uncompressed point.
    compressedLength.pop_back();

    struct Case {
        std::string name;
        KJSON value;
        std::string expected;
    };
    const auto set = [&](std::u16string key, std::optional<KJSON> v) {
        return withMember(inner, std::move(key), std::move(v));
    };
    const auto setKDF = [&](std::u16string key, std::optional<KJSON> v) {
        return set(u"kdf", withMember(kdf, std::move(key), std::move(v)));
    };
    const auto setDevice = [&](std::u16string key, std::optional<KJSON> v) {
        // The changed device stands second, after a good one, so a parser that checked only the
        // first would be noticed. Both can carry the same id, which is accepted.
        return set(u"devices", KJSON::array({device, withMember(device, std::move(key), std::move(v))}));
    };
    // Unlike the outer part, the inner part may hold unknown members. Memory and passes are tested
    // on both sides of their upper limits: 1048576 and 64 pass, 1048577 and 65 do not. A
    // recoveryPublic that is a number counts as absent, while a text that is no valid key is
    // refused; recoveryBy has no such leniency. A device wrap also needs epk, so the two-member
    // kek does not fit there.
    const std::vector<Case> cases = {
        {"as built", inner, "no error"},
        {"other member ignored", set(u"note", str("hello")), "no error"},
        {"not an object", KJSON::array({}), malformed},
        {"mode other", set(u"mode", str("PW")), malformed},
        {"no mode", set(u"mode", std::nullopt), malformed},
        {"pw without kdf", set(u"kdf", std::nullopt), malformed},
        {"nopw with kdf", set(u"mode", str("nopw")), malformed},
        {"kdf null", set(u"kdf", KJSON::null()), malformed},
        {"kdf alg", setKDF(u"alg", str("argon2i")), malformed},
        {"m 1048577", setKDF(u"m", KJSON::integer(1048577)), malformed},
        {"m 1048576", setKDF(u"m", KJSON::integer(1048576)), "no error"},
        {"m 0", setKDF(u"m", KJSON::integer(0)), malformed},
        {"t 65", setKDF(u"t", KJSON::integer(65)), malformed},
        {"t 64", setKDF(u"t", KJSON::integer(64)), "no error"},
        {"p 65", setKDF(u"p", KJSON::integer(65)), malformed},
        {"p 1.5", setKDF(u"p", KJSON::number(1.5)), malformed},
        {"salt 15", setKDF(u"salt", b64(Bytes(15, 1))), malformed},
        {"salt 16", setKDF(u"salt", b64(Bytes(16, 1))), "no error"},
        {"no kek", set(u"kek", std::nullopt), malformed},
        {"kek n 13", set(u"kek", KJSON::makeObject({{"n", b64(Bytes(13, 1))}, {"c", b64(Bytes(4, 1))}})), malformed},
        {"no devices", set(u"devices", std::nullopt), malformed},
        {"no devices at all", set(u"devices", KJSON::array({})), "no error"},
        {"devices object", set(u"devices", device), malformed},
        {"values 64 bytes", set(u"values", b64(compressedLength)), malformed},
        {"values off curve", set(u"values", b64(offCurve)), malformed},
        {"no values", set(u"values", std::nullopt), malformed},
        {"no previous", set(u"previous", std::nullopt), malformed},
        {"previous gen 0",
         set(u"previous",
             KJSON::array({KJSON::makeObject({{"gen", KJSON::integer(0)}, {"wrap", *inner.member("kek")}})})),
         malformed},
        {"previous no wrap", set(u"previous", KJSON::array({KJSON::makeObject({{"gen", KJSON::integer(1)}})})),
         malformed},
        {"no removed", set(u"removed", std::nullopt), malformed},
        {"removed number", set(u"removed", KJSON::array({KJSON::integer(1)})), malformed},
        {"removed empty text", set(u"removed", KJSON::array({str("")})), "no error"},
        {"device id empty", setDevice(u"id", str("")), malformed},
        {"device id 65", setDevice(u"id", KJSON::string(std::string(65, 'd'))), malformed},
        {"device sign off curve", setDevice(u"sign", b64(offCurve)), malformed},
        {"device agree 64", setDevice(u"agree", b64(compressedLength)), malformed},
        {"device joined negative", setDevice(u"joined", KJSON::integer(-5)), "no error"},
        {"device joined fraction", setDevice(u"joined", KJSON::number(0.5)), malformed},
        {"device wrap two members", setDevice(u"wrap", *inner.member("kek")), malformed},
        {"device not object", set(u"devices", KJSON::array({str("d")})), malformed},
        {"recoveryBy without recoveryPublic", set(u"recoveryPublic", std::nullopt), malformed},
        {"recoveryPublic number read as absent",
         withMember(set(u"recoveryPublic", KJSON::integer(4)), u"recoveryBy", std::nullopt), "no error"},
        {"recoveryPublic bad key", set(u"recoveryPublic", b64(offCurve)), malformed},
        {"recoveryBy 65", set(u"recoveryBy", KJSON::string(std::string(65, 'r'))), malformed},
        {"recoveryBy number", set(u"recoveryBy", KJSON::integer(1)), malformed},
    };
    for (const auto& c : cases)
        EXPECT_EQ(failure([&] { KeyringInner::parse(c.value.canonicalUTF8()); }), c.expected) << c.name;

    // Broken JSON and invalid UTF-8 get the same message as a wrong field, whereas the outer part
    // has a separate message for them.
    EXPECT_EQ(failure([&] { KeyringInner::parse(bytes("{")); }), malformed);
    EXPECT_EQ(failure([&] { KeyringInner::parse(Bytes{0xFF}); }), malformed);

    // Read values: a number as "recoveryPublic" reads as no recovery key.
    const auto noRecovery = KeyringInner::parse(
        withMember(set(u"recoveryPublic", KJSON::integer(4)), u"recoveryBy", std::nullopt).canonicalUTF8());
    EXPECT_FALSE(noRecovery.recoveryPublic.has_value());
    EXPECT_FALSE(noRecovery.recoveryBy.has_value());
    const auto read = KeyringInner::parse(inner.canonicalUTF8());
    EXPECT_EQ(read, parts.inner());
    ASSERT_TRUE(read.kdf.has_value());
    EXPECT_EQ(read.kdf->params, (Argon2Params{65536, 3, 4}));
    // Spacing and member order do not matter inside.
    const std::string spaced = " " + text(inner.canonicalUTF8()) + " ";
    EXPECT_EQ(KeyringInner::parse(bytes(spaced)), read);
}

TEST(KeyringInner, DeviceLookupTakesTheFirstMatch) {
    Pouch pouch;
    KeyringInner inner = pouch.parts().inner();
    KeyringDevice second = inner.devices[0];
    // The same id with another time, so joinedAt tells which of the two entries the lookup
    // returned.
    second.joinedAt = 5;
    KeyringDevice other = second;
    other.id = "other";
    inner.devices.push_back(second);
    inner.devices.push_back(other);
    ASSERT_TRUE(inner.device(pouch.deviceId).has_value());
    EXPECT_EQ(inner.device(pouch.deviceId)->joinedAt, 1700000000123);
    EXPECT_EQ(inner.device("other")->joinedAt, 5);
    EXPECT_FALSE(inner.device("").has_value());
}

TEST(Keyring, AnyByteStringGivesACoreErrorNeverACrash) {
    Pouch pouch;
    const Bytes record = pouch.build(pouch.parts()).recordBytes();
    auto check = [](const Bytes& input) {
        try {
            // Success is allowed as well, since some input might happen to parse. An exception of
            // another type is not caught here and fails the test.
            Keyring::parse(input);
        } catch (const CoreError& e) {
            EXPECT_TRUE(e.code() == "bad-keyring" || e.code() == "bad-envelope") << e.code() << ": " << e.message();
        }
    };
    // Every prefix of a good record, and every prefix with one extra byte.
    for (std::size_t n = 0; n < record.size(); ++n) {
        // The loop ends one byte short of the whole record, so every input lacks something that
        // the framing announces and has to be refused.
        Bytes prefix(record.begin(), record.begin() + static_cast<std::ptrdiff_t>(n));
        EXPECT_THROW(Keyring::parse(prefix), CoreError) << n;
        // Parsed a second time because EXPECT_THROW looks only at the type, while check also
        // limits the codes.
        check(prefix);
    }
    // Random strings behind a plausible framing and on their own.
    KSeededRandom random("keyring-noise");
    for (int i = 0; i < 300; ++i) {
        // One drawn byte sets the length of the noise, 0 to 255. Its remainder by 90 sets the
        // signature length, 0 to 89, which reaches past the limit of 80.
        const auto lengthBytes = random.bytes(1);
        const Bytes noise = random.bytes(lengthBytes[0]);
        check(noise);
        check(frame(noise, random.bytes(lengthBytes[0] % 90)));
        // Here the first four noise bytes are read as the outer length, so random values reach the
        // size checks that a well-formed frame would pass.
        Bytes withMagic = bytes("MPK1");
        withMagic.insert(withMagic.end(), noise.begin(), noise.end());
        check(withMagic);
    }
}
