/*
 * Test helpers for both ends of a desktop channel: one type logs input calls as text lines, the
 * other runs a Python script as a child process that holds the channel. Commands go to the child
 * one per line through a pipe on its standard input, and replies come back as lines of JSON on its
 * standard output.
 */
#pragma once

#include "desktop/agent_channels.h"

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <mutex>
#include <nlohmann/json.hpp>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace Support {

/// What reached the portal's side, as one line per call.
class RecordingSink final : public InputSink {
  public:
    void pointer(double x, double y) override { note("pointer " + number(x) + " " + number(y)); }
    void button(int number, bool pressed) override {
        note("button " + std::to_string(number) + " " + (pressed ? "down" : "up"));
    }
    void scroll(double dx, double dy) override { note("scroll " + number(dx) + " " + number(dy)); }
    void key(uint32_t keysym, bool pressed) override {
        note("key " + std::to_string(keysym) + " " + (pressed ? "down" : "up"));
    }
    // Returns a copy taken under the lock, so a test can inspect it while another thread is still
    // recording.
    std::vector<std::string> calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }

  private:
    // Drops the fraction toward zero, so 12.9 is logged as "12" and -0.5 as "0".
    static std::string number(double value) { return std::to_string(static_cast<int>(value)); }
    void note(std::string call) {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
    }
    std::mutex mutex_;
    std::vector<std::string> calls_;
};

/// The fixture agent under Debian's Python with its channel as descriptor 3,
/// as the supervisor hands it over, driven through its standard input.
class PythonAgent {
  public:
    explicit PythonAgent(DesktopModule::Channel channel) : PythonAgent(channel.fd) {}
    // Takes ownership of the channel: the parent's descriptor is closed once the spawn has been
    // tried.
    explicit PythonAgent(int channel) {
        int in[2];
        int out[2];
        // Close-on-exec keeps the original pipe ends out of the child; the copies made by dup2
        // below do not inherit the flag.
        EXPECT_EQ(0, ::pipe2(in, O_CLOEXEC));
        EXPECT_EQ(0, ::pipe2(out, O_CLOEXEC));
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        // Comes last so that a pipe end numbered 3 is already copied before being overwritten.
        posix_spawn_file_actions_adddup2(&actions, channel, 3);
        std::string const script = std::string(OV_FIXTURES) + "/frames_agent.py";
        std::string const modules = std::string(OV_BUILT_BUNDLE) + "/Contents/Resources/python";
        char const* argv[] = {"/usr/bin/python3", script.c_str(), modules.c_str(), nullptr};
        std::vector<std::string> env{"OV_DESKTOP_CHANNEL=3", "PATH=/usr/bin:/bin"};
        // Points into the strings of env, which must stay unchanged until the spawn returns.
        std::vector<char*> envp;
        for (auto& entry : env) {
            envp.push_back(entry.data());
        }
        envp.push_back(nullptr);
        EXPECT_EQ(0, ::posix_spawn(&pid_, argv[0], &actions, nullptr, const_cast<char**>(argv),
                                   envp.data()));
        // With the parent's copy of the write end closed, answer() sees end of file once the child
        // exits.
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        ::close(channel); // the child has its copy
        commands_ = ::fdopen(in[1], "w");
        answers_ = ::fdopen(out[0], "r");
    }
    // The kill comes before waitpid so that reaping cannot hang on a child that ignores its closed
    // input.
    ~PythonAgent() {
        ::fclose(commands_);
        ::fclose(answers_);
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    PythonAgent(PythonAgent const&) = delete;
    PythonAgent& operator=(PythonAgent const&) = delete;

    void send(std::string const& command) {
        std::fputs((command + "\n").c_str(), commands_);
        // Without the flush the command could sit in the buffer while ask() blocks waiting for its
        // reply.
        std::fflush(commands_);
    }
    // Blocks until a line arrives. End of file gives the JSON string "no answer", and malformed
    // text gives a discarded value instead of an exception.
    nlohmann::json answer() {
        char line[4096];
        if (std::fgets(line, sizeof(line), answers_) == nullptr) {
            return "no answer";
        }
        return nlohmann::json::parse(line, nullptr, false);
    }
    nlohmann::json ask(std::string const& command) {
        send(command);
        return answer();
    }

  private:
    pid_t pid_ = -1;
    FILE* commands_ = nullptr;
    FILE* answers_ = nullptr;
};

} // namespace Support
