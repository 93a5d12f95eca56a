// A minimal consumer of a screen-cast stream: what the compositor says of
// the pointer, one line per buffer, with no handover behind it.
//
//     cursor_meta_client PIPEWIRE_FD NODE
//
// prints "buffer T CHUNK META_SIZE ID X Y HOT_X HOT_Y BITMAP_W BITMAP_H"
// (T: CLOCK_MONOTONIC seconds; CHUNK 0 for a buffer carrying only the
// pointer; ID 0 for a pointer off the stream, or "-" with no cursor meta;
// BITMAP -1 -1 when the buffer brings no new shape).
#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/param/video/format-utils.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace {

// The one stream, shared by main and both callbacks, which are registered with no user data and so
// reach it here. main sets it before adding the listener, so no callback can find it null.
pw_stream* stream = nullptr;

void formatChanged(void*, uint32_t id, spa_pod const* param) {
    // Other parameters arrive through the same event, and a null one means the format was cleared;
    // only a format that was set is answered.
    if (param == nullptr || id != SPA_PARAM_Format) {
        return;
    }
    uint8_t buffer[512];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof(buffer));
    // Bytes of cursor meta for a square shape: two headers, then four bytes a pixel. A side of 64
    // needs 16384 bytes of pixels on top of the headers.
    auto const size = [](int side) {
        return int(sizeof(spa_meta_cursor) + sizeof(spa_meta_bitmap)) + side * side * 4;
    };
    // Both objects are built in the stack buffer above, so they must be handed over before this
    // function returns. The meta's range reads default, least, most.
    spa_pod const* params[] = {
        static_cast<spa_pod const*>(spa_pod_builder_add_object(
            &builder, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_dataType,
            SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemFd) | (1 << SPA_DATA_MemPtr)))),
        static_cast<spa_pod const*>(spa_pod_builder_add_object(
            &builder, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type,
            SPA_POD_Id(SPA_META_Cursor), SPA_PARAM_META_size,
            SPA_POD_CHOICE_RANGE_Int(size(64), size(1), size(1024))))};
    pw_stream_update_params(stream, params, 2);
}

void process(void*) {
    // Takes every buffer waiting, until the dequeue returns null. Each goes back at the end of its
    // round, or the producer would run out of buffers.
    while (auto* buffer = pw_stream_dequeue_buffer(stream)) {
        timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        auto* data = buffer->buffer->n_datas > 0 ? &buffer->buffer->datas[0] : nullptr;
        unsigned const chunk = data != nullptr && data->chunk != nullptr ? data->chunk->size : 0;
        auto* meta = spa_buffer_find_meta(buffer->buffer, SPA_META_Cursor);
        std::printf("buffer %.6f %u ", double(now.tv_sec) + double(now.tv_nsec) / 1e9, chunk);
        // A meta too small for the header counts as absent. The line keeps its number of fields,
        // so a reader can split both kinds alike.
        if (meta == nullptr || meta->size < sizeof(spa_meta_cursor)) {
            std::printf("0 - 0 0 0 0 -1 -1\n");
        } else {
            auto const* cursor = static_cast<spa_meta_cursor const*>(meta->data);
            int width = -1;
            int height = -1;
            // The offset counts from the start of the cursor meta. One that falls inside the
            // header, zero included, means no bitmap, and the size stays -1 -1.
            if (cursor->id != 0 && cursor->bitmap_offset >= sizeof(spa_meta_cursor)) {
                auto const* bitmap =
                    SPA_PTROFF(cursor, cursor->bitmap_offset, spa_meta_bitmap const);
                width = int(bitmap->size.width);
                height = int(bitmap->size.height);
            }
            std::printf("%u %u %d %d %d %d %d %d\n", meta->size, cursor->id, cursor->position.x,
                        cursor->position.y, cursor->hotspot.x, cursor->hotspot.y, width, height);
        }
        // Into a pipe or file stdout is block-buffered; without this, lines would arrive long
        // after their buffers.
        std::fflush(stdout);
        pw_stream_queue_buffer(stream, buffer);
    }
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s PIPEWIRE_FD NODE\n", argv[0]);
        return 2;
    }
    pw_init(&argc, &argv);
    auto* loop = pw_main_loop_new(nullptr);
    auto* context = pw_context_new(pw_main_loop_get_loop(loop), nullptr, 0);
    auto* core = pw_context_connect_fd(context, std::atoi(argv[1]), nullptr, 0);
    if (core == nullptr) {
        std::fprintf(stderr, "cannot connect to PipeWire\n");
        return 1;
    }
    stream = pw_stream_new(core, "cursor-meta-client",
                           pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY,
                                             "Capture", PW_KEY_MEDIA_ROLE, "Screen", nullptr));
    pw_stream_events events{};
    // Tells the library which callbacks the struct has room for; those left null are skipped.
    events.version = PW_VERSION_STREAM_EVENTS;
    events.param_changed = formatChanged;
    events.process = process;
    // The stream keeps pointers to the hook and the events, so both must live as long as the loop
    // runs.
    spa_hook listener{};
    pw_stream_add_listener(stream, &listener, &events, nullptr);

    uint8_t buffer[1024];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof(buffer));
    spa_rectangle const smallest{1, 1};
    spa_rectangle const usual{1920, 1080};
    spa_rectangle const largest{16384, 16384};
    spa_fraction const noRate{0, 1};
    spa_fraction const usualRate{30, 1};
    spa_fraction const fastest{1000, 1};
    // A choice names its default first and then the alternatives, hence three values for two
    // formats. The rate may go down to 0/1, which admits a stream of variable rate.
    spa_pod const* params[] = {static_cast<spa_pod const*>(spa_pod_builder_add_object(
        &builder, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType,
        SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype,
        SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
        SPA_POD_CHOICE_ENUM_Id(3, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx,
                               SPA_VIDEO_FORMAT_BGRA),
        SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&usual, &smallest, &largest),
        SPA_FORMAT_VIDEO_framerate, SPA_POD_CHOICE_RANGE_Fraction(&usualRate, &noRate, &fastest)))};
    // Without the real-time flag, process runs on the main loop's thread like formatChanged, so
    // the two need no lock.
    pw_stream_connect(
        stream, PW_DIRECTION_INPUT, uint32_t(std::atoi(argv[2])),
        static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS),
        params, 1);
    // Blocks here while the callbacks do the work; none of them quits the loop, so the client runs
    // until it is ended from outside.
    pw_main_loop_run(loop);
    return 0;
}
