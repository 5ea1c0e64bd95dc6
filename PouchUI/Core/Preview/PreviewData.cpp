#include "PouchUI/Core/Preview/PreviewData.h"

#include <ctime>

namespace morvane {

std::uint64_t SplitMix64::next() noexcept {
    state_ += 0x9E3779B97F4A7C15ULL;
    std::uint64_t z = state_;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

namespace {

using PreviewData::sampleId;
using PreviewData::Spec;

// The text cut into its UTF-8 sequences (a stray byte is one piece).
std::vector<std::string_view> characters(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t n = 1;
        while (i + n < text.size() && (static_cast<unsigned char>(text[i + n]) & 0xC0) == 0x80) ++n;
        out.push_back(text.substr(i, n));
        i += n;
    }
    return out;
}

std::size_t characterCount(std::string_view text) { return characters(text).size(); }

std::string firstCharacters(std::string_view text, std::size_t n) {
    std::string out;
    for (auto c : characters(text)) {
        if (n-- == 0) break;
        out += c;
    }
    return out;
}

constexpr std::string_view idAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
constexpr std::string_view codeAlphabet = "abcdefghjkmnpqrstuvwxyz23456789";
constexpr std::string_view pemBegin = "-----BEGIN PRIVATE KEY-----\n";
constexpr std::string_view pemEnd = "\n-----END PRIVATE KEY-----\n";
const std::vector<std::string> noteNames = {"STRIPE_SECRET_KEY", "STRIPE_WEBHOOK_SECRET", "OPENAI_API_KEY",
                                            "RESEND_API_KEY",    "DATABASE_URL",          "PORT",
                                            "NODE_ENV"};
constexpr std::string_view codeHost = "github.com";
constexpr std::string_view fineGrainedPrefix = "github_pat_";

SecretBytes secretFrom(std::string& scratch) {
    SecretBytes out{std::string_view(scratch)};
    secureZero(scratch.data(), scratch.size());
    return out;
}

std::vector<Spec> buildCatalogue() {
    using K = ItemKind;
    using C = Category;
    auto row = [](std::string id, std::string title, K kind, C category, std::string en, std::string ko) {
        Spec s;
        s.id = std::move(id);
        s.title = std::move(title);
        s.kind = kind;
        s.category = category;
        s.label = LocalizedText(std::move(en), std::move(ko));
        return s;
    };
    auto key = [](Spec s, std::int64_t length, std::string prefix, std::optional<std::string> env, std::string rule) {
        s.length = length;
        s.prefix = std::move(prefix);
        s.env = std::move(env);
        s.rule = std::move(rule);
        return s;
    };
    auto sid = [](std::uint64_t n) { return sampleId(n); };
    std::vector<Spec> c;
    {
        Spec s = key(row("7Q2K9M4XB3N6P8R1T5V0W2Y4ZA", "OpenAI API key", K::key, C::ai, "OpenAI project key",
                         "OpenAI 프로젝트 키"),
                     51, "sk-proj-", "OPENAI_API_KEY", "openai.project");
        s.pinned = true;
        s.usedAgo = 7200;
        s.memo = "For the Muse prototype. Rotate after the demo.";
        s.source = Source{"Firefox", "platform.openai.com", Source::How::paste};
        c.push_back(s);
    }
    c.push_back(key(row(sid(2), "Anthropic API key", K::key, C::ai, "Anthropic API key", "Anthropic API 키"), 108,
                    "sk-ant-", "ANTHROPIC_API_KEY", "anthropic.api"));
    c.push_back(key(row(sid(3), "Gemini API key", K::key, C::ai, "Gemini API key", "Gemini API 키"), 39, "AIza",
                    "GEMINI_API_KEY", "google.gemini"));
    c.push_back(key(row(sid(4), "Groq API key", K::key, C::ai, "Groq API key", "Groq API 키"), 56, "gsk_",
                    "GROQ_API_KEY", "groq.api"));
    c.push_back(key(row(sid(5), "Hugging Face token", K::key, C::ai, "Hugging Face access token",
                        "Hugging Face 액세스 토큰"),
                    37, "hf_", "HF_TOKEN", "huggingface.token"));
    c.push_back(key(row(sid(6), "Mistral API key", K::key, C::ai, "Mistral API key", "Mistral API 키"), 32, "",
                    "MISTRAL_API_KEY", "mistral.api"));
    {
        Spec s = key(row(sid(7), "GitHub fine-grained token", K::key, C::dev, "GitHub fine-grained token",
                         "GitHub 세분화된 토큰"),
                     93, std::string(fineGrainedPrefix), "GITHUB_TOKEN", "github.pat.fine");
        s.usedAgo = 86400;
        s.expiresIn = 439200;
        s.site = std::string(codeHost);
        c.push_back(s);
    }
    c.push_back(key(row(sid(8), "npm publish token", K::key, C::dev, "npm token", "npm 토큰"), 40, "npm_",
                    "NPM_TOKEN", "npm.token"));
    {
        Spec s = row("D2F4H6J8K0M2N4P6Q8R0S2T4V6", "App Store Connect API key", K::file, C::dev,
                     "App Store Connect API key", "App Store Connect API 키");
        s.rule = "apple.asc.p8";
        s.file = FileInfo{"AuthKey_7QX2R9L4MB.p8", "com.apple.pkcs8", 257};
        s.source = Source{"Files", std::nullopt, Source::How::drop};
        c.push_back(s);
    }
    c.push_back(key(row(sid(10), "Sentry auth token", K::key, C::dev, "Sentry auth token", "Sentry 인증 토큰"), 71,
                    "sntrys_", "SENTRY_AUTH_TOKEN", "sentry.auth"));
    c.push_back(key(row(sid(11), "Docker Hub token", K::key, C::dev, "Docker Hub access token",
                        "Docker Hub 액세스 토큰"),
                    36, "dckr_pat_", "DOCKERHUB_TOKEN", "docker.pat"));
    {
        Spec s = key(row(sid(12), "Deploy key for the blog", K::key, C::dev, "SSH private key · Ed25519",
                         "SSH 개인 키 · Ed25519"),
                     399, "", std::nullopt, "ssh.ed25519");
        s.site = std::string(codeHost);
        c.push_back(s);
    }
    c.push_back(key(row(sid(13), "Resend API key", K::key, C::dev, "Resend API key", "Resend API 키"), 36, "re_",
                    "RESEND_API_KEY", "resend.api"));
    {
        Spec s = row("E3G5J7K9M1N3P5Q7R9S1T3V5W7", "Muse .env block", K::note, C::dev, ".env block", ".env 블록");
        s.lines = 7;
        s.names = noteNames;
        s.memo = "For the Muse prototype.";
        s.source = Source{"Text Editor", std::nullopt, Source::How::paste};
        c.push_back(s);
    }
    c.push_back(key(row(sid(15), "Cloudflare API token", K::key, C::cloud, "Cloudflare user API token",
                        "Cloudflare 사용자 API 토큰"),
                    40, "", "CLOUDFLARE_API_TOKEN", "cloudflare.token"));
    c.push_back(key(row(sid(16), "Supabase service role", K::key, C::cloud, "Supabase service role key",
                        "Supabase 서비스 역할 키"),
                    219, "eyJ", "SUPABASE_SERVICE_ROLE_KEY", "supabase.service"));
    c.push_back(key(row(sid(17), "AWS access key", K::key, C::cloud, "AWS secret access key", "AWS 비밀 액세스 키"), 40,
                    "", "AWS_SECRET_ACCESS_KEY", "aws.secret"));
    c.push_back(key(row(sid(18), "Neon database URL", K::key, C::cloud, "Neon database URL", "Neon 데이터베이스 URL"),
                    142, "postgres://", "DATABASE_URL", "neon.url"));
    {
        Spec s = key(row(sid(19), "Stripe live secret", K::key, C::payments, "Stripe live secret key",
                         "Stripe 라이브 비밀 키"),
                     107, "sk_live_", "STRIPE_SECRET_KEY", "stripe.secret.live");
        s.pinned = true;
        s.usedAgo = 10800;
        c.push_back(s);
    }
    c.push_back(key(row(sid(20), "Stripe test secret", K::key, C::payments, "Stripe test secret key",
                        "Stripe 테스트 비밀 키"),
                    107, "sk_test_", "STRIPE_SECRET_KEY", "stripe.secret.test"));
    c.push_back(key(row(sid(21), "Stripe webhook secret", K::key, C::payments, "Stripe webhook secret",
                        "Stripe 웹훅 시크릿"),
                    38, "whsec_", "STRIPE_WEBHOOK_SECRET", "stripe.webhook"));
    {
        Spec s = row("C1D3F5H7J9K1M3N5P7Q9R1S3T5", "GitHub recovery codes", K::codes, C::accounts, "Recovery codes",
                     "복구 코드");
        s.codes = CodesInfo{16, 14};
        s.usedAgo = 18000;
        s.account = "octo-studio";
        s.memo = "Printed copy in the studio drawer.";
        s.source = Source{"Text Editor", std::nullopt, Source::How::paste};
        s.addedOn = "mina-laptop";
        c.push_back(s);
    }
    {
        Spec s = key(row(sid(23), "Apple ID app-specific password", K::password, C::accounts, "App-specific password",
                         "앱 암호"),
                     19, "", std::nullopt, "apple.appSpecific");
        s.account = "mina@linen.studio";
        c.push_back(s);
    }
    {
        Spec s = row(sid(24), "Synology admin", K::password, C::accounts, "Password", "암호");
        s.length = 20;
        s.account = "admin";
        s.site = "diskstation.local";
        c.push_back(s);
    }
    {
        Spec s = row("B4C6D8F0H2J4K6M8N0P2Q4R6S8", "Wi-Fi at studio", K::password, C::home, "Password", "암호");
        s.length = 16;
        s.usedAgo = 1200;
        s.account = "studio";
        s.site = "Linen Studio 5G";
        c.push_back(s);
    }
    {
        Spec s = row(sid(26), "Door code at studio", K::password, C::home, "Password", "암호");
        s.length = 6;
        s.memo = "The side door.";
        c.push_back(s);
    }
    return c;
}

Date at(Date now, double seconds) { return now + Seconds(seconds); }

}  // namespace

std::string PreviewValues::make(std::string_view prefix, std::size_t length, std::uint64_t seed,
                                std::string_view alphabet) {
    std::string out(prefix);
    std::size_t count = characterCount(prefix);
    if (length >= 20 && length >= count + canary.size()) {
        out += canary;
        count += canary.size();
    }
    if (count < length) {
        const auto letters = characters(alphabet);
        SplitMix64 rng(seed * 2654435769ULL + 17);
        for (; count < length; ++count) out += letters[rng.next() % letters.size()];
    }
    return firstCharacters(out, length);
}

std::string PreviewValues::openAIProjectKey(std::uint64_t seed) {
    return "sk-proj-" + make("", 58, seed, base62) + "T3BlbkFJ" + make("", 58, seed + 1000, base62);
}

namespace PreviewData {

const std::vector<Spec>& catalogue() {
    static const std::vector<Spec> rows = buildCatalogue();
    return rows;
}

std::string sampleId(std::uint64_t n) {
    SplitMix64 rng(n * 7919ULL);
    std::string out;
    for (int i = 0; i < 26; ++i) out += idAlphabet[rng.next() & 31];
    return out;
}

SecretBytes value(const Spec& spec, std::size_t position) {
    std::string text;
    switch (spec.kind) {
        case ItemKind::key:
        case ItemKind::password:
            if (spec.length == 6) text = "846217";
            else
                text = PreviewValues::make(spec.prefix, static_cast<std::size_t>(spec.length.value_or(32)),
                                           position + 100, PreviewValues::base62);
            break;
        case ItemKind::codes: {
            const std::int64_t n = spec.codes ? spec.codes->total : 16;
            for (std::int64_t j = 0; j < n; ++j) {
                if (j > 0) text += '\n';
                text += PreviewValues::make("", 10, 500 + static_cast<std::uint64_t>(j), codeAlphabet);
            }
            break;
        }
        case ItemKind::note:
            for (std::size_t m = 0; m < noteNames.size(); ++m) {
                if (m > 0) text += '\n';
                if (noteNames[m] == "PORT") text += "PORT=4000";
                else if (noteNames[m] == "NODE_ENV") text += "NODE_ENV=production";
                else text += noteNames[m] + "=" + PreviewValues::make("", 40, 700 + m, PreviewValues::base62);
            }
            break;
        case ItemKind::file: {
            text = std::string(pemBegin) + PreviewValues::make("", 200, 900, PreviewValues::base62) +
                   std::string(pemEnd);
            const auto target = static_cast<std::size_t>(spec.file ? spec.file->size : 257);
            while (text.size() < target) text += '=';
            std::string cut = firstCharacters(text, target);
            secureZero(text.data(), text.size());
            text = std::move(cut);
            break;
        }
    }
    return secretFrom(text);
}

std::vector<Thing> things(Date now) {
    std::vector<Thing> out;
    const auto& rows = catalogue();
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const Spec& r = rows[i];
        ItemHead h;
        h.id = r.id;
        h.title = r.title;
        h.kind = r.kind;
        h.category = r.category;
        h.kindLabel = r.label;
        h.ruleId = r.rule;
        h.length = r.length;
        h.envName = r.env;
        h.account = r.account;
        h.site = r.site;
        h.codes = r.codes;
        h.file = r.file;
        h.lines = r.lines;
        h.names = r.names;
        h.pinned = r.pinned;
        h.memo = r.memo;
        h.addedOn = r.addedOn;
        h.createdAt = at(now, -(r.createdDaysAgo * 86400 + static_cast<double>(i) * 3600));
        h.updatedAt = h.createdAt;
        if (r.usedAgo) h.lastUsedAt = at(now, -*r.usedAgo);
        if (r.expiresIn) h.expiresAt = at(now, *r.expiresIn);
        h.source = r.source ? *r.source : Source{"Firefox", std::nullopt, Source::How::paste};
        out.emplace_back(std::move(h), value(r, i));
    }
    return out;
}

std::vector<Thing> deleted(Date now) {
    ItemHead h;
    h.id = "F4H6K8M0N2P4Q6R8S0T2V4W6X8";
    h.title = "GitHub fine-grained token";
    h.kind = ItemKind::key;
    h.category = Category::dev;
    h.kindLabel = LocalizedText("GitHub fine-grained token", "GitHub 세분화된 토큰");
    h.ruleId = "github.pat.fine";
    h.length = 93;
    h.envName = "GITHUB_TOKEN";
    h.addedOn = "mina-laptop";
    h.createdAt = at(now, -19 * 86400.0);
    h.updatedAt = at(now, -86400.0);
    h.expiresAt = at(now, 5 * 86400.0);
    h.deletedAt = at(now, -86400.0);
    std::string text = PreviewValues::make(fineGrainedPrefix, 93, 990, PreviewValues::base62);
    std::vector<Thing> out;
    out.emplace_back(std::move(h), secretFrom(text));
    return out;
}

std::optional<ItemHead> head(std::string_view title, Date now) {
    for (auto& [h, v] : things(now))
        if (h.title == title) return h;
    return std::nullopt;
}

Date reference() {
    static const Date instant = [] {
        std::tm tm{};
        tm.tm_year = 2026 - 1900;
        tm.tm_mon = 9;
        tm.tm_mday = 20;
        tm.tm_hour = 9;
        tm.tm_min = 41;
        tm.tm_isdst = -1;
        const std::time_t t = std::mktime(&tm);
        if (t == static_cast<std::time_t>(-1)) return dateFromSeconds(1792489260);
        return dateFromSeconds(static_cast<double>(t));
    }();
    return instant;
}

}  // namespace PreviewData
}  // namespace morvane
