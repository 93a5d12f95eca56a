/*
 * Runs the bundle's helper as a real process and checks how it hosts Python and the agent script.
 * Each test builds a sandbox with an agent home, picks the script's behaviour by the word given to
 * `environment`, and starts the helper through `Shell::run`. That call returns the exit status and
 * output, while the script leaves run records that `runRecords` reads afterwards. The number of
 * records therefore shows whether the script started at all.
 */
#include "core/shell.h"
#include "support/agent.h"

#include <filesystem>
#include <gtest/gtest.h>

namespace {

TEST(PythonHost, RunsTheScriptInProcessWithItsArgumentsAndStatus) {
    Support::Sandbox sandbox;
    Support::AgentHome agent(sandbox);
    auto env = agent.environment("exit:3");
    // Neither value may reach the script: the record checked below has `PYTHONHOME` replaced by
    // the agent's own and no `PYTHONPATH`.
    env["PYTHONPATH"] = "/nowhere";
    env["PYTHONHOME"] = "/elsewhere";
    // Started by hand, outside the job: no supervisor, even with a look-alike label.
    env["XPC_SERVICE_NAME"] = "com.orlavisto.agent.other";

    auto const result =
        Shell::run(agent.bundle.helper(), agent.jobArguments("a relay with spaces"), env);
    EXPECT_EQ(3, result.status) << result.output;
    EXPECT_NE(std::string::npos, result.output.find("relay up"));

    auto const runs = agent.runRecords();
    // Fatal, because the record is indexed next. Exactly one also means that status 3 led to no
    // second start.
    ASSERT_EQ(1u, runs.size());
    EXPECT_EQ(nlohmann::json(agent.jobArguments("a relay with spaces")), runs[0]["argv"]);
    EXPECT_EQ(agent.pythonHome, runs[0]["env"]["PYTHONHOME"]);
    EXPECT_TRUE(runs[0]["env"]["PYTHONPATH"].is_null());
    EXPECT_EQ("1", runs[0]["env"]["PYTHONUNBUFFERED"]);
}

TEST(PythonHost, OffersTheDesktopModuleWithoutAPythonPath) {
    Support::Sandbox sandbox;
    Support::AgentHome agent(sandbox);
    auto env = agent.environment("desktop");
    env["PYTHONPATH"] = "/nowhere";
    auto const result = Shell::run(agent.bundle.helper(), agent.jobArguments(), env);
    EXPECT_EQ(0, result.status) << result.output;

    auto const runs = agent.runRecords();
    // The `desktop` mode leaves two records: the start with its environment, then what the script
    // found in the module.
    ASSERT_EQ(2u, runs.size()) << result.output;
    EXPECT_TRUE(runs[0]["env"]["PYTHONPATH"].is_null());
    // The bundle's own copy, found by the host; with neither a channel nor a
    // display there is nothing to read.
    auto const& desktop = runs[1]["desktop"];
    EXPECT_EQ(agent.bundle.app + "/Contents/Resources/python/orlavisto_desktop.py",
              desktop["file"]);
    EXPECT_EQ(false, desktop["available"]);
    EXPECT_EQ(nlohmann::json::parse("[null, null]"), desktop["frames"]);
}

TEST(PythonHost, AMarkedChildHostsEvenUnderTheJobLabel) {
    Support::Sandbox sandbox;
    Support::AgentHome agent(sandbox);
    auto env = agent.environment("exit:0");
    env["XPC_SERVICE_NAME"] = "com.orlavisto.agent";
    env["OV_AGENT_CHILD"] = ""; // present at all is enough
    auto const result = Shell::run(agent.bundle.helper(), agent.jobArguments(), env);
    EXPECT_EQ(0, result.status) << result.output;
    EXPECT_EQ(1u, agent.runRecords().size());
}

TEST(PythonHost, AnUnusableRuntimeEndsWith70AndOneLine) {
    Support::Sandbox sandbox;
    Support::AgentHome agent(sandbox);
    auto const library = agent.pythonHome + "/lib/libpython3.14.so.1.0";

    std::filesystem::remove(library);
    auto const missing =
        Shell::run(agent.bundle.helper(), agent.jobArguments(), agent.environment("run"));
    EXPECT_EQ(70, missing.status);
    EXPECT_EQ("OrlaVisto: its Python is missing (" + library +
                  "). Open OrlaVisto from Applications to repair it.\n",
              missing.output);

    // The removal above has to come first, as `create_symlink` fails on an existing name. With a
    // file at the path again, the host gets past the missing-library message and stops at the
    // entry point.
    std::filesystem::create_symlink(OV_NOT_PYTHON, library);
    auto const noEntry =
        Shell::run(agent.bundle.helper(), agent.jobArguments(), agent.environment("run"));
    EXPECT_EQ(70, noEntry.status);
    EXPECT_EQ("OrlaVisto: Py_BytesMain not found in " + library + "\n", noEntry.output);
    EXPECT_TRUE(agent.runRecords().empty());
}

} // namespace
