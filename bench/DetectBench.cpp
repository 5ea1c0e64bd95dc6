// Time per call of the detector's text entry point over large and awkward
// inputs, and units handled per microsecond. Detection runs on the main
// thread whenever something is copied, so a clipboard of 65,536 units must
// be handled in under 10 ms, and no input may take quadratic time.
//
// Usage: bench_detect [rules.json] [--repeat N] [--only NAME]
//        bench_detect [rules.json] --write-inputs DIR
//        bench_detect [rules.json] --time FILE [--repeat N] [--warmup N]
//        bench_detect [rules.json] --handoff SECONDS
// --only times the cases whose names start with NAME. --write-inputs writes
// the inputs that compare-secretlint.sh shares with the other scanner
// (prose-64k.txt, env-1000.env, tokens-65536.txt, source-48k.py); --time prints the median
// milliseconds of detecting one file's text after --warmup untimed calls
// (default 1). Without a path the bundled rule table is looked up as the agent does it
// (PACKAGE_RESOURCE_BUNDLE_PATH first); from a build tree pass
// <build>/MorvanePouch_PouchDetect.bundle/rules.json. Exit status 2 when a
// clipboard of 65,536 units took 10 ms or more, or a text of 1 MiB (refused
// as too much text) 5 ms or more. --handoff detects on one
// thread and drops the results on another for SECONDS, printing the
// process's resident size and how much of the detector's reserve of small
// blocks is cut every 5 s; exit status 3 when the reserve grew by more than
// 1 MiB after the first 5 s, or ran out.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "detect/Detector.h"

using morvane::Language;
using morvane::SecretBytes;
using morvane::detect::Detection;
using morvane::detect::Detector;
using morvane::detect::RuleTable;
using morvane::detect::Units;

