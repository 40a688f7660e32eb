// A small detector for the request tests: a settable table of generic items, an I2C memory,
// an SPI loop that answers the complement of what it was sent, an AXI register file with
// regions that answer bus errors, and the second family's requests. Served as a vendor
// handler, so the emulated controller keeps answering the status word itself.
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vexo_emu/emulator.hpp"

namespace requests_test {

using vexo_emu::ControlReply;
using vexo_emu::SetupPacket;

// Status words the board reports for the requests it refuses.
inline constexpr std::uint32_t kInvalidParameter = 0x00000040;  // FX3: invalid parameter
inline constexpr std::uint32_t kI2cNack = 0x01000000;           // I2C: preamble byte 0 not acknowledged
inline constexpr std::uint32_t kSlaveError = 0x02000002;
inline constexpr std::uint32_t kDecodeError = 0x02000003;
inline constexpr std::uint32_t kBiasAbove = 0x04000000;
inline constexpr std::uint32_t kBiasBelow = 0x04000001;

// AXI addresses from the first base answer a slave error, from the second a decode error.
inline constexpr std::uint32_t kSlaveErrorBase = 0xDEAD0000;
// The higher of the two bases, so Axi must test it first: 0xDEC00010 also lies above the
// slave-error base and would otherwise get that status word.
inline constexpr std::uint32_t kDecodeErrorBase = 0xDEC00000;
// Eight-bit form with the read/write bit at the bottom. I2c masks that bit off, so 0xA0 and 0xA1
// both reach the memory.
inline constexpr std::uint8_t kEepromAddress = 0xA0;

// Least significant byte first, whatever the host's byte order: 0x01020304 becomes 04 03 02 01.
inline std::vector<std::uint8_t> Le32(std::uint32_t v) {
    return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v >> 16),
            static_cast<std::uint8_t>(v >> 24)};
}
// Inverse of Le32. It reads four bytes without looking at the size, so callers must pass at least
// that many. The top byte is widened before its shift because, as a promoted int, 0x80 or more
// would run into the sign bit.
inline std::uint32_t U32(std::span<const std::uint8_t> b) {
    return b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
}
// Goes through memcpy because reading a float through an integer pointer breaks the aliasing
// rules. 1.0f travels as 00 00 80 3F.
inline std::vector<std::uint8_t> FloatLe(float f) {
    std::uint32_t bits;
    std::memcpy(&bits, &f, 4);
    return Le32(bits);
}
inline float FloatOf(std::span<const std::uint8_t> b) {
    const std::uint32_t bits = U32(b);
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
}

class TestBoard {
public:
    // Both bounds are inclusive. They are enforced when a request sets the value, not when a test
    // edits the table directly.
    struct State {
        std::string name;
        int value = 0;
        int min = 0;
        int max = 0;
    };
    struct Adc {
        std::string name;
        float value = 0;
        float min = 0;
        float max = 0;
    };

    // Paired by index with version_texts. Version checks the index against this list alone, so
    // both must keep the same length. A test that edits these public tables does so outside the
    // mutex and should do it while no request is running.
    std::vector<std::string> versions = {"Firmware", "FPGA"};
    std::vector<std::string> version_texts = {"1.4.2", "2024-05-17"};
    // A request picks a command by its position here, but Command recognises "Fail" by its text,
    // so renaming that entry turns it into an ordinary command.
    std::vector<std::string> commands = {"Reset", "Load", "Read", "Fail"};
    // Two entries share the name "Mode" on purpose of no lookup by name: requests use the index,
    // so index 1 accepts up to 7 and index 2 up to 9.
    std::vector<State> states = {{"Power", 0, 0, 1}, {"Mode", 3, 0, 7}, {"Mode", 9, 0, 9}};
    std::vector<Adc> adcs = {{"Temp", 31.5f, -40.0f, 125.0f}, {"Vdd", 3.3f, 0.0f, 5.0f}};

    explicit TestBoard(vexo_emu::Device& device) : device_(device) {}

    // The handler captures this board by pointer, so the board must stay alive for as long as the
    // device can still deliver requests.
    void Install() {
        device_.SetVendorHandler([this](const SetupPacket& s, std::span<const std::uint8_t> out) { return Handle(s, out); });
    }

    // Returns a copy made under the lock, since the engine thread may replace the stored bytes as
    // soon as the lock is released.
    std::vector<std::uint8_t> LastCommandData() {
        std::lock_guard lock(mutex_);
        return last_command_data_;
    }

private:
    // The status word is set before the stall is returned, so a host that asks for the reason
    // after seeing the stall finds this one.
    std::optional<ControlReply> Refuse(std::uint32_t word) {
        device_.SetStatusWord(word);
        return ControlReply::Stall();
    }

    static std::vector<std::uint8_t> Text(const std::string& s) { return {s.begin(), s.end()}; }

