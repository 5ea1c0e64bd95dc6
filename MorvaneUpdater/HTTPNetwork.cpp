// The HTTPS client on libcurl. Each transfer has its own easy handle (no
// shared cookie jar, cache or connection state). Verification of the peer
// and of the host name is left at libcurl's default (on) and never changed.

#include "MorvaneUpdater/HTTPNetwork.h"

#include <cerrno>
#include <curl/curl.h>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <mutex>
#include <openssl/evp.h>
#include <random>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#include "feed/Feed.h"
#include "model/Hex.h"

namespace morvane {

const char* NetError::what() const noexcept {
    switch (kind) {
        case Kind::notAllowed: return "the URL may not be fetched";
        case Kind::tooLarge: return "the body is longer than allowed";
        case Kind::notHTTP: return "the reply is not an HTTP reply";
    }
    // Reached only by a value outside the enum. The switch has no default, so a compiler can warn
    // when a new kind is added without its text.
    return "network error";
}

const char* TransferError::what() const noexcept { return curl_easy_strerror(static_cast<CURLcode>(code)); }

namespace {

// libcurl's global set-up isn't guaranteed to be thread-safe in every build, so the once flag
// makes it run a single time however many clients are constructed, and makes the others wait for
// it.
void globalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct UrlFree {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct EasyFree {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListFree {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// libcurl reports a missing part as an error code, so anything but CURLUE_OK counts as absent.
// With flags 0 it doesn't fill in a default port, so a port is found only when the URL spells one
// out.
bool hasPart(CURLU* u, CURLUPart part) {
    char* value = nullptr;
    const CURLUcode rc = curl_url_get(u, part, &value, 0);
    if (value) curl_free(value);
    return rc == CURLUE_OK;
}

// Copies the text out and frees libcurl's buffer; a missing part becomes nullopt, which compares
// unequal to any string.
std::optional<std::string> part(CURLU* u, CURLUPart which) {
    char* value = nullptr;
    if (curl_url_get(u, which, &value, 0) != CURLUE_OK || !value) return std::nullopt;
    std::string out(value);
    curl_free(value);
    return out;
}

// One transfer's settings and sink.
struct Transfer {
    std::unique_ptr<CURL, EasyFree> easy{curl_easy_init()};
    // libcurl keeps pointers to these lists instead of copying them, so they must live here until
    // the transfer has ended.
    std::unique_ptr<curl_slist, ListFree> headers;
    std::unique_ptr<curl_slist, ListFree> connectTo;
    std::int64_t limit = -1;  // -1: none
    std::int64_t received = 0;
    bool overLimit = false;
    // The sinks are borrowed and each is used only when set: get() sets `memory`, download() sets
    // `fd` and `digest`. Nothing here closes the descriptor or frees the digest.
    std::vector<std::uint8_t>* memory = nullptr;
    int fd = -1;
    EVP_MD_CTX* digest = nullptr;
    bool writeFailed = false;

    // Static because libcurl calls it through a plain function pointer; `self` is the Transfer
    // given as CURLOPT_WRITEDATA. Returning a count other than `n` makes libcurl abort with a
    // write error.
    static size_t onData(char* data, size_t size, size_t count, void* self) {
        auto* t = static_cast<Transfer*>(self);
        const std::size_t n = size * count;
        // The sum is tested before anything is stored. With a limit of 100 and 90 received, a
        // chunk of 10 passes (100 is not above 100), while a chunk of 11 makes 101 and is dropped
        // whole.
        if (t->limit >= 0 && t->received + static_cast<std::int64_t>(n) > t->limit) {
            // Keep up to one byte past the limit, then stop the transfer.
            t->overLimit = true;
            return 0;
        }
        t->received += static_cast<std::int64_t>(n);
        if (t->memory) t->memory->insert(t->memory->end(), data, data + n);
        if (t->digest) EVP_DigestUpdate(t->digest, data, n);
        if (t->fd >= 0) {
            std::size_t off = 0;
            while (off < n) {
                // write() may take fewer bytes than asked, so the loop goes on from `off`. A
                // signal's interruption is retried; a result of 0 counts as failure, or the loop
                // could spin for ever.
                const ssize_t w = ::write(t->fd, data + off, n - off);
                if (w < 0 && errno == EINTR) continue;
                if (w <= 0) {
                    t->writeFailed = true;
                    return 0;
                }
                off += static_cast<std::size_t>(w);
            }
        }
        return n;
    }
};

// Stores the address of `t` in the handle, so `t` must stay where it is until perform() has
// returned. String options are copied by libcurl, lists are not.
void setUp(Transfer& t, const std::string& url, const std::string& userAgent, const HTTPOptions& o,
           std::chrono::seconds total) {
    if (!t.easy) throw TransferError(CURLE_OUT_OF_MEMORY);
    CURL* c = t.easy.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    // Keeps libcurl from using signals for its time-outs, which would disturb a process with
    // several threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    // Covers the whole transfer from connecting to the last byte: by default 60 s for get() and
    // 1800 s for download(). Connecting alone must also fit in the idle time.
    curl_easy_setopt(c, CURLOPT_TIMEOUT, static_cast<long>(total.count()));
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, static_cast<long>(o.idleTimeout.count()));
    // Idle: slower than a real connection ever is (a trickle of a byte now
    // and then included) for the idle time ends the transfer.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(HTTPOptions::slowestBytesPerSecond));
    // With the defaults, an average below 1024 bytes a second for 30 seconds ends the transfer as
    // CURLE_OPERATION_TIMEDOUT, which failure() reports as a time-out.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(o.idleTimeout.count()));
    curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(c, CURLOPT_USERAGENT, userAgent.c_str());
    curl_slist* h = curl_slist_append(nullptr, "Accept-Language: en");
    t.headers.reset(h);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, h);
    if (!o.connectTo.empty()) {
        curl_slist* list = nullptr;
        for (const auto& entry : o.connectTo) list = curl_slist_append(list, entry.c_str());
        t.connectTo.reset(list);
        curl_easy_setopt(c, CURLOPT_CONNECT_TO, list);
    }
    if (o.caFile) curl_easy_setopt(c, CURLOPT_CAINFO, o.caFile->c_str());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &Transfer::onData);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
}

long perform(Transfer& t) {
    const CURLcode rc = curl_easy_perform(t.easy.get());
    // Must come before the check of `rc`: a transfer stopped by onData also ends with a write
    // error, and the caller would get a TransferError instead of tooLarge, which JobRunner tells
    // apart.
    if (t.overLimit) throw NetError(NetError::Kind::tooLarge);
    if (rc != CURLE_OK) throw TransferError(rc);
    long status = 0;
    curl_easy_getinfo(t.easy.get(), CURLINFO_RESPONSE_CODE, &status);
    // libcurl gives 0 when no response code was received, so that case lands here too.
    if (status < 100 || status > 999) throw NetError(NetError::Kind::notHTTP);
    return status;
}

}  // namespace

HTTPNetwork::HTTPNetwork(std::string userAgent, HTTPOptions options)
    : userAgent_(std::move(userAgent)), options_(std::move(options)) {
    globalInit();
}

void HTTPNetwork::checkAllowed(const std::string& url) {
    const NetError refused(NetError::Kind::notAllowed);
    if (!url.starts_with("https://")) throw refused;
    std::unique_ptr<CURLU, UrlFree> u(curl_url());
    if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) throw refused;
    if (part(u.get(), CURLUPART_SCHEME) != "https") throw refused;
    if (part(u.get(), CURLUPART_HOST) != std::string(Feed::host())) throw refused;
    // An explicit port is refused even when it is the default one, as in ":443".
    if (hasPart(u.get(), CURLUPART_QUERY) || hasPart(u.get(), CURLUPART_FRAGMENT) ||
        hasPart(u.get(), CURLUPART_USER) || hasPart(u.get(), CURLUPART_PASSWORD) ||
        hasPart(u.get(), CURLUPART_PORT))
        throw refused;
    // The text itself may not carry an empty query or fragment marker either.
    if (url.find_first_of("?#@") != std::string::npos) throw refused;
}

