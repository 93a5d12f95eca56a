#include "desktop/agent_channels.h"

#include "desktop/channel_wire.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <vector>

using namespace ChannelWire;

namespace {

/// Where a frame lies: a slot of the frames' file, or (slot noSlot) a
/// shared buffer, both named by their memory's generation.
struct Place {
    uint32_t memory = 0;
    uint32_t slot = noSlot;
    bool operator==(Place const&) const = default;
};

/// Changes not yet told, bounded: past maxDamage rectangles they become the
/// one that bounds them all, so nothing is lost and nothing grows.
struct Damage {
    bool whole = true;
    std::vector<Rect> rects;

    void add(Rect const& rect) {
        if (whole || rect.width == 0 || rect.height == 0) {
            return;
        }
        if (rects.size() == maxDamage) {
            Rect bound = rect;
            for (auto const& r : rects) {
                uint32_t const right = std::max(bound.x + bound.width, r.x + r.width);
                uint32_t const bottom = std::max(bound.y + bound.height, r.y + r.height);
                bound.x = std::min(bound.x, r.x);
                bound.y = std::min(bound.y, r.y);
                bound.width = right - bound.x;
                bound.height = bottom - bound.y;
            }
            rects.assign(1, bound);
            return;
        }
        rects.push_back(rect);
    }
    void add(Damage const& other) {
        if (other.whole) {
            whole = true;
            rects.clear();
        }
        for (auto const& rect : other.rects) {
            add(rect);
        }
    }
    void clear() {
        whole = false;
        rects.clear();
    }
};

struct Agent {
    int socket = -1;
    uint32_t id = 0;
    Place held;
    /// Owes the answer to a frame request: asked before the first frame, or
    /// the answer did not go out.
    bool waiting = false;
    /// A grant change did not go out.
    bool grantOwed = false;
    /// A send found the socket full: what is owed goes once there is room.
    bool blocked = false;
    /// The memories this agent was given and still maps. A file goes with
    /// the answer to a frame request, never unasked: a script that never
    /// reads its channel would keep every file it was sent alive in its
    /// socket.
    std::vector<uint32_t> knows;
    /// What changed since the frame it was last given, and that frame's size.
    Damage owed;
    uint32_t seenWidth = 0;
    uint32_t seenHeight = 0;
    /// What the agent pressed and did not release, in the desktop's session
    /// which outlives the agent: released when its channel or input ends.
    std::vector<uint32_t> keysDown;
    std::vector<int> buttonsDown;
};

/// Notes a press or a release in `down`; false for a release of what is not
/// down (or a press of what already is), which is still passed on.
template <typename T> void note(std::vector<T>& down, T what, bool pressed) {
    auto const found = std::find(down.begin(), down.end(), what);
    if (pressed && found == down.end()) {
        down.push_back(what);
    } else if (!pressed && found != down.end()) {
        down.erase(found);
    }
}

struct Memory {
    int file = -1;
    uint8_t* base = nullptr;
    size_t size = 0;
    uint64_t slotSize = 0;
    uint32_t generation = 0;
    /// What each slot holds, as the header says it to the agents. The answers
    /// are made from this copy: the module never reads back what lies in
    /// memory others map.
    std::array<Slot, slots> slot{};

    Header* header() const { return reinterpret_cast<Header*>(base); }
    uint64_t offset(uint32_t slot) const { return headerSize + slot * slotSize; }
    uint64_t cursorOffset(uint32_t image) const {
        return size - cursorAreaSize + image * cursorImageSize;
    }
};

enum class Sent { yes, whenRoom, no };

/// Sends without waiting: an agent that lets its socket fill up is one that
/// stopped reading. What did not go out is sent again once there is room.
Sent sendTo(int socket, void const* message, size_t size, int file = -1) {
    iovec part{const_cast<void*>(message), size};
    msghdr header{};
    header.msg_iov = &part;
    header.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    if (file >= 0) {
        header.msg_control = control;
        header.msg_controllen = sizeof(control);
        auto* rights = CMSG_FIRSTHDR(&header);
        rights->cmsg_level = SOL_SOCKET;
        rights->cmsg_type = SCM_RIGHTS;
        rights->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(rights), &file, sizeof(int));
    }
    for (;;) {
        if (::sendmsg(socket, &header, MSG_DONTWAIT | MSG_NOSIGNAL) >= 0) {
            return Sent::yes;
        }
        if (errno != EINTR) {
            return errno == EAGAIN || errno == EWOULDBLOCK ? Sent::whenRoom : Sent::no;
        }
    }
}

