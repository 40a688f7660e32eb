// A fixture that opens an emulated detector of one type with the memory model through the C
// interface, and helpers that call vexo_flash_* and collect what they gave.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "memory_model.hpp"
#include "vexo/device_context.h"
#include "vexo/flash.h"
#include "vexo_emu/emulator.hpp"

namespace memories_test {

// What one read or program through the C interface gave.
struct Outcome {
    int code = 0;
    std::size_t length = 0;  // *data_length_ after the call
    std::vector<std::uint8_t> data;
    std::string error;
};

// An emulated detector of one type opened through the C interface with the memory model.
class MemoryDevice : public ::testing::Test {
protected:
    void TearDown() override { Close(); }

    // Closes the device and removes the emulator, so that another Open can follow.
    void Close() {
        if (ctx_) {
            int opened = 0;
            if (vexo_dev_is_opened(ctx_, &opened) == 0 && opened) vexo_dev_close(ctx_);
            vexo_ctx_delete(ctx_);
            ctx_ = nullptr;
        }
        device_ = nullptr;
        emulator_.reset();
        RegisterMemoryModel(false);
    }

    // `prepare` runs on the attached device before the library opens it.
    vexo_emu::Device& Open(int type, const std::function<void(vexo_emu::Device&)>& prepare = {}) {
        RegisterMemoryModel(true);
        emulator_ = std::make_unique<vexo_emu::Emulator>();
        vexo_emu::DeviceProfile profile;
        profile.device_type = type;
        profile.serial = "MEM" + std::to_string(type);
        device_ = &emulator_->Attach(profile);
        if (prepare) prepare(*device_);
        ctx_ = vexo_ctx_new();
        const int code = vexo_dev_open(ctx_, ("usb:sn:" + *profile.serial).c_str());
        EXPECT_EQ(code, 0) << LastError();
        if (code != 0) throw std::runtime_error("cannot open the emulated detector");
        device_->ClearControlLog();
        return *device_;
    }

    std::string LastError() const {
        const char* text = nullptr;
        return vexo_ctx_get_last_error(ctx_, &text) == 0 && text ? text : "";
    }

    // A `length` above 1 MiB is asked for with a small buffer (a length the driver must refuse).
    Outcome Read(const std::string& id, std::uint32_t address, std::size_t length) {
        Outcome o;
        // Never an empty buffer: its null data() would be refused before the driver is asked.
        o.data.assign(std::clamp<std::size_t>(length, 1, 1 << 20), 0xEE);
        o.length = length;
        o.code = vexo_flash_read(ctx_, id.c_str(), address, o.data.data(), &o.length);
        o.error = LastError();
        o.data.resize(std::min(o.data.size(), length));
        return o;
    }
    // `length` other than the data's size asks for that many bytes (a length the driver must refuse).
    Outcome Program(const std::string& id, std::uint32_t address, const std::vector<std::uint8_t>& data,
                    std::optional<std::size_t> length = std::nullopt) {
        Outcome o;
        o.length = length.value_or(data.size());
        const std::uint8_t none = 0;
        o.code = vexo_flash_program(ctx_, id.c_str(), address, data.empty() ? &none : data.data(), &o.length);
        o.error = LastError();
        return o;
    }
    // (code, value, last error) of the region exports.
    struct Answer {
        int code;
        std::int64_t value;
        std::string error;
    };
    Answer RegionCount(const std::string& id) {
        int n = -1;
        const int code = vexo_flash_regions(ctx_, id.c_str(), &n);
        return {code, n, LastError()};
    }
    Answer SectorCount(const std::string& id, int region) {
        int n = -1;
        const int code = vexo_flash_sector_count(ctx_, id.c_str(), region, &n);
        return {code, n, LastError()};
    }
    Answer SectorSize(const std::string& id, int region) {
        int n = -1;
        const int code = vexo_flash_sector_size(ctx_, id.c_str(), region, &n);
        return {code, n, LastError()};
    }
    struct RangeAnswer {
        int code;
        std::uint32_t first;
        std::uint32_t last;
        std::string error;
    };
    RangeAnswer SectorRange(const std::string& id, int sector) {
        std::uint32_t first = 0, last = 0;
        const int code = vexo_flash_sector_address_range(ctx_, id.c_str(), sector, &first, &last);
        return {code, first, last, LastError()};
    }

    // A refusal by a driver's range check: -3 with `error`, the caller's count untouched, and
    // not one request sent.
    void ExpectRefusedUnsent(const Outcome& o, std::size_t asked, const std::string& error) const {
        EXPECT_EQ(o.code, -3);
        EXPECT_EQ(o.error, error);
        EXPECT_EQ(o.length, asked);
        EXPECT_TRUE(device_->ControlLog().empty());
    }

    // The vendor requests of one kind the device saw since the last ClearControlLog.
    std::vector<vexo_emu::ControlRecord> Requests(std::uint8_t request, std::optional<bool> in = std::nullopt) const {
        std::vector<vexo_emu::ControlRecord> out;
        for (auto& r : device_->ControlLog())
            if (r.setup.request == request && (!in || r.setup.IsIn() == *in)) out.push_back(r);
        return out;
    }

    std::unique_ptr<vexo_emu::Emulator> emulator_;
    vexo_emu::Device* device_ = nullptr;
    vexo_ctx_t* ctx_ = nullptr;
};

inline std::vector<std::uint8_t> Pattern(std::size_t length, unsigned seed) {
    std::vector<std::uint8_t> v(length);
    for (std::size_t i = 0; i < length; ++i) v[i] = static_cast<std::uint8_t>((i * 7 + seed * 13 + (i >> 8)) & 0xFF);
    return v;
}

}  // namespace memories_test
