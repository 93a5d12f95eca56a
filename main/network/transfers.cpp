// The transfers over libcurl's easy interface: one handle per transfer, set up
// the same way for every request the setup makes.

#include "network/network.h"

#include <cstdlib>
#include <curl/curl.h>
#include <memory>
#include <mutex>
#include <openssl/crypto.h>

namespace Network {

// Linked in directly: nothing is missing.
std::optional<std::string> damaged() {
    return std::nullopt;
}
namespace {

constexpr long MaxRedirects = 10;

using Handle = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;

void globalInit() {
    // curl_global_init is not thread-safe; the lookup and installer threads
    // may both get here first.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

Handle handleFor(Request const& request) {
    globalInit();
    Handle handle(curl_easy_init(), curl_easy_cleanup);
    CURL* h = handle.get();
    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(h, CURLOPT_USERAGENT, request.userAgent.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, MaxRedirects);
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // libcurl's own limit is 300 s, and the idle limit only starts counting
    // once connected: a host that accepts and never answers is bounded here.
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, request.connectLimit);
    if (request.idleLimit > 0) {
        // Give up only when nothing arrives for a while; the total time is free.
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, request.idleLimit);
    }
    if (request.timeLimit > 0) {
        curl_easy_setopt(h, CURLOPT_TIMEOUT, request.timeLimit);
    }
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

Response perform(CURL* handle) {
    Response response;
    response.completed = curl_easy_perform(handle) == CURLE_OK;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &response.status);
    return response;
}

struct Collected {
    std::string text;
    size_t limit;
};

size_t appendToBody(char* data, size_t size, size_t count, void* context) {
    auto& body = *static_cast<Collected*>(context);
    size_t const bytes = size * count;
    if (bytes > body.limit - body.text.size()) {
        return 0; // libcurl ends the transfer with a write error
    }
    body.text.append(data, bytes);
    return bytes;
}

struct Written {
    FILE* file;
    CURL* handle;
    Progress const& progress;
    int64_t count = 0;
};

size_t writeToFile(char* data, size_t size, size_t count, void* context) {
    auto& written = *static_cast<Written*>(context);
    size_t const bytes = size * count;
    if (std::fwrite(data, 1, bytes, written.file) != bytes) {
        return 0; // libcurl ends the transfer with a write error
    }
    written.count += static_cast<int64_t>(bytes);
    if (written.progress) {
        curl_off_t expected = -1;
        curl_easy_getinfo(written.handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &expected);
        written.progress(written.count, expected);
    }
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

std::string escaped(std::string const& text) {
    char* encoded = curl_easy_escape(nullptr, text.c_str(), static_cast<int>(text.size()));
    std::string result = encoded != nullptr ? encoded : "";
    curl_free(encoded);
    return result;
}

Response get(Request const& request, size_t bodyLimit) {
    auto handle = handleFor(request);
    Collected body{{}, bodyLimit};
    curl_easy_setopt(handle.get(), CURLOPT_WRITEFUNCTION, appendToBody);
    curl_easy_setopt(handle.get(), CURLOPT_WRITEDATA, &body);
    // A declared length over the limit fails before any byte is read.
    curl_easy_setopt(handle.get(), CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(bodyLimit));
    Response response = perform(handle.get());
    response.body = std::move(body.text);
    return response;
}

Response download(Request const& request, FILE* file, Progress const& progress) {
    auto handle = handleFor(request);
    Written written{file, handle.get(), progress};
    curl_easy_setopt(handle.get(), CURLOPT_WRITEFUNCTION, writeToFile);
    curl_easy_setopt(handle.get(), CURLOPT_WRITEDATA, &written);
    return perform(handle.get());
}

void releaseThread() {
    OPENSSL_thread_stop();
}

} // namespace Network
