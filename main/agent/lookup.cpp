// The glasses code to relay lookup at the service.

#include "agent/agent.h"

#include "installer/settings.h"
#include "installer/transfer.h"

#include <nlohmann/json.hpp>
#include <openssl/crypto.h>
#include <thread>

namespace Agent {
namespace {

/// A relay answer is a few hundred bytes; nothing near this is an answer.
constexpr size_t BodyLimit = 64 * 1024;
constexpr long ConnectLimit = 20;

std::string escaped(std::string const& text) {
    char* encoded = curl_easy_escape(nullptr, text.c_str(), static_cast<int>(text.size()));
    std::string result = encoded != nullptr ? encoded : "";
    curl_free(encoded);
    return result;
}

} // namespace

Lookup lookupResult(long status, std::optional<std::string> const& body) {
    // No body at all means the transfer failed; an empty one is an answer.
    if (status == 0 || !body) {
        return {Lookup::offline, {}};
    }
    if (status == 200) {
        auto const parsed = nlohmann::json::parse(*body, nullptr, false);
        if (parsed.is_object()) {
            auto const relay = parsed.find("relay");
            // A relay the job could not carry is no usable relay either.
            if (relay != parsed.end() && relay->is_string() &&
                usableRelay(relay->get<std::string>())) {
                return {Lookup::relay, relay->get<std::string>()};
            }
        }
        return {Lookup::unknownCode, {}};
    }
    return {status == 404 ? Lookup::unknownCode : Lookup::offline, {}};
}

void lookUp(std::string const& code, std::function<void(Lookup)> completion,
            std::chrono::seconds timeout) {
    std::string const url =
        "https://" + Settings::serviceHost() + "/api/relaycode?code=" + escaped(code);
    std::thread([url, completion = std::move(completion), timeout] {
        Lookup answer;
        {
            auto handle = Transfer::request(url, ConnectLimit);
            Transfer::Body body(BodyLimit);
            curl_easy_setopt(handle.get(), CURLOPT_TIMEOUT, static_cast<long>(timeout.count()));
            Transfer::collectBody(handle.get(), body);
            CURLcode const result = curl_easy_perform(handle.get());
            // A transfer that failed (an answer over the limit included) has
            // no complete answer to read.
            answer = result == CURLE_OK ? lookupResult(Transfer::status(handle.get()), body.text)
                                        : Lookup{Lookup::offline, {}};
        }
        // The handle and OpenSSL's state for this thread are gone before the
        // caller hears back: a caller that then ends the process leaves
        // nothing half torn down.
        OPENSSL_thread_stop();
        completion(std::move(answer));
    }).detach();
}

} // namespace Agent
