#include "usbdevfs/testbed.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <umockdev.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "vexo_log/log.hpp"

namespace vexo_emu::usbdevfs {

bool PreloadActive() {
    void* handle = dlopen("libumockdev-preload.so.0", RTLD_LAZY | RTLD_NOLOAD);
    if (handle == nullptr) return false;
    dlclose(handle);
    return true;
}

Testbed::Testbed() {
    if (!PreloadActive())
        throw std::runtime_error(
            "The detector emulator needs umockdev: run the process under umockdev-wrapper");
    testbed_ = umockdev_testbed_new();
    gchar* root = umockdev_testbed_get_root_dir(testbed_);
    root_ = root;
    g_free(root);
}

Testbed::~Testbed() { g_object_unref(testbed_); }

std::string Testbed::AddUsbDevice(const std::string& name, const std::string& parent,
                                  const Attributes& attributes, const Attributes& properties,
                                  const std::vector<std::uint8_t>& descriptors) {
    std::vector<std::string> attr_text;
    for (const auto& [key, value] : attributes) {
        attr_text.push_back(key);
        attr_text.push_back(value + "\n");
    }
    std::vector<std::string> prop_text;
    for (const auto& [key, value] : properties) {
        prop_text.push_back(key);
        prop_text.push_back(value);
    }
    auto to_argv = [](std::vector<std::string>& strings) {
        std::vector<gchar*> argv;
        for (std::string& s : strings) argv.push_back(s.data());
        argv.push_back(nullptr);
        return argv;
    };
    auto attr_argv = to_argv(attr_text);
    auto prop_argv = to_argv(prop_text);
    std::lock_guard lock(mutex_);
    gchar* path = umockdev_testbed_add_devicev(testbed_, "usb", name.c_str(),
                                               parent.empty() ? nullptr : parent.c_str(),
                                               attr_argv.data(), prop_argv.data());
    if (path == nullptr) throw std::runtime_error("Cannot add emulated USB device " + name);
    std::string sysfs = path;
    g_free(path);
    if (!descriptors.empty()) {
        std::vector<std::uint8_t> blob = descriptors;
        umockdev_testbed_set_attribute_binary(testbed_, sysfs.c_str(), "descriptors", blob.data(),
                                              static_cast<gint>(blob.size()));
    }
    return sysfs;
}

void Testbed::AddAttributeDirectory(const std::string& sysfs_dir, const Attributes& attributes) {
    std::lock_guard lock(mutex_);
    const std::filesystem::path dir = HostPath(sysfs_dir);
    std::filesystem::create_directories(dir);
    for (const auto& [name, value] : attributes) {
        std::ofstream file(dir / name);
        file << value << '\n';
    }
}

void Testbed::SetAttribute(const std::string& sysfs_path, const std::string& name, const std::string& value) {
    // An empty value is an empty file, as the kernel leaves bConfigurationValue of an
    // unconfigured device; libusb refuses a bare newline there.
    const std::string text = value.empty() ? std::string() : value + "\n";
    std::lock_guard lock(mutex_);
    umockdev_testbed_set_attribute(testbed_, sysfs_path.c_str(), name.c_str(), text.c_str());
}

void Testbed::Uevent(const std::string& sysfs_path, const char* action) {
    std::lock_guard lock(mutex_);
    umockdev_testbed_uevent(testbed_, sysfs_path.c_str(), action);
}

void Testbed::Remove(const std::string& sysfs_path) {
    std::lock_guard lock(mutex_);
    umockdev_testbed_remove_device(testbed_, sysfs_path.c_str());
}

ReadyFifo::ReadyFifo(std::string path) : path_(std::move(path)) {
    std::filesystem::create_directories(std::filesystem::path(path_).parent_path());
    if (mkfifo(path_.c_str(), 0666) != 0 && errno != EEXIST)
        throw std::runtime_error("Cannot create emulated device node " + path_ + ": " + std::strerror(errno));
    fd_ = ::open(path_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0)
        throw std::runtime_error("Cannot open emulated device node " + path_ + ": " + std::strerror(errno));
    // One page is the smallest pipe: each change of readiness is then a single read or write.
    fcntl(fd_, F_SETPIPE_SZ, 4096);
    Set(false);
}

ReadyFifo::~ReadyFifo() {
    if (fd_ >= 0) ::close(fd_);
}

void ReadyFifo::Set(bool ready) {
    char page[4096];
    if (ready) {
        while (::read(fd_, page, sizeof page) > 0) {
        }
    } else {
        std::memset(page, 0, sizeof page);
        // Whole pages keep every pipe slot full, which is what clears POLLOUT.
        while (::write(fd_, page, sizeof page) > 0) {
        }
    }
}

}  // namespace vexo_emu::usbdevfs

#if defined(__SANITIZE_THREAD__)
// GLib, umockdev and libudev are not instrumented and synchronise their threads with futexes
// that ThreadSanitizer cannot see; what it reports inside them is noise, not a fault of ours.
// libusb's synchronous calls, while another thread runs the event loop, learn of their
// completion from a plain flag set by that thread, so the data the emulator wrote looks racy
// although the event loop's locks order it; likewise their freeing of the transfer (and of its
// mutex) after the event thread's last lock of it. Only test code calls libusb synchronously:
// the library's transfers are all asynchronous, completed on its own event thread
// (test_transport_no_sync_libusb keeps it so), so these entries cannot hide a race of its own.
// libtbb is not instrumented either: the acquisitions that emulator tests run use its pipeline,
// and its own hand-offs between its threads (and its frees while its workers stop at exit) look
// like races; the library's filter bodies stay checked (the same entries as the pipeline's own
// threaded tests).
extern "C" __attribute__((visibility("default"))) const char* __tsan_default_suppressions() {
    return "called_from_lib:libtbb.so.12\n"
           "race_top:libtbb.so.12\n"
           "race_top:oneapi/tbb/detail/_pipeline_filters.h\n"
           "called_from_lib:libumockdev.so.0\n"
           "called_from_lib:libglib-2.0.so.0\n"
           "called_from_lib:libgio-2.0.so.0\n"
           "called_from_lib:libgobject-2.0.so.0\n"
           "race:libumockdev.so.0\n"
           "race:libglib-2.0.so.0\n"
           "race:libgio-2.0.so.0\n"
           "race:libgobject-2.0.so.0\n"
           "called_from_lib:libudev.so.1\n"
           "race:libudev.so.1\n"
           "race:libusb_control_transfer\n"
           "race:libusb_bulk_transfer\n"
           "race:libusb_interrupt_transfer\n"
           "race:libusb_free_transfer\n";
}
#endif