namespace {

// A fixed pseudo-random stream, so every run times the same inputs.
struct Stream {
    std::uint64_t s = 0x9E3779B97F4A7C15ull;
    std::uint64_t next() {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return s;
    }
    char pick(std::string_view alphabet) { return alphabet[next() % alphabet.size()]; }
    std::string token(std::size_t n, std::string_view alphabet) {
        std::string t;
        t.reserve(n);
        for (std::size_t i = 0; i < n; ++i) t += pick(alphabet);
        return t;
    }
};

constexpr std::string_view kAlnum = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::string_view kBase64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string prose(std::size_t bytes) {
    static const std::vector<std::string_view> words = {
        "the", "pouch", "keeps", "small", "secrets", "of", "a", "person", "and", "when", "something", "is",
        "copied", "it", "looks", "at", "what", "was", "taken", "before", "offering", "to", "tuck", "in",
        "value", "with", "title", "under", "name", "kind", "category", "for", "later", "use", "quickly"};
    Stream r;
    std::string out;
    std::size_t sentence = 0;
    while (out.size() < bytes) {
        out += words[r.next() % words.size()];
        ++sentence;
        if (sentence % 14 == 0) {
            out += (sentence % 70 == 0) ? ".\n" : ". ";
        } else {
            out += ' ';
        }
    }
    out.resize(bytes);
    return out;
}

std::string envBlock(std::size_t lines) {
    Stream r;
    std::string out;
    for (std::size_t i = 0; i < lines; ++i) {
        out += "SERVICE_" + std::to_string(i) + "_";
        switch (i % 4) {
            case 0: out += "API_KEY=sk_live_" + r.token(24, kAlnum); break;
            case 1: out += "TOKEN=" + r.token(40, kAlnum); break;
            case 2: out += "HOST=db" + std::to_string(i) + ".internal.example"; break;
            default: out += "PORT=" + std::to_string(5000 + i); break;
        }
        out += '\n';
    }
    return out;
}

std::string jsonEntries(std::size_t entries) {
    Stream r;
    std::string out = "{";
    for (std::size_t i = 0; i < entries; ++i) {
        if (i) out += ",\n";
        out += "\"service_" + std::to_string(i) + "_secret\": \"" + r.token(32, kAlnum) + "\"";
    }
    return out + "}";
}

std::string jsonDepth(int depth) {
    Stream r;
    std::string out;
    for (int i = 0; i < depth; ++i) out += "{\"level" + std::to_string(i) + "\": ";
    out += "{\"api_key\": \"" + r.token(40, kAlnum) + "\"}";
    for (int i = 0; i < depth; ++i) out += "}";
    return out;
}

std::string base64Line(std::size_t bytes) {
    Stream r;
    return r.token(bytes, kBase64);
}

// Prose with a secret-looking token now and then, cut to exactly n units.
std::string clipboard(std::size_t units) {
    Stream r;
    std::string out;
    const std::string words = prose(units);
    std::size_t at = 0;
    while (out.size() < units) {
        const std::size_t take = std::min<std::size_t>(900, words.size() - at);
        out.append(words, at, take);
        at = (at + take) % words.size();
        out += " token " + r.token(40, kAlnum) + " ";
    }
    out.resize(units);
    return out;
}

// Nothing but words of 8 to 16 letters and digits: every word is a token
// the pipeline tries against the rules, with the whole text as its label.
std::string tokens(std::size_t units) {
    Stream r;
    std::string out;
    while (out.size() < units) out += r.token(8 + r.next() % 9, kAlnum) + " ";
    out.resize(units);
    return out;
}

std::string pemKey(std::size_t bodyBytes) {
    Stream r;
    std::string out = "-----BEGIN PRIVATE KEY-----\n";
    for (std::size_t done = 0; done < bodyBytes; done += 64) out += r.token(64, kBase64) + "\n";
    return out + "-----END PRIVATE KEY-----\n";
}

std::string longURL(std::size_t bytes) {
    Stream r;
    std::string out = "https://user:" + r.token(24, kAlnum) + "@files.example.com/download?blob=";
    out += r.token(bytes - out.size(), kAlnum);
    return out;
}

// A made-up source file of about `bytes` bytes: plain functions, with now
// and then a private key written as a string (escaped on one line, or as
// concatenated literals) and a connection URL with a password in a call or
// a comment.
std::string sourceCode(std::size_t bytes) {
    Stream r;
    std::string out = "import os\nimport logging\n\nlog = logging.getLogger(__name__)\n\n";
    for (std::size_t i = 0; out.size() < bytes; ++i) {
        const std::string n = std::to_string(i);
        out += "\ndef handler_" + n + "(request, retries=3):\n";
        out += "    \"\"\"Answers request " + n + " and logs how long it took.\"\"\"\n";
        out += "    started = time.monotonic()\n    result = process(request, limit=" + std::to_string(r.next() % 500) + ")\n";
        out += "    log.info(\"handled %s in %.3f s\", request.id, time.monotonic() - started)\n    return result\n";
        switch (i % 40) {
            case 13: {
                out += "\nSIGNING_KEY_" + n + " = \"-----BEGIN RSA PRIVATE KEY-----\\n";
                for (int l = 0; l < 12; ++l) out += r.token(64, kBase64) + "\\n";
                out += "-----END RSA PRIVATE KEY-----\\n\"\n";
                break;
            }
            case 26: {
                out += "\nDEPLOY_KEY_" + n + " = (\n    \"-----BEGIN OPENSSH PRIVATE KEY-----\\n\"\n";
                for (int l = 0; l < 6; ++l) out += "    \"" + r.token(70, kBase64) + "\\n\"\n";
                out += "    \"-----END OPENSSH PRIVATE KEY-----\\n\"\n)\n";
                break;
            }
            case 33:
                out += "\ndb_" + n + " = connect(\"postgres://app:" + r.token(16, kAlnum) + "@db" + n +
                       ".internal.example:5432/shop\")\n";
                break;
            case 39:
                out += "# the replica is mysql://report:" + r.token(12, kAlnum) + "@10.0.0." + std::to_string(i % 250) +
                       "/orders, read only\n";
                break;
            default: break;
        }
    }
    out.resize(bytes);
    return out;
}

// The piece repeated up to exactly n bytes.
std::string repeated(const std::string& piece, std::size_t n) {
    std::string out;
    while (out.size() < n) out += piece;
    out.resize(n);
    return out;
}

struct Case {
    std::string name;
    std::string text;
};

double residentMiB() {
    std::FILE* f = std::fopen("/proc/self/statm", "r");
    if (f == nullptr) return 0;
    unsigned long size = 0, resident = 0;
    const int read = std::fscanf(f, "%lu %lu", &size, &resident);
    std::fclose(f);
    return read == 2 ? static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1 << 20) : 0;
}

