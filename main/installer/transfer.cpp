#include "installer/transfer.h"

#include "installer/installer.h"

#include <cstdlib>
#include <mutex>

namespace Transfer {
namespace {

constexpr long MaxRedirects = 10;

void globalInit() {
    // curl_global_init is not thread-safe; the lookup and installer threads
    // may both get here first.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

size_t appendToBody(char* data, size_t size, size_t count, void* context) {
    auto& body = *static_cast<Body*>(context);
    size_t const bytes = size * count;
    if (bytes > body.limit - body.text.size()) {
        return 0; // libcurl ends the transfer with a write error
    }
    body.text.append(data, bytes);
    return bytes;
}

} // namespace

bool validURL(std::string const& url) {
    CURLU* parsed = curl_url();
    bool const ok =
        parsed != nullptr && curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK;
    curl_url_cleanup(parsed);
    return ok;
}

Handle request(std::string const& url, long connectLimit) {
    globalInit();
    Handle handle(curl_easy_init(), curl_easy_cleanup);
    CURL* h = handle.get();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(h, CURLOPT_USERAGENT, Installer::userAgent);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, MaxRedirects);
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // libcurl's own limit is 300 s, and the idle limit only starts counting
    // once connected: a host that accepts and never answers is bounded here.
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, connectLimit);
    // Verification stays on. libcurl does not read the OpenSSL variables
    // itself; honouring them lets a machine (or a test) name its own CAs.
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (char const* file = std::getenv("SSL_CERT_FILE"); file != nullptr && *file != '\0') {
        curl_easy_setopt(h, CURLOPT_CAINFO, file);
    }
    if (char const* dir = std::getenv("SSL_CERT_DIR"); dir != nullptr && *dir != '\0') {
        curl_easy_setopt(h, CURLOPT_CAPATH, dir);
    }
    return handle;
}

void collectBody(CURL* handle, Body& body) {
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, appendToBody);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &body);
    // A declared length over the limit fails before any byte is read.
    curl_easy_setopt(handle, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(body.limit));
}

long status(CURL* handle) {
    long code = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &code);
    return code;
}

} // namespace Transfer
