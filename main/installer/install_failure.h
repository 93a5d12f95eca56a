#pragma once

#include <stdexcept>
#include <string>

/// Every installer failure the user is shown: `message` is a finished sentence.
struct InstallFailure : std::runtime_error {
    explicit InstallFailure(std::string text)
        : std::runtime_error(text), message(std::move(text)) {}
    std::string message;
};
