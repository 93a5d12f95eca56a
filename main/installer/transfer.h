#pragma once

#include <curl/curl.h>
#include <memory>
#include <string>

/// libcurl pieces shared by the installer and the code lookup: one easy handle
/// per transfer, set up the same way for every request the setup makes.
namespace Transfer {

using Handle = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;

/// Whether `url` parses as an absolute URL.
bool validURL(std::string const& url);

/// A GET handle for `url` over https only, certificates verified against
/// SSL_CERT_FILE / SSL_CERT_DIR where set, the setup's User-Agent, redirects
/// followed within https, nothing stored. Connecting (TLS handshake
/// included) may take at most `connectLimit` seconds.
Handle request(std::string const& url, long connectLimit);

/// A response body held in memory, with the most it may hold.
struct Body {
    explicit Body(size_t limit) : limit(limit) {}
    std::string text;
    size_t limit;
};

/// Makes the transfer append its body to `body`, which must outlive it. A
/// body longer than its limit ends the transfer with an error, so no answer
/// can fill the memory.
void collectBody(CURL* handle, Body& body);

/// The final HTTP status after redirects, 0 when there was no response.
long status(CURL* handle);

} // namespace Transfer
