/*
 * Signs application bundles and checks them against that signature. Signing walks the folder,
 * lists each file's digest and each link's target in a sorted text document, and stores a P-256
 * signature over it, plus a notary signature over the same text when a second key is given.
 * Checking verifies the team signature first and only then compares the document with a fresh walk
 * of the disk or, for a single program, with the descriptor in hand. Both directions share the
 * walk, the text form and the domain-prefixed bytes, so these must change together.
 */
#include "feed/BundleSignature.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <system_error>

#include "feed/CodeSigning.h"
#include "feed/Feed.h"
#include "feed/FeedSettings.h"
#include "feed/TreeLinks.h"
#include "model/Base64.h"

namespace fs = std::filesystem;

namespace morvane {

namespace {

// The first line of a document has to equal this text exactly. Changing it makes parse() refuse
// every document written before.
constexpr std::string_view kHeader = "morvane-bundle 1";
// The two domains keep the signatures apart: both cover the same document text, and without a
// different prefix a signature made for one role would also verify for the other under the same
// key.
constexpr std::string_view kTeamDomain = "morvane-bundle-team";
constexpr std::string_view kNotaryDomain = "morvane-bundle-notary";
constexpr std::size_t kMaxDocument = 16 * 1024 * 1024;
// A P-256 signature in DER takes at most 72 bytes, which is 96 base64 characters and a newline, so
// this limit leaves ample room.
constexpr std::size_t kMaxSignatureFile = 1024;

// The reasons, fixed texts without paths.
constexpr std::string_view kCantRead = "the bundle can't be read";
constexpr std::string_view kNotSigned = "the bundle is not signed";
constexpr std::string_view kMalformed = "the bundle's signature is malformed";
constexpr std::string_view kInvalid = "the bundle's signature is not valid";
constexpr std::string_view kLinkLeaves = "a link leaves the bundle";
constexpr std::string_view kOddFile = "the bundle holds something that is not a file, folder or link";
constexpr std::string_view kExtraFile = "the bundle holds a file its signature does not list";
constexpr std::string_view kMissingFile = "a file the bundle's signature lists is missing";
constexpr std::string_view kChangedFile = "a file of the bundle was changed";
// Ends in a colon and a space because the inner bundle's own reason is appended to it.
constexpr std::string_view kNestedInvalid = "a bundle nested in the bundle is not valid: ";
constexpr std::string_view kBadRequirement = "the code requirement doesn't compile";
constexpr std::string_view kOtherIdentifier = "the bundle has another identifier";
constexpr std::string_view kOtherTeam = "the bundle is signed by another team";
constexpr std::string_view kNotNotarized = "the bundle is not notarized";
constexpr std::string_view kNotarizationInvalid = "the bundle's notarization is not valid";

using CodeSigning::isIdentifier;
using CodeSigning::isTeam;

// Tabs and newlines separate the fields and lines of a document, so a name holding one could not
// be read back. The cast matters where char is signed: the UTF-8 byte 0xC3 would be -61 there and
// count as below 0x20.
bool hasControl(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7F;
    });
}

// A relative path of plain pieces joined with "/".
bool isRelativePath(std::string_view path) {
    // The empty-piece test below also refuses a leading, doubled or trailing slash: "a/b" passes,
    // while "/a", "a//b" and "a/" each yield an empty piece.
    if (path.empty() || path.size() > 4096 || hasControl(path)) return false;
    for (;;) {
        const auto slash = path.find('/');
        const auto piece = path.substr(0, slash);
        if (piece.empty() || piece == "." || piece == "..") return false;
        if (slash == std::string_view::npos) return true;
        path.remove_prefix(slash + 1);
    }
}

// These files hold the signature itself, so they can't be listed in the document: writing them
// would change what it describes. walk() leaves them out and parse() refuses a document that names
// one.
bool isOwnSignatureFile(std::string_view path) {
    return path == BundleIdentity::resourcesFile || path == BundleIdentity::teamSignatureFile ||
           path == BundleIdentity::notarySignatureFile;
}

