#pragma once
// The updater's only HTTP client: HTTPS to the feed's host and nothing
// else, no redirects followed (a 3xx is an answer), TLS 1.2 or newer with
// peer and host verification always on, no cookies, no cache, an idle and a
// whole-transfer time-out, and a byte limit on every body: reading stops one
// byte past the limit, so an endless body costs no more than that.

#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "model/UpdaterLink.h"

namespace morvane {

class NetError : public std::exception {
public:
    enum class Kind { notAllowed, tooLarge, notHTTP };
    explicit NetError(Kind k) : kind(k) {}
    Kind kind;
    const char* what() const noexcept override;
    friend bool operator==(const NetError& a, const NetError& b) { return a.kind == b.kind; }
};

// A transfer that failed below HTTP; `code` is libcurl's result code.
class TransferError : public std::exception {
public:
    explicit TransferError(int code) : code(code) {}
    int code;
    const char* what() const noexcept override;
};

struct HTTPOptions {
    // A transfer slower than this for the whole idle time has stalled.
    static constexpr long slowestBytesPerSecond = 1024;
    std::chrono::seconds idleTimeout{30};
    std::chrono::seconds requestTimeout{60};
    std::chrono::seconds downloadTimeout{1800};
    // "HOST:PORT:CONNECT-TO-HOST:CONNECT-TO-PORT" entries, so a test can
    // serve the feed host from a loopback server. The certificate is still
    // checked against the feed host's name.
    std::vector<std::string> connectTo;
    // A CA bundle file to trust instead of the system's.
    std::optional<std::string> caFile;
};

class HTTPNetwork {
public:
    explicit HTTPNetwork(std::string userAgent, HTTPOptions options = {});

    // Throws NetError::notAllowed unless the URL may be fetched: exactly
    // "https", the feed's host, no query, fragment, user or explicit port.
    static void checkAllowed(const std::string& url);

    struct Body {
        std::vector<std::uint8_t> bytes;
        long status = 0;
    };
    // The body of a GET and its status; any status is returned. A body
    // longer than `maxBytes` throws NetError::tooLarge.
    Body get(const std::string& url, std::int64_t maxBytes) const;

    struct Download {
        long status = 0;
        std::int64_t size = -1;
        // Lower-case hex SHA-256 of the stored bytes, taken while they arrived.
        std::string sha256;
    };
    // Streams the body to `destination` (replaced whole, by rename, once the
    // transfer has ended). A body past `maxBytes` stops the transfer and
    // throws NetError::tooLarge; nothing is left at the destination then.
    Download download(const std::string& url, const std::string& destination,
                      std::optional<std::int64_t> maxBytes = std::nullopt) const;

    // The status a job reports for an error thrown by the two transfers.
    static UpdaterResult::Status failure(const std::exception& error);

private:
    std::string userAgent_;
    HTTPOptions options_;
};

}  // namespace morvane
