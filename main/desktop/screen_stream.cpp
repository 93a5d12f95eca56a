#include "desktop/agent_channels.h"
#include "desktop/channel_wire.h"

#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/debug/types.h>
#include <spa/param/video/format-utils.h>
#include <spa/param/video/type-info.h>
#include <spa/utils/result.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <optional>
#include <vector>

namespace {

std::once_flag pipewireStarted;

/// The stream on a thread loop of its own, so frames arrive while the
/// module's main loop waits on D-Bus.
class PipeWireStream final : public ScreenStream {
  public:
    PipeWireStream(AgentChannels& channels, void (*ended)(void*), void* context)
        : channels_(channels), ended_(ended), context_(context) {}

    ~PipeWireStream() override {
        if (loop_ != nullptr) {
            pw_thread_loop_stop(loop_);
        }
        if (stream_ != nullptr) {
            pw_stream_destroy(stream_);
        }
        if (registry_ != nullptr) {
            spa_hook_remove(&registryListener_);
            pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry_));
        }
        if (core_ != nullptr) {
            pw_core_disconnect(core_);
        }
        if (pwContext_ != nullptr) {
            pw_context_destroy(pwContext_);
        }
        if (loop_ != nullptr) {
            pw_thread_loop_destroy(loop_);
        }
    }

    bool start(int fd, uint32_t node) {
        // A pointer an earlier stream described is not this one's.
        channels_.publishCursor(CursorView{});
        loop_ = pw_thread_loop_new("orlavisto-screen", nullptr);
        if (loop_ == nullptr) {
            ::close(fd);
            return false;
        }
        pwContext_ = pw_context_new(pw_thread_loop_get_loop(loop_), nullptr, 0);
        if (pwContext_ == nullptr) {
            ::close(fd);
            return false;
        }
        pw_thread_loop_lock(loop_);
        bool const started = connect(fd, node) && pw_thread_loop_start(loop_) == 0;
        pw_thread_loop_unlock(loop_);
        return started;
    }

  private:
    bool connect(int fd, uint32_t node) {
        core_ = pw_context_connect_fd(pwContext_, fd, nullptr, 0);
        if (core_ == nullptr) {
            return false;
        }
        static pw_core_events const coreEvents = [] {
            pw_core_events events{};
            events.version = PW_VERSION_CORE_EVENTS;
            events.error = [](void* self, uint32_t id, int, int, char const*) {
                if (id == PW_ID_CORE) {
                    static_cast<PipeWireStream*>(self)->end();
                }
            };
            return events;
        }();
        pw_core_add_listener(core_, &coreListener_, &coreEvents, this);

        // A node that goes away leaves the stream merely paused: its removal
        // from the registry is the sign that the screen's session ended.
        node_ = node;
        registry_ = pw_core_get_registry(core_, PW_VERSION_REGISTRY, 0);
        if (registry_ == nullptr) {
            return false;
        }
        static pw_registry_events const registryEvents = [] {
            pw_registry_events events{};
            events.version = PW_VERSION_REGISTRY_EVENTS;
            events.global_remove = [](void* self, uint32_t id) {
                auto* stream = static_cast<PipeWireStream*>(self);
                if (id == stream->node_) {
                    stream->end();
                }
            };
            return events;
        }();
        pw_registry_add_listener(registry_, &registryListener_, &registryEvents, this);

        stream_ = pw_stream_new(core_, "orlavisto-screen",
                                pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY,
                                                  "Capture", PW_KEY_MEDIA_ROLE, "Screen", nullptr));
        if (stream_ == nullptr) {
            return false;
        }
        static pw_stream_events const streamEvents = [] {
            pw_stream_events events{};
            events.version = PW_VERSION_STREAM_EVENTS;
            events.state_changed = [](void* self, pw_stream_state, pw_stream_state state,
                                      char const*) {
                if (state == PW_STREAM_STATE_ERROR || state == PW_STREAM_STATE_UNCONNECTED) {
                    static_cast<PipeWireStream*>(self)->end();
                }
            };
            events.param_changed = [](void* self, uint32_t id, spa_pod const* param) {
                static_cast<PipeWireStream*>(self)->formatChanged(id, param);
            };
            events.process = [](void* self) { static_cast<PipeWireStream*>(self)->process(); };
            events.add_buffer = [](void* self, pw_buffer* buffer) {
                static_cast<PipeWireStream*>(self)->added(buffer);
            };
            events.remove_buffer = [](void* self, pw_buffer* buffer) {
                static_cast<PipeWireStream*>(self)->removed(buffer);
            };
            return events;
        }();
        pw_stream_add_listener(stream_, &streamListener_, &streamEvents, this);

        // Raw frames in shared memory: BGRx, or BGRA whose alpha we ignore.
        // Offering no modifier keeps the compositor from sending DMA-BUFs.
        uint8_t buffer[1024];
        spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof(buffer));
        spa_rectangle const smallest{1, 1};
        spa_rectangle const usual{1920, 1080};
        spa_rectangle const largest{16384, 16384};
        spa_fraction const noRate{0, 1};
        spa_fraction const usualRate{30, 1};
        spa_fraction const fastest{1000, 1};
        spa_pod const* params[] = {static_cast<spa_pod const*>(spa_pod_builder_add_object(
            &builder, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType,
            SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype,
            SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
            SPA_POD_CHOICE_ENUM_Id(3, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx,
                                   SPA_VIDEO_FORMAT_BGRA),
            SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&usual, &smallest, &largest),
            SPA_FORMAT_VIDEO_framerate,
            SPA_POD_CHOICE_RANGE_Fraction(&usualRate, &noRate, &fastest)))};
        // Frames are handled on PipeWire's data thread, which wakes for each
        // one anyway: handing each on to the loop's thread would add a second
        // wake-up a frame for nothing, since publishing takes little time
        // and never waits long.
        return pw_stream_connect(stream_, PW_DIRECTION_INPUT, node,
                                 static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT |
                                                              PW_STREAM_FLAG_MAP_BUFFERS |
                                                              PW_STREAM_FLAG_RT_PROCESS),
                                 params, 1) == 0;
    }

    void formatChanged(uint32_t id, spa_pod const* param) {
        if (param == nullptr || id != SPA_PARAM_Format) {
            return;
        }
        spa_video_info_raw info{};
        if (spa_format_video_raw_parse(param, &info) < 0) {
            return;
        }
        width_ = info.size.width;
        height_ = info.size.height;
        // Buffers the process can map: memfd or plain memory, never DMA-BUF.
        uint8_t buffer[1024];
        spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof(buffer));
        // The pointer beside the pixels, where the portal was asked for it
        // so. The size must be a range that holds the compositor's: mutter
        // offers one exact size (384 x 384 pixels), and sizes that do not
        // meet leave the buffers without the meta at all. Shapes larger
        // than the agents are given are still read for the position.
        auto const cursorSize = [](uint32_t side) {
            return int(sizeof(spa_meta_cursor) + sizeof(spa_meta_bitmap) + side * side * 4);
        };
        uint32_t const largestCursor = 1024;
        std::vector<spa_pod const*> params{
            static_cast<spa_pod const*>(spa_pod_builder_add_object(
                &builder, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers,
                SPA_PARAM_BUFFERS_dataType,
                SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemFd) | (1 << SPA_DATA_MemPtr)))),
            static_cast<spa_pod const*>(spa_pod_builder_add_object(
                &builder, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type,
                SPA_POD_Id(SPA_META_Cursor), SPA_PARAM_META_size,
                SPA_POD_CHOICE_RANGE_Int(cursorSize(ChannelWire::cursorSide), cursorSize(1),
                                         cursorSize(largestCursor))))};
        addDamageMeta(builder, params);
        pw_stream_update_params(stream_, params.data(), uint32_t(params.size()));
    }

    /// The pointer in a buffer, where it carries any: every buffer's, since
    /// a shape comes only once, with its change.
    static std::optional<CursorView> cursorIn(spa_buffer* buffer) {
        auto* meta = spa_buffer_find_meta(buffer, SPA_META_Cursor);
        if (meta == nullptr || meta->size < sizeof(spa_meta_cursor)) {
            return std::nullopt;
        }
        auto const* cursor = static_cast<spa_meta_cursor const*>(meta->data);
        CursorView view;
        view.known = true;
        // An id of 0: the pointer is not over what the stream shows.
        view.onScreen = cursor->id != 0;
        view.x = cursor->position.x;
        view.y = cursor->position.y;
        if (!view.onScreen || cursor->bitmap_offset < sizeof(spa_meta_cursor) ||
            uint64_t(cursor->bitmap_offset) + sizeof(spa_meta_bitmap) > meta->size) {
            return view; // the shape did not change
        }
        auto const* bitmap = SPA_PTROFF(cursor, cursor->bitmap_offset, spa_meta_bitmap const);
        CursorShape shape;
        shape.width = bitmap->size.width;
        shape.height = bitmap->size.height;
        shape.stride = bitmap->stride > 0 ? uint32_t(bitmap->stride) : shape.width * 4;
        shape.hotX = cursor->hotspot.x;
        shape.hotY = cursor->hotspot.y;
        // Where blue, green, red and alpha lie in a pixel.
        std::optional<std::array<uint8_t, 4>> order;
        switch (bitmap->format) {
        case SPA_VIDEO_FORMAT_BGRA:
            order = {0, 1, 2, 3};
            break;
        case SPA_VIDEO_FORMAT_RGBA:
            order = {2, 1, 0, 3};
            break;
        case SPA_VIDEO_FORMAT_ARGB:
            order = {3, 2, 1, 0};
            break;
        case SPA_VIDEO_FORMAT_ABGR:
            order = {1, 2, 3, 0};
            break;
        default:
            break;
        }
        uint64_t const end = uint64_t(cursor->bitmap_offset) + bitmap->offset +
                             uint64_t(shape.stride) * shape.height;
        if (order && shape.height > 0 && bitmap->offset >= sizeof(spa_meta_bitmap) &&
            end <= meta->size) {
            shape.order = *order;
            shape.pixels = SPA_PTROFF(bitmap, bitmap->offset, uint8_t const);
        }
        view.shape = shape;
        return view;
    }

    // What changed in each frame, as rectangles: up to as many as the
    // channels pass on, beyond which the producer bounds them itself.
    static void addDamageMeta(spa_pod_builder& builder, std::vector<spa_pod const*>& params) {
        int const most = int(sizeof(spa_meta_region) * ChannelWire::maxDamage);
        params.push_back(static_cast<spa_pod const*>(spa_pod_builder_add_object(
            &builder, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type,
            SPA_POD_Id(SPA_META_VideoDamage), SPA_PARAM_META_size,
            SPA_POD_CHOICE_RANGE_Int(most, int(sizeof(spa_meta_region)), most))));
    }

    /// A buffer whose memory file agents may map as it is, where they can
    /// only read it; others' frames are copied.
    void added(pw_buffer* buffer) {
        auto const& data = buffer->buffer->datas[0];
        buffer->user_data = nullptr;
        if (buffer->buffer->n_datas != 1 || data.type != SPA_DATA_MemFd || data.fd < 0 ||
            data.data == nullptr) {
            return;
        }
        if (auto const id =
                channels_.share(int(data.fd), uint64_t(data.mapoffset) + data.maxsize)) {
            std::lock_guard lock(buffersMutex_);
            shared_.push_back({*id, buffer});
            buffer->user_data = reinterpret_cast<void*>(uintptr_t(*id));
        }
    }

    void removed(pw_buffer* buffer) {
        auto const id = uint32_t(reinterpret_cast<uintptr_t>(buffer->user_data));
        if (id == 0) {
            return;
        }
        {
            std::lock_guard lock(buffersMutex_);
            std::erase_if(shared_, [&](auto const& entry) { return entry.first == id; });
        }
        channels_.retire(id);
    }

    /// What changed in `buffer`, added to what the frames not handed on
    /// changed; unknown where the producer does not say.
    void noteDamage(pw_buffer* buffer) {
        if (!damageKnown_) {
            return; // the whole frame already
        }
        auto* meta =
            static_cast<spa_meta*>(spa_buffer_find_meta(buffer->buffer, SPA_META_VideoDamage));
        size_t const before = damage_.size();
        bool whole = false;
        if (meta != nullptr) {
            spa_meta_region* region = nullptr;
            spa_meta_for_each(region, meta) {
                if (!spa_meta_region_is_valid(region)) {
                    break;
                }
                auto const x = uint32_t(std::max(region->region.position.x, 0));
                auto const y = uint32_t(std::max(region->region.position.y, 0));
                damage_.push_back({x, y, region->region.size.width, region->region.size.height});
                // Mutter 48 says so of every frame of a monitor: the whole
                // frame once, not once for each buffer since the last.
                if (x == 0 && y == 0 && region->region.size.width >= width_ &&
                    region->region.size.height >= height_) {
                    whole = true;
                }
            }
        }
        if (whole || damage_.size() == before || damage_.size() > 4 * ChannelWire::maxDamage) {
            damageKnown_ = false;
            damage_.clear();
        }
    }

    void process() {
        // Only the newest frame matters; older buffers go straight back, once
        // the pointer they carry was seen. Buffers that carry only the
        // pointer (a chunk of size 0) are no frame.
        pw_buffer* newest = nullptr;
        std::optional<CursorView> cursor;
        while (auto* buffer = pw_stream_dequeue_buffer(stream_)) {
            if (auto seen = cursorIn(buffer->buffer)) {
                // A shape's pixels lie in its buffer: passed on before it
                // goes back. A later position alone waits for the last.
                cursor.reset();
                if (seen->shape) {
                    channels_.publishCursor(*seen);
                } else {
                    cursor = seen;
                }
            }
            if (!hasPixels(buffer->buffer)) {
                pw_stream_queue_buffer(stream_, buffer);
                continue;
            }
            if (newest != nullptr) {
                pw_stream_queue_buffer(stream_, newest);
            }
            noteDamage(buffer);
            newest = buffer;
        }
        // The pointer first, so that an agent seeing the frame sees a
        // pointer at least as new.
        if (cursor) {
            channels_.publishCursor(*cursor);
        }
        giveBack();
        if (newest == nullptr) {
            return;
        }
        auto const* data = &newest->buffer->datas[0];
        FrameView frame;
        frame.width = width_;
        frame.height = height_;
        // Some producers leave the stride out for rows packed end to end.
        frame.stride =
            data->chunk->stride > 0 ? static_cast<uint32_t>(data->chunk->stride) : frame.width * 4;
        auto const offset = data->chunk->offset % data->maxsize;
        frame.pixels = static_cast<uint8_t const*>(data->data) + offset;
        uint64_t const needed = uint64_t(frame.stride) * (frame.height - 1) + frame.width * 4;
        bool kept = false;
        if (frame.height > 0 && offset + needed <= data->maxsize) {
            if (damageKnown_) {
                frame.damage = std::span<ChannelWire::Rect const>(damage_);
            }
            if (auto const id = uint32_t(reinterpret_cast<uintptr_t>(newest->user_data))) {
                frame.buffer = id;
                frame.offset = data->mapoffset + offset;
            }
            kept = channels_.publish(frame);
            damage_.clear();
            damageKnown_ = true;
        }
        if (!kept) {
            pw_stream_queue_buffer(stream_, newest);
        }
        // The frame before is no longer the newest.
        giveBack();
    }

    /// Buffers the agents kept and let go of since, back to the producer.
    void giveBack() {
        channels_.giveBack(unkept_);
        std::lock_guard lock(buffersMutex_);
        for (uint32_t const id : unkept_) {
            auto const found = std::find_if(shared_.begin(), shared_.end(),
                                            [&](auto const& entry) { return entry.first == id; });
            if (found != shared_.end()) {
                pw_stream_queue_buffer(stream_, found->second);
            }
        }
    }

    static bool hasPixels(spa_buffer const* buffer) {
        auto const* data = buffer->n_datas > 0 ? &buffer->datas[0] : nullptr;
        return data != nullptr && data->data != nullptr && data->chunk != nullptr &&
               data->maxsize > 0 && (data->chunk->flags & SPA_CHUNK_FLAG_CORRUPTED) == 0 &&
               data->chunk->size > 0 && data->chunk->stride >= 0;
    }

    void end() {
        if (!endedCalled_ && ended_ != nullptr) {
            endedCalled_ = true;
            ended_(context_);
        }
    }

    AgentChannels& channels_;
    void (*ended_)(void*);
    void* context_;
    bool endedCalled_ = false;
    // Set on the loop's thread, read on the data thread.
    std::atomic<uint32_t> width_{0};
    std::atomic<uint32_t> height_{0};
    // On the data thread: changes of frames not yet handed on.
    std::vector<ChannelWire::Rect> damage_;
    bool damageKnown_ = false;
    std::vector<uint32_t> unkept_;
    // Buffers shared with the agents; added and removed on the loop's thread.
    std::mutex buffersMutex_;
    std::vector<std::pair<uint32_t, pw_buffer*>> shared_;
    pw_thread_loop* loop_ = nullptr;
    pw_context* pwContext_ = nullptr;
    pw_core* core_ = nullptr;
    pw_stream* stream_ = nullptr;
    pw_registry* registry_ = nullptr;
    uint32_t node_ = 0;
    spa_hook coreListener_{};
    spa_hook streamListener_{};
    spa_hook registryListener_{};
};

} // namespace

std::unique_ptr<ScreenStream> ScreenStream::open(int pipewireFd, uint32_t node,
                                                 AgentChannels& channels, void (*ended)(void*),
                                                 void* context) {
    std::call_once(pipewireStarted, [] { pw_init(nullptr, nullptr); });
    auto stream = std::make_unique<PipeWireStream>(channels, ended, context);
    if (!stream->start(pipewireFd, node)) {
        return nullptr;
    }
    return stream;
}