// A regular file read whole, without following a link; none when missing.
// Throws std::runtime_error when it is something else, too large or unreadable.
std::optional<std::string> readFile(const std::string& path, std::size_t limit) {
    auto file = CodeSigning::readSmallFile(path, limit, CodeSigning::Links::refuse);
    // Only a missing file gives none. Any other failure throws, which lets readSigned() tell an
    // unsigned bundle from one whose signature files are there but unusable.
    if (file.error == ENOENT) return std::nullopt;
    if (!file.text) throw std::runtime_error("unreadable");
    return std::move(file.text);
}

// The DER signature of a signature file: one line of padded base64.
std::optional<std::vector<std::uint8_t>> decodeSignatureFile(std::string_view file) {
    // The final newline is required, as signatureFile() always writes one; a file cut short before
    // it is refused.
    if (file.empty() || file.back() != '\n') return std::nullopt;
    file.remove_suffix(1);
    auto der = base64Decode(file);
    if (!der || !isP256SignatureDER(*der)) return std::nullopt;
    return der;
}

std::string signatureFile(const std::vector<std::uint8_t>& der) { return base64Encode(der) + "\n"; }

// What lies on disk inside a bundle: its files and links by path, and the
// bundles nested in it.
struct Listing {
    // Ordered by path, which is the strictly ascending order parse() demands, so list() can copy
    // the entries without sorting them.
    std::map<std::string, BundleDocument::Entry::Kind> entries;
    // Filled together with each link entry, so at() with the path of a link always finds its
    // target.
    std::map<std::string, std::string> linkTargets;
    std::vector<std::string> nested;
    // A view of one of the fixed texts above, which live as long as the program. When it is set
    // the rest of the listing may be incomplete and must not be used.
    std::optional<std::string_view> problem;
};

// Goes through the tree without entering linked folders. It stops at the first problem, so callers
// look at `problem` before anything else.
Listing walk(const std::string& bundle) {
    Listing out;
    std::error_code ec;
    fs::recursive_directory_iterator it(bundle, fs::directory_options::none, ec);
    if (ec) {
        out.problem = kCantRead;
        return out;
    }
    // A failed increment both sets `ec` and turns the iterator into the end, so the loop can
    // finish without reaching a break. The test of `ec` after the loop is what reports such a walk
    // as unreadable.
    for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const fs::path& p = it->path();
        const std::string relative = p.lexically_relative(bundle).generic_string();
        const auto status = fs::symlink_status(p, ec);
        if (ec) break;
        // Skipped only as regular files. A link or anything else under one of these names goes
        // through the tests below like the rest of the tree.
        if (isOwnSignatureFile(relative) && fs::is_regular_file(status)) continue;
        // Tested before the other kinds, on a status that does not follow links, so a link to a
        // file or folder is recorded as a link and never as what it points to.
        if (fs::is_symlink(status)) {
            const std::string target = fs::read_symlink(p, ec).string();
            if (ec) break;
            if (!linkResolvesInside(bundle, relative)) {
                out.problem = kLinkLeaves;
                return out;
            }
            out.entries[relative] = BundleDocument::Entry::Kind::link;
            out.linkTargets[relative] = target;
        } else if (fs::is_regular_file(status)) {
            out.entries[relative] = BundleDocument::Entry::Kind::file;
        } else if (fs::is_directory(status)) {
            // Folders are no entries of their own. The walk still goes down into a nested bundle,
            // so its files, its signature files included, become entries of the outer one. An
            // inner bundle must therefore be signed before the bundle around it.
            if (p.extension() == ".app") out.nested.push_back(p.string());
        } else {
            out.problem = kOddFile;
            return out;
        }
    }
    if (ec) out.problem = kCantRead;
    // Directory order is unspecified; sorting makes the nested bundle that is reported first the
    // same on each run.
    std::sort(out.nested.begin(), out.nested.end());
    return out;
}

