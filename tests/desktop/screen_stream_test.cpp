#include "python_agent.h"
#include "support/process.h"
#include "support/sandbox.h"
#include "support/session_bus.h"

#include <atomic>
#include <cstring>
#include <gtest/gtest.h>
#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/param/video/format-utils.h>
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

    /// The id of the node named `named`, once PipeWire lists it.
    std::optional<uint32_t> node(std::string const& named = "ovtest") const {
        std::optional<uint32_t> found;
        Support::waitFor([&] {
            auto const listing = Shell::run("/usr/bin/pw-cli", {"ls", "Node"}, env_).output;
            auto const name = listing.find("node.name = \"" + named + "\"");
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

/// A screen node as a compositor makes one that puts the pointer beside the
/// pixels: each buffer may carry the pointer's position, a new shape only
/// when it changed, and a buffer may carry the pointer alone (no pixels).
class PointerSource {
  public:
    static constexpr uint32_t width = 64;
    static constexpr uint32_t height = 48;

    explicit PointerSource(int connection) {
        pw_init(nullptr, nullptr);
        loop_ = pw_thread_loop_new("test-pointer-source", nullptr);
        context_ = pw_context_new(pw_thread_loop_get_loop(loop_), nullptr, 0);
        pw_thread_loop_lock(loop_);
        core_ = pw_context_connect_fd(context_, connection, nullptr, 0);
        stream_ = pw_stream_new(core_, "ovpointer",
                                pw_properties_new(PW_KEY_MEDIA_CLASS, "Video/Source",
                                                  PW_KEY_NODE_NAME, "ovpointer", nullptr));
        static pw_stream_events const events = [] {
            pw_stream_events e{};
            e.version = PW_VERSION_STREAM_EVENTS;
            e.param_changed = [](void* self, uint32_t id, spa_pod const* param) {
                if (id == SPA_PARAM_Format && param != nullptr) {
                    static_cast<PointerSource*>(self)->formatSet();
                }
            };
            return e;
        }();
        pw_stream_add_listener(stream_, &listener_, &events, this);
        uint8_t buffer[512];
        spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof(buffer));
        spa_rectangle const size{width, height};
        spa_fraction const rate{30, 1};
        spa_pod const* params[] = {static_cast<spa_pod const*>(spa_pod_builder_add_object(
            &builder, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType,
            SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype,
            SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
            SPA_POD_Id(SPA_VIDEO_FORMAT_BGRx), SPA_FORMAT_VIDEO_size, SPA_POD_Rectangle(&size),
            SPA_FORMAT_VIDEO_framerate, SPA_POD_Fraction(&rate)))};
        pw_stream_connect(
            stream_, PW_DIRECTION_OUTPUT, PW_ID_ANY,
            static_cast<pw_stream_flags>(PW_STREAM_FLAG_DRIVER | PW_STREAM_FLAG_MAP_BUFFERS),
            params, 1);
        pw_thread_loop_start(loop_);
        pw_thread_loop_unlock(loop_);
    }
    ~PointerSource() {
        pw_thread_loop_stop(loop_);
        pw_stream_destroy(stream_);
        pw_core_disconnect(core_);
        pw_context_destroy(context_);
        pw_thread_loop_destroy(loop_);
    }

    /// What one buffer carries: pixels of one grey or none, the pointer at
    /// (x, y) or off the screen shown, and a new shape or none.
    struct Buffer {
        std::optional<uint8_t> grey;
        std::optional<std::pair<int, int>> at;
        bool shape = false;
    };

    /// Sends `what` once the consumer takes buffers; false when it never did.
    bool send(Buffer const& what) {
        return Support::waitFor([&] {
            pw_thread_loop_lock(loop_);
            // Buffers exist before the link streams; one queued then may
            // never reach the consumer.
            auto* buffer = pw_stream_get_state(stream_, nullptr) == PW_STREAM_STATE_STREAMING
                               ? pw_stream_dequeue_buffer(stream_)
                               : nullptr;
            if (buffer != nullptr) {
                fill(buffer->buffer, what);
                pw_stream_queue_buffer(stream_, buffer);
            }
            pw_thread_loop_unlock(loop_);
            return buffer != nullptr;
        });
    }

    /// The shape sent: 8 x 6 pixels, RGBA, premultiplied, a half-clear red
    /// at the top left and opaque blue elsewhere; its hotspot at (2, 3).
    static constexpr uint32_t shapeWidth = 8;
    static constexpr uint32_t shapeHeight = 6;

  private:
    void formatSet() {
        uint8_t buffer[512];
        spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof(buffer));
        auto const cursorSize = [](int side) {
            return int(sizeof(spa_meta_cursor) + sizeof(spa_meta_bitmap)) + side * side * 4;
        };
        spa_pod const* params[] = {
            static_cast<spa_pod const*>(spa_pod_builder_add_object(
                &builder, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers,
                SPA_PARAM_BUFFERS_buffers, SPA_POD_CHOICE_RANGE_Int(4, 2, 8),
                SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1), SPA_PARAM_BUFFERS_size,
                SPA_POD_Int(int(width * height * 4)), SPA_PARAM_BUFFERS_stride,
                SPA_POD_Int(int(width * 4)), SPA_PARAM_BUFFERS_dataType,
                SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemFd) | (1 << SPA_DATA_MemPtr)))),
            // As mutter offers it: one size, room for 384 x 384 pixels.
            static_cast<spa_pod const*>(spa_pod_builder_add_object(
                &builder, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type,
                SPA_POD_Id(SPA_META_Cursor), SPA_PARAM_META_size, SPA_POD_Int(cursorSize(384))))};
        pw_stream_update_params(stream_, params, 2);
    }

    static void fill(spa_buffer* buffer, Buffer const& what) {
        auto& data = buffer->datas[0];
        data.chunk->offset = 0;
        data.chunk->stride = int32_t(width * 4);
        data.chunk->size = 0;
        data.chunk->flags = 0;
        if (what.grey && data.data != nullptr) {
            std::memset(data.data, *what.grey, width * height * 4);
            data.chunk->size = width * height * 4;
        }
        auto* meta = static_cast<spa_meta_cursor*>(
            spa_buffer_find_meta_data(buffer, SPA_META_Cursor, sizeof(spa_meta_cursor)));
        if (meta == nullptr) {
            return;
        }
        meta->id = what.at ? 1 : 0;
        meta->flags = 0;
        meta->position = {what.at ? what.at->first : 0, what.at ? what.at->second : 0};
        meta->hotspot = {2, 3};
        meta->bitmap_offset = 0;
        if (!what.shape) {
            return;
        }
        meta->bitmap_offset = sizeof(spa_meta_cursor);
        auto* bitmap = SPA_PTROFF(meta, meta->bitmap_offset, spa_meta_bitmap);
        bitmap->format = SPA_VIDEO_FORMAT_RGBA;
        bitmap->offset = sizeof(spa_meta_bitmap);
        bitmap->size = {shapeWidth, shapeHeight};
        bitmap->stride = shapeWidth * 4;
        auto* pixels = SPA_PTROFF(bitmap, bitmap->offset, uint8_t);
        for (uint32_t i = 0; i < shapeWidth * shapeHeight; ++i) {
            uint8_t const blue[] = {0, 0, 255, 255};
            uint8_t const halfRed[] = {128, 0, 0, 128};
            std::memcpy(pixels + i * 4, i == 0 ? halfRed : blue, 4);
        }
    }

    pw_thread_loop* loop_ = nullptr;
    pw_context* context_ = nullptr;
    pw_core* core_ = nullptr;
    pw_stream* stream_ = nullptr;
    spa_hook listener_{};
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

