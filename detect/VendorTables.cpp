/*
 * Answers the detector's naming questions from fixed data: categories, hosts and brand words,
 * extensions and image names. Each table is a function-local static handed out by const reference,
 * so a caller can hold the reference without copying. Category lookups go from the narrow table to
 * the wide one: rule id, then vendor, then other. buildNaming joins the fixed rows with those of a
 * RuleTable, and the order in which it adds them settles conflicts. contentExtension uses none of
 * the shared tables and judges by bytes alone.
 */
#include "detect/VendorTables.h"

#include <algorithm>
#include <array>

namespace morvane::detect {

namespace Categories {

const Table& vendorCategories() {
    static const Table table = [] {
        Table t;
        auto enter = [&t](Category c, std::initializer_list<const char*> vendors) {
            // emplace keeps the first entry for a key, so a vendor listed under two categories
            // would stay in the earlier one.
            for (const char* v : vendors) t.emplace(v, c);
        };
        enter(Category::ai, {"OpenAI", "Anthropic", "Groq", "Mistral", "Cohere", "DeepSeek", "Qwen", "Moonshot",
                             "Replicate", "Perplexity", "xAI", "OpenRouter", "Hugging Face"});
        enter(Category::dev, {"GitHub", "GitLab", "Bitbucket", "Atlassian", "npm", "PyPI", "Docker", "Linear",
                              "Notion", "Sentry", "Datadog", "PostHog", "Doppler", "Figma", "Postman", "Pulumi",
                              "HashiCorp", "Grafana", "Databricks", "Slack", "Twilio", "SendGrid", "Resend",
                              "Postmark", "Mailgun", "Brevo", "Telegram", "Discord", "Mapbox", "Algolia", "Kakao",
                              "Naver", "Contentful", "Clerk", "PEM", "OpenSSH", "OpenPGP", "age", "Apple", "JWT"});
        enter(Category::cloud, {"Google", "AWS", "Cloudflare", "DigitalOcean", "Vercel", "Netlify", "Supabase",
                                "Fly.io", "Railway", "Neon", "PlanetScale", "Upstash", "Tailscale", "1Password",
                                "Heroku", "Kubernetes", "MongoDB", "PostgreSQL", "MySQL", "Redis", "AMQP", "URL"});
        enter(Category::payments, {"Stripe", "Svix", "Paystack", "Toss Payments", "Square", "PayPal", "Paddle",
                                   "Lemon Squeezy", "Shopify"});
        return t;
    }();
    return table;
}

// Google and AWS stand under cloud in the vendor table, so a rule of theirs that belongs elsewhere
// needs its id here. Ids match whole: the google.gemini entry does not cover google.gemini.auth,
// which has its own row.
const Table& ruleCategories() {
    static const Table table{
        {"google.gemini", Category::ai},
        {"google.gemini.auth", Category::ai},
        {"aws.bedrock", Category::ai},
        {"1password.secret-key", Category::accounts},
    };
    return table;
}

std::optional<Category> categoryForVendor(std::string_view vendor) {
    const auto& t = vendorCategories();
    // std::less<> lets the map compare a string_view directly, without building a string. Case
    // counts: "github" finds nothing, since the key is "GitHub".
    const auto it = t.find(vendor);
    if (it == t.end()) return std::nullopt;
    return it->second;
}

Category categoryOfRule(const Rule& rule) {
    const auto& byRule = ruleCategories();
    if (const auto it = byRule.find(rule.id); it != byRule.end()) return it->second;
    return categoryForVendor(rule.vendor).value_or(Category::other);
}

Category categoryOfRules(std::span<const Rule* const> rules) {
    std::optional<Category> only;
    for (const Rule* rule : rules) {
        const Category c = categoryOfRule(*rule);
        // One differing rule settles the answer: a Stripe rule (payments) followed by a GitHub
        // rule (dev) gives other. Each pointer is dereferenced, so none may be null.
        if (only && *only != c) return Category::other;
        only = c;
    }
    return only.value_or(Category::other);
}

}  // namespace Categories

namespace VendorTables {

const std::vector<HostRow>& hostTable() {
    static const std::vector<HostRow> rows{
        {"Google", "google", {"google.com", "accounts.google.com"}},
        {"Apple", "apple", {"apple.com", "appleid.apple.com"}},
        {"Microsoft", "microsoft", {"microsoft.com", "live.com"}},
        {"Dropbox", "dropbox", {"dropbox.com"}},
        {"Proton", "proton", {"proton.me"}},
        {"Bitwarden", "bitwarden", {"bitwarden.com"}},
        {"Facebook", "facebook", {"facebook.com"}},
        {"Instagram", "instagram", {"instagram.com"}},
        {"X", "x", {"x.com"}},
        {"Twitter", "twitter", {"twitter.com"}},
        {"Reddit", "reddit", {"reddit.com"}},
        {"Coinbase", "coinbase", {"coinbase.com"}},
        {"Steam", "steam", {"steampowered.com", "steamcommunity.com"}},
        {"Amazon", "amazon", {"amazon.com"}},
        {"LinkedIn", "linkedin", {"linkedin.com"}},
        {"Zoom", "zoom", {"zoom.us"}},
        {"GitHub", "github", {"github.com"}},
        {"Discord", "discord", {"discord.com"}},
    };
    return rows;
}

// These vendors still have a category in vendorCategories; what their rules do not get is a host
// or a brand word, because buildNaming skips them.
const std::set<std::string, std::less<>>& genericVendors() {
    static const std::set<std::string, std::less<>> set{"PEM", "OpenSSH", "OpenPGP", "age", "JWT", "URL",
                                                        "AMQP", "PostgreSQL", "MySQL", "Redis", "Kubernetes"};
    return set;
}

bool isGenericVendor(std::string_view vendor) { return genericVendors().contains(vendor); }

// Holds each extension contentExtension can return, so a file told by its bytes is classed like
// one told by its name; keep the two in step. Entries have no dot and the match is exact, so "PDF"
// or ".pdf" is not found.
const std::set<std::string, std::less<>>& binaryExtensions() {
    static const std::set<std::string, std::less<>> set{
        "pdf", "png", "jpg", "jpeg", "heic", "heif", "gif", "tif", "tiff", "webp", "bmp", "p12",
        "pfx", "der", "cer", "mobileprovision", "provisionprofile", "zip", "gz", "tgz", "7z", "rar", "dmg"};
    return set;
}

bool isBinaryExtension(std::string_view extension) { return binaryExtensions().contains(extension); }

std::optional<std::string> contentExtension(std::span<const std::uint8_t> firstBytes) {
    const auto head = firstBytes.first(std::min<std::size_t>(firstBytes.size(), 16));
    struct Signature {
        std::array<std::uint8_t, 5> bytes;
        // How many of the five bytes count; shorter signatures are padded with zeros. It cannot be
        // worked out from the padding, since a signature may itself end in a zero, as the first
        // tiff row does.
        std::size_t length;
        const char* extension;
    };
    static constexpr std::array<Signature, 7> signatures{{
        {{0x25, 0x50, 0x44, 0x46, 0x2D}, 5, "pdf"},
        {{0x89, 0x50, 0x4E, 0x47}, 4, "png"},
        {{0xFF, 0xD8, 0xFF}, 3, "jpeg"},
        {{0x47, 0x49, 0x46, 0x38}, 4, "gif"},
        {{0x49, 0x49, 0x2A, 0x00}, 4, "tiff"},
        {{0x4D, 0x4D, 0x00, 0x2A}, 4, "tiff"},
        {{0x50, 0x4B, 0x03, 0x04}, 4, "zip"},
    }};
    for (const auto& s : signatures) {
        // The size test must come first, because std::equal reads s.length bytes from head. Three
        // bytes are enough for jpeg, while a pdf needs all five.
        if (head.size() >= s.length && std::equal(s.bytes.begin(), s.bytes.begin() + s.length, head.begin()))
            return std::string(s.extension);
    }
    // An ISO media file whose brand is one of the HEIF image brands. Bytes
    // that are not ASCII can never spell a brand, repaired or not.
    static constexpr std::array<std::string_view, 5> brands{"heic", "heix", "mif1", "msf1", "hevc"};
    // The brand ends at byte 11, hence the minimum of 12. The first four bytes hold a size and are
    // not compared. Each of the five brands gives "heic", so the caller cannot tell them apart.
    if (head.size() >= 12 && head[4] == 'f' && head[5] == 't' && head[6] == 'y' && head[7] == 'p') {
        const std::string brand(head.begin() + 8, head.begin() + 12);
        if (std::find(brands.begin(), brands.end(), brand) != brands.end()) return std::string("heic");
    }
    return std::nullopt;
}

std::string brandWordOf(std::string_view vendor) {
    std::string out;
    // Spaces, punctuation and the bytes of non-ASCII characters fall through both tests and are
    // dropped: "Hugging Face" gives "huggingface", "Fly.io" gives "flyio". A vendor with no ASCII
    // letter or digit gives an empty word.
    for (char c : vendor) {
        if (c >= 'A' && c <= 'Z') out.push_back(static_cast<char>(c - 'A' + 'a'));
        else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) out.push_back(c);
    }
    return out;
}

Naming buildNaming(const RuleTable& table) {
    Naming naming;
    // Fixed hosts go in before those of the rules; since the first match wins, a rule cannot take
    // over a host listed in hostTable.
    for (const auto& row : hostTable()) {
        for (auto host : row.hosts) naming.hostVendors.emplace_back(std::string(host), std::string(row.vendor));
    }
    for (const auto& row : hostTable()) {
        naming.brandWords.insert_or_assign(std::string(row.brandWord), std::string(row.vendor));
    }
    for (const Rule& rule : table.rules()) {
        if (isGenericVendor(rule.vendor)) continue;
        if (rule.context && rule.context->hosts) {
            // A host named by several rules is added again each time. The repeats do not matter to
            // a first-match search, and between two vendors the earlier rule wins.
            for (const auto& host : *rule.context->hosts) naming.hostVendors.emplace_back(host, rule.vendor);
        }
        std::string word = brandWordOf(rule.vendor);
        // As with std::map, try_emplace leaves an existing word alone, so fixed words beat rule
        // words and earlier rules beat later ones. The empty word is kept out because it names no
        // brand.
        if (!word.empty()) naming.brandWords.try_emplace(std::move(word), rule.vendor);
    }
    return naming;
}

}  // namespace VendorTables

namespace Files {

// Spellings of one format share a name, as jpg and jpeg do. Keys are lower case without a dot, and
// each is also in binaryExtensions.
const std::map<std::string, std::string, std::less<>>& imageNames() {
    static const std::map<std::string, std::string, std::less<>> names{
        {"png", "PNG"},   {"jpg", "JPEG"}, {"jpeg", "JPEG"}, {"heic", "HEIC"}, {"heif", "HEIF"},
        {"gif", "GIF"},   {"tif", "TIFF"}, {"tiff", "TIFF"}, {"webp", "WebP"}, {"bmp", "BMP"},
    };
    return names;
}

}  // namespace Files
}  // namespace morvane::detect