// SHA-256 of a regular file inside the bundle, not following links; none
// when it cannot be read.
std::optional<std::string> hashFile(const std::string& path) {
    // O_NOFOLLOW refuses a link put in the file's place after the walk, and O_NONBLOCK keeps the
    // open from waiting if a pipe now stands there.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    std::optional<std::string> digest;
    // The kind is asked of the open descriptor, not of the path, so the answer is about the very
    // object that gets hashed.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        try {
            digest = FeedHash::sha256OfDescriptor(fd);
        } catch (const std::exception&) {
        }
    }
    ::close(fd);
    return digest;
}

// A requirement text compiled: the clauses this system writes, joined with
// " and ". The anchor and certificate markers hold for any bundle whose team
// signature verifies, since the team key stands for the whole chain.
struct Requirement {
    std::optional<std::string> identifier;
    std::optional<std::string> team;
    bool notarized = false;
};

// Reads clause after clause from the front. An unknown clause refuses the whole text instead of
// being skipped, since a condition passed over would let a bundle through that does not meet it.
// For example, `identifier "a.b" and notarized` gives the identifier a.b and notarized set, with
// no team asked for.
std::optional<Requirement> compileRequirement(std::string_view text) {
    Requirement r;
    // Takes a quoted value off the front of `rest`, with no escapes. For `"ab" and` the closing
    // quote is at 3, so the value is the 2 characters from 1 and 4 characters are removed.
    auto quoted = [](std::string_view& rest) -> std::optional<std::string> {
        if (rest.empty() || rest.front() != '"') return std::nullopt;
        const auto close = rest.find('"', 1);
        if (close == std::string_view::npos) return std::nullopt;
        std::string value(rest.substr(1, close - 1));
        rest.remove_prefix(close + 1);
        return value;
    };
    std::string_view rest = text;
    bool any = false;
    while (true) {
        if (rest.starts_with("anchor apple generic")) {
            // Each count removed is the length of the literal just matched (20 here) and has to
            // change with it.
            rest.remove_prefix(20);
        } else if (rest.starts_with("identifier ")) {
            rest.remove_prefix(11);
            r.identifier = quoted(rest);
            if (!r.identifier) return std::nullopt;
        } else if (rest.starts_with("certificate 1[field.1.2.840.113635.100.6.2.6]")) {
            rest.remove_prefix(45);
        } else if (rest.starts_with("certificate leaf[field.1.2.840.113635.100.6.1.13]")) {
            rest.remove_prefix(49);
        } else if (rest.starts_with("certificate leaf[subject.OU] = ")) {
            rest.remove_prefix(31);
            r.team = quoted(rest);
            if (!r.team) return std::nullopt;
        } else if (rest.starts_with("notarized")) {
            rest.remove_prefix(9);
            r.notarized = true;
        } else {
            return std::nullopt;
        }
        any = true;
        if (rest.empty()) break;
        // After a separator the loop needs another clause, so a text ending in " and " is refused.
        if (!rest.starts_with(" and ")) return std::nullopt;
        rest.remove_prefix(5);
    }
    if (!any) return std::nullopt;
    return r;
}

// The bundle's signed document when its team signature verifies.
struct Signed {
    std::optional<BundleDocument> document;
    // The exact bytes the team signature covers, kept because the notary signature is verified
    // over the same bytes.
    std::string text;
    std::optional<std::string_view> problem;
};

