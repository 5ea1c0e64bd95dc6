#include "detect/PemKeys.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/detect/KeyMaker.h"

namespace morvane::detect {
namespace {

using testing_keys::concat;
using testing_keys::KeyMaker;

std::optional<Units> key(const std::string& file, const std::string& command) {
    return KeyMaker::shared().make(file, command);
}

DetectContext withFile(const char16_t* name) {
    DetectContext c;
    c.fileName = Units(name);
    return c;
}

struct Want {
    std::vector<std::string> ruleIds;
    std::optional<bool> encrypted;
    std::optional<std::string> pemLabel;
    std::optional<Units> keyId = std::nullopt;
    std::optional<std::string> sshKeyType = std::nullopt;
};

void expectSecret(const std::optional<StructureHit>& hit, const Units& text, const Want& want) {
    ASSERT_TRUE(hit.has_value());
    EXPECT_EQ(hit->ruleIds, want.ruleIds);
    EXPECT_EQ(hit->value, text);
    EXPECT_EQ(hit->notSecret, std::nullopt);
    EXPECT_EQ(hit->evidence, std::vector<Evidence>{Evidence::plain(Evidence::Kind::structure)});
    EXPECT_EQ(hit->facts.encrypted, want.encrypted);
    EXPECT_EQ(hit->facts.pemLabel, want.pemLabel);
    EXPECT_EQ(hit->facts.keyId, want.keyId);
    EXPECT_EQ(hit->facts.sshKeyType, want.sshKeyType);
    EXPECT_FALSE(hit->prefix.has_value());
    EXPECT_FALSE(hit->pairSecret.has_value());
}

void expectNotSecret(const std::optional<StructureHit>& hit, const Units& text, NotSecretWhy why) {
    ASSERT_TRUE(hit.has_value());
    EXPECT_TRUE(hit->ruleIds.empty());
    EXPECT_EQ(hit->value, text);
    EXPECT_EQ(hit->notSecret, why);
    EXPECT_TRUE(hit->evidence.empty());
    EXPECT_TRUE(hit->facts.isEmpty());
}

// Keys made with openssl; each test skips when openssl is missing.
class PemKeys : public ::testing::Test {
protected:
    void SetUp() override {
        if (!key("ec.p8", "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out {dir}/ec.p8"))
            GTEST_SKIP() << "openssl is not available";
    }
    static Units k(const std::string& file, const std::string& command) {
        auto u = key(file, command);
        EXPECT_TRUE(u.has_value()) << file;
        return u.value_or(Units());
    }
    Units ecP8() { return k("ec.p8", ""); }
    Units rsaP8() { return k("rsa.p8", "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out {dir}/rsa.p8"); }
    Units cert() {
        return k("cert.pem", "openssl req -x509 -key {dir}/ec.p8 -subj /CN=test -days 2 -out {dir}/cert.pem");
    }
};

TEST_F(PemKeys, PrivateKeysOfEveryLabel) {
    const Units rsaP8Key = rsaP8();  // the traditional forms below are made from it
    const Units ed = k("ed.p8", "openssl genpkey -algorithm ed25519 -out {dir}/ed.p8");
    const Units ec384 = k("ec384.p8", "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-384 -out {dir}/ec384.p8");
    const Units rsaTraditional = k("rsa.pem", "openssl rsa -in {dir}/rsa.p8 -traditional -out {dir}/rsa.pem");
    const Units rsaEncrypted =
        k("rsa-enc.pem", "openssl rsa -in {dir}/rsa.p8 -traditional -aes128 -passout pass:test -out {dir}/rsa-enc.pem");
    const Units ecTraditional = k("ec.pem", "openssl ec -in {dir}/ec.p8 -out {dir}/ec.pem");
    const Units encryptedP8 =
        k("enc.p8", "openssl pkcs8 -topk8 -in {dir}/ec.p8 -v2 aes-256-cbc -passout pass:test -out {dir}/enc.p8");

    // Proc-Type in another letter case still marks the key encrypted.
    Units lowerHeader = rsaEncrypted;
    const std::ptrdiff_t at = lowerHeader.index(Units(u"Proc-Type: 4,ENCRYPTED"));
    ASSERT_GE(at, 0);
    const Units lower(u"proc-type: 4,encrypted");
    std::copy(lower.begin(), lower.end(), lowerHeader.a.begin() + at);

    struct Case {
        const char* what;
        Units text;
        Want want;
    };
    const std::vector<Case> cases{
        {"EC P-256 PKCS#8", ecP8(), {{"pem.private-key"}, false, "EC P-256 (PKCS#8)"}},
        {"EC P-384 PKCS#8", ec384, {{"pem.private-key"}, false, "EC (PKCS#8)"}},
        {"RSA PKCS#8", rsaP8Key, {{"pem.private-key"}, false, "RSA (PKCS#8)"}},
        {"Ed25519 PKCS#8", ed, {{"pem.private-key"}, false, "Ed25519 (PKCS#8)"}},
        {"RSA traditional", rsaTraditional, {{"pem.private-key"}, false, "RSA"}},
        {"RSA traditional, encrypted", rsaEncrypted, {{"pem.private-key"}, true, "RSA"}},
        {"Proc-Type in lower case", lowerHeader, {{"pem.private-key"}, true, "RSA"}},
        {"EC traditional", ecTraditional, {{"pem.private-key"}, false, "EC"}},
        {"encrypted PKCS#8", encryptedP8, {{"pem.encrypted-private-key"}, true, std::nullopt}},
        {"certificate chain before a key", concat({cert(), cert(), ecP8()}),
         {{"pem.private-key"}, false, "EC P-256 (PKCS#8)"}},
        {"literal backslash-n line breaks", testing_keys::escapedLineFeeds(rsaTraditional),
         {{"pem.private-key"}, false, "RSA"}},
        {"other label", Units(u"-----BEGIN XYZ PRIVATE KEY-----\nAAAA\n-----END XYZ PRIVATE KEY-----"),
         {{"pem.private-key"}, false, "XYZ"}},
        {"PKCS#8 body that is not base64", Units(u"-----BEGIN PRIVATE KEY-----\n!!!!\n-----END PRIVATE KEY-----"),
         {{"pem.private-key"}, false, std::nullopt}},
        {"PGP private key", Units(u"-----BEGIN PGP PRIVATE KEY BLOCK-----\n\nlQdGBF\n=abcd\n-----END PGP PRIVATE KEY BLOCK-----"),
         {{"pgp.private-key"}, std::nullopt, std::nullopt}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        expectSecret(Structure::pemHit(c.text, {}), c.text, c.want);
    }
}

TEST_F(PemKeys, SigningKeyFiles) {
    const Units ec = ecP8();
    const Units rsa = rsaP8();
    const Units notBase64(u"-----BEGIN PRIVATE KEY-----\n!!!!\n-----END PRIVATE KEY-----");
    const std::vector<std::string> apple{"apple.asc-key", "apple.apns-key"};
    struct Case {
        const char* what;
        Units text;
        DetectContext context;
        Want want;
    };
    const std::vector<Case> cases{
        {"named key file", ec, withFile(u"/Users/me/Downloads/AuthKey_AB12CD34EF.p8"),
         {apple, false, "EC P-256 (PKCS#8)", Units(u"AB12CD34EF")}},
        {"capital .P8: no key id", ec, withFile(u"AuthKey_AB12CD34EF.P8"), {apple, false, "EC P-256 (PKCS#8)"}},
        {"any .p8 file", ec, withFile(u"signing.p8"), {apple, false, "EC P-256 (PKCS#8)"}},
        {"no file name", ec, {}, {{"pem.private-key"}, false, "EC P-256 (PKCS#8)"}},
        {"RSA in a .p8 file", rsa, withFile(u"AuthKey_AB12CD34EF.p8"), {{"pem.private-key"}, false, "RSA (PKCS#8)"}},
        {"unreadable body in a .p8 file", notBase64, withFile(u"key.p8"), {apple, false, std::nullopt}},
        {"unreadable body elsewhere", notBase64, withFile(u"key.pem"), {{"pem.private-key"}, false, std::nullopt}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        expectSecret(Structure::pemHit(c.text, c.context), c.text, c.want);
    }
}

TEST_F(PemKeys, CertificatesAndPublicKeys) {
    const Units csr = k("req.pem", "openssl req -new -key {dir}/ec.p8 -subj /CN=test -out {dir}/req.pem");
    const Units pub = k("pub.pem", "openssl pkey -in {dir}/ec.p8 -pubout -out {dir}/pub.pem");
    struct Case {
        const char* what;
        Units text;
        NotSecretWhy why;
    };
    const std::vector<Case> cases{
        {"certificate", cert(), NotSecretWhy::certificate},
        {"certificate request", csr, NotSecretWhy::certificate},
        {"revocation list", Units(u"-----BEGIN X509 CRL-----\nMIIB\n-----END X509 CRL-----"), NotSecretWhy::certificate},
        {"public key", pub, NotSecretWhy::publicKey},
        {"PGP public key", Units(u"-----BEGIN PGP PUBLIC KEY BLOCK-----\nmQIN\n-----END PGP PUBLIC KEY BLOCK-----"),
         NotSecretWhy::publicKey},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        expectNotSecret(Structure::pemHit(c.text, {}), c.text, c.why);
    }
}

TEST_F(PemKeys, NoHit) {
    const std::vector<std::pair<const char*, Units>> cases{
        {"END names another label", Units(u"-----BEGIN RSA PRIVATE KEY-----\nAAAA\n-----END EC PRIVATE KEY-----")},
        {"no END", Units(u"-----BEGIN RSA PRIVATE KEY-----\nAAAA\n")},
        {"unknown label", Units(u"-----BEGIN DH PARAMETERS-----\nAAAA\n-----END DH PARAMETERS-----")},
        {"OpenSSH body that does not parse",
         Units(u"-----BEGIN OPENSSH PRIVATE KEY-----\nAAAA\n-----END OPENSSH PRIVATE KEY-----")},
        {"empty", Units()},
    };
    for (const auto& [what, text] : cases) EXPECT_EQ(Structure::pemHit(text, {}), std::nullopt) << what;
}

TEST_F(PemKeys, OpenSSHKeyBlocks) {
    const auto ed = key("pem-ed", "ssh-keygen -q -t ed25519 -N '' -C t -f {dir}/pem-ed");
    if (!ed) GTEST_SKIP() << "ssh-keygen is not available";
    expectSecret(Structure::pemHit(*ed, {}), *ed, {{"openssh.private-key"}, false, std::nullopt, std::nullopt, "ed25519"});
    const auto rsa = key("pem-rsa", "ssh-keygen -q -t rsa -b 2048 -N 'test pass' -C t -f {dir}/pem-rsa");
    ASSERT_TRUE(rsa.has_value());
    expectSecret(Structure::pemHit(*rsa, {}), *rsa, {{"openssh.private-key"}, true, std::nullopt, std::nullopt, "rsa-2048"});
}

TEST_F(PemKeys, BlocksAndLabels) {
    const Units text(u"-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n"
                     u"-----BEGIN EC PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: AES\n\n  AB  \nCD\n"
                     u"-----END EC PRIVATE KEY-----");
    const auto first = Structure::firstBlock(text);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->label, Units(u"CERTIFICATE"));
    const auto priv = Structure::privateBlock(text);
    ASSERT_TRUE(priv.has_value());
    EXPECT_EQ(priv->label, Units(u"EC PRIVATE KEY"));
    EXPECT_EQ(priv->headers, (std::vector<Units>{Units(u"Proc-Type: 4,ENCRYPTED"), Units(u"DEK-Info: AES")}));
    EXPECT_EQ(priv->body, Units(u"ABCD"));
    EXPECT_EQ(Structure::firstBlock(Units()), std::nullopt);

    EXPECT_TRUE(Structure::isPrivateLabel(Units(u"PRIVATE KEY")));
    EXPECT_TRUE(Structure::isPrivateLabel(Units(u"PGP PRIVATE KEY BLOCK")));
    EXPECT_FALSE(Structure::isPrivateLabel(Units(u"PGP PUBLIC KEY BLOCK")));
    EXPECT_FALSE(Structure::isPrivateLabel(Units(u"private key")));

    EXPECT_EQ(Structure::appleKeyId(Units(u"AuthKey_0123456789.p8")), Units(u"0123456789"));
    EXPECT_EQ(Structure::appleKeyId(Units(u"AuthKey_012345678.p8")), std::nullopt);
    EXPECT_EQ(Structure::appleKeyId(Units(u"AuthKey_abcdefghij.p8")), std::nullopt);
    EXPECT_EQ(Structure::appleKeyId(Units(u"authkey_0123456789.p8")), std::nullopt);
    EXPECT_EQ(Structure::appleKeyId(std::nullopt), std::nullopt);
}

TEST_F(PemKeys, HitPrintsNoKeyMaterial) {
    const Units text = ecP8();
    const auto hit = Structure::pemHit(text, {});
    ASSERT_TRUE(hit.has_value());
    const std::string shown = ::testing::PrintToString(*hit);
    EXPECT_EQ(shown.find("MI"), std::string::npos);
    EXPECT_EQ(shown.find("BEGIN"), std::string::npos);
    EXPECT_NE(shown.find("pem.private-key"), std::string::npos);
}

}  // namespace
}  // namespace morvane::detect
