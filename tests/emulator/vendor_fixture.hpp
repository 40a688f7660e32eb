// One opened detector and short helpers for its vendor requests, every one with a time-out.
#pragma once

#include <cstring>
#include <vector>

#include "libusb_fixture.hpp"

namespace vexo_emu::test {

class VendorTest : public LibusbTest {
protected:
    // A hang guard for transfers that must succeed; sanitized runs on a loaded machine are slow.
    static constexpr unsigned kTimeoutMs = 30000;

    void Start(int type, unsigned chips = 1) {
        DeviceProfile profile;
        profile.device_type = type;
        profile.serial = "VENDOR";
        profile.chips = chips;
        device_ = &emulator_.Attach(profile);
        StartLibusb();
        handle_ = Open("VENDOR");
        ASSERT_TRUE(handle_);
    }
    void TearDown() override {
        handle_.reset();
        LibusbTest::TearDown();
    }

    // IN request: the bytes returned, or nullopt when the device stalled.
    std::optional<std::vector<std::uint8_t>> In(std::uint8_t request, std::uint16_t value, std::uint16_t index,
                                                std::uint16_t length) {
        std::vector<std::uint8_t> data(length);
        const int n = libusb_control_transfer(handle_.get(), 0xC0, request, value, index, data.data(), length,
                                              kTimeoutMs);
        if (n < 0) {
            EXPECT_EQ(n, LIBUSB_ERROR_PIPE);
            return std::nullopt;
        }
        data.resize(static_cast<std::size_t>(n));
        return data;
    }
    // OUT request: true when accepted, false when stalled.
    bool Out(std::uint8_t request, std::uint16_t value, std::uint16_t index, std::vector<std::uint8_t> data = {}) {
        const int n = libusb_control_transfer(handle_.get(), 0x40, request, value, index, data.data(),
                                              static_cast<std::uint16_t>(data.size()), kTimeoutMs);
        if (n < 0) {
            EXPECT_EQ(n, LIBUSB_ERROR_PIPE);
        }
        return n >= 0;
    }
    // The first family's probe and read: 0 when the probe is acknowledged, else the word read
    // (nullopt when that read stalls too).
    std::optional<std::uint32_t> ProbeStatus() {
        if (Out(0x00, 0, 0)) return 0u;
        return ReadStatus();
    }
    std::optional<std::uint32_t> ReadStatus() {
        auto word = In(0x00, 0, 0, 4);
        if (!word || word->size() != 4) return std::nullopt;
        std::uint32_t w = 0;
        std::memcpy(&w, word->data(), 4);
        return w;
    }
    template <typename T>
    static std::vector<std::uint8_t> Bytes(T value) {
        std::vector<std::uint8_t> out(sizeof(T));
        std::memcpy(out.data(), &value, sizeof(T));
        return out;
    }
    template <typename T>
    static T As(const std::vector<std::uint8_t>& bytes, std::size_t offset = 0) {
        T value{};
        std::memcpy(&value, bytes.data() + offset, sizeof(T));
        return value;
    }

    Device* device_ = nullptr;
    Handle handle_;
};

}  // namespace vexo_emu::test
