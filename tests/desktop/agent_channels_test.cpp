#include "desktop/channel_wire.h"
#include "python_agent.h"
#include "support/sandbox.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <optional>
#include <poll.h>
#include <span>
#include <sys/mman.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using Support::PythonAgent;
using Support::RecordingSink;

namespace {

FrameView frameOf(uint32_t width, uint32_t height, uint32_t stride, uint8_t const* pixels) {
    FrameView frame;
    frame.width = width;
    frame.height = height;
    frame.stride = stride;
    frame.pixels = pixels;
    return frame;
}

/// A BGRx picture whose first and last pixels tell which one it is.
struct Picture {
    Picture(uint32_t width, uint32_t height, uint8_t mark)
        : width(width), height(height), stride(width * 4 + 32), bytes(stride * height, 0) {
        uint8_t const first[] = {mark, 2, 3, 0};
        uint8_t const last[] = {4, 5, mark, 0};
        std::copy(first, first + 4, bytes.begin());
        std::copy(last, last + 4, bytes.begin() + stride * (height - 1) + (width - 1) * 4);
    }
    FrameView view() const { return frameOf(width, height, stride, bytes.data()); }
    nlohmann::json first() const { return {bytes[0], 2, 3, 0}; }
    nlohmann::json last() const { return {4, 5, bytes[0], 0}; }
    uint32_t width, height, stride;
    std::vector<uint8_t> bytes;
};

TEST(AgentChannels, TheAgentReadsTheNewestFrameInPlaceWithIncreasingSerials) {
    RecordingSink sink;
    AgentChannels channels(sink);
    channels.setGrant(true, false);
    PythonAgent agent(channels.connect());
    EXPECT_EQ(true, agent.ask("available"));
    EXPECT_TRUE(agent.ask("frame 0.1").is_null()) << "no frame yet";

    // Waiting for the first frame: it comes when published.
    Picture const small(64, 32, 10);
    agent.send("frame 30");
    channels.publish(small.view());
    auto const first = agent.answer();
    EXPECT_EQ(1, first["serial"]);
    EXPECT_EQ(64, first["width"]);
    EXPECT_EQ(32, first["height"]);
    EXPECT_EQ(small.stride, first["stride"]);
    EXPECT_EQ("BGRx", first["format"]);
    EXPECT_EQ(true, first["readonly"]);
    EXPECT_EQ(small.first(), first["first"]);
    EXPECT_EQ(small.last(), first["last"]);
    EXPECT_GE(first["age"].get<double>(), 0);
    EXPECT_LT(first["age"].get<double>(), 10);

    // A still screen: the same frame again.
    EXPECT_EQ(1, agent.ask("frame 1")["serial"]);

    // Only the newest of several counts.
    for (uint8_t mark = 11; mark <= 13; ++mark) {
        channels.publish(Picture(64, 32, mark).view());
    }
    auto const newest = agent.ask("frame 1");
    EXPECT_EQ(4, newest["serial"]);
    EXPECT_EQ(Picture(64, 32, 13).first(), newest["first"]);

    // Larger than the slots: a new memory file, and the right pixels in it.
    Picture const large(1280, 720, 20);
    channels.publish(large.view());
    auto const resized = agent.ask("frame 1");
    EXPECT_EQ(5, resized["serial"]);
    EXPECT_EQ(1280, resized["width"]);
    EXPECT_EQ(720, resized["height"]);
    EXPECT_EQ(large.first(), resized["first"]);
    EXPECT_EQ(large.last(), resized["last"]);
}

TEST(AgentChannels, AScriptThatNeverAsksForFramesIsSentNoMemory) {
    // Most scripts never read their channel: whatever it carries stays
    // queued in the socket, memory files included, until the agent ends.
    RecordingSink sink;
    AgentChannels channels(sink);
    channels.setGrant(true, true);
    int const silent = channels.connect().fd;
    ASSERT_GE(silent, 0);
    for (uint32_t const width : {64u, 640u, 1280u, 64u, 1920u}) {
        channels.publish(Picture(width, width / 2, 1).view());
    }
    int files = 0;
    int messages = 0;
    for (;;) {
        char data[256];
        iovec part{data, sizeof data};
        alignas(cmsghdr) char control[CMSG_SPACE(4 * sizeof(int))];
        msghdr header{};
        header.msg_iov = &part;
        header.msg_iovlen = 1;
        header.msg_control = control;
        header.msg_controllen = sizeof control;
        if (::recvmsg(silent, &header, MSG_DONTWAIT) <= 0) {
            break;
        }
        ++messages;
        for (auto* c = CMSG_FIRSTHDR(&header); c != nullptr; c = CMSG_NXTHDR(&header, c)) {
            files += c->cmsg_type == SCM_RIGHTS ? 1 : 0;
        }
    }
    ::close(silent);
    EXPECT_EQ(1, messages) << "the grant only";
    EXPECT_EQ(0, files);
}

TEST(AgentChannels, TheSlotAnAgentHoldsIsNeverWrittenWhileItReads) {
    RecordingSink sink;
    AgentChannels channels(sink);
    PythonAgent agent(channels.connect());
    Picture const held(64, 32, 1);
    channels.publish(held.view());
    EXPECT_EQ(held.first(), agent.ask("frame 1")["first"]);
    // More frames than slots while the agent holds the first one.
    for (uint8_t mark = 2; mark < 12; ++mark) {
        channels.publish(Picture(64, 32, mark).view());
    }
    EXPECT_EQ(held.first(), agent.ask("again"));
    EXPECT_EQ(Picture(64, 32, 11).first(), agent.ask("frame 1")["first"]);
}

TEST(AgentChannels, InputReachesTheSinkOnlyWhileGranted) {
    RecordingSink sink;
    AgentChannels channels(sink);
    channels.setGrant(true, false);
    PythonAgent agent(channels.connect());
    channels.publish(Picture(8, 8, 1).view());
    // Only the screen: input is refused, and the agent is told so.
    EXPECT_EQ(false, agent.ask("controls"));
    EXPECT_EQ(false, agent.ask("pointer 10 20"));
    EXPECT_EQ(false, agent.ask("key 0x61 1"));
    // The channel is in order: once the frame's answer is in, the input sent
    // before it was handled.
    EXPECT_EQ(1, agent.ask("frame 1")["serial"]);
    EXPECT_TRUE(sink.calls().empty());

    channels.setGrant(true, true);
    struct Case {
        char const* command;
        char const* call;
    };
    Case const cases[] = {
        {"pointer 640 360", "pointer 640 360"}, {"button 1 1", "button 1 down"},
        {"button 3 0", "button 3 up"},          {"scroll 0 -2", "scroll 0 -2"},
        {"key 0xff0d 1", "key 65293 down"},     {"key 97 0", "key 97 up"},
    };
    std::vector<std::string> expected;
    EXPECT_EQ(true, agent.ask("controls"));
    for (auto const& c : cases) {
        EXPECT_EQ(true, agent.ask(c.command));
        expected.push_back(c.call);
    }
    channels.publish(Picture(8, 8, 2).view());
    EXPECT_EQ(2, agent.ask("frame 1")["serial"]);
    EXPECT_EQ(expected, sink.calls());

    // The end of control releases what the agent still held down, newest
    // first, and nothing more goes through.
    channels.setGrant(true, false);
    expected.push_back("key 65293 up");
    expected.push_back("button 1 up");
    EXPECT_EQ(true, agent.ask("available")); // the screen stays granted
    EXPECT_EQ(false, agent.ask("controls"));
    EXPECT_EQ(false, agent.ask("pointer 1 1"));
    EXPECT_EQ(false, agent.ask("key 0xff0d 0"));
    channels.publish(Picture(8, 8, 3).view());
    EXPECT_EQ(3, agent.ask("frame 1")["serial"]);
    EXPECT_EQ(expected, sink.calls());
}

TEST(AgentChannels, WhatAnAgentHeldDownIsReleasedWhenItsChannelCloses) {
    for (bool const killed : {true, false}) {
        RecordingSink sink;
        AgentChannels channels(sink);
        channels.setGrant(true, true);
        {
            auto const channel = channels.connect();
            PythonAgent agent(channel);
            EXPECT_EQ(true, agent.ask("key 0x61 1"));
            EXPECT_EQ(true, agent.ask("key 0x62 1"));
            EXPECT_EQ(true, agent.ask("key 0x62 0"));
            EXPECT_EQ(true, agent.ask("button 1 1"));
            EXPECT_TRUE(Support::waitFor([&] { return sink.calls().size() == 4; }));
            if (!killed) {
                // The supervisor saw it end while a process it left keeps
                // the channel open.
                channels.ended(channel.id);
            }
        } // killed here
        EXPECT_TRUE(Support::waitFor([&] { return sink.calls().size() == 6; })) << killed;
        EXPECT_EQ((std::vector<std::string>{"key 97 down", "key 98 down", "key 98 up",
                                            "button 1 down", "key 97 up", "button 1 up"}),
                  sink.calls())
            << killed;
    }
}

/// A desktop that takes input slower than the agent sends it: room for a few
/// calls at a time, handed on one by one.
class SlowSink final : public InputSink {
  public:
    static constexpr size_t Room = 32;
    ~SlowSink() override { stop(); }
    void start(AgentChannels& channels) {
        thread_ = std::thread([this, &channels] {
            std::unique_lock lock(mutex_);
            while (!stopping_) {
                if (waiting_.empty()) {
                    changed_.wait(lock);
                    continue;
                }
                recorded_.push_back(waiting_.front());
                waiting_.pop_front();
                if (full_ && waiting_.size() < Room) {
                    full_ = false;
                    channels.inputRoom();
                }
                lock.unlock();
                std::this_thread::sleep_for(std::chrono::microseconds(100));
                lock.lock();
            }
        });
    }
    void stop() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    void pointer(double, double) override {}
    void button(int, bool) override {}
    void scroll(double, double) override {}
    void key(uint32_t keysym, bool pressed) override {
        std::lock_guard lock(mutex_);
        waiting_.push_back(std::to_string(keysym) + (pressed ? " down" : " up"));
        most_ = std::max(most_, waiting_.size());
        changed_.notify_all();
    }
    bool hasRoom() override {
        std::lock_guard lock(mutex_);
        full_ = waiting_.size() >= Room;
        return !full_;
    }
    std::vector<std::string> recorded() {
        std::lock_guard lock(mutex_);
        return recorded_;
    }
    size_t most() {
        std::lock_guard lock(mutex_);
        return most_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::string> waiting_;
    std::vector<std::string> recorded_;
    size_t most_ = 0;
    bool full_ = false;
    bool stopping_ = false;
    std::thread thread_;
};

TEST(AgentChannels, ASlowDesktopMakesTheAgentWaitAndLosesNoKey) {
    SlowSink sink;
    AgentChannels channels(sink);
    sink.start(channels);
    // The sink's thread calls the channels: it ends before they do.
    struct StopFirst {
        SlowSink& sink;
        ~StopFirst() { sink.stop(); }
    } stopFirst{sink};
    channels.setGrant(true, true);
    PythonAgent agent(channels.connect());
    size_t const letters = 3000;
    EXPECT_EQ(2 * letters, agent.ask("type " + std::to_string(letters)));
    EXPECT_TRUE(Support::waitFor([&] { return sink.recorded().size() == 2 * letters; }));
    auto const recorded = sink.recorded();
    ASSERT_EQ(2 * letters, recorded.size());
    for (size_t n = 0; n < letters; ++n) {
        auto const keysym = std::to_string(0x61 + n % 26);
        ASSERT_EQ(keysym + " down", recorded[2 * n]) << n;
        ASSERT_EQ(keysym + " up", recorded[2 * n + 1]) << n;
    }
    // The agent waited rather than the desktop's queue growing.
    EXPECT_LE(sink.most(), SlowSink::Room + 1);
}

TEST(AgentChannels, EachRestartedAgentGetsTheFramesAndDeadOnesHoldNothing) {
    RecordingSink sink;
    AgentChannels channels(sink);
    channels.setGrant(true, true);
    // More agents in turn than there are slots, each ending while it holds
    // one: the slots of the dead are free again.
    for (uint8_t run = 1; run <= 6; ++run) {
        Picture const picture(32 * run, 16, run);
        channels.publish(picture.view());
        PythonAgent agent(channels.connect());
        EXPECT_EQ(true, agent.ask("available"));
        auto const frame = agent.ask("frame 2");
        EXPECT_EQ(run, frame["serial"]) << int(run);
        EXPECT_EQ(picture.width, frame["width"]);
        EXPECT_EQ(picture.first(), frame["first"]);
        EXPECT_EQ(true, agent.ask("pointer " + std::to_string(run) + " 0"));
    }
    EXPECT_TRUE(Support::waitFor([&] { return sink.calls().size() == 6; }));
    EXPECT_EQ("pointer 6 0", sink.calls().back());

    // Two at once each see the newest frame.
    PythonAgent one(channels.connect());
    PythonAgent two(channels.connect());
    channels.publish(Picture(16, 16, 42).view());
    EXPECT_EQ(7, one.ask("frame 2")["serial"]);
    EXPECT_EQ(7, two.ask("frame 2")["serial"]);
}

/// One message from the module, read by hand as an agent's side would.
struct Told {
    ChannelWire::Tell kind{};
    std::vector<uint8_t> bytes;
    int file = -1;
};

std::optional<Told> receive(int socket, int waitMs = 10000) {
    pollfd ready{socket, POLLIN, 0};
    if (::poll(&ready, 1, waitMs) <= 0) {
        return std::nullopt;
    }
    Told told;
    told.bytes.resize(1024);
    iovec part{told.bytes.data(), told.bytes.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msghdr header{};
    header.msg_iov = &part;
    header.msg_iovlen = 1;
    header.msg_control = control;
    header.msg_controllen = sizeof control;
    auto const got = ::recvmsg(socket, &header, MSG_CMSG_CLOEXEC);
    if (got <= 0) {
        return std::nullopt;
    }
    told.bytes.resize(static_cast<size_t>(got));
    told.kind = static_cast<ChannelWire::Tell>(told.bytes[0]);
    if (auto* rights = CMSG_FIRSTHDR(&header); rights != nullptr) {
        std::memcpy(&told.file, CMSG_DATA(rights), sizeof(int));
    }
    return told;
}

void askForFrame(int socket) {
    auto const ask = ChannelWire::Ask::frame;
    ASSERT_EQ(1, ::send(socket, &ask, 1, MSG_NOSIGNAL));
}

TEST(AgentChannels, AgentsCanNeitherWriteNorResizeTheFrameMemory) {
    RecordingSink sink;
    AgentChannels channels(sink);
    channels.setGrant(true, false);
    PythonAgent agent(channels.connect());
    Picture const picture(64, 32, 9);
    channels.publish(picture.view());
    EXPECT_EQ(picture.first(), agent.ask("frame 1")["first"]);

    auto const attempts = agent.ask("tamper");
    ASSERT_TRUE(attempts.is_object()) << attempts;
    for (auto const& [attempt, result] : attempts.items()) {
        EXPECT_EQ("refused", result) << attempt;
    }
    EXPECT_EQ(9u, attempts.size()) << attempts;
    EXPECT_EQ(picture.first(), agent.ask("again"));
    channels.publish(Picture(64, 32, 10).view());
    auto const next = agent.ask("frame 1");
    EXPECT_EQ(2, next["serial"]);
    EXPECT_EQ(Picture(64, 32, 10).last(), next["last"]);
}

TEST(AgentChannels, WhatTheSharedHeaderSaysNeverChangesTheAnswers) {
    RecordingSink sink;
    AgentChannels channels(sink);
    PythonAgent agent(channels.connect());
    Picture const picture(64, 32, 5);
    channels.publish(picture.view());

    // The module's own mapping is the only writable one; the header in it
    // is what an agent (or a fault) could have scribbled over.
    uint8_t* header = nullptr;
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);) {
        if (line.find("memfd:orlavisto-frames") != std::string::npos &&
            line.find(" rw-s ") != std::string::npos) {
            header = reinterpret_cast<uint8_t*>(std::stoull(line, nullptr, 16));
        }
    }
    ASSERT_NE(nullptr, header);
    auto* shared = reinterpret_cast<ChannelWire::Header*>(header);
    shared->latestSlot = 3;
    for (auto& slot : shared->slot) {
        slot = ChannelWire::Slot{77, 4096, 4096, 1, 0, uint64_t(1) << 40, 0};
    }