// Nothing read from the bundle reaches the caller before the signature holds: on any failure
// `problem` is set and `document` stays empty.
Signed readSigned(const std::string& bundle, const P256PublicKey& teamKey) {
    Signed out;
    std::optional<std::string> text, signature;
    try {
        text = readFile(bundle + "/" + std::string(BundleIdentity::resourcesFile), kMaxDocument);
        signature = readFile(bundle + "/" + std::string(BundleIdentity::teamSignatureFile), kMaxSignatureFile);
    } catch (const std::runtime_error&) {
        // Reached when a file is there but is not a regular file, is too large or can't be read.
        out.problem = kMalformed;
        return out;
    }
    if (!text || !signature) {
        out.problem = kNotSigned;
        return out;
    }
    auto document = BundleDocument::parse(*text);
    const auto der = decodeSignatureFile(*signature);
    if (!document || !der) {
        out.problem = kMalformed;
        return out;
    }
    // Verified over the text as read, not over a document written out again, so the signature
    // vouches for each byte on disk.
    if (!teamKey.verify(BundleSigner::signedBytes(kTeamDomain, *text), *der)) {
        out.problem = kInvalid;
        return out;
    }
    out.document = std::move(document);
    out.text = std::move(*text);
    return out;
}

// Compares both ways: first that the disk holds nothing unlisted, then that each listed entry is
// there, of the same kind and with the same content. `checkNested` is true only for the outermost
// bundle.
BundleCheck validityOf(const std::string& bundle, const P256PublicKey& teamKey,
                       const std::optional<P256PublicKey>& notaryKey, bool checkNested) {
    std::error_code ec;
    const auto status = fs::symlink_status(bundle, ec);
    if (ec || !fs::is_directory(status)) return BundleCheck::failed(std::string(kCantRead));

    const Signed s = readSigned(bundle, teamKey);
    if (s.problem) return BundleCheck::failed(std::string(*s.problem));
    const BundleDocument& document = *s.document;

    const Listing listing = walk(bundle);
    if (listing.problem) return BundleCheck::failed(std::string(*listing.problem));
    for (const auto& [path, kind] : listing.entries) {
        if (document.find(path) == nullptr) return BundleCheck::failed(std::string(kExtraFile));
    }
    for (const auto& entry : document.entries) {
        const auto found = listing.entries.find(entry.path);
        if (found == listing.entries.end()) return BundleCheck::failed(std::string(kMissingFile));
        if (found->second != entry.kind) return BundleCheck::failed(std::string(kChangedFile));
        if (entry.kind == BundleDocument::Entry::Kind::link) {
            // A link is compared by its target text alone; what it points to has an entry of its
            // own when it is a file in the bundle.
            if (listing.linkTargets.at(entry.path) != entry.value) return BundleCheck::failed(std::string(kChangedFile));
        } else {
            const auto digest = hashFile(bundle + "/" + entry.path);
            if (!digest) return BundleCheck::failed(std::string(kCantRead));
            if (*digest != entry.value) return BundleCheck::failed(std::string(kChangedFile));
        }
    }
    if (checkNested) {
        for (const auto& nested : listing.nested) {
            // Passing false loses nothing: the outer walk already found nested bundles at every
            // depth, so each is checked from this one loop, and just once.
            const auto inner = validityOf(nested, teamKey, notaryKey, false);
            if (!inner.ok) return BundleCheck::failed(std::string(kNestedInvalid) + inner.reason.value_or(""));
        }
    }

    BundleCheck check;
    check.ok = true;
    check.identifier = document.identifier;
    check.team = document.team;
    // A missing or bad notary signature does not fail the check, it only leaves `notarized` false.
    // staticCheck() turns that into a failure when the requirement asks for it.
    if (notaryKey) {
        try {
            const auto notary =
                readFile(bundle + "/" + std::string(BundleIdentity::notarySignatureFile), kMaxSignatureFile);
            const auto der = notary ? decodeSignatureFile(*notary) : std::nullopt;
            check.notarized = der && notaryKey->verify(BundleSigner::signedBytes(kNotaryDomain, s.text), *der);
        } catch (const std::runtime_error&) {
            check.notarized = false;
        }
    }
    return check;
}

}  // namespace

// MARK: BundleDocument

