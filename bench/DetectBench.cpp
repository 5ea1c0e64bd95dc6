// Time per call of the detector's text entry point over large and awkward
// inputs, and units handled per microsecond. Detection runs on the main
// thread whenever something is copied, so a clipboard of 65,536 units must
// be handled in under 10 ms, and no input may take quadratic time.
//
// Usage: bench_detect [rules.json] [--repeat N] [--only NAME] [--fresh N] [--no-prepare]
//        bench_detect [rules.json] --first NAME [--no-prepare]
//        bench_detect [rules.json] --write-inputs DIR
//        bench_detect [rules.json] --time FILE [--repeat N] [--warmup N]
//        bench_detect [rules.json] --handoff SECONDS
// --only times the cases whose names start with NAME. After the table, each
// text of 1 MiB is also timed as the first call of a fresh process (this
// program run again N times with --first; default 5, 0 for none), which
// finds no pages kept from calls before it, only those the detector prepares
// as the agent has it do once the detector is loaded (--no-prepare: none).
// --first NAME makes only that input and prints the milliseconds of one
// call, the page faults it took, the milliseconds the pages were prepared in
// beforehand and those the text's own secret buffer took to make (as the
// clipboard's reader makes it before the call). --write-inputs writes
// the inputs that compare-secretlint.sh shares with the other scanner
// (prose-64k.txt, env-1000.env, tokens-65536.txt, source-48k.py); --time prints the median
// milliseconds of detecting one file's text after --warmup untimed calls
// (default 1). Without a path the bundled rule table is looked up as the agent does it
// (PACKAGE_RESOURCE_BUNDLE_PATH first); from a build tree pass
// <build>/MorvanePouch_PouchDetect.bundle/rules.json. Exit status 2 when a
// clipboard of 65,536 units took 10 ms or more, or a text of 1 MiB (refused
// as too much text) 5 ms or more, in the median of calls or of first calls.
// --handoff detects on one
// thread and drops the results on another for SECONDS, printing the
// process's resident size and how much of the detector's reserve of small
// blocks is cut every 5 s; exit status 3 when the reserve grew by more than
// 1 MiB after the first 5 s, or ran out.

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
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
#include <optional>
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
    std::function<std::string()> make;
};

// The timed inputs, each made only when asked for.
std::vector<Case> allCases() {
    return {
        {"prose 64 KiB", [] { return prose(64 * 1024); }},
        {"prose 1 MiB", [] { return prose(1024 * 1024); }},
        {".env 10 lines", [] { return envBlock(10); }},
        {".env 100 lines", [] { return envBlock(100); }},
        {".env 1,000 lines", [] { return envBlock(1000); }},
        {"JSON 500 entries", [] { return jsonEntries(500); }},
        {"JSON 600 entries", [] { return jsonEntries(600); }},
        {"JSON depth 9", [] { return jsonDepth(9); }},
        {"JSON depth 512", [] { return jsonDepth(512); }},
        {"base64 line 1 MiB", [] { return base64Line(1024 * 1024); }},
        {"clipboard 65,536 units", [] { return clipboard(65536); }},
        {"clipboard 65,537 units", [] { return clipboard(65537); }},
        {"tokens 65,536 units", [] { return tokens(65536); }},
        {"tokens 16,384 units", [] { return tokens(16384); }},
        {"PEM key, 200 KB body", [] { return pemKey(200 * 1000); }},
        {"URL token 1 MiB", [] { return longURL(1024 * 1024); }},
        {"URL token 256 KiB", [] { return longURL(256 * 1024); }},
        {"database URL 1 MiB",
         [] { return "postgres://app@db.internal.example:5432/shop?options=" + base64Line(1024 * 1024 - 53); }},
        {"source with keys 48 KiB", [] { return sourceCode(48 * 1024); }},
        {"'a://' 65,536 units", [] { return repeated("a://", 65536); }},
        {"')' after a URL 65,536 units", [] { return "see postgres://u:p@h/db" + repeated(")", 65536 - 23); }},
        {"BEGIN lines 65,536 units", [] { return "note " + repeated("-----BEGIN RSA PRIVATE KEY-----\n", 65536 - 40) +
                                         "-----END RSA PRIVATE KEY-----"; }},
    };
}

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

// The first call of the detector in a process of its own: this program run
// again with --first, which makes only that case's text and times one call,
// with the page faults it took, the time the pages were prepared in
// beforehand and the time the text's secret buffer took. Null when the run
// failed.
struct FirstCall {
    double ms;
    long faults;
    double prepareMs;
    double inputMs;  // making the text's own secret buffer, before the call
};

