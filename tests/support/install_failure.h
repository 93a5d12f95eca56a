#pragma once

#include "installer/install_failure.h"

#include <string>

namespace Support {

/// The message an installer operation failed with, or "" when it succeeded.
template <typename Operation> std::string failureOf(Operation operation) {
    try {
        operation();
    } catch (InstallFailure const& failure) {
        return failure.message;
    }
    return "";
}

} // namespace Support