/// One of the desktop's buffers that agents map as it is.
struct Shared {
    uint32_t generation = 0;
    int file = -1; ///< read-only, sealed against writes
    uint64_t size = 0;
    /// Kept from the desktop: the newest frame, or one an agent holds.
    bool kept = false;
};

size_t pageRounded(size_t size) {
    auto const page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    return (size + page - 1) / page * page;
}

} // namespace

struct AgentChannels::State {
    explicit State(InputSink& sink) : input(sink) {}

    InputSink& input;
    std::atomic<bool> inputGranted{false};
    int wake = -1;
    std::thread thread;

    std::mutex publishing;     ///< one writer at a time
    std::mutex mutex;          ///< everything below
    std::vector<Agent> agents; ///< oldest first
    /// Sockets of channels already let go, closed by the channels' thread
    /// alone: it may be polling them, and a number closed under it could
    /// come back as someone else's descriptor.
    std::vector<int> closing;
    uint32_t lastId = 0;
    Memory memory;
    uint32_t lastGeneration = 0;
    std::vector<Shared> shared;
    /// Kept buffers to go back to the desktop.
    std::vector<uint32_t> unkept;
    Place latest;
    Slot latestFrame{};
    uint8_t const* latestPixels = nullptr; ///< while in a shared buffer
    /// Changes of frames that were skipped, told with the next one.
    Damage carried;
    uint64_t serial = 0;
    bool screen = false;
    bool stopping = false;
    /// The newest frame's width and height, packed: read by input calls,
    /// which hold the mutex already.
    std::atomic<uint64_t> newestSize{0};

    /// The pointer as the header says it, kept for each new memory file.
    Cursor cursor{};
    std::vector<uint8_t> cursorPixels; ///< the shape, BGRA
    bool cursorShapeShows = true;
    uint64_t cursorShapes = 0;
    uint32_t cursorImage = 0; ///< where in the ring the shape lies
    uint32_t cursorSequence = 0;

    void writeCursor(bool newShape);

    bool went(Agent& agent, Sent sent) const {
        if (sent == Sent::whenRoom && !agent.blocked) {
            agent.blocked = true;
            wakeUp(); // to watch for room, when sent from another thread
        }
        return sent == Sent::yes;
    }
    bool tellGrant(Agent& agent) const {
        GrantMessage message{Tell::grant, screen, inputGranted.load()};
        agent.grantOwed = !went(agent, sendTo(agent.socket, &message, sizeof(message)));
        return !agent.grantOwed;
    }
    /// The newest frame, with the memory file first where the agent lacks
    /// it. Until both went out the agent holds no slot and is still owed
    /// the answer.
    void tellFrame(Agent& agent) {
        agent.held = {};
        agent.waiting = true;
        if (!tellMemory(agent, memory.generation, memory.file, memory.size)) {
            return;
        }
        if (latest.slot == noSlot) {
            auto const buffer = std::find_if(shared.begin(), shared.end(), [&](Shared const& b) {
                return b.generation == latest.memory;
            });
            if (buffer == shared.end() ||
                !tellMemory(agent, buffer->generation, buffer->file, buffer->size)) {
                return;
            }
        }
        FrameMessage message{};
        message.kind = Tell::frame;
        message.generation = latest.memory;
        message.slot = latest.slot;
        message.frame = latestFrame;
        if (agent.owed.whole || agent.seenWidth != latestFrame.width ||
            agent.seenHeight != latestFrame.height) {
            message.damageCount = 1;
            message.damage[0] = Rect{0, 0, latestFrame.width, latestFrame.height};
        } else {
            message.damageCount = uint32_t(agent.owed.rects.size());
            std::copy(agent.owed.rects.begin(), agent.owed.rects.end(), message.damage);
        }
        size_t const size = offsetof(FrameMessage, damage) + message.damageCount * sizeof(Rect);
        if (went(agent, sendTo(agent.socket, &message, size))) {
            agent.held = latest;
            agent.waiting = false;
            agent.owed.clear();
            agent.seenWidth = latestFrame.width;
            agent.seenHeight = latestFrame.height;
        }
    }

