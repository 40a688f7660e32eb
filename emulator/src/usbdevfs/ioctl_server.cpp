/*
 * Answers the usbdevfs ioctls of one emulated device node. Requests arrive from umockdev through
 * HandleIoctl or from this process's own ioctl through DirectIoctl, and both meet in Dispatch,
 * which returns a result or a negative errno. Submit turns a client's URB into an Urb for the
 * engine; OnCompleted queues a finished one on its client; Reap, or DeliverParkedReap for a socket
 * client that had to wait, takes it off the queue and WriteBack hands the outcome over. mu_ guards
 * the clients, their queues and reapable_, the number of queued URBs across all clients.
 */
#include "usbdevfs/ioctl_server.hpp"

#include <linux/usb/ch9.h>
#include <sys/ioctl.h>
#include <linux/usbdevice_fs.h>
#include <sys/uio.h>
#include <umockdev.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <stdexcept>

#include "usbdevfs/direct_ioctl.hpp"
#include "vexo_log/log.hpp"

namespace vexo_emu::usbdevfs {
namespace {

// Clients adapt to these bits, so the code has to keep what they promise. REAP_AFTER_DISCONNECT,
// for one, rests on Dispatch letting reaps through after an unplug.
constexpr std::uint32_t kCapabilities = USBDEVFS_CAP_ZERO_PACKET | USBDEVFS_CAP_BULK_CONTINUATION |
                                        USBDEVFS_CAP_NO_PACKET_SIZE_LIM |
                                        USBDEVFS_CAP_BULK_SCATTER_GATHER |
                                        USBDEVFS_CAP_REAP_AFTER_DISCONNECT |
                                        USBDEVFS_CAP_DROP_PRIVILEGES;


// The client memory that a pointer at `offset` of `parent` refers to, loaded into a local
// copy that umockdev writes back when the ioctl completes. Null on failure.
UMockdevIoctlData* Resolve(UMockdevIoctlData* parent, std::size_t offset, std::size_t length) {
    GError* error = nullptr;
    UMockdevIoctlData* data = umockdev_ioctl_data_resolve(parent, offset, length, &error);
    if (error != nullptr) {
        VEXO_LOG_ERROR("Emulator cannot reach client memory: {}", error->message);
        g_error_free(error);
        return nullptr;
    }
    return data;
}

// Owns one reference to a resolved block and drops it at the end of the scope. Copying is deleted
// because two owners would drop the same reference twice. Test it before calling bytes(), which
// dereferences the pointer.
struct Resolved {
    UMockdevIoctlData* data = nullptr;
    explicit Resolved(UMockdevIoctlData* d) : data(d) {}
    ~Resolved() {
        if (data != nullptr) g_object_unref(data);
    }
    Resolved(const Resolved&) = delete;
    Resolved& operator=(const Resolved&) = delete;
    explicit operator bool() const { return data != nullptr; }
    std::uint8_t* bytes() const { return data->data; }
};

// Reads `length` bytes at `address` of this very process, without faulting on a bad address.
[[maybe_unused]] bool ReadOwnMemory(std::uint64_t address, void* out, std::size_t length) {
    iovec local{out, length};
    iovec remote{reinterpret_cast<void*>(address), length};
    // A range that is only partly readable gives a short count, which is treated as failure too.
    return process_vm_readv(getpid(), &local, 1, &remote, 1, 0) == static_cast<ssize_t>(length);
}

// Each threshold is a lower bound, tested from the fastest down, so a value between two steps
// takes the slower one: 1000 gives USB_SPEED_HIGH, and anything below 12 gives USB_SPEED_LOW.
int SpeedEnum(unsigned mbps) {
    if (mbps >= 10000) return USB_SPEED_SUPER_PLUS;
    if (mbps >= 5000) return USB_SPEED_SUPER;
    if (mbps >= 480) return USB_SPEED_HIGH;
    if (mbps >= 12) return USB_SPEED_FULL;
    return USB_SPEED_LOW;
}

}  // namespace

// Yields the raw ioctl argument as a number whichever way the call came. Over the socket the data
// block holds the argument itself, so its first eight bytes are the client's pointer; in a direct
// call the pointer is at hand.
std::uint64_t IoctlArg::Value() const {
    if (data == nullptr) return reinterpret_cast<std::uint64_t>(direct);
    std::uint64_t value = 0;
    std::memcpy(&value, data->data, sizeof value);
    return value;
}

IoctlServer::IoctlServer(Testbed& testbed, const DescriptorSet& descriptors, UrbEngine& engine, Config config)
    : testbed_(testbed),
      descriptors_(descriptors),
      engine_(engine),
      config_(std::move(config)),
      node_path_(testbed.HostPath(config_.devnode)),
      fifo_(node_path_) {
    // The signals are connected before the node is attached, so the first client to open it
    // already finds its handlers.
    handler_ = umockdev_ioctl_base_new();
    g_signal_connect(handler_, "handle-ioctl", G_CALLBACK(&IoctlServer::HandleIoctlThunk), this);
    g_signal_connect(handler_, "client-connected", G_CALLBACK(&IoctlServer::ClientConnectedThunk), this);
    GError* error = nullptr;
    if (!umockdev_testbed_attach_ioctl(testbed_.Raw(), config_.devnode.c_str(), handler_, &error)) {
        // The destructor does not run when a constructor throws, so the error and the handler are
        // released here, after the message has been copied out.
        std::string message = error != nullptr ? error->message : "unknown error";
        if (error != nullptr) g_error_free(error);
        g_object_unref(handler_);
        throw std::runtime_error("Cannot serve " + config_.devnode + ": " + message);
    }
    // Comes last, so a failed attach leaves no pointer to this object in the node list.
    if (config_.allow_direct_memory) RegisterDirectNode(node_path_, this);
}

// Stops new opens from reaching this server; clients that are already connected stay in clients_
// and are still served. A second call does nothing.
void IoctlServer::Detach() {
    if (detached_) return;
    detached_ = true;
    ForgetDirectNode(this);
    GError* error = nullptr;
    if (!umockdev_testbed_detach_ioctl(testbed_.Raw(), config_.devnode.c_str(), &error) && error != nullptr)
        g_error_free(error);
}

IoctlServer::~IoctlServer() {
    // Direct entries and signal handlers hold a plain pointer to this object, so both are removed
    // before the client list is torn down.
    UnregisterDirectNode(this);
    g_signal_handlers_disconnect_by_data(handler_, this);
    std::lock_guard lock(mu_);
    for (auto& [client, state] : clients_) g_object_unref(client);
    clients_.clear();
    g_object_unref(handler_);
}

int IoctlServer::HandleIoctlThunk(UMockdevIoctlBase*, UMockdevIoctlClient* client, void* self) {
    try {
        static_cast<IoctlServer*>(self)->HandleIoctl(client);
    } catch (const std::exception& e) {
        // No exception may cross GLib's C frames; the client sees an allocation failure.
        VEXO_LOG_ERROR("Emulated ioctl failed: {}", e.what());
        umockdev_ioctl_client_complete(client, -1, ENOMEM);
    }
    // TRUE tells umockdev that the ioctl has been taken care of. That holds for a parked reap as
    // well, which is completed later.
    return TRUE;
}

void IoctlServer::ClientConnectedThunk(UMockdevIoctlBase*, UMockdevIoctlClient* client, void* self) {
    auto* server = static_cast<IoctlServer*>(self);
    std::lock_guard lock(server->mu_);
    auto state = std::make_shared<ClientState>();
    // This reference keeps the client object alive while it is in the map. Prune, DirectClosed or
    // the destructor gives it back, whichever removes the entry.
    state->client = static_cast<UMockdevIoctlClient*>(g_object_ref(client));
    server->clients_[client] = std::move(state);
}

void IoctlServer::Prune() {
    // umockdev marks a client disconnected once the host closed its descriptor; nothing tells
    // us when, so the list is swept whenever it matters.
    std::vector<std::shared_ptr<ClientState>> gone;
    {
        std::lock_guard lock(mu_);
        for (auto it = clients_.begin(); it != clients_.end();) {
            if (umockdev_ioctl_client_get_connected(it->first)) {
                ++it;
                continue;
            }
            std::shared_ptr<ClientState> state = it->second;
            // With this flag cleared, OnCompleted discards URBs that finish later. The client's
            // queue also leaves the total: if reapable_ is 3 and two of those belong to this
            // client, 1 remains and the node stays ready for the others.
            state->connected = false;
            reapable_ -= state->completed.size();
            state->completed.clear();
            gone.push_back(std::move(state));
            it = clients_.erase(it);
        }
        if (!gone.empty()) SetReadyLocked();
    }
    // The engine is called with mu_ released, because OnCompleted takes that lock itself. The
    // client reference is dropped last, after the engine has let go of the state.
    for (const auto& state : gone) {
        engine_.DropClient(state.get());
        g_object_unref(state->client);
    }
}

std::shared_ptr<ClientState> IoctlServer::StateOf(UMockdevIoctlClient* client) {
    std::lock_guard lock(mu_);
    auto it = clients_.find(client);
    if (it != clients_.end()) return it->second;
    return nullptr;
}

// The caller holds mu_. Readiness belongs to the node and not to one client: it is on while at
// least one client has a finished URB waiting.
void IoctlServer::SetReadyLocked() { fifo_.Set(reapable_ > 0); }

void IoctlServer::OnCompleted(std::shared_ptr<Urb> urb) {
    bool deliver = false;
    std::shared_ptr<ClientState> state = urb->client;
    {
        std::lock_guard lock(mu_);
        // The client has gone, its queue has been emptied and reapable_ no longer counts it, so
        // adding the URB would leave the total too high for good.
        if (!state->connected) return;
        state->completed.push_back(std::move(urb));
        // Only the step from 0 to 1 changes the FIFO's state; further completions leave it ready.
        if (++reapable_ == 1) SetReadyLocked();
        if (state->reap_waiting) {
            // Cleared under the lock, so one parked ioctl gets one delivery even if several URBs
            // finish before the worker runs.
            state->reap_waiting = false;
            deliver = true;
        }
    }
    // Clients share one condition variable, so all waiters are woken and each checks its own queue
    // again.
    if (state->direct_calls) reap_cv_.notify_all();
    if (deliver && worker_context_ != nullptr) {
        struct Job {
            IoctlServer* server;
            std::shared_ptr<ClientState> state;
        };
        // The parked ioctl is completed on the worker's context, where umockdev handles its
        // clients, and not on the thread that finished the URB. The job holds a shared_ptr to the
        // state, and the destroy callback frees the job whether or not it ran.
        g_main_context_invoke_full(
            worker_context_, G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {
                auto* job = static_cast<Job*>(data);
                job->server->DeliverParkedReap(job->state);
                return G_SOURCE_REMOVE;
            },
            new Job{this, state}, [](gpointer data) { delete static_cast<Job*>(data); });
    }
}

void IoctlServer::DeliverParkedReap(const std::shared_ptr<ClientState>& state) {
    std::shared_ptr<Urb> urb;
    {
        std::lock_guard lock(mu_);
        // Between the scheduling and this call the client may have been pruned, so both conditions
        // are tested again.
        if (!state->connected || state->completed.empty()) return;
        urb = state->completed.front();
        state->completed.pop_front();
        if (--reapable_ == 0) SetReadyLocked();
    }
    // The lock is released by now, so resolving memory over the socket does not hold up other
    // clients or completions.
    WriteBack(*state, IoctlArg{umockdev_ioctl_client_get_arg(state->client), nullptr}, *urb);
    umockdev_ioctl_client_complete(state->client, 0, 0);
}

void IoctlServer::Unplug() {
    {
        std::lock_guard lock(mu_);
        // Set under mu_, because a reap waiting on reap_cv_ tests it under the same lock;
        // otherwise the change could fall between its test and its sleep, and the wake-up would be
        // lost.
        unplugged_ = true;
    }
    reap_cv_.notify_all();
}

std::size_t IoctlServer::OpenHandles() {
    Prune();
    std::lock_guard lock(mu_);
    return clients_.size();
}

std::size_t IoctlServer::ClaimedInterfaces() {
    Prune();
    std::lock_guard lock(mu_);
    std::size_t count = 0;
    // Each set bit in `claimed` is one interface. Claim admits interface 0 alone, so a client adds
    // 0 or 1.
    for (const auto& [client, state] : clients_) count += static_cast<std::size_t>(__builtin_popcount(state->claimed));
    return count;
}

// Takes mu_ itself, so callers must not hold it. Claiming again on the same handle succeeds, since
// the search skips the caller's own state; if another client has bit 0 set, the answer is -EBUSY.
long IoctlServer::Claim(ClientState& state, unsigned interface) {
    if (interface != 0) return -ENOENT;  // the detector has interface 0 only
    std::lock_guard lock(mu_);
    for (const auto& [client, other] : clients_)
        if (other.get() != &state && (other->claimed & (1u << interface)) != 0) return -EBUSY;
    state.claimed |= 1u << interface;
    return 0;
}

void IoctlServer::HandleIoctl(UMockdevIoctlClient* client) {
    // The first ioctl shows which context the worker thread runs. OnCompleted needs it to bring
    // parked reaps back to that thread.
    if (worker_context_ == nullptr) worker_context_ = g_main_context_get_thread_default();
    Prune();
    const unsigned long request = umockdev_ioctl_client_get_request(client);
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    std::shared_ptr<ClientState> state = StateOf(client);
    if (!state) {
        umockdev_ioctl_client_complete(client, -1, EBADF);
        return;
    }
    long result = 0;
    if (request == kDirectHandshake) {
        // This process's own ioctl entry point links the descriptor to this client.
        Resolved token(Resolve(arg, 0, sizeof(std::uint64_t)));
        if (token) {
            std::uint64_t value = 0;
            std::memcpy(&value, token.bytes(), sizeof value);
            std::lock_guard lock(mu_);
            // Stored before the ioctl is completed below, so the linking thread finds its token as
            // soon as its call returns.
            handshakes_[value] = state;
        } else {
            result = -EFAULT;
        }
    } else {
        result = Dispatch(state, request, IoctlArg{arg, nullptr}, client);
        // The ioctl stays open without an answer, and the client blocks until DeliverParkedReap
        // completes it.
        if (result == kParked) return;
    }
    if (result < 0)
        umockdev_ioctl_client_complete(client, -1, static_cast<int>(-result));
    else
        umockdev_ioctl_client_complete(client, result, 0);
}

// Uses up the token and switches the client to direct access for good: from here on its pointers
// are used as addresses in this process. An unknown or already used token gives null.
std::shared_ptr<ClientState> IoctlServer::TakeHandshake(std::uint64_t token) {
    std::lock_guard lock(mu_);
    auto it = handshakes_.find(token);
    if (it == handshakes_.end()) return nullptr;
    std::shared_ptr<ClientState> state = std::move(it->second);
    handshakes_.erase(it);
    state->memory = ClientState::Memory::kDirect;
    state->direct_calls = true;
    return state;
}

long IoctlServer::DirectIoctl(const std::shared_ptr<ClientState>& state, unsigned long request, void* arg) {
    return Dispatch(state, request, IoctlArg{nullptr, arg}, nullptr);
}

void IoctlServer::DirectClosed(const std::shared_ptr<ClientState>& state) {
    {
        std::lock_guard lock(mu_);
        auto it = clients_.find(state->client);
        // Prune may have removed the client already, and a new client could since have been given
        // the same address. Comparing the state as well makes sure that the reference is dropped
        // once and for the right client.
        if (it == clients_.end() || it->second != state) return;
        state->connected = false;
        reapable_ -= state->completed.size();
        state->completed.clear();
        clients_.erase(it);
        SetReadyLocked();
    }
    // A thread still blocked in Reap on this handle wakes, finds the client disconnected and
    // returns -EBADF.
    reap_cv_.notify_all();
    engine_.DropClient(state.get());
    g_object_unref(state->client);
}

long IoctlServer::Dispatch(const std::shared_ptr<ClientState>& state, unsigned long request, const IoctlArg& arg,
                           UMockdevIoctlClient* client) {
    bool unplugged;
    {
        std::lock_guard lock(mu_);
        unplugged = unplugged_;
    }

    // Small argument structs: in place for a client in this process, else through the socket.
    auto arg_struct = [&](std::size_t size) -> std::pair<std::uint8_t*, std::unique_ptr<Resolved>> {
        if (state->memory == ClientState::Memory::kDirect)
            return {reinterpret_cast<std::uint8_t*>(arg.Value()), nullptr};
        auto resolved = std::make_unique<Resolved>(Resolve(arg.data, 0, size));
        std::uint8_t* bytes = *resolved ? resolved->bytes() : nullptr;
        return {bytes, std::move(resolved)};
    };
    auto read_u32 = [&](unsigned* out) {
        auto [bytes, keep] = arg_struct(sizeof(unsigned));
        if (bytes == nullptr) return false;
        std::memcpy(out, bytes, sizeof(unsigned));
        return true;
    };

    long result = 0;
    const bool reap = request == USBDEVFS_REAPURB || request == USBDEVFS_REAPURBNDELAY;
    // After an unplug a client can still collect the URBs that have finished; Reap itself answers
    // -ENODEV once its queue is empty.
    if (unplugged && !reap) {
        result = -ENODEV;
    } else {
        switch (request) {
        case USBDEVFS_GET_CAPABILITIES: {
            auto [bytes, keep] = arg_struct(sizeof(std::uint32_t));
            if (bytes == nullptr) {
                result = -EFAULT;
                break;
            }
            const std::uint32_t caps = kCapabilities;
            std::memcpy(bytes, &caps, sizeof caps);
            break;
        }
        case USBDEVFS_CLAIMINTERFACE: {
            unsigned interface = 0;
            result = read_u32(&interface) ? Claim(*state, interface) : -EFAULT;
            break;
        }
        case USBDEVFS_DISCONNECT_CLAIM: {
            auto [bytes, keep] = arg_struct(sizeof(usbdevfs_disconnect_claim));
            if (bytes == nullptr) {
                result = -EFAULT;
                break;
            }
            usbdevfs_disconnect_claim dc;
            std::memcpy(&dc, bytes, sizeof dc);
            // With no driver to detach, this comes down to a plain claim; the flags and driver
            // name in the struct are not looked at.
            result = Claim(*state, dc.interface);
            break;
        }
        case USBDEVFS_RELEASEINTERFACE: {
            unsigned interface = 0;
            if (!read_u32(&interface)) {
                result = -EFAULT;
                break;
            }
            std::lock_guard lock(mu_);
            // The range test has to come first, as shifting a 32-bit value by 32 or more is
            // undefined.
            if (interface >= 32 || (state->claimed & (1u << interface)) == 0)
                result = -EINVAL;
            else
                state->claimed &= ~(1u << interface);
            break;
        }
        case USBDEVFS_SETCONFIGURATION: {
            unsigned configuration = 0;
            if (!read_u32(&configuration)) {
                result = -EFAULT;
                break;
            }
            // The cast turns 0xFFFFFFFF into -1. Both -1 and 0 mean unconfigured, and the callback
            // receives 0 for either.
            const int value = static_cast<int>(configuration);
            if (value != 1 && value != 0 && value != -1) {
                result = -EINVAL;
                break;
            }
            {
                std::lock_guard lock(mu_);
                // A claim held through another handle blocks the change; the caller's own claim
                // does not.
                for (const auto& [c, other] : clients_)
                    if (other != state && other->claimed != 0) result = -EBUSY;
            }
            // Runs after the lock is released, so the callback may call back into this server.
            if (result == 0 && config_.on_set_configuration) config_.on_set_configuration(value < 0 ? 0 : value);
            break;
        }
        case USBDEVFS_SETINTERFACE: {
            auto [bytes, keep] = arg_struct(sizeof(usbdevfs_setinterface));
            if (bytes == nullptr) {
                result = -EFAULT;
                break;
            }
            usbdevfs_setinterface si;
            std::memcpy(&si, bytes, sizeof si);
            // Interface 0 with alternate setting 0 is the one valid choice. Selecting it also
            // claims the interface, so it fails with -EBUSY while another client holds it.
            result = (si.interface != 0 || si.altsetting != 0) ? -EINVAL : Claim(*state, si.interface);
            break;
        }
        case USBDEVFS_CLEAR_HALT:
        case USBDEVFS_RESETEP: {
            unsigned endpoint = 0;
            if (!read_u32(&endpoint)) {
                result = -EFAULT;
                break;
            }
            // The address includes the direction bit, so 0x81 and 0x01 are different endpoints.
            // RESETEP goes through the same check but leaves the engine alone.
            if (descriptors_.FindEndpoint(static_cast<std::uint8_t>(endpoint)) == nullptr) {
                result = -ENOENT;
                break;
            }
            if (request == USBDEVFS_CLEAR_HALT) engine_.ClearHalt(static_cast<std::uint8_t>(endpoint));
            break;
        }
        case USBDEVFS_GETDRIVER:
        case USBDEVFS_IOCTL:
            // No kernel driver is ever bound to the detector's vendor interface.
            result = -ENODATA;
            break;
        case USBDEVFS_RESET:
        case USBDEVFS_DROP_PRIVILEGES:
            break;
        case USBDEVFS_GET_SPEED:
            result = SpeedEnum(config_.speed);
            break;
        case USBDEVFS_CONNECTINFO: {
            auto [bytes, keep] = arg_struct(sizeof(usbdevfs_connectinfo));
            if (bytes == nullptr) {
                result = -EFAULT;
                break;
            }
            usbdevfs_connectinfo info{};
            info.devnum = config_.address;
            info.slow = config_.speed < 12 ? 1 : 0;
            std::memcpy(bytes, &info, sizeof info);
            break;
        }
        case USBDEVFS_SUBMITURB:
            result = Submit(state, arg);
            break;
        case USBDEVFS_DISCARDURB:
            // The argument is the address of the client's URB itself, not a pointer to a struct to
            // read. Submit stored the same value in user_urb, which lets the engine match it.
            result = engine_.Discard(state.get(), arg.Value()) ? 0 : -EINVAL;
            break;
        case USBDEVFS_REAPURB:
        case USBDEVFS_REAPURBNDELAY:
            result = Reap(state, arg, request == USBDEVFS_REAPURB, client);
            break;
        default:
            result = -ENOTTY;
            break;
        }
    }
    return result;
}

// Validates the client's URB and hands a private Urb to the engine. Errors return before the
// engine sees anything, so a refused URB never shows up in a reap.
long IoctlServer::Submit(const std::shared_ptr<ClientState>& client_state, const IoctlArg& arg) {
    ClientState& state = *client_state;
    const std::uint64_t user_urb = arg.Value();
    usbdevfs_urb header;
    std::unique_ptr<Resolved> remote;
    if (state.memory != ClientState::Memory::kDirect) {
        remote = std::make_unique<Resolved>(Resolve(arg.data, 0, sizeof(usbdevfs_urb)));
        if (!*remote) return -EFAULT;
        std::memcpy(&header, remote->bytes(), sizeof header);
        if (state.memory == ClientState::Memory::kUndecided) {
            // A client that shares our address space shows the same bytes at that address.
            // ThreadSanitizer cannot see the socket that orders our writes into its memory with
            // its reads, so under it such a client keeps the socket path.
            [[maybe_unused]] usbdevfs_urb local;
#if defined(__SANITIZE_THREAD__)
            const bool same = false;
#else
            const bool same = config_.allow_direct_memory && ReadOwnMemory(user_urb, &local, sizeof local) &&
                              std::memcmp(&local, &header, sizeof local) == 0;
#endif
            // Decided on the client's first URB and kept from then on. It settles whether
            // transfers use the client's own buffer or a shadow copy, and how WriteBack reaches
            // the client.
            state.memory = same ? ClientState::Memory::kDirect : ClientState::Memory::kRemote;
        }
    } else {
        std::memcpy(&header, reinterpret_cast<const void*>(user_urb), sizeof header);
    }
    const bool direct = state.memory == ClientState::Memory::kDirect;

    auto urb = std::make_shared<Urb>();
    urb->client = client_state;
    urb->user_urb = user_urb;
    urb->type = header.type;
    urb->endpoint = header.endpoint;
    urb->flags = header.flags;
    // Negative lengths are turned away here, before the casts to size_t below would make them
    // huge.
    if (header.buffer_length < 0 || (header.buffer_length > 0 && header.buffer == nullptr)) return -EINVAL;

    // A client in another process: its buffer is fetched once, whole (umockdev resolves a
    // pointer only once per ioctl).
    std::unique_ptr<Resolved> remote_buffer;
    const bool control = header.type == USBDEVFS_URB_TYPE_CONTROL;
    // A control URB is fetched even for an IN transfer, because its buffer starts with the 8-byte
    // setup packet. A bulk or interrupt IN buffer holds nothing to read yet.
    const bool fetch = !direct && header.buffer_length > 0 &&
                       (control || (header.endpoint & 0x80) == 0);
    if (fetch) {
        remote_buffer = std::make_unique<Resolved>(
            Resolve(remote->data, offsetof(usbdevfs_urb, buffer), static_cast<std::size_t>(header.buffer_length)));
        if (!*remote_buffer) return -EFAULT;
    }
    // Stays null for a remote bulk or interrupt IN transfer and for a remote URB without data; the
    // branches below do not read it in those cases.
    const std::uint8_t* buffer =
        direct ? static_cast<const std::uint8_t*>(header.buffer) : (fetch ? remote_buffer->bytes() : nullptr);

    std::size_t offset = 0;
    if (control) {
        // At least 8 bytes also means that the buffer is present, so the setup packet can be read
        // without another null test.
        if (header.endpoint != 0 || header.buffer_length < 8) return -EINVAL;
        const std::uint8_t* raw = buffer;
        urb->setup.request_type = raw[0];
        urb->setup.request = raw[1];
        // Setup fields are little-endian whatever the host: bytes 0x00 0x01 give 0x0100.
        urb->setup.value = static_cast<std::uint16_t>(raw[2] | (raw[3] << 8));
        urb->setup.index = static_cast<std::uint16_t>(raw[4] | (raw[5] << 8));
        urb->setup.length = static_cast<std::uint16_t>(raw[6] | (raw[7] << 8));
        // The buffer holds the setup packet and the data, so a wLength of 18 needs at least 26
        // bytes. A larger buffer is accepted, but wLength sets the transfer size.
        if (header.buffer_length < urb->setup.length + 8) return -EINVAL;
        urb->length = urb->setup.length;
        offset = 8;
    } else if (header.type == USBDEVFS_URB_TYPE_BULK || header.type == USBDEVFS_URB_TYPE_INTERRUPT) {
        const EndpointProfile* ep = descriptors_.FindEndpoint(header.endpoint);
        if (ep == nullptr) return -ENOENT;
        const bool interrupt = ep->kind == TransferKind::kInterrupt;
        // The URB type has to agree with the endpoint in both directions: a bulk URB on an
        // interrupt endpoint is refused, and so is the reverse.
        if (interrupt != (header.type == USBDEVFS_URB_TYPE_INTERRUPT)) return -EINVAL;
        // usbdevfs claims the interface on first use, as the kernel does.
        if (long claim = Claim(state, 0); claim != 0) return claim;
        urb->length = header.buffer_length;
    } else {
        return -EINVAL;  // isochronous transfers are not part of the detector
    }

    // Data moves directly in the client's buffer, past any setup packet, or through a shadow that
    // holds the data stage alone. An OUT shadow is filled now, since the resolved buffer is gone
    // when this call returns; an IN shadow starts as zeros and is copied back by WriteBack.
    if (direct) {
        urb->direct = static_cast<std::uint8_t*>(header.buffer) + offset;
    } else if (!urb->IsIn() && urb->length > 0) {
        urb->shadow.assign(buffer + offset, buffer + offset + urb->length);
    } else {
        urb->shadow.assign(static_cast<std::size_t>(urb->length), 0);
    }
    const int submitted = engine_.Submit(std::move(urb));
    return submitted;
}

long IoctlServer::Reap(const std::shared_ptr<ClientState>& state, const IoctlArg& arg, bool block,
                       UMockdevIoctlClient* client) {
    std::shared_ptr<Urb> urb;
    {
        std::unique_lock lock(mu_);
        // A null `client` marks a direct call. A socket call must not wait here, as that would
        // block the worker thread that serves the other clients.
        if (state->completed.empty() && block && client == nullptr) {
            // A blocking reap called directly waits on the caller's own thread.
            reap_cv_.wait(lock, [&] { return !state->completed.empty() || unplugged_ || !state->connected; });
        }
        // Finished URBs come before any error, so an unplugged device yields its queue first and
        // -ENODEV afterwards.
        if (state->completed.empty()) {
            if (unplugged_) return -ENODEV;
            if (!block) return -EAGAIN;
            // The wait ended with nothing queued and no unplug, so the descriptor must have been
            // closed.
            if (client == nullptr) return -EBADF;
            // Set under the same lock as the empty test, so a completion cannot slip in between
            // and leave the ioctl parked with nobody to answer it.
            state->reap_waiting = true;
            return kParked;
        }
        // URBs are returned in the order they completed, which need not be the order of
        // submission.
        urb = state->completed.front();
        state->completed.pop_front();
        if (--reapable_ == 0) SetReadyLocked();
    }
    WriteBack(*state, arg, *urb);
    return 0;
}

void IoctlServer::WriteBack(ClientState& state, const IoctlArg& arg, Urb& urb) {
    if (state.memory == ClientState::Memory::kDirect) {
        auto* user = reinterpret_cast<usbdevfs_urb*>(urb.user_urb);
        user->status = urb.status;
        user->actual_length = urb.actual;
        user->error_count = 0;
        // The value of the argument is the address of the client's `void*`, and it receives the
        // URB's address. This also serves a client that still calls over the socket but was found
        // to share this address space. IN data needs no copy, as urb.direct points into the
        // client's buffer.
        std::memcpy(reinterpret_cast<void*>(arg.Value()), &urb.user_urb, sizeof(void*));
        return;
    }
    // The argument points at the client's `void*`: make it name the URB, then reach the URB
    // and its buffer through it.
    Resolved slot(Resolve(arg.data, 0, sizeof(void*)));
    if (!slot) return;
    // The pointer has to be in the slot before the next Resolve, which follows whatever address
    // the slot contains.
    std::memcpy(slot.bytes(), &urb.user_urb, sizeof(void*));
    Resolved user(Resolve(slot.data, 0, sizeof(usbdevfs_urb)));
    if (!user) return;
    auto* header = reinterpret_cast<usbdevfs_urb*>(user.bytes());
    // Only the result fields are set. The block was loaded whole from the client, so its other
    // fields go back unchanged.
    header->status = urb.status;
    header->actual_length = urb.actual;
    header->error_count = 0;
    if (urb.IsIn() && urb.actual > 0) {
        const std::size_t offset = urb.IsControl() ? 8 : 0;
        // The shadow has no setup packet but the client's buffer does. A control IN that returned
        // 18 bytes resolves 26 and copies them to offset 8, leaving the setup bytes as they were.
        // A short transfer copies just what arrived.
        Resolved buffer(Resolve(user.data, offsetof(usbdevfs_urb, buffer), offset + urb.actual));
        if (buffer) std::memcpy(buffer.bytes() + offset, urb.shadow.data(), static_cast<std::size_t>(urb.actual));
    }
}

}  // namespace vexo_emu::usbdevfs