// One thread detects, another drops the results (their units and findings).
int handoff(const Detector& detector, double seconds) {
    using morvane::detect::DetectContext;
    using morvane::detect::PipelineResult;
    using morvane::detect::WipedBlocks;
    if (!WipedBlocks::kKeeps) std::printf("(address sanitizer build: every block is the heap's)\n");
    const std::vector<std::string> inputs = {envBlock(100), jsonEntries(200), clipboard(16384), envBlock(10)};
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<PipelineResult> queue;
    bool done = false;
    std::size_t dropped = 0;
    std::thread consumer([&] {
        std::unique_lock lock(mutex);
        for (;;) {
            changed.wait(lock, [&] { return done || !queue.empty(); });
            if (queue.empty()) return;
            PipelineResult r = std::move(queue.front());
            queue.pop_front();
            changed.notify_all();
            lock.unlock();
            r = PipelineResult{};
            lock.lock();
            ++dropped;
        }
    });
    const auto start = std::chrono::steady_clock::now();
    const auto elapsed = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };
    std::printf("%8s %12s %12s %12s\n", "seconds", "results", "RSS MiB", "reserve MiB");
    double nextReport = 0;
    std::size_t cutAt5 = 0;
    std::size_t n = 0;
    for (double t = 0; t < seconds; t = elapsed()) {
        PipelineResult r = detector.pipeline().run(Units::fromString(inputs[n++ % inputs.size()]), DetectContext{});
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return queue.size() < 8; });
        queue.push_back(std::move(r));
        changed.notify_all();
        if (t >= nextReport) {
            std::printf("%8.0f %12zu %12.1f %12.1f\n", t, dropped, residentMiB(),
                        static_cast<double>(WipedBlocks::reserveCut()) / (1 << 20));
            if (nextReport == 5) cutAt5 = WipedBlocks::reserveCut();
            nextReport += 5;
        }
    }
    {
        std::lock_guard lock(mutex);
        done = true;
    }
    changed.notify_all();
    consumer.join();
    const std::size_t cut = WipedBlocks::reserveCut();
    std::printf("%8.0f %12zu %12.1f %12.1f\n", elapsed(), dropped, residentMiB(),
                static_cast<double>(cut) / (1 << 20));
    if (!WipedBlocks::kKeeps || seconds <= 5) return 0;
    if (cut > cutAt5 + (std::size_t{1} << 20) || cut >= (std::size_t{64} << 20)) {
        std::printf("\nThe reserve grew by more than 1 MiB after the first 5 s, or ran out.\n");
        return 3;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    int repeat = 15;
    int warmup = 1;
    std::string rulesPath;
    std::string only;
    std::string inputsDir;
    std::string timeFile;
    double handoffSeconds = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        if (a == "--repeat" && i + 1 < argc) {
            repeat = std::max(1, std::atoi(argv[++i]));
        } else if (a == "--warmup" && i + 1 < argc) {
            warmup = std::max(0, std::atoi(argv[++i]));
        } else if (a == "--only" && i + 1 < argc) {
            only = argv[++i];
        } else if (a == "--write-inputs" && i + 1 < argc) {
            inputsDir = argv[++i];
        } else if (a == "--time" && i + 1 < argc) {
            timeFile = argv[++i];
        } else if (a == "--handoff" && i + 1 < argc) {
            handoffSeconds = std::max(1.0, std::atof(argv[++i]));
        } else {
            rulesPath = a;
        }
    }

    if (!inputsDir.empty()) {
        const std::vector<std::pair<std::string, std::string>> inputs = {
            {"prose-64k.txt", prose(64 * 1024)}, {"env-1000.env", envBlock(1000)}, {"tokens-65536.txt", tokens(65536)},
            {"source-48k.py", sourceCode(48 * 1024)}};
        for (const auto& [file, text] : inputs) {
            const std::string path = inputsDir + "/" + file;
            std::FILE* f = std::fopen(path.c_str(), "wb");
            if (!f || std::fwrite(text.data(), 1, text.size(), f) != text.size() || std::fclose(f) != 0) {
                std::fprintf(stderr, "bench_detect: could not write %s\n", path.c_str());
                return 1;
            }
        }
        return 0;
    }

    const auto clock = [] { return morvane::systemNow(); };
    std::optional<Detector> detector;
    try {
        detector.emplace(rulesPath.empty() ? Detector::bundled(clock)
                                           : Detector(RuleTable::load(rulesPath), clock));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_detect: the rule table could not be loaded: %s\n", e.what());
        return 1;
    }

    if (handoffSeconds > 0) return handoff(*detector, handoffSeconds);

    if (!timeFile.empty()) {
        std::FILE* f = std::fopen(timeFile.c_str(), "rb");
        if (!f) {
            std::fprintf(stderr, "bench_detect: could not read %s\n", timeFile.c_str());
            return 1;
        }
        std::string content;
        char buffer[65536];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) content.append(buffer, n);
        std::fclose(f);
        const SecretBytes text(content);
        std::vector<double> times;
        // Untimed calls first, as many as the other scanner gets.
        for (int i = 0; i < warmup; ++i) detector->detect(text, std::nullopt, Language::en).wipe();
        for (int i = 0; i < repeat; ++i) {
            const auto t0 = std::chrono::steady_clock::now();
            Detection d = detector->detect(text, std::nullopt, Language::en);
            const auto t1 = std::chrono::steady_clock::now();
            times.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
            d.wipe();
        }
        std::sort(times.begin(), times.end());
        std::printf("%.3f\n", times[times.size() / 2]);
        return 0;
    }

    std::vector<Case> cases = {
        {"prose 64 KiB", prose(64 * 1024)},
        {"prose 1 MiB", prose(1024 * 1024)},
        {".env 10 lines", envBlock(10)},
        {".env 100 lines", envBlock(100)},
        {".env 1,000 lines", envBlock(1000)},
        {"JSON 500 entries", jsonEntries(500)},
        {"JSON 600 entries", jsonEntries(600)},
        {"JSON depth 9", jsonDepth(9)},
        {"JSON depth 512", jsonDepth(512)},
        {"base64 line 1 MiB", base64Line(1024 * 1024)},
        {"clipboard 65,536 units", clipboard(65536)},
        {"clipboard 65,537 units", clipboard(65537)},
        {"tokens 65,536 units", tokens(65536)},
        {"tokens 16,384 units", tokens(16384)},
        {"PEM key, 200 KB body", pemKey(200 * 1000)},
        {"URL token 1 MiB", longURL(1024 * 1024)},
        {"URL token 256 KiB", longURL(256 * 1024)},
        {"database URL 1 MiB", "postgres://app@db.internal.example:5432/shop?options=" + base64Line(1024 * 1024 - 53)},
        {"source with keys 48 KiB", sourceCode(48 * 1024)},
        {"'a://' 65,536 units", repeated("a://", 65536)},
        {"')' after a URL 65,536 units", "see postgres://u:p@h/db" + repeated(")", 65536 - 23)},
        {"BEGIN lines 65,536 units", "note " + repeated("-----BEGIN RSA PRIVATE KEY-----\n", 65536 - 40) +
                                         "-----END RSA PRIVATE KEY-----"},
    };

    std::printf("%-26s %12s %12s %12s %12s  %s\n", "input", "units", "median ms", "min ms", "units/us",
                "proposal");
    bool clipboardOK = true;
    bool megabyteOK = true;
    for (const Case& c : cases) {
        if (!only.empty() && c.name.rfind(only, 0) != 0) continue;
        const SecretBytes text(c.text);
        const std::size_t units = Units::fromString(c.text).size();
        std::vector<double> times;
        std::string what;
        for (int i = 0; i < repeat; ++i) {
            const auto t0 = std::chrono::steady_clock::now();
            Detection d = detector->detect(text, std::nullopt, Language::en);
            const auto t1 = std::chrono::steady_clock::now();
            times.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
            if (i == 0) {
                what = std::string(morvane::toString(d.proposal.kind));
                if (d.proposal.refusal) what += " refused " + std::string(morvane::toString(*d.proposal.refusal));
                if (!d.proposal.split.empty()) what += ", " + std::to_string(d.proposal.split.size()) + " rows";
            }
            d.wipe();
        }
        std::sort(times.begin(), times.end());
        const double median = times[times.size() / 2];
        const double fastest = times.front();
        std::printf("%-26s %12zu %12.3f %12.3f %12.1f  %s\n", c.name.c_str(), units, median, fastest,
                    median > 0 ? static_cast<double>(units) / (median * 1000.0) : 0.0, what.c_str());
        if (c.name.rfind("clipboard 65,536", 0) == 0 && median >= 10.0) clipboardOK = false;
        if (c.name.ends_with(" 1 MiB") && median >= 5.0) megabyteOK = false;
    }
    if (!clipboardOK) std::printf("\nA clipboard of 65,536 units took 10 ms or more.\n");
    if (!megabyteOK) std::printf("\nA paste of 1 MiB took 5 ms or more.\n");
    return clipboardOK && megabyteOK ? 0 : 2;
}
