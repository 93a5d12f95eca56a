#pragma once

#include "core/files.h"
#include "support/process.h"
#include "support/sandbox.h"

#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <sstream>

namespace Support {

/// The stand-in service on 127.0.0.1 with its own test CA. Its slow pieces
/// (runtime archive, wheels) come from a cache shared by all tests.
class Standin {
  public:
    explicit Standin(Sandbox const& sandbox) : state_(sandbox / "standin") {
        server_.emplace(OV_STANDIN,
                        std::vector<std::string>{"--state", state_, "--cache", OV_STANDIN_CACHE},
                        environment(), sandbox / "standin.log");
        std::string line;
        bool const started = waitFor(
            [&] {
                auto const text = Files::read(sandbox / "standin.log").value_or("");
                line = text.substr(0, text.find('\n'));
                return text.find('\n') != std::string::npos || !server_->running();
            },
            std::chrono::seconds(120)); // the first start builds the cache
        EXPECT_TRUE(started && line.starts_with("https://"))
            << Files::read(sandbox / "standin.log").value_or("");
        std::istringstream words(line);
        std::string address, ca, sha;
        words >> address >> ca >> sha;
        host_ = address.substr(std::string("https://").size());
        ca_ = ca.substr(3);
        sha256_ = sha.substr(7);
    }
    ~Standin() {
        server_->signal(SIGTERM);
        server_->wait(std::chrono::seconds(5));
    }

    std::string const& host() const { return host_; }
    std::string const& caFile() const { return ca_; }
    std::string const& runtimeSHA256() const { return sha256_; }
    std::string url(std::string const& path) const { return "https://" + host_ + path; }
    /// The folder it serves: tests change what it answers by changing files.
    std::string www() const { return state_ + "/www"; }

    /// Trust only the stand-in's CA and point every host setting at it, for
    /// this process and the programs it starts.
    void useInThisProcess() const {
        ::setenv("SSL_CERT_FILE", ca_.c_str(), 1);
        ::unsetenv("SSL_CERT_DIR");
        ::setenv("PIP_CERT", ca_.c_str(), 1);
        ::setenv("REQUESTS_CA_BUNDLE", ca_.c_str(), 1);
        ::setenv("PIP_INDEX_URL", url("/simple/").c_str(), 1);
        ::setenv("OV_SERVICE_HOST", host_.c_str(), 1);
        ::setenv("OV_RUNTIME_HOST", host_.c_str(), 1);
        ::setenv("OV_RUNTIME_SHA256", sha256_.c_str(), 1);
    }

  private:
    std::string state_;
    std::optional<Process> server_;
    std::string host_, ca_, sha256_;
};

} // namespace Support
