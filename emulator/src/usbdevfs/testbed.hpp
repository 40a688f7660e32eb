// The umockdev testbed: the faked sysfs tree, udev events and /dev nodes of every emulated
// device. Exactly one exists per process; it sets $UMOCKDEV_DIR for the process and its
// children.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

typedef struct _UMockdevTestbed UMockdevTestbed;

namespace vexo_emu::usbdevfs {

using Attributes = std::vector<std::pair<std::string, std::string>>;

// Whether umockdev's preload library is loaded (the process runs under umockdev-wrapper).
bool PreloadActive();

class Testbed {
public:
    // Throws std::runtime_error outside umockdev-wrapper.
    Testbed();
    ~Testbed();
    Testbed(const Testbed&) = delete;
    Testbed& operator=(const Testbed&) = delete;

    UMockdevTestbed* Raw() const { return testbed_; }
    const std::string& Root() const { return root_; }

    // Every member function is thread-safe.
    // A usb device below `parent` ("" for top level); text attributes get the kernel's
    // trailing newline. Returns the sysfs path ("/sys/devices/...").
    std::string AddUsbDevice(const std::string& name, const std::string& parent,
                             const Attributes& attributes, const Attributes& properties,
                             const std::vector<std::uint8_t>& descriptors);
    void SetAttribute(const std::string& sysfs_path, const std::string& name, const std::string& value);
    // Plain attribute files in a directory of a device that sysfs shows as a directory only
    // (an endpoint's "ep_81"); created with its parents.
    void AddAttributeDirectory(const std::string& sysfs_dir, const Attributes& attributes);
    void Uevent(const std::string& sysfs_path, const char* action);
    void Remove(const std::string& sysfs_path);
    // The path inside the testbed that stands for /dev/... or /sys/...
    std::string HostPath(const std::string& path) const { return root_ + path; }

private:
    UMockdevTestbed* testbed_ = nullptr;
    std::string root_;
    // Serialises the changes of the tree: umockdev's testbed is not thread-safe, and devices
    // come and go on several threads (a test attaching one while another re-enumerates).
    std::mutex mutex_;
};

// The device node that libusb polls. usbdevfs signals a reapable URB with POLLOUT; the node
// is a FIFO that the server keeps full (no POLLOUT) while nothing can be reaped and empties
// as soon as something can, so the host's event loop sleeps until there is work.
class ReadyFifo {
public:
    explicit ReadyFifo(std::string path);
    ~ReadyFifo();
    ReadyFifo(const ReadyFifo&) = delete;
    ReadyFifo& operator=(const ReadyFifo&) = delete;
    void Set(bool ready);

private:
    std::string path_;
    int fd_ = -1;
};

}  // namespace vexo_emu::usbdevfs
