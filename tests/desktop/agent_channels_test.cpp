#include "python_agent.h"
#include "support/sandbox.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

using Support::PythonAgent;
using Support::RecordingSink;

namespace {

/// A BGRx picture whose first and last pixels tell which one it is.
struct Picture {
    Picture(uint32_t width, uint32_t height, uint8_t mark)
        : width(width), height(height), stride(width * 4 + 32), bytes(stride * height, 0) {
        uint8_t const first[] = {mark, 2, 3, 0};
        uint8_t const last[] = {4, 5, mark, 0};
        std::copy(first, first + 4, bytes.begin());
        std::copy(last, last + 4, bytes.begin() + stride * (height - 1) + (width - 1) * 4);
    }
    FrameView view() const { return {width, height, stride, bytes.data()}; }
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
    EXPECT_EQ("sent", agent.ask("pointer 10 20"));
    EXPECT_EQ("sent", agent.ask("key 0x61 1"));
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
    for (auto const& c : cases) {
        EXPECT_EQ("sent", agent.ask(c.command));
        expected.push_back(c.call);
    }
    channels.publish(Picture(8, 8, 2).view());
    EXPECT_EQ(2, agent.ask("frame 1")["serial"]);
    EXPECT_EQ(expected, sink.calls());

    channels.setGrant(true, false);
    EXPECT_EQ(true, agent.ask("available")); // the screen stays granted
    EXPECT_EQ("sent", agent.ask("pointer 1 1"));
    channels.publish(Picture(8, 8, 3).view());
    EXPECT_EQ(3, agent.ask("frame 1")["serial"]);
    EXPECT_EQ(expected, sink.calls());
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
        EXPECT_EQ("sent", agent.ask("pointer " + std::to_string(run) + " 0"));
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
    EXPECT_EQ("sent", agent.ask("pointer 1 1"));
}

} // namespace