    /// Sends a memory the agent lacks, with the list of those alive.
    bool tellMemory(Agent& agent, uint32_t generation, int file, uint64_t size) {
        if (std::find(agent.knows.begin(), agent.knows.end(), generation) != agent.knows.end()) {
            return true;
        }
        // Listed apart first: the message's packed array may not be
        // aligned for the search below.
        std::vector<uint32_t> alive{memory.generation};
        for (auto const& buffer : shared) {
            if (alive.size() < maxMemories) {
                alive.push_back(buffer.generation);
            }
        }
        MemoryMessage message{};
        message.kind = Tell::memory;
        message.generation = generation;
        message.size = size;
        message.aliveCount = uint32_t(alive.size());
        std::memcpy(message.alive, alive.data(), alive.size() * sizeof(uint32_t));
        size_t const length = offsetof(MemoryMessage, alive) + alive.size() * sizeof(uint32_t);
        if (!went(agent, sendTo(agent.socket, &message, length, file))) {
            return false;
        }
        // The agent lets go of what is not alive; it knows this one now.
        std::erase_if(agent.knows, [&](uint32_t known) {
            return std::find(alive.begin(), alive.end(), known) == alive.end();
        });
        agent.knows.push_back(generation);
        return true;
    }
    /// Sends what an agent is owed, in the order it fell due.
    void catchUp(Agent& agent) {
        agent.blocked = false;
        if (agent.grantOwed && !tellGrant(agent)) {
            return;
        }
        if (agent.waiting && latest.memory != 0) {
            tellFrame(agent);
        }
    }

    /// Releases what `agent` holds down, newest first; under the mutex, so
    /// that no press of the agent's can come after.
    void release(Agent& agent) {
        if (inputGranted) {
            for (auto key = agent.keysDown.rbegin(); key != agent.keysDown.rend(); ++key) {
                input.key(*key, false);
            }
            for (auto button = agent.buttonsDown.rbegin(); button != agent.buttonsDown.rend();
                 ++button) {
                input.button(*button, false);
            }
        }
        agent.keysDown.clear();
        agent.buttonsDown.clear();
    }

    /// Lets a channel go; its slot is free at once.
    void drop(std::vector<Agent>::iterator agent) {
        release(*agent);
        closing.push_back(agent->socket);
        agents.erase(agent);
        wakeUp();
    }

    /// A larger memory file for frames of `frameSize` bytes, which every
    /// agent maps in place of the old one; the old slots are all let go.
    bool replaceMemory(uint64_t frameSize) {
        Memory fresh;
        fresh.slotSize = pageRounded(frameSize);
        fresh.size = headerSize + slots * fresh.slotSize + cursorAreaSize;
        fresh.generation = ++lastGeneration;
        fresh.file = ::memfd_create("orlavisto-frames", MFD_CLOEXEC | MFD_ALLOW_SEALING);
        if (fresh.file < 0) {
            return false;
        }
        void* base = MAP_FAILED;
        if (::ftruncate(fresh.file, static_cast<off_t>(fresh.size)) == 0) {
            base = ::mmap(nullptr, fresh.size, PROT_READ | PROT_WRITE, MAP_SHARED, fresh.file, 0);
        }
        if (base == MAP_FAILED) {
            ::close(fresh.file);
            return false;
        }
        // The size is fixed from here, since an agent must never find its
        // mapping shorter than the file said, and only the mapping above
        // can write: agents can neither map the file writable nor write it.
        if (::fcntl(fresh.file, F_ADD_SEALS,
                    F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_FUTURE_WRITE | F_SEAL_SEAL) != 0) {
            ::munmap(base, fresh.size);
            ::close(fresh.file);
            return false;
        }
        fresh.base = static_cast<uint8_t*>(base);
        auto* header = fresh.header();
        header->magic = magic;
        header->version = version;
        header->slotCount = slots;
        header->latestSlot = noSlot;
        header->latestSerial = 0;
        header->slotSize = fresh.slotSize;
        for (uint32_t slot = 0; slot < slots; ++slot) {
            fresh.slot[slot] = Slot{0, 0, 0, 0, formatBGRx, fresh.offset(slot), 0};
            header->slot[slot] = fresh.slot[slot];
        }
        if (memory.base != nullptr) {
            // Agents still reading the old file find no frame there is the
            // newest any more, and ask: the answer brings the new file.
            auto* stale = reinterpret_cast<uint64_t*>(memory.base + offsetof(Header, latestSerial));
            std::atomic_ref<uint64_t>(*stale).store(staleSerial, std::memory_order_release);
            ::munmap(memory.base, memory.size);
            ::close(memory.file);
        }
        memory = fresh;
        if (latest.slot != noSlot) {
            latest = {};
        }
        for (auto& agent : agents) {
            if (agent.held.slot != noSlot) {
                agent.held = {};
            }
        }
        writeCursor(true);
        return true;
    }

