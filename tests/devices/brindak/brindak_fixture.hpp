// A first-family detector of one type, attached to the emulator and opened through the C
// interface with the library's own models, and the item requests it received read back by name.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kit/service_model.hpp"
#include "vexo/device_context.h"
#include "vexo_emu/emulator.hpp"

namespace brindak_test {

inline constexpr int kFirstFamily[] = {1, 2, 4, 5, 6};
// The chip identifier of the emulator's default e-fuse word.
inline const std::string kChipId = "E07-W0171";

// The position of a named item in its list.
inline std::uint16_t Position(vexo_emu::Device& device, vexo_emu::ItemKind kind, const std::string& name) {
    for (std::uint16_t i = 0;; ++i) {
        const std::string at = device.Items().Name(kind, i);
        if (at.empty()) throw std::out_of_range("no item " + name);
        if (at == name) return i;
    }
}

// Makes the named state refuse its requests `times` times (< 0: always) with FX3 error 64.
inline void FailState(vexo_emu::Device& device, const std::string& name, int times = -1) {
    device.StallRequest({.request = 0x03, .index = Position(device, vexo_emu::ItemKind::kState, name)}, times, 0x40);
}

// Makes the named command refuse every invocation.
inline void FailCommand(vexo_emu::Device& device, const std::string& name) {
    device.Items().SetCommandHandler(name, [](const vexo_emu::CommandCall&) {
        return vexo_emu::CommandResult{.stall = true};
    });
}

class BrindakDevice : public ::testing::Test {
protected:
    void TearDown() override { Close(); }

    void Close() {
        if (ctx_) {
            int opened = 0;
            if (vexo_dev_is_opened(ctx_, &opened) == 0 && opened) vexo_dev_close(ctx_);
            vexo_ctx_delete(ctx_);
            ctx_ = nullptr;
        }
        device_ = nullptr;
        emulator_.reset();
    }

    // `prepare` runs on the attached device before the library opens it; the request log is
    // cleared after the open unless `keep_log`.
    vexo_emu::Device& Open(int type, const std::function<void(vexo_emu::Device&)>& prepare = {},
                           bool keep_log = false) {
        Close();
        emulator_ = std::make_unique<vexo_emu::Emulator>();
        vexo_emu::DeviceProfile profile;
        profile.device_type = type;
        profile.serial = "BNDK" + std::to_string(type);
        device_ = &emulator_->Attach(profile);
        if (prepare) prepare(*device_);
        ctx_ = vexo_ctx_new();
        const int code = vexo_dev_open(ctx_, ("usb:sn:" + *profile.serial).c_str());
        if (code != 0) throw std::runtime_error("cannot open type " + std::to_string(type) + ": " + LastError());
        if (!keep_log) device_->ClearControlLog();
        return *device_;
    }

    std::string LastError() const {
        const char* text = nullptr;
        return vexo_ctx_get_last_error(ctx_, &text) == 0 && text ? text : "";
    }

    // The item requests the device received since the log was cleared, oldest first:
    // "NAME" for a command, "NAME=v" for a state set, "NAME?" for a state read, "@NAME" for an
    // ADC read; a refused request ends in " !". Data of a command follow as " [hex bytes]".
    std::vector<std::string> Requests() const {
        std::vector<std::string> out;
        for (const vexo_emu::ControlRecord& r : device_->ControlLog()) {
            const auto& s = r.setup;
            if (!s.IsVendor() || (s.value != 2 && s.value != 3)) continue;
            std::string line;
            switch (s.request) {
            case 0x01:
                if (s.value != 2) continue;
                line = device_->Items().Name(vexo_emu::ItemKind::kCommand, s.index);
                if (!r.out_data.empty()) {
                    line += " [";
                    for (std::size_t i = 0; i < r.out_data.size(); ++i) {
                        char hex[4];
                        std::snprintf(hex, sizeof hex, i ? " %02X" : "%02X", r.out_data[i]);
                        line += hex;
                    }
                    line += "]";
                }
                break;
            case 0x03: {
                const std::string name = device_->Items().Name(vexo_emu::ItemKind::kState, s.index);
                if (s.value == 2) {
                    line = name + "?";
                } else {
                    std::int32_t v = 0;
                    if (r.out_data.size() == 4) std::memcpy(&v, r.out_data.data(), 4);
                    line = name + "=" + std::to_string(v);
                }
                break;
            }
            case 0x05:
                if (s.value != 2) continue;
                line = "@" + device_->Items().Name(vexo_emu::ItemKind::kAdc, s.index);
                break;
            default: continue;
            }
            if (r.outcome != vexo_emu::ControlReply::Kind::kData) line += " !";
            out.push_back(std::move(line));
        }
        return out;
    }

    // Requests of the SPI bus 0 slave `select` (OUT: the bytes clocked out).
    std::vector<std::vector<std::uint8_t>> SpiWrites(int select) const {
        std::vector<std::vector<std::uint8_t>> out;
        for (const vexo_emu::ControlRecord& r : device_->ControlLog())
            if (r.setup.request == 0xD5 && !r.setup.IsIn() && r.setup.index == 0 && r.setup.value == select)
                out.push_back(r.out_data);
        return out;
    }

    std::unique_ptr<vexo_emu::Emulator> emulator_;
    vexo_emu::Device* device_ = nullptr;
    vexo_ctx_t* ctx_ = nullptr;
};

using devices_test::Outcome;
using devices_test::OutcomeOf;

}  // namespace brindak_test
