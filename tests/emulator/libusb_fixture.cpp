/*
 * Runs libusb against the emulated devices and puts a limit on waiting for results. StartLibusb
 * takes one snapshot of the device list, which Detectors filters and Open searches by serial. For
 * asynchronous work, a Transfer is filled with OnDone as its callback, and HandleEventsUntil runs
 * that callback on the calling thread until the awaited condition holds. TearDown releases the
 * list before the context, then checks each emulated device for handles left open.
 */
#include "libusb_fixture.hpp"

namespace vexo_emu::test {

void LibusbTest::StartLibusb() {
    ASSERT_EQ(libusb_init(&ctx_), 0);
    list_size_ = libusb_get_device_list(ctx_, &list_);
    ASSERT_GE(list_size_, 0);
}

void LibusbTest::TearDown() {
    // The null checks allow for tests that never started libusb, or that called TearDown
    // themselves and reset both pointers.
    if (list_ != nullptr) libusb_free_device_list(list_, 1);
    if (ctx_ != nullptr) libusb_exit(ctx_);
    // Every handle a test opened must be closed again.
    for (std::size_t i = 0; i < emulator_.DeviceCount(); ++i)
        EXPECT_TRUE(emulator_.At(i).WaitForOpenHandles(0, std::chrono::seconds(5)));
}

// The pointers are borrowed from list_ and need a reference of their own to outlast TearDown.
std::vector<libusb_device*> LibusbTest::Detectors() {
    std::vector<libusb_device*> result;
    for (ssize_t i = 0; i < list_size_; ++i) {
        libusb_device_descriptor d{};
        if (libusb_get_device_descriptor(list_[i], &d) == 0 && d.idVendor == DetectorVendorId() &&
            d.idProduct == DetectorProductId())
            result.push_back(list_[i]);
    }
    return result;
}

Handle LibusbTest::Open(const std::string& serial) {
    for (libusb_device* dev : Detectors()) {
        libusb_device_handle* raw = nullptr;
        if (libusb_open(dev, &raw) != 0) continue;
        Handle handle(raw);
        libusb_device_descriptor d{};
        libusb_get_device_descriptor(dev, &d);
        // Index 0 means the device has no serial string, so it matches nothing, not even an empty
        // serial.
        if (d.iSerialNumber != 0 && StringDescriptor(raw, d.iSerialNumber) == serial) return handle;
    }
    ADD_FAILURE() << "no openable detector with serial " << serial;
    return nullptr;
}

std::string LibusbTest::StringDescriptor(libusb_device_handle* handle, std::uint8_t index) {
    unsigned char text[256] = {};
    const int n = libusb_get_string_descriptor_ascii(handle, index, text, sizeof text);
    // The error becomes text, such as "<error -9>", so a failed comparison shows its cause.
    if (n < 0) return "<error " + std::to_string(n) + ">";
    return std::string(reinterpret_cast<char*>(text), static_cast<std::size_t>(n));
}

bool LibusbTest::HandleEventsUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) return false;
        // Waiting at most 100 ms per round lets `done` be asked again regularly and keeps tv_usec
        // below one second.
        timeval tv{0, static_cast<long>(std::chrono::duration_cast<std::chrono::microseconds>(
                           std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(100)))
                           .count())};
        // One round of events: the callbacks run here, so `done` sees what they wrote.
        libusb_handle_events_timeout_completed(ctx_, &tv, nullptr);
    }
    return true;
}

void LIBUSB_CALL OnDone(libusb_transfer* transfer) {
    auto* c = static_cast<Completion*>(transfer->user_data);
    c->status = transfer->status;
    c->actual = transfer->actual_length;
    // Set last, so whoever sees it finds status and length already filled in.
    c->done = 1;
}

// Only fills the transfer; the caller submits it. libusb keeps pointers to buffer and completion,
// so this object must outlive the callback. The 0xEE fill makes bytes that never arrived
// recognisable.
Transfer::Transfer(libusb_device_handle* handle, std::uint8_t endpoint, std::size_t length, bool interrupt,
                   unsigned timeout_ms)
    : buffer(length, 0xEE) {
    if (interrupt) {
        libusb_fill_interrupt_transfer(raw, handle, endpoint, buffer.data(), static_cast<int>(length), OnDone,
                                       &completion, timeout_ms);
    } else {
        libusb_fill_bulk_transfer(raw, handle, endpoint, buffer.data(), static_cast<int>(length), OnDone,
                                  &completion, timeout_ms);
    }
}

}  // namespace vexo_emu::test
