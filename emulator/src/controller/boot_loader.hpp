// The FX3 USB boot loader: vendor request 0xA0 reads and writes the controller's RAM in
// control-packet chunks and, with no data stage, jumps to a program entry point. The jump
// starts the application only when the RAM holds an application image for this board.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "vexo_emu/board.hpp"

namespace vexo_emu::controller {

class BootLoader {
public:
    explicit BootLoader(int device_type) : device_type_(device_type) {}

    enum class JumpResult { kStarted, kRefused, kFailed };

    // Handles request 0xA0 (caller holds the controller's lock). On a jump, `jump` is set.
    ControlReply Handle(const SetupPacket& setup, std::span<const std::uint8_t> out_data,
                        JumpResult* jump);

    void CorruptNextReadBack() { corrupt_next_read_ = true; }
    void RefuseJump(bool refuse) { refuse_jump_ = refuse; }
    const std::string& LastError() const { return last_error_; }
    void Reset() { ram_.clear(); }

private:
    static constexpr std::uint32_t kPageSize = 4096;
    void Write(std::uint32_t address, std::span<const std::uint8_t> data);
    std::vector<std::uint8_t> Read(std::uint32_t address, std::size_t length) const;
    JumpResult Jump(std::uint32_t entry);

    int device_type_;
    std::map<std::uint32_t, std::array<std::uint8_t, kPageSize>> ram_;  // sparse, by page
    bool corrupt_next_read_ = false;
    bool refuse_jump_ = false;
    std::string last_error_;
};

}  // namespace vexo_emu::controller
