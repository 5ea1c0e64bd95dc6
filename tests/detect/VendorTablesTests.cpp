/*
 * Pins the contents and lookup rules of the tables that tie vendors to categories, host names,
 * brand words and file types. Rules are written as JSON text and turned into a table by tableOf,
 * so the category and naming results are computed from Rule objects, while the fixed tables are
 * read directly. Exact sizes are asserted beside sample entries, so adding or dropping an entry
 * fails here until the count is changed too. The tests share no state and can run in any order.
 */
#include "detect/VendorTables.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/detect/DetectTestSupport.h"

namespace morvane::detect {
namespace {

using namespace testing_support;

// The arguments are pasted in unescaped: hosts must already be a JSON array, such as
// ["db.example.net"], and a quote inside id or vendor would break the text. An empty hosts leaves
// the context object out altogether.
std::string vendorRule(const std::string& id, const std::string& vendor, const std::string& hosts = "") {
    std::string r = R"({"id": ")" + id + R"(", "vendor": ")" + vendor +
                    R"(", "label": {"en": "L", "ko": "K"}, "kind": "token", "class": "secret",)" +
                    R"( "match": {"regex": "^x+$"}, "names": {"canonical": "X_KEY"})";
    if (!hosts.empty()) r += R"(, "context": {"hosts": )" + hosts + "}";
    return r + "}";
}

// The four counts add up to the total, 13 + 40 + 22 + 9 = 84, so no vendor in the table maps to a
// fifth category. A new vendor changes both its category's count and the total.
TEST(VendorTables, VendorCategoriesAreExactAndComplete) {
    EXPECT_EQ(Categories::vendorCategories().size(), 84u);
    EXPECT_EQ(Categories::categoryForVendor("OpenAI"), Category::ai);
    EXPECT_EQ(Categories::categoryForVendor("openai"), std::nullopt);
    EXPECT_EQ(Categories::categoryForVendor("Hugging Face"), Category::ai);
    EXPECT_EQ(Categories::categoryForVendor("JWT"), Category::dev);
    EXPECT_EQ(Categories::categoryForVendor("URL"), Category::cloud);
    EXPECT_EQ(Categories::categoryForVendor("Shopify"), Category::payments);
    EXPECT_EQ(Categories::categoryForVendor("Microsoft"), std::nullopt);
    // The numeric value of a category is the index, so the eight slots must grow if the enum gains
    // a value above 7.
    std::size_t perCategory[8] = {};
    for (const auto& [vendor, c] : Categories::vendorCategories()) ++perCategory[static_cast<int>(c)];
    EXPECT_EQ(perCategory[static_cast<int>(Category::ai)], 13u);
    EXPECT_EQ(perCategory[static_cast<int>(Category::dev)], 40u);
    EXPECT_EQ(perCategory[static_cast<int>(Category::cloud)], 22u);
    EXPECT_EQ(perCategory[static_cast<int>(Category::payments)], 9u);
}

// The vendor alone does not decide: aws.bedrock and aws.key share the vendor AWS but land in ai
// and cloud. An unlisted vendor such as Acme falls back to other.
TEST(VendorTables, RuleCategories) {
    const RuleTable t =
        tableOf({vendorRule("aws.bedrock", "AWS"), vendorRule("aws.key", "AWS"), vendorRule("openai.key", "OpenAI"),
                 vendorRule("anthropic.key", "Anthropic"), vendorRule("github.pat", "GitHub"),
                 vendorRule("acme.key", "Acme"), vendorRule("1password.secret-key", "1Password")});
    const auto& r = t.rules();
    EXPECT_EQ(Categories::categoryOfRule(r[0]), Category::ai);
    EXPECT_EQ(Categories::categoryOfRule(r[1]), Category::cloud);
    EXPECT_EQ(Categories::categoryOfRule(r[5]), Category::other);
    EXPECT_EQ(Categories::categoryOfRule(r[6]), Category::accounts);

    struct Case {
        std::vector<const Rule*> rules;
        Category want;
    };
    // A category is kept only when the rules agree on it. OpenAI with GitHub mixes ai and dev and
    // gives other, as does an empty list, while the same rule given twice still agrees with
    // itself.
    const std::vector<Case> cases{
        {{&r[2], &r[3]}, Category::ai},
        {{&r[2], &r[4]}, Category::other},
        {{}, Category::other},
        {{&r[0], &r[2]}, Category::ai},   // bedrock counts as ai
        {{&r[4], &r[4]}, Category::dev},
    };
    for (const auto& c : cases) EXPECT_EQ(Categories::categoryOfRules(c.rules), c.want);
}