std::string BundleDocument::text() const {
    // The field order differs by kind: digest then path for a file, path then target for a link.
    // parse() reads them in the same order, and no field may hold a tab or newline, which list()
    // sees to.
    std::string out(kHeader);
    out += "\nidentifier\t" + identifier + "\nteam\t" + team + "\n";
    for (const auto& e : entries) {
        if (e.kind == Entry::Kind::file) {
            out += "file\t" + e.value + "\t" + e.path + "\n";
        } else {
            out += "link\t" + e.path + "\t" + e.value + "\n";
        }
    }
    return out;
}

std::optional<BundleDocument> BundleDocument::parse(std::string_view text) {
    const auto split = CodeSigning::linesOf(text);
    if (!split) return std::nullopt;
    const auto& lines = *split;
    // The header, identifier and team lines are required; a document with no entries at all is
    // still well formed.
    if (lines.size() < 3 || lines[0] != kHeader) return std::nullopt;
    auto fields = [](std::string_view line) {
        std::vector<std::string_view> out;
        for (;;) {
            const auto tab = line.find('\t');
            // Without a tab left, substr() takes the rest of the line, so "a\tb" gives two fields
            // and an empty line gives one empty field.
            out.push_back(line.substr(0, tab));
            if (tab == std::string_view::npos) return out;
            line.remove_prefix(tab + 1);
        }
    };
    const auto id = fields(lines[1]);
    const auto team = fields(lines[2]);
    if (id.size() != 2 || id[0] != "identifier" || !isIdentifier(id[1])) return std::nullopt;
    if (team.size() != 2 || team[0] != "team" || !isTeam(team[1])) return std::nullopt;
    BundleDocument doc;
    doc.identifier = std::string(id[1]);
    doc.team = std::string(team[1]);
    for (std::size_t i = 3; i < lines.size(); ++i) {
        const auto f = fields(lines[i]);
        if (f.size() != 3) return std::nullopt;
        Entry e;
        if (f[0] == "file") {
            // Only lowercase hex is taken, as digests are later compared as plain text.
            if (f[1].size() != 64 || !std::all_of(f[1].begin(), f[1].end(), [](char c) {
                    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                }))
                return std::nullopt;
            e.kind = Entry::Kind::file;
            e.value = std::string(f[1]);
            e.path = std::string(f[2]);
        } else if (f[0] == "link") {
            e.kind = Entry::Kind::link;
            e.path = std::string(f[1]);
            e.value = std::string(f[2]);
            if (e.value.empty() || hasControl(e.value)) return std::nullopt;
        } else {
            return std::nullopt;
        }
        if (!isRelativePath(e.path) || isOwnSignatureFile(e.path)) return std::nullopt;
        // Strictly ascending, so an out-of-order or repeated path is refused. The binary search in
        // find() depends on this, and it leaves just one entry for a path.
        if (!doc.entries.empty() && !(doc.entries.back().path < e.path)) return std::nullopt;
        doc.entries.push_back(std::move(e));
    }
    return doc;
}

// The pointer refers into `entries` and is good only while the document lives and its entries stay
// unchanged.
const BundleDocument::Entry* BundleDocument::find(std::string_view path) const {
    const auto it = std::lower_bound(entries.begin(), entries.end(), path,
                                     [](const Entry& e, std::string_view p) { return e.path < p; });
    return it != entries.end() && it->path == path ? &*it : nullptr;
}

// MARK: BundleIdentity

std::optional<P256PublicKey> BundleIdentity::builtInNotaryKey() {
    // Worked out on the first call and kept. A text that is empty or does not decode gives no key
    // for the rest of the run.
    static const std::optional<P256PublicKey> key = []() -> std::optional<P256PublicKey> {
        const std::string_view text = MORVANE_BUNDLE_NOTARY_KEY;
        if (text.empty()) return std::nullopt;
        const auto der = base64Decode(text);
        return der ? P256PublicKey::fromSPKI(*der) : std::nullopt;
    }();
    return key;
}

BundleCheck BundleIdentity::validity(const std::string& bundle) const {
    return validityOf(bundle, teamKey_, notaryKey_, true);
}

