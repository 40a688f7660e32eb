// Second-family detectors with their firmware's item table, opened through the C interface with
// the library's own models, and the device's request log read back as a list of steps
// ("set DC_1V0=1", "cmd FPGA_RECONF 01000000", ...), so that sequences compare as tables.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kit/service_model.hpp"
#include "vexo/device_context.h"
#include "vexo_emu/emulator.hpp"

namespace kolp_test {

using devices_test::Outcome;

struct Board {
    int type;
    unsigned chips;
    friend std::ostream& operator<<(std::ostream& os, const Board& b) {
        return os << "type " << b.type << ", " << b.chips << " chip(s)";
    }
};

inline constexpr Board kBoards[] = {{3, 1}, {3, 4}, {7, 1}, {7, 4}, {8, 1}, {8, 4}};

// One emulator serves a whole test, while each Open replaces the detector and the context. A test
// drives the library through ctx_, sets up and inspects the emulated side through device_, and
// compares the requests between them with Steps().
class KolpDevice : public ::testing::Test {
protected:
    void TearDown() override {
        // The context goes first because it may still have a device of this emulator open.
        CloseContext();
        emulator_.reset();
    }

    // Attaches a fresh detector (after closing any open one) and opens it; `prepare` edits the
    // profile, `before_open` the attached device. The request log starts empty after opening.
    vexo_emu::Device& Open(Board board, const std::function<void(vexo_emu::DeviceProfile&)>& prepare = {},
                           const std::function<void(vexo_emu::Device&)>& before_open = {}) {
        CloseContext();
        if (!emulator_) emulator_ = std::make_unique<vexo_emu::Emulator>();
        vexo_emu::DeviceProfile profile;
        profile.device_type = board.type;
        profile.chips = board.chips;
        // Earlier detectors are not detached here, so a new serial for each Open (K0, K1, ...)
        // makes the address below pick the one just attached.
        profile.serial = "K" + std::to_string(serial_++);
        profile.firmware_items = true;
        // prepare may replace the serial, since the address is built afterwards, but it must leave
        // one set.
        if (prepare) prepare(profile);
        device_ = &emulator_->Attach(profile);
        if (before_open) before_open(*device_);
        ctx_ = vexo_ctx_new();
        // On failure ctx_ stays set, so a test that catches the exception can still read the error
        // and close the device. Otherwise TearDown cleans up.
        if (vexo_dev_open(ctx_, ("usb:sn:" + *profile.serial).c_str()) != 0)
            throw std::runtime_error("opening the emulated detector failed: " + LastError());
        device_->ClearControlLog();
        return *device_;
    }

    // Does nothing without a context, so it may be called repeatedly. The context is deleted
    // whether or not a device was open in it.
    void CloseContext() {
        if (!ctx_) return;
        int opened = 0;
        if (vexo_dev_is_opened(ctx_, &opened) == 0 && opened) vexo_dev_close(ctx_);
        vexo_ctx_delete(ctx_);
        ctx_ = nullptr;
    }

    std::string LastError() const {
        const char* text = nullptr;
        return ctx_ && vexo_ctx_get_last_error(ctx_, &text) == 0 && text ? text : "";
    }
    // Success drops the context's text, so it compares equal to Outcome{} even if an earlier error
    // is still stored.
    Outcome Of(int code) const { return {code, code == 0 ? std::string() : LastError()}; }

    vexo_emu::ItemTable& Items() { return device_->Items(); }
    std::uint16_t StatePosition(const std::string& name) {
        return Items().PositionOf(vexo_emu::ItemKind::kState, name);
    }
    // Refuses the next `times` sets of a state.
    void FailStateSet(const std::string& name, int times) {
        // Request 0x03 with value 3 is the one that Steps prints as "set". The index limits the
        // refusal to this state, and it is looked up by name because it depends on the firmware's
        // table.
        device_->StallRequest({.request = 0x03, .value = 3, .index = StatePosition(name)}, times, 0x40);
    }

    // The requests since the last ClearControlLog as steps; a refused request ends in " !".
    // Status reads, item names and list sizes are left out, except "list <kind>" for a count.
    std::vector<std::string> Steps(bool with_timepix_ip = false) const {
        using vexo_emu::ItemKind;
        std::vector<std::string> steps;
        for (const vexo_emu::ControlRecord& r : device_->ControlLog()) {
            const auto& s = r.setup;
            if (!s.IsVendor() || s.request == 0x00) continue;
            std::string step;
            auto name = [&](ItemKind kind) { return device_->Items().NameAt(kind, s.index); };
            // A payload that is absent or not four bytes long reads as 0. memcpy avoids an
            // unaligned access.
            auto out_int = [&] {
                std::int32_t v = 0;
                if (r.out_data.size() == 4) std::memcpy(&v, r.out_data.data(), 4);
                return v;
            };
            auto out_float = [&] {
                float v = 0;
                if (r.out_data.size() == 4) std::memcpy(&v, r.out_data.data(), 4);
                return v;
            };
            static const char* const kKinds[] = {"", "cmd", "ver", "get", "", "adc"};
            // For items, the request number selects the kind and value the operation: 1 is
            // skipped, 2 runs a command or reads, 3 sets a state but asks for the range of another
            // kind. Request 0x03 therefore prints as "get X" with value 2 and as "set X=1" with
            // value 3 and a payload of 1.
            if (s.request == 0x01 || s.request == 0x02 || s.request == 0x03 || s.request == 0x05) {
                const auto kind = static_cast<ItemKind>(s.request);
                if (s.value == 1) continue;
                if (s.value == 0) {
                    step = std::string("list ") + kKinds[s.request];
                } else if (s.value == 2 && kind == ItemKind::kCommand) {
                    step = "cmd " + name(kind);
                    if (!r.out_data.empty()) {
                        step += ' ';
                        for (std::uint8_t b : r.out_data) step += fmt::format("{:02x}", b);
                    }
                } else if (s.value == 2) {
                    step = std::string(kKinds[s.request]) + " " + name(kind);
                } else if (s.value == 3 && kind == ItemKind::kState) {
                    step = fmt::format("set {}={}", name(kind), out_int());
                } else if (s.value == 3) {
                    step = "range " + name(kind);
                } else {
                    step = "limits " + name(kind);
                }
            } else if (s.request == 0x10) {
                step = s.IsIn() ? std::string("bias?") : fmt::format("bias={:g}", out_float());
            } else if (s.request == 0x15) {
                step = "layout";
            } else if (s.request == 0x16) {
                // The number printed is the high byte of index: with index 0x0200 an outgoing
                // request gives "fsr= 2" and an incoming one "fsr? 2".
                step = fmt::format("fsr{} {}", s.IsIn() ? "?" : "=", s.index >> 8);
            } else {
                step = fmt::format("request {:#04x}", s.request);
            }
            if (!with_timepix_ip && step == "ver Timepix") continue;
            if (r.outcome == vexo_emu::ControlReply::Kind::kStall) step += " !";
            steps.push_back(step);
        }
        return steps;
    }

    std::unique_ptr<vexo_emu::Emulator> emulator_;
    vexo_emu::Device* device_ = nullptr;
    vexo_ctx_t* ctx_ = nullptr;
    int serial_ = 0;
};

}  // namespace kolp_test
