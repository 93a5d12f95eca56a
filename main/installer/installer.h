#pragma once

#include "core/shell.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

/// One install run: brings the home folder to a verified runtime with its
/// packages, the agent script and the action table. Every operation that can
/// fail throws InstallFailure with a sentence for the user; two steps pass on
/// the platform's own error (std::filesystem_error) as it is.
class Installer {
  public:
    using Report = std::function<void(std::string const& text)>;
    using Progress = std::function<void(int64_t written, int64_t expected)>;

    static constexpr char const* userAgent = "Mozilla/5.0 (Macintosh) OrlaVisto-Setup/1.0";
    static constexpr char const* runtimeID = "cpython-3.14.10+20261110";
    static char const* const packagesID;
    static char const* const runtimeFile;
    static std::vector<std::string> const required;
    static std::vector<std::string> const liveVideo;

    static std::string runtimeBase();
    static std::string agentBase();

    static bool runtimeReady();
    static bool isReady();

    /// `stopHelper` stops the helper job before its runtime is replaced.
    explicit Installer(std::function<void()> stopHelper);

    void run(Report const& report);

    void download(std::string const& url, std::string const& target, Progress progress);
    std::string fetch(std::string const& url);
    void write(std::string const& bytes, std::string const& path);
    std::string sha256(std::string const& path);
    Shell::Result pip(std::string const& interpreter, std::vector<std::string> const& pins);
    /// The archive's digest against the pinned one.
    void verify(std::string const& archive);
    /// A fresh staging folder with the archive unpacked and its interpreter checked.
    void unpack(std::string const& archive, std::string const& staging);

    /// Seconds without a byte before a transfer is given up, and the most
    /// that connecting may take; tests shorten it.
    long idleLimit = 60;

  private:
    void installRuntime(Report const& report);

    std::function<void()> stopHelper_;
};

/// The last three non-empty lines of a program's output, joined by spaces.
std::string outputTail(std::string const& output);

/// The report for download progress: whole megabytes of 1,000,000 bytes.
std::string downloadText(int64_t written, int64_t expected);