BundleCheck BundleIdentity::staticCheck(const std::string& bundle, std::string_view requirement) const {
    BundleCheck check = validity(bundle);
    // The bundle is judged before the requirement is compiled, so a bad requirement is reported
    // only for a bundle that is otherwise valid.
    if (!check.ok) return check;
    const auto compiled = compileRequirement(requirement);
    if (!compiled) return BundleCheck::failed(std::string(kBadRequirement));
    if (compiled->identifier && *compiled->identifier != check.identifier) {
        auto failed = BundleCheck::failed(std::string(kOtherIdentifier));
        // The failures from here on carry the identifier and team found, which are known to be
        // signed at this point, so a caller can say what the bundle is.
        failed.identifier = check.identifier;
        failed.team = check.team;
        return failed;
    }
    if (compiled->team && *compiled->team != check.team) {
        auto failed = BundleCheck::failed(std::string(kOtherTeam));
        failed.identifier = check.identifier;
        failed.team = check.team;
        return failed;
    }
    if (compiled->notarized && !check.notarized) {
        std::error_code ec;
        const bool present = fs::exists(fs::path(bundle) / std::string(notarySignatureFile), ec);
        // Without a notary key the signature file can't be judged, so even a bundle that has one
        // is reported as not notarized, not as having an invalid notarization.
        auto failed = BundleCheck::failed(std::string(present && notaryKey_ ? kNotarizationInvalid : kNotNotarized));
        failed.identifier = check.identifier;
        failed.team = check.team;
        return failed;
    }
    return check;
}

std::optional<std::string> BundleIdentity::bundleOfProgram(const std::string& programPath) {
    constexpr std::string_view marker = "/Contents/MacOS/";
    // The last marker counts, so a program in a nested bundle belongs to the inner one.
    // "/opt/A.app/Contents/MacOS/a" gives "/opt/A.app"; a program in a subfolder of MacOS gives
    // none.
    const auto at = programPath.rfind(marker);
    if (at == std::string::npos) return std::nullopt;
    const std::string_view name = std::string_view(programPath).substr(at + marker.size());
    if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
    const std::string bundle = programPath.substr(0, at);
    // The name before ".app" must not be empty: both ".app" and "/opt/.app" are refused.
    if (!bundle.ends_with(".app") || bundle.size() <= 4 || bundle[bundle.size() - 5] == '/') return std::nullopt;
    return bundle;
}

// Checks this one program against the signed document, without walking or hashing the rest of the
// bundle. For a path outside a bundle the result comes back as constructed.
BundleProgramCheck BundleIdentity::program(int programFd, const std::string& programPath) const {
    BundleProgramCheck out;
    const auto bundle = bundleOfProgram(programPath);
    if (!bundle) return out;
    out.inBundle = true;
    const Signed s = readSigned(*bundle, teamKey_);
    if (s.problem) {
        out.reason = std::string(*s.problem);
        return out;
    }
    out.identifier = s.document->identifier;
    // The 1 skips the slash after the bundle: with "/opt/A.app", 10 characters, the entry path
    // starts at 11 and reads "Contents/MacOS/a".
    const std::string entryPath = programPath.substr(bundle->size() + 1);
    const auto* entry = s.document->find(entryPath);
    if (entry == nullptr || entry->kind != BundleDocument::Entry::Kind::file) {
        out.reason = "the bundle's signature does not list the program";
        return out;
    }
    std::optional<std::string> digest;
    struct stat st {};
    // Hashes the descriptor given rather than opening the path again, so the answer holds for the
    // file the caller has open even if the path now leads elsewhere. Rewinding makes the digest
    // start at the first byte, and it moves the caller's file offset.
    if (::fstat(programFd, &st) == 0 && S_ISREG(st.st_mode) && ::lseek(programFd, 0, SEEK_SET) == 0) {
        try {
            digest = FeedHash::sha256OfDescriptor(programFd);
        } catch (const std::exception&) {
        }
    }
    if (!digest) {
        out.reason = "the program can't be read";
        return out;
    }
    if (*digest != entry->value) {
        out.reason = "the program is not the one its bundle signed";
        return out;
    }
    out.ok = true;
    return out;
}

