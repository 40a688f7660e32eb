// Serves the usbdevfs ioctls of one emulated device node for umockdev.
//
// umockdev calls the handler on its testbed's worker thread, once per ioctl of a client (an
// open file descriptor of the node). URBs go to the device's UrbEngine and come back through
// OnCompleted; reaping writes them into the client's memory: in place when the client lives
// in this process (checked once per client by comparing its first URB through both paths),
// otherwise through umockdev's socket.
//
// Lock order: UrbEngine's mutex before this server's mutex; the server never calls the engine
// with its own mutex held.
#pragma once

#include <sys/ioctl.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "usbdevfs/descriptors.hpp"
#include "usbdevfs/testbed.hpp"
#include "usbdevfs/urb.hpp"
#include "usbdevfs/urb_engine.hpp"

typedef struct _UMockdevIoctlBase UMockdevIoctlBase;
typedef struct _UMockdevIoctlClient UMockdevIoctlClient;
typedef struct _UMockdevIoctlData UMockdevIoctlData;
typedef struct _GMainContext GMainContext;

namespace vexo_emu::usbdevfs {

// Private request through which this process's own ioctl entry point links a descriptor to its
// umockdev client (see direct_ioctl.cpp).
inline constexpr unsigned long kDirectHandshake = _IOW('U', 0xF0, std::uint64_t);

// An ioctl argument: umockdev's copy of it (socket path) or the caller's own pointer.
struct IoctlArg {
    UMockdevIoctlData* data = nullptr;
    void* direct = nullptr;
    std::uint64_t Value() const;
};

struct ClientState {
    enum class Memory { kUndecided, kDirect, kRemote };
    UMockdevIoctlClient* client = nullptr;  // strong reference while connected
    Memory memory = Memory::kUndecided;
    std::deque<std::shared_ptr<Urb>> completed;
    std::uint32_t claimed = 0;           // bit per interface number
    bool connected = true;
    bool reap_waiting = false;           // a blocking REAPURB is parked
    bool direct_calls = false;           // its ioctls arrive through direct_ioctl.cpp
};

class IoctlServer {
public:
    struct Config {
        std::string devnode;                  // "/dev/bus/usb/002/003"
        unsigned speed = 5000;                // Mbit/s
        std::uint8_t address = 0;
        bool allow_direct_memory = true;
        std::function<void(int configuration)> on_set_configuration;
    };

    IoctlServer(Testbed& testbed, const DescriptorSet& descriptors, UrbEngine& engine, Config config);
    ~IoctlServer();
    IoctlServer(const IoctlServer&) = delete;
    IoctlServer& operator=(const IoctlServer&) = delete;

    // Engine hook (engine mutex held).
    void OnCompleted(std::shared_ptr<Urb> urb);
    // Later ioctls fail with ENODEV; completed URBs can still be reaped.
    void Unplug();
    // Stops accepting new connections to the node (the testbed must still exist).
    void Detach();

    // The direct path (direct_ioctl.cpp): the client that sent the handshake `token`; one
    // ioctl of that client; its descriptor was closed.
    std::shared_ptr<ClientState> TakeHandshake(std::uint64_t token);
    long DirectIoctl(const std::shared_ptr<ClientState>& state, unsigned long request, void* arg);
    void DirectClosed(const std::shared_ptr<ClientState>& state);
    // The FIFO's identity, by which descriptors are recognised.
    const std::string& NodePath() const { return node_path_; }

    std::size_t OpenHandles();
    std::size_t ClaimedInterfaces();

private:
    static int HandleIoctlThunk(UMockdevIoctlBase* base, UMockdevIoctlClient* client, void* self);
    static void ClientConnectedThunk(UMockdevIoctlBase* base, UMockdevIoctlClient* client, void* self);

    void HandleIoctl(UMockdevIoctlClient* client);
    std::shared_ptr<ClientState> StateOf(UMockdevIoctlClient* client);
    // Forgets the clients whose descriptor was closed.
    void Prune();

    // Each returns the ioctl result: >= 0, -errno, or kParked (a blocking reap waits for a
    // completion; `client` is null on the direct path).
    static constexpr long kParked = 1L << 40;
    long Dispatch(const std::shared_ptr<ClientState>& state, unsigned long request, const IoctlArg& arg,
                  UMockdevIoctlClient* client);
    long Submit(const std::shared_ptr<ClientState>& state, const IoctlArg& arg);
    long Reap(const std::shared_ptr<ClientState>& state, const IoctlArg& arg, bool block,
              UMockdevIoctlClient* client);
    long Claim(ClientState& state, unsigned interface);
    void WriteBack(ClientState& state, const IoctlArg& arg, Urb& urb);
    void DeliverParkedReap(const std::shared_ptr<ClientState>& state);
    void SetReadyLocked();

    Testbed& testbed_;
    const DescriptorSet& descriptors_;
    UrbEngine& engine_;
    const Config config_;
    const std::string node_path_;
    ReadyFifo fifo_;
    UMockdevIoctlBase* handler_ = nullptr;
    GMainContext* worker_context_ = nullptr;  // umockdev's worker, seen from the first ioctl

    mutable std::mutex mu_;  // guards the members below and every ClientState's fields
    std::map<UMockdevIoctlClient*, std::shared_ptr<ClientState>> clients_;
    std::map<std::uint64_t, std::shared_ptr<ClientState>> handshakes_;
    std::condition_variable reap_cv_;  // completions and unplug, for direct blocking reaps
    std::size_t reapable_ = 0;
    bool unplugged_ = false;
    bool detached_ = false;  // owner's thread only
};

}  // namespace vexo_emu::usbdevfs
