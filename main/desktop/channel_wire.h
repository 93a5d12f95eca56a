#pragma once

#include <cstddef>
#include <cstdint>

/// What travels between the desktop module and an agent. The agent's side is
/// bundle/python/orlavisto_desktop.py, which repeats these numbers; both sides
/// are little-endian and packed (native layout on every machine we run on).
///
/// Frames lie in one shared memory file, sealed so that agents can only read
/// it: a header page, then a few slots of equal size. The agent asks for the
/// newest frame over its socket and holds the slot it was given until it
/// asks again; the module never writes a slot an agent holds (a channel older
/// than the newest is closed before its slot is taken), nor the newest one.
/// The header's latest serial lets an agent see without asking that nothing
/// new arrived.
///
/// The pointer lies in the header too, newer than any frame: it moves over a
/// still screen without a new frame. Its shapes lie at the end of the file,
/// in a ring of areas: a new shape never overwrites the one just shown, so an
/// agent reading that one is not torn unless the shape changed several times
/// meanwhile.
/// A frame may instead lie in one of the desktop's own buffers, where its
/// memory file can be made read-only to agents: each such buffer's file goes
/// to an agent once, as a memory of its own, and the frame names it. The
/// module keeps that buffer from the desktop while the agent holds it.
namespace ChannelWire {

inline constexpr uint32_t magic = 0x5246564f; // "OVFR"
inline constexpr uint32_t version = 2;
inline constexpr uint32_t headerSize = 4096;
inline constexpr uint32_t slots = 4;
inline constexpr uint32_t noSlot = 0xffffffff;
/// What the header of a replaced memory file says is the newest serial: no
/// frame has it, so an agent still reading that file asks for the new one.
inline constexpr uint64_t staleSerial = ~uint64_t(0);
inline constexpr uint32_t formatBGRx = 0x78524742; // "BGRx"
/// The largest pointer shape passed on, in pixels each way. A larger one
/// (a large accessibility pointer at a high scale) is passed on as a shape
/// not known: its position and hotspot still are.
inline constexpr uint32_t cursorSide = 256;
inline constexpr uint64_t cursorImageSize = uint64_t(cursorSide) * cursorSide * 4;
inline constexpr uint32_t cursorImages = 4;
/// The ring of pointer shapes, the file's last bytes.
inline constexpr uint64_t cursorAreaSize = cursorImages * cursorImageSize;

#pragma pack(push, 1)
struct Slot {
    uint64_t serial;
    uint32_t width;
    uint32_t height;
    uint32_t stride;
    uint32_t format;
    uint64_t offset;   ///< of the pixels, from the start of the file
    uint64_t received; ///< CLOCK_MONOTONIC ns when the module was handed the frame
};

/// The pointer as the stream last described it. Written as a sequence lock:
/// `sequence` is odd while the rest changes, and a reader whose two reads
/// of it differ reads again.
struct Cursor {
    uint32_t sequence;
    uint8_t known;   ///< 0: the stream says nothing of the pointer
    uint8_t visible; ///< over the screen shown, with a shape that shows
    uint16_t unused;
    int32_t x; ///< the hotspot, in frame pixels (where last seen when not visible)
    int32_t y;
    uint64_t imageSerial; ///< changes with the shape; 0 while no shape is known
    uint32_t width;       ///< BGRA, premultiplied, rows packed
    uint32_t height;
    int32_t hotX;
    int32_t hotY;
    uint64_t imageOffset; ///< from the start of the file
};

struct Header {
    uint32_t magic;
    uint32_t version;
    uint32_t slotCount;
    uint32_t latestSlot;
    uint64_t latestSerial; ///< 0 before the first frame, staleSerial once replaced
    uint64_t slotSize;
    Slot slot[slots]; ///< what each slot holds now
    Cursor cursor;
};

/// Agent to module.
enum class Ask : uint8_t { pointer = 1, button = 2, scroll = 3, key = 4, frame = 5, reach = 6 };

struct PointerMessage {
    Ask kind;
    double x;
    double y;
};
struct ButtonMessage {
    Ask kind;
    int32_t number;
    uint8_t pressed;
};
struct ScrollMessage {
    Ask kind;
    double dx;
    double dy;
};
struct KeyMessage {
    Ask kind;
    uint32_t keysym;
    uint8_t pressed;
};
/// How a keysym would be typed, asked before typing a text: answered with
/// a ReachAnswer.
struct ReachMessage {
    Ask kind;
    uint32_t keysym;
};

/// Module to agent.
enum class Tell : uint8_t { memory = 16, grant = 17, frame = 18, reach = 19 };

/// At most this many memories are alive at once: the frames' file and the
/// desktop's buffers handed over as they are.
inline constexpr uint32_t maxMemories = 33;

/// Carries a memory file as SCM_RIGHTS; the agent maps its first `size`
/// bytes. `generation` names it from now on (names are never reused).
/// `alive` lists every memory still in use, this one included: the agent
/// lets go of the others once no frame of theirs is held.
struct MemoryMessage {
    Tell kind;
    uint32_t generation;
    uint64_t size;
    uint32_t aliveCount;
    uint32_t alive[maxMemories];
};

/// A rectangle in frame pixels.
struct Rect {
    uint32_t x;
    uint32_t y;
    uint32_t width;
    uint32_t height;
};
/// More changes than this since an agent's last frame are told as the one
/// rectangle that bounds them.
inline constexpr uint32_t maxDamage = 32;
struct GrantMessage {
    Tell kind;
    uint8_t screen;
    uint8_t input;
};
/// The answer to Ask::frame: the slot now held for this agent, or noSlot
/// with `generation` one of the desktop's buffers, the frame at
/// `frame.offset` in it. `damage` (only the first `damageCount` are sent)
/// covers every pixel that changed since the frame this agent was given
/// before; the whole frame where that is not known.
struct FrameMessage {
    Tell kind;
    uint32_t generation;
    uint32_t slot;
    Slot frame;
    uint32_t damageCount;
    Rect damage[maxDamage];
};
struct ReachAnswer {
    Tell kind;
    uint32_t keysym;
    uint8_t way; ///< a KeyPlan::Way
};
#pragma pack(pop)

static_assert(sizeof(Header) <= headerSize);
// Where the agent's side reads the pointer.
static_assert(offsetof(Header, cursor) == 192 && sizeof(Cursor) == 48);

} // namespace ChannelWire
