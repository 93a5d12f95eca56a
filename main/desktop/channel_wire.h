#pragma once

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
namespace ChannelWire {

inline constexpr uint32_t magic = 0x5246564f; // "OVFR"
inline constexpr uint32_t version = 1;
inline constexpr uint32_t headerSize = 4096;
inline constexpr uint32_t slots = 4;
inline constexpr uint32_t noSlot = 0xffffffff;
/// What the header of a replaced memory file says is the newest serial: no
/// frame has it, so an agent still reading that file asks for the new one.
inline constexpr uint64_t staleSerial = ~uint64_t(0);
inline constexpr uint32_t formatBGRx = 0x78524742; // "BGRx"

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

struct Header {
    uint32_t magic;
    uint32_t version;
    uint32_t slotCount;
    uint32_t latestSlot;
    uint64_t latestSerial; ///< 0 before the first frame, staleSerial once replaced
    uint64_t slotSize;
    Slot slot[slots]; ///< what each slot holds now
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

/// Carries the memory file as SCM_RIGHTS; the agent maps it whole.
struct MemoryMessage {
    Tell kind;
    uint32_t generation;
    uint64_t size;
};
struct GrantMessage {
    Tell kind;
    uint8_t screen;
    uint8_t input;
};
/// The answer to Ask::frame: the slot now held for this agent.
struct FrameMessage {
    Tell kind;
    uint32_t generation;
    uint32_t slot;
    Slot frame;
};
struct ReachAnswer {
    Tell kind;
    uint32_t keysym;
    uint8_t way; ///< a KeyPlan::Way
};
#pragma pack(pop)

static_assert(sizeof(Header) <= headerSize);

} // namespace ChannelWire