    auto const frame = agent.ask("frame 1");
    EXPECT_EQ(1, frame["serial"]) << frame;
    EXPECT_EQ(64, frame["width"]);
    EXPECT_EQ(32, frame["height"]);
    EXPECT_EQ(picture.stride, frame["stride"]);
    EXPECT_EQ(picture.first(), frame["first"]);
    EXPECT_EQ(picture.last(), frame["last"]);
}

TEST(AgentChannels, WhatDidNotGoOutIsSentOnceThereIsRoom) {
    RecordingSink sink;
    AgentChannels channels(sink);
    channels.setGrant(true, false);
    Picture const picture(64, 32, 3);
    channels.publish(picture.view());
    int const full = channels.connect().fd;
    ASSERT_GE(full, 0);
    // Grant changes the agent does not read, far more than its socket holds.
    constexpr int changes = 4096;
    for (int change = 0; change < changes; ++change) {
        channels.setGrant(true, change % 2 == 0);
    }
    channels.setGrant(true, true);
    askForFrame(full);
    // Another agent's answer: the channels' thread read the first one's
    // request, sent earlier, in the same round or before.
    int const other = channels.connect().fd;
    askForFrame(other);
    std::optional<Told> told;
    while ((told = receive(other)) && told->kind != ChannelWire::Tell::frame) {
        if (told->file >= 0) {
            ::close(told->file);
        }
    }
    ASSERT_TRUE(told.has_value()) << "the other agent got its frame";

    // Reading makes room: the newest grant, the memory file and the frame
    // follow what was queued.
    int grants = 0;
    std::optional<ChannelWire::GrantMessage> lastGrant;
    std::optional<ChannelWire::MemoryMessage> memory;
    int file = -1;
    std::optional<ChannelWire::FrameMessage> frame;
    while (!frame && (told = receive(full))) {
        switch (told->kind) {
        case ChannelWire::Tell::grant:
            ++grants;
            lastGrant.emplace();
            std::memcpy(&*lastGrant, told->bytes.data(),
                        std::min(sizeof(*lastGrant), told->bytes.size()));
            break;
        case ChannelWire::Tell::memory:
            memory.emplace();
            std::memcpy(&*memory, told->bytes.data(),
                        std::min(sizeof(*memory), told->bytes.size()));
            file = told->file;
            break;
        case ChannelWire::Tell::frame:
            frame.emplace();
            std::memcpy(&*frame, told->bytes.data(), std::min(sizeof(*frame), told->bytes.size()));
            break;
        case ChannelWire::Tell::reach:
            break;
        }
    }
    EXPECT_LT(grants, changes) << "the socket was full when the request came";
    ASSERT_TRUE(lastGrant.has_value());
    EXPECT_EQ(1, +lastGrant->screen);
    EXPECT_EQ(1, +lastGrant->input) << "the newest grant came";
    ASSERT_TRUE(memory.has_value()) << "the memory file came again";
    ASSERT_GE(file, 0);
    ASSERT_TRUE(frame.has_value());
    // Copies: the wire's fields are packed, and a reference may not bind to them.
    EXPECT_EQ(+memory->generation, +frame->generation);
    EXPECT_EQ(1u, +frame->frame.serial);
    auto* pixels =
        static_cast<uint8_t*>(::mmap(nullptr, memory->size, PROT_READ, MAP_SHARED, file, 0));
    ASSERT_NE(MAP_FAILED, pixels);
    EXPECT_EQ(picture.first(), nlohmann::json(std::vector<int>(pixels + frame->frame.offset,
                                                               pixels + frame->frame.offset + 4)));
    ::munmap(pixels, memory->size);
    ::close(file);
    ::close(full);
    ::close(other);
}

TEST(AgentChannels, ProgramsTheAgentRunsNeverTakeTheirDescriptor3ForTheChannel) {
    RecordingSink sink;
    AgentChannels channels(sink);
    channels.setGrant(true, true);
    PythonAgent agent(channels.connect());
    channels.publish(Picture(8, 8, 1).view());
    EXPECT_TRUE(agent.ask("environment").is_null()) << "the module took the name out";
    // Descriptor 3 of the program is a socket of another kind: inherited
    // from the agent's environment, or named there by the program's starter.
    struct Case {
        char const* environment;
        nlohmann::json named;
    };
    for (auto const& [environment, named] : {Case{"inherited", nullptr}, Case{"named", "3"}}) {
        auto const seen = agent.ask(std::string("program ") + environment);
        ASSERT_TRUE(seen.is_object()) << seen;
        EXPECT_EQ(named, seen["named"]) << environment;
        EXPECT_EQ(false, seen["available"]) << environment;
        EXPECT_EQ(false, seen["frame"]) << environment;
        EXPECT_EQ(true, seen["fd 3 open"]) << environment;
        EXPECT_EQ(0, seen["received"]) << environment << ": nothing was sent on it";
    }
    // The agent's own channel is untouched.
    EXPECT_EQ(1, agent.ask("frame 1")["serial"]);
}

/// An agent child that left a process behind with its channel, as the
/// supervisor runs them one after the other.
struct EscapedRun {
    pid_t leftBehind = 0;
    std::string report;
};

TEST(AgentChannels, ProcessesDeadAgentsLeftBehindNeverStopTheNextAgentsFrames) {
    // With the supervisor's word that each agent ended, and without it.
    for (bool const supervisorTells : {true, false}) {
        SCOPED_TRACE(supervisorTells ? "told" : "not told");
        Support::Sandbox sandbox;
        RecordingSink sink;
        AgentChannels channels(sink);
        channels.setGrant(true, true);
        uint8_t mark = 0;
        std::vector<EscapedRun> runs;
        for (int run = 0; run < 3; ++run) {
            channels.publish(Picture(64, 32, ++mark).view());
            auto const channel = channels.connect();
            std::optional<PythonAgent> agent(std::in_place, channel);
            EXPECT_EQ(mark, agent->ask("frame 2")["serial"]);
            EscapedRun escaped{0, sandbox / ("left-behind-" + std::to_string(run))};
            escaped.leftBehind = agent->ask("escape " + escaped.report).get<pid_t>();
            runs.push_back(escaped);
            agent.reset(); // killed and reaped: the supervisor's child ended
            if (supervisorTells) {
                channels.ended(channel.id);
            }
        }

        // The screen changes; the next agent sees every change.
        PythonAgent next(channels.connect());
        for (int change = 0; change < 5; ++change) {
            Picture const picture(64, 32, ++mark);
            channels.publish(picture.view());
            auto const frame = next.ask("frame 2");
            EXPECT_EQ(mark, frame["serial"]) << change;
            EXPECT_EQ(picture.first(), frame["first"]) << change;
        }
        for (auto const& run : runs) {
            if (supervisorTells) {
                // The one left behind finds its channel closed.
                EXPECT_TRUE(Support::waitFor([&] {
                    std::ifstream report(run.report);
                    std::string word;
                    return report >> word && word == "closed";
                }));
            }
            ::kill(run.leftBehind, SIGKILL);
        }
    }
}

TEST(AgentChannels, OneAgentTakesFramesInOneThreadWhileAnotherSendsInput) {
    RecordingSink sink;
    AgentChannels channels(sink);
    channels.setGrant(true, true);
    PythonAgent agent(channels.connect());
    std::atomic<bool> done{false};
    // A screen that changes 50 times a second.
    std::thread screen([&] {
        for (uint8_t n = 1; !done; ++n) {
            channels.publish(Picture(64, 32, n).view());
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    agent.send("threads 3");
    auto const seen = agent.answer();
    done = true;
    screen.join();
    EXPECT_EQ(nlohmann::json::array(), seen["errors"]);
    // Frames kept coming through the whole run, while the other thread's
    // input and questions went on.
    EXPECT_GT(seen["serials"].get<int>(), 50) << seen.dump();
    EXPECT_GT(seen["accepted"].get<int>(), 100) << seen.dump();
    EXPECT_EQ(0, seen["refused"]) << seen.dump();
    EXPECT_GT(seen["available"].get<int>(), 30) << seen.dump();
    EXPECT_TRUE(
        Support::waitFor([&] { return sink.calls().size() >= seen["accepted"].get<size_t>(); }));
}

} // namespace

namespace {

TEST(AgentChannels, WhenTheHelperGoesAwayTheAgentSeesNothingMoreAndKeepsRunning) {
    auto sink = std::make_unique<RecordingSink>();
    auto channels = std::make_unique<AgentChannels>(*sink);
    channels->setGrant(true, true);
    PythonAgent agent(channels->connect());
    channels->publish(Picture(8, 8, 1).view());
    EXPECT_EQ(1, agent.ask("frame 1")["serial"]);

    channels.reset();
    EXPECT_EQ(false, agent.ask("available"));
    EXPECT_TRUE(agent.ask("frame 0.1").is_null());
    EXPECT_EQ(false, agent.ask("controls"));
    EXPECT_EQ(false, agent.ask("pointer 1 1"));
}

} // namespace

namespace {

using ChannelWire::Rect;

/// A screen of `width` x `height`, each pixel a word, changed a rectangle
/// at a time; the changes are what a producer's damage says.
struct Screen {
    uint32_t width = 96;
    uint32_t height = 64;
    std::vector<uint32_t> pixels = std::vector<uint32_t>(width * height, 0);
    uint32_t next = 1;
    void change(Rect r) {
        for (uint32_t y = r.y; y < r.y + r.height; ++y) {
            for (uint32_t x = r.x; x < r.x + r.width; ++x) {
                pixels[y * width + x] = next;
            }
        }
        ++next;
    }
    FrameView view(std::optional<std::span<Rect const>> damage) const {
        auto frame =
            frameOf(width, height, width * 4, reinterpret_cast<uint8_t const*>(pixels.data()));
        frame.damage = damage;
        return frame;
    }
};

/// Pixels that differ between two pictures and lie in no rectangle.
size_t missed(std::vector<uint32_t> const& before, std::vector<uint32_t> const& after,
              uint32_t width, nlohmann::json const& damage) {
    size_t count = 0;
    for (size_t i = 0; i < after.size(); ++i) {
        uint32_t const x = i % width;
        uint32_t const y = i / width;
        bool covered = false;
        for (auto const& r : damage) {
            covered = covered || (x >= r[0].get<uint32_t>() && y >= r[1].get<uint32_t>() &&
                                  x < r[0].get<uint32_t>() + r[2].get<uint32_t>() &&
                                  y < r[1].get<uint32_t>() + r[3].get<uint32_t>());
        }
        count += before[i] != after[i] && !covered;
    }
    return count;
}

TEST(AgentChannels, DamageCoversEveryChangeSinceTheAgentsLastFrame) {
    RecordingSink sink;
    AgentChannels channels(sink);
    PythonAgent agent(channels.connect());
    Screen screen;
    std::map<int, std::vector<uint32_t>> shown; // by serial
    std::vector<uint32_t> seen;                 // the picture the agent saw last
    auto publish = [&](std::vector<Rect> const& changes, bool said = true) {
        for (auto const& r : changes) {
            screen.change(r);
        }
        channels.publish(
            screen.view(said ? std::optional(std::span<Rect const>(changes)) : std::nullopt));
        shown[int(shown.size()) + 1] = screen.pixels;
    };
    struct Case {
        char const* what;
        std::vector<std::vector<Rect>> frames; // published before the agent asks
        bool said;
        std::optional<std::vector<Rect>> told; // what the agent is told, where exact
    };
    auto const whole = std::vector<Rect>{{0, 0, 96, 64}};
    std::vector<Rect> many;
    for (uint32_t i = 0; i < 40; ++i) {
        many.push_back({i * 2, i, 1, 1});
    }
    using Rects = std::vector<Rect>;
    std::vector<Case> const cases{
        {"the first frame", {{{1, 1, 2, 2}}}, true, whole},
        {"one change", {{{10, 20, 5, 4}}}, true, Rects{{10, 20, 5, 4}}},
        {"frames skipped add up",
         {{{0, 0, 3, 3}}, {{50, 40, 8, 8}, {90, 0, 6, 2}}},
         true,
         Rects{{0, 0, 3, 3}, {50, 40, 8, 8}, {90, 0, 6, 2}}},
        {"nothing new", {}, true, Rects{}},
        {"a producer that does not say", {{{5, 5, 1, 1}}}, false, whole},
        {"too many stay a few", {many}, true, std::nullopt},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        for (auto const& changes : c.frames) {
            publish(changes, c.said);
        }
        auto const frame = agent.ask("frame 1");
        ASSERT_TRUE(frame.is_object()) << frame;
        if (c.told.has_value()) {
            nlohmann::json told = nlohmann::json::array();
            for (auto const& r : *c.told) {
                told.push_back({r.x, r.y, r.width, r.height});
            }
            EXPECT_EQ(told, frame["damage"]);
        }
        EXPECT_LE(frame["damage"].size(), ChannelWire::maxDamage);
        auto const& now = shown.at(frame["serial"].get<int>());
        if (!seen.empty()) {
            EXPECT_EQ(0u, missed(seen, now, screen.width, frame["damage"]));
        }
        seen = now;
    }
    // A new size: the whole frame.
    Picture const larger(128, 64, 1);
    Rect const small{0, 0, 1, 1};
    auto resized = larger.view();
    resized.damage = std::span<Rect const>(&small, 1);
    channels.publish(resized);
    EXPECT_EQ(nlohmann::json::array({{0, 0, 128, 64}}), agent.ask("frame 1")["damage"]);
}

/// A producer with buffers of its own in sealable memory files, as PipeWire
/// hands them: it writes only buffers it has back, and says so when it
/// writes one an agent could be reading.
struct Producer {
    struct Buffer {
        int file = -1;
        uint8_t* pixels = nullptr;
        std::optional<uint32_t> id;
        bool mine = true;
    };
    static constexpr uint32_t width = 64, height = 32, size = width * height * 4;
    AgentChannels& channels;
    std::vector<Buffer> buffers;
    uint8_t mark = 0;

    Producer(AgentChannels& channels, int count, unsigned seals) : channels(channels) {
        for (int i = 0; i < count; ++i) {
            Buffer b;
            b.file = ::memfd_create("producer", MFD_CLOEXEC | MFD_ALLOW_SEALING);
            EXPECT_EQ(0, ::ftruncate(b.file, size));
            b.pixels = static_cast<uint8_t*>(
                ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, b.file, 0));
            EXPECT_EQ(0, ::fcntl(b.file, F_ADD_SEALS, seals));
            b.id = channels.share(b.file, size);
            buffers.push_back(b);
        }
    }
    ~Producer() {
        for (auto& b : buffers) {
            ::munmap(b.pixels, size);
            ::close(b.file);
        }
    }
    /// A frame whose every byte is its mark; false when no buffer was back.
    void takeBack() {
        std::vector<uint32_t> back;
        channels.giveBack(back);
        for (auto& b : buffers) {
            b.mine = b.mine || std::find(back.begin(), back.end(), b.id) != back.end();
        }
    }
    bool publish() {
        takeBack();
        auto const free =
            std::find_if(buffers.begin(), buffers.end(), [](auto& b) { return b.mine; });
        if (free == buffers.end()) {
            return false;
        }
        std::memset(free->pixels, ++mark, size);
        auto frame = frameOf(width, height, width * 4, free->pixels);
        frame.buffer = free->id;
        free->mine = !channels.publish(frame);
        takeBack();
        return true;
    }
    size_t kept() const {
        return size_t(
            std::count_if(buffers.begin(), buffers.end(), [](auto& b) { return !b.mine; }));
    }
};

TEST(AgentChannels, AgentsReadTheProducersBuffersInPlaceNeverTornAndOnlyToRead) {
    RecordingSink sink;
    AgentChannels channels(sink);
    Producer producer(channels, 4, F_SEAL_SHRINK | F_SEAL_GROW);
    for (auto const& b : producer.buffers) {
        ASSERT_TRUE(b.id.has_value());
    }
    PythonAgent holder(channels.connect());
    PythonAgent reader(channels.connect());
    ASSERT_TRUE(producer.publish());
    auto const held = holder.ask("frame 1");
    ASSERT_TRUE(held.is_object()) << held;
    EXPECT_EQ(1, held["first"][0]);
    EXPECT_EQ(1u, producer.kept()) << "the buffer is the agent's, not a copy";

    // One agent holds its frame for ever while another takes many: the
    // producer always has buffers back, the holder's is never written.
    for (int n = 0; n < 40; ++n) {
        ASSERT_TRUE(producer.publish()) << n;
        ASSERT_LE(producer.kept(), 2u) << "two stay with the producer";
        auto const frame = reader.ask("frame 1");
        ASSERT_TRUE(frame.is_object()) << n << frame;
        EXPECT_EQ(frame["serial"].get<int>() % 256, frame["first"][0].get<int>());
        EXPECT_EQ(frame["first"], frame["last"]);
    }
    EXPECT_EQ(held["first"], holder.ask("again"));

    // A still screen keeps its newest frame, and the desktop taking the
    // buffers back at a new format leaves it, and what is held, readable.
    auto const newest = reader.ask("frame 1");
    for (auto const& b : producer.buffers) {
        channels.retire(*b.id);
    }
    EXPECT_EQ(held["first"], holder.ask("again"));
    auto const still = reader.ask("frame 1");
    EXPECT_EQ(newest["serial"], still["serial"]);
    EXPECT_EQ(newest["first"], still["first"]);
    auto const again = holder.ask("frame 1");
    EXPECT_EQ(newest["serial"], again["serial"]);
    EXPECT_EQ(newest["last"], again["last"]);

    // What an agent was handed of a buffer is read-only to it: written
    // through nothing it has, nor shrunk under the mapping. Only a file the
    // producer left open to seals is write-sealed too; one sealed against
    // them (mutter's) can be reopened writable through /proc, as any of
    // the user's processes can reopen the desktop's own descriptors there.
    struct Case {
        unsigned seals;
        bool writeSealed;
    };
    for (auto const& c :
         {Case{F_SEAL_SHRINK, true}, Case{F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL, false}}) {
        SCOPED_TRACE(c.seals);
        Producer other(channels, 4, c.seals);
        ASSERT_TRUE(other.buffers[0].id.has_value());
        ASSERT_TRUE(other.publish());
        EXPECT_EQ(1u, other.kept());
        EXPECT_EQ(1, reader.ask("frame 1")["first"][0]);
        auto const attempts = reader.ask("tamper");
        ASSERT_TRUE(attempts.is_object()) << attempts;
        for (auto const& [attempt, result] : attempts.items()) {
            if (attempt != "reopen and write" || c.writeSealed) {
                EXPECT_EQ("refused", result) << attempt;
            }
        }
        EXPECT_EQ(nlohmann::json({1, 1, 1, 1}), reader.ask("again"));
    }
}

TEST(AgentChannels, BuffersThatCouldShrinkUnderAnAgentAreCopied) {
    // Sealed against further seals before a shrink seal went on.
    RecordingSink sink;
    AgentChannels channels(sink);
    Producer producer(channels, 4, F_SEAL_GROW | F_SEAL_SEAL);
    for (auto const& b : producer.buffers) {
        EXPECT_FALSE(b.id.has_value());
    }
    PythonAgent agent(channels.connect());
    ASSERT_TRUE(producer.publish());
    EXPECT_EQ(0u, producer.kept());
    EXPECT_EQ(nlohmann::json({1, 1, 1, 1}), agent.ask("frame 1")["first"]);
}

} // namespace
