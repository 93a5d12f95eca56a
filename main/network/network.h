#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>

/// The setup's HTTPS transfers and file digest. They live in a module of
/// their own (libOrlaVistoNetwork), loaded on first use, so that opening the
/// window does not first map libcurl, OpenSSL and the two dozen libraries
/// they bring. Every operation answers with a value; none throws.
namespace Network {

/// One GET over https only, certificates verified against SSL_CERT_FILE /
/// SSL_CERT_DIR where set, redirects followed within https, nothing stored.
struct Request {
    std::string url;
    std::string userAgent;
    /// Seconds that connecting, the TLS handshake included, may take.
    long connectLimit = 20;
    /// Seconds without a byte before the transfer is given up; 0 for no limit.
    long idleLimit = 0;
    /// Seconds the whole transfer may take; 0 for no limit.
    long timeLimit = 0;
};

struct Response {
    /// The transfer ran to its end. When false, `status` and `body` say
    /// nothing about the server.
    bool completed = false;
    /// The final HTTP status after redirects, 0 when there was no response.
    long status = 0;
    std::string body;
};

using Progress = std::function<void(int64_t written, int64_t expected)>;

/// Why this copy can make no transfers at all, as a sentence for the user
/// (its network part is missing, broken, or from another version); absent
/// when it can. Every transfer then fails as if offline, which is not what
/// the user should be told.
std::optional<std::string> damaged();

/// Whether `url` parses as an absolute URL.
bool validURL(std::string const& url);

/// `text` percent-encoded for a query value.
std::string escaped(std::string const& text);

/// The body held in memory. A body longer than `bodyLimit` ends the transfer
/// as not completed, so no answer can fill the memory.
Response get(Request const& request, size_t bodyLimit);

/// The body written to `file`, with `progress` told after every block
/// (`expected` is -1 when the server did not say). A failed write ends the
/// transfer as not completed. The response's body stays empty.
Response download(Request const& request, FILE* file, Progress const& progress);

/// The lowercase hexadecimal SHA-256 of what is left to read from `fd`;
/// absent when reading fails.
std::optional<std::string> sha256(int fd);

/// Frees what the TLS library keeps for the calling thread. A thread that
/// made transfers calls it before it reports back, so that a process ending
/// right after finds nothing half torn down.
void releaseThread();

} // namespace Network