// The pointer beside the pixels, as GNOME and KDE send it: its position in
// each buffer, its shape only when it changed, and buffers that carry only
// the pointer. The agent sees each move with the frame it holds (same
// serial), and the shape sent once stays known.
TEST(ScreenStream, ThePointerBesideThePixelsReachesTheAgentWithoutNewFrames) {
    Support::Sandbox sandbox;
    VideoSource pipewire(sandbox);
    PointerSource source(pipewire.connection());
    auto const node = pipewire.node("ovpointer");
    ASSERT_TRUE(node.has_value());

    RecordingSink sink;
    AgentChannels channels(sink);
    channels.setGrant(true, true);
    auto stream = ScreenStream::open(pipewire.connection(), *node, channels, nullptr, nullptr);
    ASSERT_NE(nullptr, stream);
    PythonAgent agent(channels.connect());

    // A buffer queued while the link is still coming up may go nowhere, as
    // a compositor's next frame would make up for: the first frame is sent
    // again until the agent has one, and then until no later copy arrives.
    nlohmann::json first;
    nlohmann::json before;
    ASSERT_TRUE(Support::waitFor(
        [&] {
            if (!first.is_object() || !first["cursor"].is_object()) {
                EXPECT_TRUE(source.send({0x40, std::pair{10, 20}, true}));
            }
            before = first;
            first = agent.ask("frame 1");
            return first.is_object() && first["cursor"].is_object() && before.is_object() &&
                   before["serial"] == first["serial"];
        },
        std::chrono::seconds(30)))
        << first;
    auto const cursor = first["cursor"];
    EXPECT_EQ(10, cursor["x"]);
    EXPECT_EQ(20, cursor["y"]);
    EXPECT_EQ(true, cursor["visible"]);
    auto const image = cursor["image"];
    ASSERT_TRUE(image.is_object()) << cursor;
    EXPECT_EQ(PointerSource::shapeWidth, image["width"]);
    EXPECT_EQ(PointerSource::shapeHeight, image["height"]);
    EXPECT_EQ(2, image["hot_x"]);
    EXPECT_EQ(3, image["hot_y"]);
    EXPECT_EQ(true, image["readonly"]);
    // BGRA, premultiplied as sent: the half-clear red, then opaque blue.
    EXPECT_EQ(nlohmann::json({0, 0, 128, 128, 255, 0, 0, 255}), image["pixels"]);

    struct Step {
        PointerSource::Buffer buffer;
        nlohmann::json x, y, visible;
    };
    std::vector<Step> const steps{
        {{std::nullopt, std::pair{100, 50}, false}, 100, 50, true},
        {{std::nullopt, std::pair{63, 47}, false}, 63, 47, true},
        // Off the screen shown: where it was last seen, not visible.
        {{std::nullopt, std::nullopt, false}, 63, 47, false},
        {{std::nullopt, std::pair{5, 6}, false}, 5, 6, true},
    };
    for (auto const& step : steps) {
        ASSERT_TRUE(source.send(step.buffer));
        nlohmann::json seen;
        EXPECT_TRUE(Support::waitFor([&] {
            seen = agent.ask("frame 1");
            return seen["cursor"]["x"] == step.x && seen["cursor"]["y"] == step.y &&
                   seen["cursor"]["visible"] == step.visible;
        })) << seen;
        EXPECT_EQ(first["serial"], seen["serial"]);
        EXPECT_EQ(first["first"], seen["first"]);
        EXPECT_EQ(image, seen["cursor"]["image"]);
    }

    // A frame with the pointer moved, and no new shape: still the one known.
    ASSERT_TRUE(source.send({0x80, std::pair{30, 31}, false}));
    nlohmann::json next;
    EXPECT_TRUE(Support::waitFor([&] {
        next = agent.ask("frame 1");
        return next["serial"] != first["serial"];
    }));
    EXPECT_EQ(nlohmann::json({0x80, 0x80, 0x80}),
              nlohmann::json(std::vector<int>(next["first"].begin(), next["first"].begin() + 3)));
    EXPECT_EQ(30, next["cursor"]["x"]);
    EXPECT_EQ(31, next["cursor"]["y"]);
    EXPECT_EQ(image, next["cursor"]["image"]);
}

} // namespace