    /// A slot no agent holds and that is not the newest. Only the newest
    /// channel can be the running agent's: when older ones hold every other
    /// slot, the oldest of them is let go and its slot taken, so channels
    /// left behind by agents that ended never stop the frames.
    uint32_t freeSlot() {
        for (uint32_t slot = 0; slot < slots; ++slot) {
            Place const place{memory.generation, slot};
            bool const held = std::any_of(agents.begin(), agents.end(),
                                          [&](Agent const& a) { return a.held == place; });
            if (place != latest && !held) {
                return slot;
            }
        }
        for (auto agent = agents.begin(); agents.size() > 1 && agent + 1 != agents.end(); ++agent) {
            if (agent->held.slot != noSlot && agent->held != latest) {
                uint32_t const slot = agent->held.slot;
                drop(agent);
                return slot;
            }
        }
        return noSlot;
    }

    /// Buffers kept that neither the newest frame nor any agent needs.
    void unkeep() {
        for (auto& buffer : shared) {
            Place const place{buffer.generation, noSlot};
            if (buffer.kept && place != latest &&
                std::none_of(agents.begin(), agents.end(),
                             [&](Agent const& a) { return a.held == place; })) {
                buffer.kept = false;
                unkept.push_back(buffer.generation);
            }
        }
    }

    /// Copies `pixels` into a free slot of the frames' file, made larger
    /// when it is too small. Under `publishing`, with the mutex held on
    /// entry and on return.
    std::optional<Place> copy(std::unique_lock<std::mutex>& lock, FrameView const& frame,
                              uint64_t size) {
        if (memory.slotSize < size && !replaceMemory(size)) {
            return std::nullopt;
        }
        uint32_t const slot = freeSlot();
        if (slot == noSlot) {
            return std::nullopt;
        }
        // Agents are never given a slot before it is the newest, and only
        // this writer makes one the newest: the copy needs no lock.
        lock.unlock();
        std::memcpy(memory.base + memory.offset(slot), frame.pixels, size);
        lock.lock();
        return Place{memory.generation, slot};
    }

    /// Makes `place` the newest frame and answers the agents waiting.
    void makeLatest(Place place, Slot const& frame, uint8_t const* pixels) {
        latest = place;
        latestFrame = frame;
        latestPixels = pixels;
        auto* header = memory.header();
        header->latestSlot = place.slot;
        if (place.slot != noSlot) {
            memory.slot[place.slot] = frame;
            header->slot[place.slot] = frame;
        }
        // Agents read this without asking; the field is 8-aligned in the page.
        auto* latestSerial =
            reinterpret_cast<uint64_t*>(memory.base + offsetof(Header, latestSerial));
        std::atomic_ref<uint64_t>(*latestSerial).store(frame.serial, std::memory_order_release);
        unkeep();
        for (auto& agent : agents) {
            if (agent.waiting && !agent.blocked) {
                catchUp(agent);
            }
        }
    }

    void forget(int socket) {
        std::lock_guard lock(mutex);
        auto const found = std::find_if(agents.begin(), agents.end(),
                                        [&](Agent const& a) { return a.socket == socket; });
        if (found != agents.end()) {
            release(*found);
            ::close(found->socket);
            agents.erase(found);
        }
    }

