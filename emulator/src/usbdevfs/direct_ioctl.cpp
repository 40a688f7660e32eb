/*
 * Serves usbdevfs ioctls on the calling thread from a table indexed by descriptor number. On a
 * miss, ioctl has Link match the descriptor against the registered nodes and pass a token to the
 * server through the next ioctl definition; later calls find the cached entry. close drops the
 * entry before the kernel can hand the number out again. A mutex guards the node list, while the
 * table slots are atomics: whoever swaps a pointer out of its slot deletes the entry.
 */
#include "usbdevfs/direct_ioctl.hpp"

#include <dlfcn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <mutex>
#include <vector>

#include "usbdevfs/ioctl_server.hpp"

namespace vexo_emu::usbdevfs {
namespace {

struct Node {
    dev_t device;
    ino_t inode;
    IoctlServer* server;
};

// A descriptor linked to its client.
struct DirectFd {
    IoctlServer* server;
    std::shared_ptr<ClientState> state;
};

// Descriptors numbered 4096 and above have no slot, so their ioctls go to the next definition.
constexpr int kMaxFd = 4096;

std::mutex g_nodes_mu;  // guards g_nodes and the lifetime of DirectFd entries being replaced
std::vector<Node> g_nodes;
std::atomic<int> g_node_count{0};
std::array<std::atomic<DirectFd*>, kMaxFd> g_fds{};
// Shared by all servers, so two threads linking at the same time never pick up each other's
// client.
std::atomic<std::uint64_t> g_next_token{1};

using IoctlFn = int (*)(int, unsigned long, ...);
using CloseFn = int (*)(int);

IoctlFn NextIoctl() {
    static const auto next = reinterpret_cast<IoctlFn>(dlsym(RTLD_NEXT, "ioctl"));
    return next;
}

CloseFn NextClose() {
    static const auto next = reinterpret_cast<CloseFn>(dlsym(RTLD_NEXT, "close"));
    return next;
}

IoctlServer* ServerOfDescriptor(int fd) {
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) return nullptr;
    std::lock_guard lock(g_nodes_mu);
    for (const Node& node : g_nodes)
        if (node.device == st.st_dev && node.inode == st.st_ino) return node.server;
    return nullptr;
}

DirectFd* Link(int fd) {
    IoctlServer* server = ServerOfDescriptor(fd);
    if (server == nullptr) return nullptr;
    std::uint64_t token = g_next_token.fetch_add(1);
    // This call returns 0 once the worker thread has stored the client under the token, so
    // TakeHandshake can collect it right away.
    if (NextIoctl()(fd, kDirectHandshake, &token) != 0) return nullptr;
    std::shared_ptr<ClientState> state = server->TakeHandshake(token);
    if (!state) return nullptr;
    auto* entry = new DirectFd{server, std::move(state)};
    DirectFd* expected = nullptr;
    // Two threads may link one descriptor at once. The loser deletes its own entry and uses the
    // winner's, which the failed exchange has left in `expected`.
    if (!g_fds[static_cast<std::size_t>(fd)].compare_exchange_strong(expected, entry)) {
        delete entry;
        return expected;
    }
    return entry;
}

void Forget(int fd) {
    if (fd < 0 || fd >= kMaxFd) return;
    DirectFd* entry = g_fds[static_cast<std::size_t>(fd)].exchange(nullptr);
    if (entry == nullptr) return;
    entry->server->DirectClosed(entry->state);
    delete entry;
}

}  // namespace

void RegisterDirectNode(const std::string& node_path, IoctlServer* server) {
    struct stat st {};
    if (stat(node_path.c_str(), &st) != 0) return;
    std::lock_guard lock(g_nodes_mu);
    g_nodes.push_back({st.st_dev, st.st_ino, server});
    g_node_count = static_cast<int>(g_nodes.size());
}

void ForgetDirectNode(IoctlServer* server) {
    std::lock_guard lock(g_nodes_mu);
    std::erase_if(g_nodes, [&](const Node& node) { return node.server == server; });
    g_node_count = static_cast<int>(g_nodes.size());
}

void UnregisterDirectNode(IoctlServer* server) {
    std::lock_guard lock(g_nodes_mu);
    std::erase_if(g_nodes, [&](const Node& node) { return node.server == server; });
    g_node_count = static_cast<int>(g_nodes.size());
    for (auto& slot : g_fds) {
        DirectFd* entry = slot.load();
        // The exchange decides between this loop and a concurrent Forget: the side that empties
        // the slot deletes the entry, so it is freed once.
        if (entry != nullptr && entry->server == server && slot.compare_exchange_strong(entry, nullptr)) delete entry;
    }
}

}  // namespace vexo_emu::usbdevfs

using vexo_emu::usbdevfs::DirectFd;

extern "C" __attribute__((visibility("default"))) int ioctl(int fd, unsigned long request, ...) noexcept {
    va_list args;
    va_start(args, request);
    void* arg = va_arg(args, void*);
    va_end(args);
    namespace u = vexo_emu::usbdevfs;
    if (_IOC_TYPE(request) == 'U' && request != u::kDirectHandshake && fd >= 0 && fd < u::kMaxFd &&
        u::g_node_count.load(std::memory_order_relaxed) > 0) {
        DirectFd* entry = u::g_fds[static_cast<std::size_t>(fd)].load();
        if (entry == nullptr) entry = u::Link(fd);
        if (entry != nullptr) {
            // Stands as the result if DirectIoctl throws. The server reports errors as negative
            // errno values, turned below into -1 and errno: -EAGAIN becomes -1 with errno EAGAIN.
            long result = -ENOMEM;
            try {
                result = entry->server->DirectIoctl(entry->state, request, arg);
            } catch (...) {
                // Only allocations can fail here; the caller sees what the kernel would report.
            }
            if (result < 0) {
                errno = static_cast<int>(-result);
                return -1;
            }
            return static_cast<int>(result);
        }
    }
    return u::NextIoctl()(fd, request, arg);
}

extern "C" __attribute__((visibility("default"))) int close(int fd) {
    vexo_emu::usbdevfs::Forget(fd);
    return vexo_emu::usbdevfs::NextClose()(fd);
}
