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
/// followed within https, nothing stored.
Handle request(std::string const& url);

/// Makes the transfer append its body to `body`.
void collectBody(CURL* handle, std::string& body);

/// The final HTTP status after redirects, 0 when there was no response.
long status(CURL* handle);

} // namespace Transfer