    void askedForFrame(int socket) {
        std::lock_guard lock(mutex);
        for (auto& agent : agents) {
            if (agent.socket != socket) {
                continue;
            }
            agent.held = {};
            agent.waiting = true;
            // A grant still owed goes first; without room both wait.
            if (!agent.blocked) {
                catchUp(agent);
            }
        }
    }

    /// Answered at once: the agent waits for it before typing. One that
    /// let its socket fill up finds no answer and types nothing.
    void answerReach(int socket, uint32_t keysym) {
        ReachAnswer const answer{Tell::reach, keysym, static_cast<uint8_t>(input.reach(keysym))};
        std::lock_guard lock(mutex);
        for (auto& agent : agents) {
            if (agent.socket == socket) {
                went(agent, sendTo(socket, &answer, sizeof(answer)));
            }
        }
    }

    /// There is room again in a socket that was full.
    void writable(int socket) {
        std::lock_guard lock(mutex);
        for (auto& agent : agents) {
            if (agent.socket == socket) {
                catchUp(agent);
            }
        }
    }

    void received(int socket, uint8_t const* bytes, size_t size) {
        auto const read = [&](auto& message) {
            if (size < sizeof(message)) {
                return false;
            }
            std::memcpy(&message, bytes, sizeof(message));
            return true;
        };
        auto const kind = static_cast<Ask>(bytes[0]);
        if (kind == Ask::frame) {
            askedForFrame(socket);
            return;
        }
        if (ReachMessage m; kind == Ask::reach && read(m)) {
            answerReach(socket, m.keysym);
            return;
        }
        // Handed on under the mutex, so that a release of what the agent
        // holds, when its channel or input ends, never overtakes its press.
        std::lock_guard lock(mutex);
        auto const agent = std::find_if(agents.begin(), agents.end(),
                                        [&](Agent const& a) { return a.socket == socket; });
        // A channel let go may still be read once more in this round.
        if (!inputGranted || agent == agents.end()) {
            return;
        }
        switch (kind) {
        case Ask::pointer:
            if (PointerMessage m; read(m)) {
                input.pointer(m.x, m.y);
            }
            break;
        case Ask::button:
            if (ButtonMessage m; read(m)) {
                note(agent->buttonsDown, int(m.number), m.pressed != 0);
                input.button(m.number, m.pressed != 0);
            }
            break;
        case Ask::scroll:
            if (ScrollMessage m; read(m)) {
                input.scroll(m.dx, m.dy);
            }
            break;
        case Ask::key:
            if (KeyMessage m; read(m)) {
                note(agent->keysDown, m.keysym, m.pressed != 0);
                input.key(m.keysym, m.pressed != 0);
            }
            break;
        default:
            break;
        }
    }

    void run() {
        std::vector<pollfd> watched;
        // The sink had no room: no agent's input is read until it has, so
        // that agents wait in their sends rather than lose what they sent.
        bool full = false;
        for (;;) {
            if (full) {
                full = !input.hasRoom();
            }
            watched.clear();
            watched.push_back({wake, POLLIN, 0});
            {
                std::lock_guard lock(mutex);
                if (stopping) {
                    return;
                }
                for (int const socket : closing) {
                    ::close(socket);
                }
                closing.clear();
                // While full, a channel's end would be heard again and again
                // without a read: only the sink's room wakes this thread.
                for (auto const& agent : agents) {
                    short const room = agent.blocked ? POLLOUT : 0;
                    if (!full) {
                        watched.push_back({agent.socket, static_cast<short>(POLLIN | room), 0});
                    }
                }
            }
            if (::poll(watched.data(), watched.size(), -1) < 0) {
                continue;
            }
            if (watched[0].revents != 0) {
                uint64_t count = 0;
                [[maybe_unused]] auto const ignored = ::read(wake, &count, sizeof(count));
            }
            for (size_t i = 1; i < watched.size(); ++i) {
                if (watched[i].revents == 0) {
                    continue;
                }
                if ((watched[i].revents & POLLOUT) != 0) {
                    writable(watched[i].fd);
                }
                if ((watched[i].revents & ~POLLOUT) == 0 || full) {
                    continue;
                }
                // Everything that waits, so one agent's burst of input is
                // handed on in one wake-up.
                for (;;) {
                    if (!input.hasRoom()) {
                        full = true;
                        break;
                    }
                    uint8_t bytes[64];
                    auto const got = ::recv(watched[i].fd, bytes, sizeof(bytes), MSG_DONTWAIT);
                    if (got > 0) {
                        received(watched[i].fd, bytes, static_cast<size_t>(got));
                        continue;
                    }
                    if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
                        forget(watched[i].fd);
                    }
                    break;
                }
            }
        }
    }

    void wakeUp() const {
        uint64_t const one = 1;
        [[maybe_unused]] auto const ignored = ::write(wake, &one, sizeof(one));
    }
};