TEST(VendorTables, NamingTables) {
    const RuleTable t = tableOf({vendorRule("pg.url", "PostgreSQL", R"(["db.example.net"])"),
                               vendorRule("github.x", "GitHub", R"(["api.github.com", "github.com"])"),
                               vendorRule("hf.token", "Hugging Face", R"(["huggingface.co"])"),
                               vendorRule("fly.token", "Fly.io"), vendorRule("hf.other", "Hugging Face")});
    const auto naming = VendorTables::buildNaming(t);
    std::size_t fixedHosts = 0;
    for (const auto& row : VendorTables::hostTable()) fixedHosts += row.hosts.size();
    EXPECT_EQ(VendorTables::hostTable().size(), 18u);
    EXPECT_EQ(fixedHosts, 22u);
    // Three hosts are added: two from github.x and one from hf.token. This has to be an ASSERT,
    // because the lines below index up to fixedHosts + 2 and would read past the end of a shorter
    // vector.
    ASSERT_EQ(naming.hostVendors.size(), fixedHosts + 3);
    // The rules' hosts follow the fixed ones; the generic vendor adds none.
    EXPECT_EQ(naming.hostVendors[fixedHosts], std::make_pair(std::string("api.github.com"), std::string("GitHub")));
    EXPECT_EQ(naming.hostVendors[fixedHosts + 1], std::make_pair(std::string("github.com"), std::string("GitHub")));
    EXPECT_EQ(naming.hostVendors[fixedHosts + 2],
              std::make_pair(std::string("huggingface.co"), std::string("Hugging Face")));
    EXPECT_EQ(naming.hostVendors[0].second, "Google");
    EXPECT_EQ(naming.brandWords.at("github"), "GitHub");
    EXPECT_EQ(naming.brandWords.at("huggingface"), "Hugging Face");
    EXPECT_EQ(naming.brandWords.at("flyio"), "Fly.io");
    EXPECT_EQ(naming.brandWords.count("postgresql"), 0u);
    // Keys are lower case without spaces or dots, so "Fly.io" is found as "flyio". The two Hugging
    // Face rules share one key and count once.
    EXPECT_EQ(naming.brandWords.size(), 18u + 2u);
}

TEST(VendorTables, GenericVendorsAndBinaryExtensions) {
    EXPECT_EQ(VendorTables::genericVendors().size(), 11u);
    EXPECT_TRUE(VendorTables::isGenericVendor("Kubernetes"));
    EXPECT_FALSE(VendorTables::isGenericVendor("GitHub"));
    EXPECT_EQ(VendorTables::binaryExtensions().size(), 23u);
    EXPECT_TRUE(VendorTables::isBinaryExtension("mobileprovision"));
    EXPECT_FALSE(VendorTables::isBinaryExtension("PDF"));
    EXPECT_FALSE(VendorTables::isBinaryExtension("txt"));
}

TEST(VendorTables, ContentSignatures) {
    using B = std::vector<std::uint8_t>;
    // Four size bytes, the word ftyp, then the brand: a four-letter brand makes 12 bytes. The
    // 11-byte case below stops at "hei", so its brand is incomplete and nothing is recognised.
    auto ftyp = [](const std::string& brand) {
        B b{0, 0, 0, 0x18, 'f', 't', 'y', 'p'};
        b.insert(b.end(), brand.begin(), brand.end());
        return b;
    };
    struct Case {
        const char* what;
        B bytes;
        std::optional<std::string> want;
    };
    const std::vector<Case> cases{
        {"pdf", {0x25, 0x50, 0x44, 0x46, 0x2D, 0x31}, "pdf"},
        {"pdf needs the dash", {0x25, 0x50, 0x44, 0x46}, std::nullopt},
        {"png", {0x89, 0x50, 0x4E, 0x47, 0x0D}, "png"},
        {"jpeg", {0xFF, 0xD8, 0xFF, 0xE0}, "jpeg"},
        {"gif", {0x47, 0x49, 0x46, 0x38, 0x39}, "gif"},
        {"little-endian tiff", {0x49, 0x49, 0x2A, 0x00}, "tiff"},
        {"big-endian tiff", {0x4D, 0x4D, 0x00, 0x2A}, "tiff"},
        {"zip", {0x50, 0x4B, 0x03, 0x04}, "zip"},
        {"heic brand", ftyp("heic"), "heic"},
        {"mif1 brand", ftyp("mif1"), "heic"},
        {"other brand", ftyp("isom"), std::nullopt},
        {"11 bytes with ftyp", B{0, 0, 0, 0x18, 'f', 't', 'y', 'p', 'h', 'e', 'i'}, std::nullopt},
        {"empty", {}, std::nullopt},
        {"text", {'h', 'e', 'l', 'l', 'o'}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(VendorTables::contentExtension(c.bytes), c.want) << c.what;
    // Only the first 16 bytes are looked at.
    B late(16, 0);
    // The PDF signature starts at index 16, the first position outside that window.
    late.insert(late.end(), {0x25, 0x50, 0x44, 0x46, 0x2D});
    EXPECT_EQ(VendorTables::contentExtension(late), std::nullopt);
}

TEST(VendorTables, ImageNames) {
    EXPECT_EQ(Files::imageNames().size(), 10u);
    EXPECT_EQ(Files::imageNames().at("jpg"), "JPEG");
    EXPECT_EQ(Files::imageNames().at("webp"), "WebP");
}

}  // namespace
}  // namespace morvane::detect
