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
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <vector>

using namespace ChannelWire;

namespace {

struct Agent {
    int socket = -1;
    uint32_t id = 0;
    uint32_t held = noSlot;
    /// Owes the answer to a frame request: asked before the first frame, or
    /// the answer did not go out.
    bool waiting = false;
    /// A grant change did not go out.
    bool grantOwed = false;
    /// A send found the socket full: what is owed goes once there is room.
    bool blocked = false;
    /// The generation of the memory file this agent was given, 0 for none.
    /// The file goes with the answer to a frame request, never unasked: a
    /// script that never reads its channel would keep every file it was
    /// sent alive in its socket.
    uint32_t knows = 0;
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
    uint32_t latest = noSlot;
    uint64_t serial = 0;
    bool screen = false;
    bool stopping = false;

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
    void tellFrame(Agent& agent) const {
        agent.held = noSlot;
        agent.waiting = true;
        if (agent.knows != memory.generation) {
            MemoryMessage message{Tell::memory, memory.generation, memory.size};
            if (!went(agent, sendTo(agent.socket, &message, sizeof(message), memory.file))) {
                return;
            }
            agent.knows = memory.generation;
        }
        FrameMessage message{Tell::frame, memory.generation, latest, memory.slot[latest]};
        if (went(agent, sendTo(agent.socket, &message, sizeof(message)))) {
            agent.held = latest;
            agent.waiting = false;
        }
    }
    /// Sends what an agent is owed, in the order it fell due.
    void catchUp(Agent& agent) const {
        agent.blocked = false;
        if (agent.grantOwed && !tellGrant(agent)) {
            return;
        }
        if (agent.waiting && latest != noSlot) {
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
        fresh.size = headerSize + slots * fresh.slotSize;
        fresh.generation = memory.generation + 1;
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
        latest = noSlot;
        for (auto& agent : agents) {
            agent.held = noSlot;
        }
        return true;
    }

    /// A slot no agent holds and that is not the newest. Only the newest
    /// channel can be the running agent's: when older ones hold every other
    /// slot, the oldest of them is let go and its slot taken, so channels
    /// left behind by agents that ended never stop the frames.
    uint32_t freeSlot() {
        for (uint32_t slot = 0; slot < slots; ++slot) {
            bool const held = std::any_of(agents.begin(), agents.end(),
                                          [&](Agent const& a) { return a.held == slot; });
            if (slot != latest && !held) {
                return slot;
            }
        }
        for (auto agent = agents.begin(); agents.size() > 1 && agent + 1 != agents.end(); ++agent) {
            if (agent->held != noSlot && agent->held != latest) {
                uint32_t const slot = agent->held;
                drop(agent);
                return slot;
            }
        }
        return noSlot;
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
            agent.held = noSlot;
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

void AgentChannels::publish(FrameView const& frame) {
    if (frame.pixels == nullptr || frame.width == 0 || frame.height == 0 ||
        frame.stride < frame.width * 4) {
        return;
    }
    // The last row need not be padded out to the stride in the source.
    uint64_t const size = uint64_t(frame.stride) * (frame.height - 1) + uint64_t(frame.width) * 4;
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    uint64_t const received = uint64_t(now.tv_sec) * 1000000000u + uint64_t(now.tv_nsec);
    std::lock_guard writing(state_->publishing);
    uint32_t slot = noSlot;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->memory.slotSize < size && !state_->replaceMemory(size)) {
            return;
        }
        slot = state_->freeSlot();
    }
    if (slot == noSlot) {
        return; // every slot is held: this frame is skipped, the next finds one
    }
    // The one copy: agents are never given a slot before it is the newest,
    // and only this writer makes one the newest, so no lock is needed here.
    auto& memory = state_->memory;
    std::memcpy(memory.base + memory.offset(slot), frame.pixels, size);

    std::lock_guard lock(state_->mutex);
    memory.slot[slot] = Slot{++state_->serial, frame.width,         frame.height, frame.stride,
                             formatBGRx,       memory.offset(slot), received};
    auto* header = memory.header();
    header->slot[slot] = memory.slot[slot];
    header->latestSlot = slot;
    // Agents read this without asking; the field is 8-aligned in the page.
    auto* latestSerial = reinterpret_cast<uint64_t*>(memory.base + offsetof(Header, latestSerial));
    std::atomic_ref<uint64_t>(*latestSerial).store(state_->serial, std::memory_order_release);
    state_->latest = slot;
    for (auto& agent : state_->agents) {
        if (agent.waiting && !agent.blocked) {
            state_->catchUp(agent);
        }
    }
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