AgentChannels::AgentChannels(InputSink& input) : state_(std::make_unique<State>(input)) {
    state_->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    state_->thread = std::thread([this] { state_->run(); });
}

AgentChannels::~AgentChannels() {
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
    }
    state_->wakeUp();
    state_->thread.join();
    for (auto const& agent : state_->agents) {
        ::close(agent.socket);
    }
    for (int const socket : state_->closing) {
        ::close(socket);
    }
    if (state_->memory.base != nullptr) {
        ::munmap(state_->memory.base, state_->memory.size);
        ::close(state_->memory.file);
    }
    for (auto const& buffer : state_->shared) {
        ::close(buffer.file);
    }
    ::close(state_->wake);
}

DesktopModule::Channel AgentChannels::connect() {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) {
        return {};
    }
    DesktopModule::Channel channel{ends[1], 0};
    {
        std::lock_guard lock(state_->mutex);
        channel.id = ++state_->lastId;
        Agent agent;
        agent.socket = ends[0];
        agent.id = channel.id;
        state_->tellGrant(agent);
        state_->agents.push_back(agent);
    }
    state_->wakeUp();
    return channel;
}

void AgentChannels::ended(uint32_t channel) {
    std::lock_guard lock(state_->mutex);
    auto const found = std::find_if(state_->agents.begin(), state_->agents.end(),
                                    [&](Agent const& a) { return a.id == channel; });
    if (found != state_->agents.end()) {
        state_->drop(found);
    }
}

void AgentChannels::setGrant(bool screen, bool input) {
    std::lock_guard lock(state_->mutex);
    if (state_->screen == screen && state_->inputGranted == input) {
        return;
    }
    if (!input) {
        // Sent while the session may still take them; without one they go
        // nowhere, and the desktop let go of the devices with it.
        for (auto& agent : state_->agents) {
            state_->release(agent);
        }
    }
    state_->screen = screen;
    state_->inputGranted = input;
    for (auto& agent : state_->agents) {
        // Only the newest grant matters to one still owed an older one.
        if (agent.blocked) {
            agent.grantOwed = true;
        } else {
            state_->tellGrant(agent);
        }
    }
}

std::optional<std::pair<uint32_t, uint32_t>> AgentChannels::frameSize() const {
    uint64_t const packed = state_->newestSize;
    if (packed == 0) {
        return std::nullopt;
    }
    return std::pair{uint32_t(packed >> 32), uint32_t(packed)};
}

std::optional<uint32_t> AgentChannels::share(int file, uint64_t size) {
    // Agents map the file through a descriptor that cannot write, so their
    // mapping is read-only; the file must also never shrink under it. Where
    // the producer allows it, a write seal goes on too, closing the reopen
    // through /proc. A producer that sealed its file against new seals
    // (mutter does) leaves that path open, but only as wide as it already
    // is: any process of the user can reopen the desktop's own descriptors
    // writable through /proc/<pid>/fd.
    int const seals = ::fcntl(file, F_GET_SEALS);
    if (seals < 0) {
        return std::nullopt;
    }
    if ((seals & F_SEAL_SEAL) == 0) {
        if (::fcntl(file, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_FUTURE_WRITE) != 0) {
            return std::nullopt;
        }
    } else if ((seals & F_SEAL_SHRINK) == 0) {
        return std::nullopt;
    }
    struct stat status {};
    if (::fstat(file, &status) != 0 || uint64_t(status.st_size) < size) {
        return std::nullopt;
    }
    // A descriptor that cannot write, for what an agent does with it.
    auto const path = "/proc/self/fd/" + std::to_string(file);
    int const readOnly = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (readOnly < 0) {
        return std::nullopt;
    }
    std::lock_guard lock(state_->mutex);
    if (state_->shared.size() + 1 >= maxMemories) {
        ::close(readOnly);
        return std::nullopt;
    }
    Shared buffer;
    buffer.generation = ++state_->lastGeneration;
    buffer.file = readOnly;
    buffer.size = size;
    state_->shared.push_back(buffer);
    return buffer.generation;
}