// MARK: BundleSigner

std::vector<std::uint8_t> BundleSigner::signedBytes(std::string_view domain, std::string_view document) {
    // Neither domain holds a newline, so the first one marks where the document starts: for the
    // team domain, 19 characters and the newline put it at byte 20.
    std::vector<std::uint8_t> out(domain.begin(), domain.end());
    out.push_back('\n');
    out.insert(out.end(), document.begin(), document.end());
    return out;
}

BundleDocument BundleSigner::list(const std::string& bundle, std::string identifier, std::string team) {
    if (!isIdentifier(identifier) || !isTeam(team)) throw std::runtime_error("not an identifier or team");
    const Listing listing = walk(bundle);
    if (listing.problem) throw std::runtime_error(std::string(*listing.problem));
    BundleDocument doc;
    doc.identifier = std::move(identifier);
    doc.team = std::move(team);
    for (const auto& [path, kind] : listing.entries) {
        // Refused when signing because parse() would refuse the same path later, and the finished
        // bundle would then read as malformed.
        if (!isRelativePath(path)) throw std::runtime_error("a name the bundle's signature cannot hold");
        BundleDocument::Entry e;
        e.kind = kind;
        e.path = path;
        if (kind == BundleDocument::Entry::Kind::link) {
            e.value = listing.linkTargets.at(path);
            if (hasControl(e.value)) throw std::runtime_error("a name the bundle's signature cannot hold");
        } else {
            const auto digest = hashFile(bundle + "/" + path);
            if (!digest) throw std::runtime_error("a file of the bundle can't be read");
            e.value = *digest;
        }
        doc.entries.push_back(std::move(e));
    }
    return doc;
}

void BundleSigner::sign(const std::string& bundle, std::string_view identifier, std::string_view team,
                        const P256PrivateKey& teamKey, const P256PrivateKey* notaryKey) {
    // Listed before anything is written. Signature files of an earlier signing are skipped by the
    // walk, so a bundle can be signed again in place.
    const BundleDocument doc = list(bundle, std::string(identifier), std::string(team));
    const std::string text = doc.text();
    const fs::path folder = fs::path(bundle) / std::string(BundleIdentity::signatureFolder);
    fs::create_directories(folder);
    auto write = [](const fs::path& path, std::string_view bytes) {
        // The temporary file lies beside its target, so the rename stays on one file system and
        // replaces the old file in one step: a reader sees the old or the new content, never a
        // part.
        const std::string tmp = path.string() + ".tmp";
        const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (fd < 0) throw std::system_error(errno, std::generic_category(), "open");
        std::size_t done = 0;
        while (done < bytes.size()) {
            // write() may take fewer bytes than asked, so the loop goes on from what is done; an
            // interrupted call is tried again.
            const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                ::close(fd);
                throw std::system_error(errno, std::generic_category(), "write");
            }
            done += static_cast<std::size_t>(n);
        }
        ::close(fd);
        fs::rename(tmp, path);
    };
    // The document goes first. If signing stops before the team signature follows, an earlier
    // signature no longer matches a changed document and the bundle fails its check.
    write(fs::path(bundle) / std::string(BundleIdentity::resourcesFile), text);
    write(fs::path(bundle) / std::string(BundleIdentity::teamSignatureFile),
          signatureFile(teamKey.sign(signedBytes(kTeamDomain, text))));
    const fs::path notary = fs::path(bundle) / std::string(BundleIdentity::notarySignatureFile);
    if (notaryKey != nullptr) {
        write(notary, signatureFile(notaryKey->sign(signedBytes(kNotaryDomain, text))));
    } else {
        // A notary signature left from an earlier signing covers the earlier text. Removing it
        // makes the bundle read as not notarized instead of wrongly notarized; it is no error when
        // there is none.
        fs::remove(notary);
    }
}

}  // namespace morvane