// Any status is returned without throwing, so the caller must check it before using the bytes. A
// negative `maxBytes` switches the limit off, since onData tests only limits of 0 and up.
HTTPNetwork::Body HTTPNetwork::get(const std::string& url, std::int64_t maxBytes) const {
    checkAllowed(url);
    Body body;
    Transfer t;
    setUp(t, url, userAgent_, options_, options_.requestTimeout);
    t.limit = maxBytes;
    t.memory = &body.bytes;
    body.status = perform(t);
    return body;
}

HTTPNetwork::Download HTTPNetwork::download(const std::string& url, const std::string& destination,
                                            std::optional<std::int64_t> maxBytes) const {
    namespace fs = std::filesystem;
    checkAllowed(url);
    // The body goes to a hidden file beside the destination and is renamed
    // over it once complete.
    const fs::path dest(destination);
    std::random_device rd;
    // Being in the destination's own folder keeps the later rename on one file system. The random
    // number keeps two downloads to the same destination apart.
    const fs::path temp = dest.parent_path() / ("." + dest.filename().string() + "." + std::to_string(rd()) + ".part");
    // O_EXCL makes an existing file or link of that name an error instead of something to write
    // into; 0600 keeps the file to its owner.
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "the download can't be stored");
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr);
    Transfer t;
    t.fd = fd;
    t.digest = md.get();
    if (maxBytes) t.limit = *maxBytes;
    Download out;
    try {
        setUp(t, url, userAgent_, options_, options_.downloadTimeout);
        out.status = perform(t);
        // The data is flushed to disk before the rename gives it its final name. The error is no
        // TransferError, so failure() reports it as failed.
        if (t.writeFailed || ::fsync(fd) != 0) throw std::system_error(EIO, std::generic_category(), "the download can't be stored");
    } catch (...) {
        ::close(fd);
        // The error_code form doesn't throw, so a failed removal can't replace the error being
        // passed on.
        std::error_code ec;
        fs::remove(temp, ec);
        throw;
    }
    ::close(fd);
    std::error_code ec;
    fs::remove(dest, ec);
    fs::rename(temp, dest, ec);
    if (ec) {
        std::error_code ignored;
        fs::remove(temp, ignored);
        throw std::system_error(ec, "the download can't be moved into place");
    }
    struct stat st {};
    out.size = ::stat(dest.c_str(), &st) == 0 ? static_cast<std::int64_t>(st.st_size) : -1;
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    // The digest was fed by onData with the bytes as they were written, so the file isn't read
    // again. SHA-256 sets `n` to 32, which gives 64 hex digits.
    EVP_DigestFinal_ex(md.get(), d, &n);
    out.sha256 = hexEncode(std::span<const std::uint8_t>(d, n));
    return out;
}

// Only libcurl's own errors can count as offline or timed out; a NetError or a storage error is
// plain failed.
UpdaterResult::Status HTTPNetwork::failure(const std::exception& error) {
    const auto* transfer = dynamic_cast<const TransferError*>(&error);
    if (!transfer) return UpdaterResult::Status::failed;
    switch (static_cast<CURLcode>(transfer->code)) {
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_CONNECT:
        // The connection lost mid-transfer.
        case CURLE_PARTIAL_FILE:
        case CURLE_RECV_ERROR:
            return UpdaterResult::Status::offline;
        case CURLE_OPERATION_TIMEDOUT:
            return UpdaterResult::Status::timeout;
        // A certificate that fails verification ends up here, so it isn't reported as being
        // offline.
        default:
            return UpdaterResult::Status::failed;
    }
}

}  // namespace morvane