void AgentChannels::retire(uint32_t buffer) {
    std::lock_guard writing(state_->publishing);
    std::unique_lock lock(state_->mutex);
    auto& state = *state_;
    auto const found = std::find_if(state.shared.begin(), state.shared.end(),
                                    [&](Shared const& b) { return b.generation == buffer; });
    if (found == state.shared.end()) {
        return;
    }
    ::close(found->file);
    state.shared.erase(found);
    std::erase(state.unkept, buffer);
    // Agents holding it keep their mapping, whose pages outlive the
    // desktop's. A still screen must keep its newest frame: copied out.
    if (state.latest.memory == buffer) {
        auto const frame = state.latestFrame;
        auto const pixels = state.latestPixels;
        state.latest = {};
        FrameView view{frame.width, frame.height, frame.stride, pixels, {}, {}, 0};
        uint64_t const size = uint64_t(frame.stride) * (frame.height - 1) + frame.width * 4ull;
        if (auto const place = state.copy(lock, view, size)) {
            Slot copied = frame;
            copied.offset = state.memory.offset(place->slot);
            state.makeLatest(*place, copied, nullptr);
        }
    }
}

void AgentChannels::giveBack(std::vector<uint32_t>& buffers) {
    std::lock_guard lock(state_->mutex);
    buffers.swap(state_->unkept);
    state_->unkept.clear();
}

bool AgentChannels::publish(FrameView const& frame) {
    if (frame.pixels == nullptr || frame.width == 0 || frame.height == 0 ||
        frame.stride < frame.width * 4) {
        return false;
    }
    state_->newestSize = uint64_t(frame.width) << 32 | frame.height;
    // The last row need not be padded out to the stride in the source.
    uint64_t const size = uint64_t(frame.stride) * (frame.height - 1) + uint64_t(frame.width) * 4;
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    uint64_t const received = uint64_t(now.tv_sec) * 1000000000u + uint64_t(now.tv_nsec);
    auto& state = *state_;
    std::lock_guard writing(state.publishing);
    std::unique_lock lock(state.mutex);

    // Unknown for the first frame, after a resize, or where the stream
    // does not say.
    Damage changed = state.carried;
    if (!frame.damage.has_value() || state.latestFrame.width != frame.width ||
        state.latestFrame.height != frame.height) {
        changed.whole = true;
        changed.rects.clear();
    } else {
        for (auto const& rect : *frame.damage) {
            changed.add(rect);
        }
    }
    // The frames' file is there before any frame: its header tells agents
    // the newest serial, and it takes the copies.
    if (state.memory.base == nullptr && !state.replaceMemory(size)) {
        return false;
    }
    std::optional<Place> place;
    bool kept = false;
    if (frame.buffer.has_value()) {
        // Kept from the desktop: the newest frame and what agents hold. Two
        // at least stay with it, so that it never waits for a buffer; past
        // that, frames are copied and agents that hold on cost nothing more.
        size_t keptAfter = 1;
        for (auto const& buffer : state.shared) {
            Place const mine{buffer.generation, noSlot};
            keptAfter += buffer.kept && buffer.generation != *frame.buffer &&
                         std::any_of(state.agents.begin(), state.agents.end(),
                                     [&](Agent const& a) { return a.held == mine; });
        }
        auto const buffer =
            std::find_if(state.shared.begin(), state.shared.end(),
                         [&](Shared const& b) { return b.generation == *frame.buffer; });
        if (buffer != state.shared.end() && keptAfter + 2 <= state.shared.size() &&
            frame.offset + size <= buffer->size) {
            buffer->kept = kept = true;
            place = Place{buffer->generation, noSlot};
        }
    }
    uint64_t offset = frame.offset;
    if (!place.has_value()) {
        place = state.copy(lock, frame, size);
        offset = place.has_value() ? state.memory.offset(place->slot) : 0;
    }
    if (!place.has_value()) {
        // Every slot is held: this frame is skipped, its changes go with the next.
        state.carried = changed;
        return false;
    }
    state.carried.clear();
    for (auto& agent : state.agents) {
        agent.owed.add(changed);
    }
    Slot const slot{++state.serial, frame.width, frame.height, frame.stride,
                    formatBGRx,     offset,      received};
    state.makeLatest(*place, slot, kept ? frame.pixels : nullptr);
    return kept;
}

