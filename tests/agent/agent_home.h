#pragma once

#include "core/paths.h"
#include "support/sandbox.h"

#include <filesystem>
#include <gtest/gtest.h>

namespace Support {

/// Paths are fixed at first use, so each agent test program has one home
/// folder, set before any test starts and emptied before each test.
inline Sandbox& agentHome() {
    static Sandbox sandbox;
    return sandbox;
}

inline bool const agentHomeSet = [] {
    // Both Applications folders inside it: a copy installed on this machine
    // would otherwise keep the test bundle from taking the job.
    return ::setenv("HOME", agentHome().path().c_str(), 1) == 0 &&
           ::setenv("OV_SYSTEM_APPLICATIONS", (agentHome() / "opt").c_str(), 1) == 0;
}();

inline void emptyAgentHome() {
    EXPECT_TRUE(agentHomeSet);
    EXPECT_EQ(agentHome().path(), Paths::home());
    for (auto const& entry : std::filesystem::directory_iterator(agentHome().path())) {
        std::filesystem::remove_all(entry.path());
    }
    // Installed, as far as the job is concerned: removal takes it away, and
    // nothing installs the job without it.
    std::filesystem::create_directories(Paths::agentDir());
}

} // namespace Support