    // Holds the mutex for the whole request. The methods it calls run under that lock and must not
    // take it again, as std::mutex is not recursive.
    std::optional<ControlReply> Handle(const SetupPacket& s, std::span<const std::uint8_t> out) {
        std::lock_guard lock(mutex_);
        switch (s.request) {
            case 0x01: return Command(s, out);
            case 0x02: return Version(s);
            case 0x03: return StateItem(s, out);
            case 0x05: return AdcItem(s);
            case 0x92: return I2c(s, out);
            case 0xB1: return Axi(s, out);
            case 0xD5: return Spi(s, out);
            case 0x10: return Bias(s, out);
            case 0x15: return Layout(s);
            case 0x16: return Fsr(s, out);
            case 0x19:
            case 0x1B:
                shutter_ = FloatOf(out);
                return ControlReply::Ack();
            case 0x1A:
            case 0x1C: return ControlReply::Ack();
            // An empty optional means this board has no answer, which is different from a refusal:
            // no status word is set.
            default: return std::nullopt;
        }
    }

    // The value field picks the operation: 0 counts, 1 names, 2 runs. The count is answered before
    // the index is checked, so it also works on an empty table.
    std::optional<ControlReply> Command(const SetupPacket& s, std::span<const std::uint8_t> out) {
        if (s.value == 0) return ControlReply::Data(Le32(static_cast<std::uint32_t>(commands.size())));
        if (s.index >= commands.size()) return Refuse(kInvalidParameter);
        const std::string& name = commands[s.index];
        if (s.value == 1) return ControlReply::Data(Text(name));
        if (s.value != 2) return Refuse(kInvalidParameter);
        // Tested before the direction, so the command fails both with and without a data reply,
        // and last_command_data_ keeps its earlier content.
        if (name == "Fail") return Refuse(0x03000001);  // XST_FAILURE
        if (s.IsIn()) {
            std::vector<std::uint8_t> reply(s.length);
            // A counting pattern, 50 51 52 and so on, that exposes lost or shifted bytes. The cast
            // wraps it to 00 at offset 176.
            for (std::size_t i = 0; i < reply.size(); ++i) reply[i] = static_cast<std::uint8_t>(0x50 + i);
            return ControlReply::Data(std::move(reply));
        }
        // Also runs for a command without data, which leaves the stored bytes empty rather than
        // stale.
        last_command_data_.assign(out.begin(), out.end());
        return ControlReply::Ack();
    }

    std::optional<ControlReply> Version(const SetupPacket& s) {
        if (s.value == 0) return ControlReply::Data(Le32(static_cast<std::uint32_t>(versions.size())));
        if (s.index >= versions.size()) return Refuse(kInvalidParameter);
        if (s.value == 1) return ControlReply::Data(Text(versions[s.index]));
        if (s.value == 2) return ControlReply::Data(Text(version_texts[s.index]));
        return Refuse(kInvalidParameter);
    }

    // Value 0 counts the items; for the item at the index, 1 gives its name, 2 its value, 3 sets
    // it and 4 gives its range.
    std::optional<ControlReply> StateItem(const SetupPacket& s, std::span<const std::uint8_t> out) {
        if (s.value == 0) return ControlReply::Data(Le32(static_cast<std::uint32_t>(states.size())));
        if (s.index >= states.size()) return Refuse(kInvalidParameter);
        State& st = states[s.index];
        switch (s.value) {
            case 1: return ControlReply::Data(Text(st.name));
            case 2: return ControlReply::Data(Le32(static_cast<std::uint32_t>(st.value)));
            case 3: {
                // Negative numbers arrive in two's complement: FF FF FF FF becomes -1, which
                // "Power" refuses because its minimum is 0.
                const int v = static_cast<int>(U32(out));
                if (v < st.min || v > st.max) return Refuse(kInvalidParameter);
                st.value = v;
                return ControlReply::Ack();
            }
            case 4: {
                // Eight bytes, minimum first: "Power" answers 00 00 00 00 01 00 00 00.
                auto reply = Le32(static_cast<std::uint32_t>(st.min));
                const auto max = Le32(static_cast<std::uint32_t>(st.max));
                reply.insert(reply.end(), max.begin(), max.end());
                return ControlReply::Data(std::move(reply));
            }
            default: return Refuse(kInvalidParameter);
        }
    }

    // Read-only, so value 3 means the range here, whereas in StateItem it means set.
    std::optional<ControlReply> AdcItem(const SetupPacket& s) {
        if (s.value == 0) return ControlReply::Data(Le32(static_cast<std::uint32_t>(adcs.size())));
        if (s.index >= adcs.size()) return Refuse(kInvalidParameter);
        const Adc& a = adcs[s.index];
        switch (s.value) {
            case 1: return ControlReply::Data(Text(a.name));
            case 2: return ControlReply::Data(FloatLe(a.value));
            case 3: {
                auto reply = FloatLe(a.min);
                const auto max = FloatLe(a.max);
                reply.insert(reply.end(), max.begin(), max.end());
                return ControlReply::Data(std::move(reply));
            }
            default: return Refuse(kInvalidParameter);
        }
    }