void AgentChannels::inputRoom() {
    state_->wakeUp();
}

void AgentChannels::releaseHeld() {
    std::lock_guard lock(state_->mutex);
    for (auto& agent : state_->agents) {
        state_->release(agent);
    }
}

// The pointer.

void AgentChannels::State::writeCursor(bool newShape) {
    if (memory.base == nullptr) {
        return; // written into the file made for the first frame
    }
    if (newShape && !cursorPixels.empty()) {
        cursorImage = (cursorImage + 1) % cursorImages;
        std::memcpy(memory.base + memory.cursorOffset(cursorImage), cursorPixels.data(),
                    cursorPixels.size());
    }
    Cursor shown = cursor;
    shown.imageOffset = cursorPixels.empty() ? 0 : memory.cursorOffset(cursorImage);
    // Agents read the block while it is written; the sequence tells them to
    // read again. The field is 8-aligned in the page.
    auto* at = memory.base + offsetof(Header, cursor);
    std::atomic_ref<uint32_t> sequence(*reinterpret_cast<uint32_t*>(at));
    sequence.store(++cursorSequence, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    std::memcpy(at + sizeof(uint32_t), reinterpret_cast<uint8_t const*>(&shown) + sizeof(uint32_t),
                sizeof(Cursor) - sizeof(uint32_t));
    sequence.store(++cursorSequence, std::memory_order_release);
}

void AgentChannels::publishCursor(CursorView const& view) {
    std::lock_guard lock(state_->mutex);
    auto& cursor = state_->cursor;
    bool const newShape = !view.known || view.shape.has_value();
    if (!view.known) {
        cursor = Cursor{};
        state_->cursorPixels.clear();
        state_->cursorShapeShows = true;
    } else if (view.shape) {
        auto const& shape = *view.shape;
        cursor.imageSerial = ++state_->cursorShapes;
        cursor.hotX = shape.hotX;
        cursor.hotY = shape.hotY;
        cursor.width = 0;
        cursor.height = 0;
        state_->cursorPixels.clear();
        // A shape too large to pass on still shows: only its pixels are
        // not known.
        state_->cursorShapeShows = shape.width > 0 && shape.height > 0;
        bool const readable = shape.pixels != nullptr && shape.width <= cursorSide &&
                              shape.height <= cursorSide && shape.stride >= shape.width * 4;
        if (readable && state_->cursorShapeShows) {
            cursor.width = shape.width;
            cursor.height = shape.height;
            state_->cursorPixels.resize(size_t(shape.width) * shape.height * 4);
            uint8_t* out = state_->cursorPixels.data();
            uint8_t alpha = 0;
            for (uint32_t row = 0; row < shape.height; ++row) {
                uint8_t const* in = shape.pixels + size_t(row) * shape.stride;
                for (uint32_t column = 0; column < shape.width; ++column, in += 4, out += 4) {
                    for (size_t byte = 0; byte < 4; ++byte) {
                        out[byte] = in[shape.order[byte]];
                    }
                    alpha |= out[3];
                }
            }
            // A shape of clear pixels is how a pointer is hidden.
            state_->cursorShapeShows = alpha != 0;
        }
    }
    if (view.known) {
        cursor.known = 1;
        if (view.onScreen) {
            cursor.x = view.x;
            cursor.y = view.y;
        }
        cursor.visible = view.onScreen && state_->cursorShapeShows;
    }
    state_->writeCursor(newShape);
}
