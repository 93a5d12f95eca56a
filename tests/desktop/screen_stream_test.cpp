#include "python_agent.h"
#include "support/process.h"
#include "support/sandbox.h"
#include "support/session_bus.h"

#include <atomic>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

using Support::PythonAgent;
using Support::RecordingSink;

namespace {

/// A private PipeWire with its session manager, and a video source in it
/// that GStreamer feeds: what the compositor's screen node is to the module.
class VideoSource {
  public:
    explicit VideoSource(Support::Sandbox const& sandbox)
        : bus_(sandbox), runtime_(sandbox / "run"), env_(environment(runtime_, bus_)) {
        std::filesystem::create_directories(runtime_);
        std::filesystem::permissions(runtime_, std::filesystem::perms::owner_all);
        pipewire_.emplace("/usr/bin/pipewire", std::vector<std::string>{}, env_,
                          sandbox / "pipewire.log");
        Support::waitFor([&] { return std::filesystem::exists(runtime_ + "/pipewire-0"); });
        sessionManager_.emplace("/usr/bin/wireplumber", std::vector<std::string>{}, env_,
                                sandbox / "wireplumber.log");
    }

    /// Starts feeding `width` x `height` frames of one colour, 0xRRGGBB.
    void start(int width, int height, char const* colour) {
        producer_.emplace("/usr/bin/gst-launch-1.0",
                          std::vector<std::string>{
                              "videotestsrc", "pattern=solid-color",
                              std::string("foreground-color=0xff") + colour, "!",
                              "video/x-raw,format=BGRx,width=" + std::to_string(width) +
                                  ",height=" + std::to_string(height) + ",framerate=30/1",
                              "!", "pipewiresink", "mode=provide",
                              "stream-properties=props,media.class=Video/Source,node.name=ovtest"},
                          env_);
    }
    void stop() { producer_.reset(); }

    /// The source's node id, once PipeWire lists it.
    std::optional<uint32_t> node() const {
        std::optional<uint32_t> found;
        Support::waitFor([&] {
            auto const listing = Shell::run("/usr/bin/pw-cli", {"ls", "Node"}, env_).output;
            auto const name = listing.find("node.name = \"ovtest\"");
            auto const id = listing.rfind("\tid ", name);
            if (name != std::string::npos && id != std::string::npos) {
                found = static_cast<uint32_t>(std::stoul(listing.substr(id + 4)));
            }
            return found.has_value();
        });
        return found;
    }

    /// A connection to this PipeWire, as the portal's OpenPipeWireRemote gives.
    int connection() const {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        auto const path = runtime_ + "/pipewire-0";
        std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    }

  private:
    static std::map<std::string, std::string> environment(std::string const& runtime,
                                                          Support::SessionBus const& bus) {
        auto env = Support::environment();
        env["XDG_RUNTIME_DIR"] = runtime;
        // The session manager gives up without a session bus.
        env["DBUS_SESSION_BUS_ADDRESS"] = bus.address();
        env.erase("PIPEWIRE_REMOTE");
        return env;
    }
    Support::SessionBus bus_;
    std::string runtime_;
    std::map<std::string, std::string> env_;
    std::optional<Support::Process> pipewire_;
    std::optional<Support::Process> sessionManager_;
    std::optional<Support::Process> producer_;
};

TEST(ScreenStream, AgentsSeeTheNodesFramesAndTheEndIsReported) {
    Support::Sandbox sandbox;
    VideoSource source(sandbox);
    source.start(320, 240, "102030");
    auto const node = source.node();
    ASSERT_TRUE(node.has_value());

    RecordingSink sink;
    AgentChannels channels(sink);
    channels.setGrant(true, true);
    std::atomic<int> ended = 0;
    auto stream = ScreenStream::open(
        source.connection(), *node, channels,
        [](void* count) { ++*static_cast<std::atomic<int>*>(count); }, &ended);
    ASSERT_NE(nullptr, stream);

    PythonAgent agent(channels.connect());
    auto const first = agent.ask("frame 20");
    ASSERT_TRUE(first.is_object()) << first;
    EXPECT_EQ(320, first["width"]);
    EXPECT_EQ(240, first["height"]);
    EXPECT_EQ("BGRx", first["format"]);
    EXPECT_EQ(nlohmann::json({0x30, 0x20, 0x10}),
              nlohmann::json(std::vector<int>(first["first"].begin(), first["first"].begin() + 3)));
    EXPECT_EQ(first["first"], first["last"]);
    // A source that does not say what changed (and a first frame): the whole.
    EXPECT_EQ(nlohmann::json::array({{0, 0, 320, 240}}), first["damage"]);
    // The source keeps sending: later frames carry higher serials.
    EXPECT_TRUE(Support::waitFor(
        [&] { return agent.ask("frame 1")["serial"].get<int>() > first["serial"].get<int>(); }));

    source.stop();
    EXPECT_TRUE(Support::waitFor([&] { return ended > 0; }));
    stream.reset();
    EXPECT_EQ(1, ended);
}

} // namespace