    // A memory with a two-byte sub-address at 0xA0; nothing else answers on the bus.
    std::optional<ControlReply> I2c(const SetupPacket& s, std::span<const std::uint8_t> out) {
        if ((s.index & 0xFE) != kEepromAddress) return Refuse(kI2cNack);
        // A transfer without data only asks whether the address answers; the memory is not
        // touched.
        if (s.length == 0) return ControlReply::Ack();
        const std::uint16_t at = s.value;
        if (s.IsIn()) {
            std::vector<std::uint8_t> reply(s.length);
            // The cast wraps the address at 16 bits, so two bytes read from 0xFFFF come from cells
            // 0xFFFF and 0x0000. Cells not written before read as zero, because the map creates
            // them on access.
            for (std::size_t i = 0; i < reply.size(); ++i) reply[i] = memory_[static_cast<std::uint16_t>(at + i)];
            return ControlReply::Data(std::move(reply));
        }
        for (std::size_t i = 0; i < out.size(); ++i) memory_[static_cast<std::uint16_t>(at + i)] = out[i];
        return ControlReply::Ack();
    }

    std::optional<ControlReply> Axi(const SetupPacket& s, std::span<const std::uint8_t> out) {
        // The index carries the upper half: index 0xDEAD with value 0x0004 gives 0xDEAD0004, which
        // lands in the slave-error region.
        const std::uint32_t address = (static_cast<std::uint32_t>(s.index) << 16) | s.value;
        if (address >= kDecodeErrorBase) return Refuse(kDecodeError);
        if (address >= kSlaveErrorBase) return Refuse(kSlaveError);
        if (s.IsIn()) return ControlReply::Data(Le32(registers_[address]));
        registers_[address] = U32(out);
        return ControlReply::Ack();
    }

    std::optional<ControlReply> Spi(const SetupPacket& s, std::span<const std::uint8_t> out) {
        // Index 2 with value 1 gives key 0x201. A read answers from the last bytes written under
        // its key.
        const int key = (s.index << 8) | s.value;
        if (!s.IsIn()) {
            spi_sent_[key].assign(out.begin(), out.end());
            return ControlReply::Ack();
        }
        // Works on a copy, so repeated reads give the same answer instead of flipping the stored
        // bytes back.
        std::vector<std::uint8_t> reply = spi_sent_[key];
        for (auto& b : reply) b = static_cast<std::uint8_t>(~b);
        // Resizing after the complement keeps the padding at zero: 0F F0 read back as three bytes
        // gives F0 0F 00.
        reply.resize(s.length);
        return ControlReply::Data(std::move(reply));
    }

    std::optional<ControlReply> Bias(const SetupPacket& s, std::span<const std::uint8_t> out) {
        if (s.IsIn()) return ControlReply::Data(FloatLe(bias_));
        const float v = FloatOf(out);
        // Exactly 100 and -100 are accepted. A refused value leaves the previous bias in place.
        if (v > 100.0f) return Refuse(kBiasAbove);
        if (v < -100.0f) return Refuse(kBiasBelow);
        bias_ = v;
        return ControlReply::Ack();
    }

    std::optional<ControlReply> Layout(const SetupPacket&) {
        // Two counts of 2, then the bytes 0 to 3: 12 bytes of content, with zeros up to a fixed
        // 256.
        std::vector<std::uint8_t> reply = Le32(2);
        const auto columns = Le32(2);
        reply.insert(reply.end(), columns.begin(), columns.end());
        for (std::uint8_t p = 0; p < 4; ++p) reply.push_back(p);
        reply.resize(256);
        return ControlReply::Data(std::move(reply));
    }

    std::optional<ControlReply> Fsr(const SetupPacket& s, std::span<const std::uint8_t> out) {
        // The upper byte of the index selects the chip and the lower one is ignored: 0x0300 is
        // chip 3, 0x0400 is refused.
        const int chip = s.index >> 8;
        if (chip >= 4) return Refuse(0x04000004);
        if (s.IsIn()) {
            std::vector<std::uint8_t> image = fsr_[chip];
            // Pads a short image with zeros and cuts a long one to 32 bytes. Only the reply
            // changes, the stored image keeps its length.
            image.resize(32);
            return ControlReply::Data(std::move(image));
        }
        fsr_[chip].assign(out.begin(), out.end());
        return ControlReply::Ack();
    }

    vexo_emu::Device& device_;
    // Guards every member below; the handler runs on the device's engine thread.
    std::mutex mutex_;
    std::vector<std::uint8_t> last_command_data_;
    std::map<std::uint16_t, std::uint8_t> memory_;
    std::map<std::uint32_t, std::uint32_t> registers_;
    std::map<int, std::vector<std::uint8_t>> spi_sent_;
    std::map<int, std::vector<std::uint8_t>> fsr_;
    float bias_ = 0;
    float shutter_ = 0;
};

}  // namespace requests_test