std::optional<FirstCall> firstCallInFreshProcess(const std::string& rulesPath, const std::string& name, bool prepare) {
    int out[2];
    if (::pipe(out) != 0) return std::nullopt;
    std::vector<std::string> args = {"bench_detect"};
    if (!rulesPath.empty()) args.push_back(rulesPath);
    args.insert(args.end(), {"--first", name});
    if (!prepare) args.push_back("--no-prepare");
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    pid_t child = 0;
    const int spawned = ::posix_spawn(&child, "/proc/self/exe", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    std::string printed;
    if (spawned == 0) {
        char buffer[256];
        for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;)
            printed.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    int status = 0;
    if (spawned != 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return std::nullopt;
    FirstCall call{};
    if (std::sscanf(printed.c_str(), "%lf %ld %lf %lf", &call.ms, &call.faults, &call.prepareMs, &call.inputMs) != 4) return std::nullopt;
    return call;
}

}  // namespace

int main(int argc, char** argv) {
    int repeat = 15;
    int warmup = 1;
    std::string rulesPath;
    std::string only;
    std::string inputsDir;
    std::string timeFile;
    std::string first;
    int fresh = 5;
    bool prepare = true;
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
        } else if (a == "--first" && i + 1 < argc) {
            first = argv[++i];
        } else if (a == "--fresh" && i + 1 < argc) {
            fresh = std::max(0, std::atoi(argv[++i]));
        } else if (a == "--no-prepare") {
            prepare = false;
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

    // As the agent does once its detector is loaded.
    const auto p0 = std::chrono::steady_clock::now();
    if (prepare) Detector::preparePages();
    const double prepareMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - p0).count();

    if (handoffSeconds > 0) return handoff(*detector, handoffSeconds);

    if (!first.empty()) {
        for (const Case& c : allCases()) {
            if (c.name != first) continue;
            const std::string plain = c.make();
            const auto s0 = std::chrono::steady_clock::now();
            const SecretBytes text(plain);
            const double inputMs =
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - s0).count();
            struct rusage u0{}, u1{};
            ::getrusage(RUSAGE_SELF, &u0);
            const auto t0 = std::chrono::steady_clock::now();
            Detection d = detector->detect(text, std::nullopt, Language::en);
            const auto t1 = std::chrono::steady_clock::now();
            ::getrusage(RUSAGE_SELF, &u1);
            d.wipe();
            std::printf("%.3f %ld %.3f %.3f\n", std::chrono::duration<double, std::milli>(t1 - t0).count(),
                        u1.ru_minflt - u0.ru_minflt, prepareMs, inputMs);
            return 0;
        }
        std::fprintf(stderr, "bench_detect: no input is named %s\n", first.c_str());
        return 1;
    }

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

    const std::vector<Case> cases = allCases();

    std::printf("%-26s %12s %12s %12s %12s  %s\n", "input", "units", "median ms", "min ms", "units/us",
                "proposal");
    bool clipboardOK = true;
    bool megabyteOK = true;
    for (const Case& c : cases) {
        if (!only.empty() && c.name.rfind(only, 0) != 0) continue;
        const std::string plain = c.make();
        const SecretBytes text(plain);
        const std::size_t units = Units::fromString(plain).size();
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
    // The first text of 1 MiB a process reads finds no pages kept from the
    // calls before it: its time is a fresh process's, not that of calls one
    // after another.
    bool heading = false;
    for (const Case& c : cases) {
        if (fresh == 0 || !c.name.ends_with(" 1 MiB") || (!only.empty() && c.name.rfind(only, 0) != 0)) continue;
        if (!heading) {
            std::printf("\n%-26s %12s %12s %12s %12s %12s %12s\n", "first call, fresh process", "runs", "median ms",
                        "max ms", "faults", "prepare ms", "input ms");
            heading = true;
        }
        std::vector<FirstCall> calls;
        for (int i = 0; i < fresh; ++i) {
            if (const auto call = firstCallInFreshProcess(rulesPath, c.name, prepare)) calls.push_back(*call);
        }
        if (calls.empty()) {
            std::printf("%-26s %12s\n", c.name.c_str(), "failed");
            megabyteOK = false;
            continue;
        }
        const auto medianOf = [&](auto field) {
            std::vector<double> v;
            for (const FirstCall& call : calls) v.push_back(static_cast<double>(call.*field));
            std::sort(v.begin(), v.end());
            return std::pair{v[v.size() / 2], v.back()};
        };
        const auto [median, slowest] = medianOf(&FirstCall::ms);
        std::printf("%-26s %12zu %12.3f %12.3f %12.0f %12.3f %12.3f\n", c.name.c_str(), calls.size(), median,
                    slowest, medianOf(&FirstCall::faults).first, medianOf(&FirstCall::prepareMs).first,
                    medianOf(&FirstCall::inputMs).first);
        if (median >= 5.0) megabyteOK = false;
    }
    if (!clipboardOK) std::printf("\nA clipboard of 65,536 units took 10 ms or more.\n");
    if (!megabyteOK) std::printf("\nA paste of 1 MiB took 5 ms or more (or its first call in a fresh process did).\n");
    return clipboardOK && megabyteOK ? 0 : 2;
}
