// The first family's boards (device types 1, 2, 4, 5 and 6) as the emulator presents them: the
// firmware's item lists that the application publishes when it starts, and the SPI chips of
// bus 0 beside the S25FS128S flash:
//   type 1:     bias DAC on ss 0, ADC on ss 1, bias parameter memory on ss 2, flash on ss 3
//   types 2-6:  flash on ss 0, ADC on ss 1
// Reached through Device::Items(), Device::BiasDac(), Device::SpiAdc(), Device::BiasMemory().
// All members are thread-safe.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <vector>

#include "vexo_emu/detector.hpp"
#include "vexo_emu/items.hpp"
#include "vexo_emu/peripherals.hpp"

namespace vexo_emu {

// What the published lists hold by default.
struct BrindakDefaults {
    // Gives the chip identifier "E07-W0171".
    static constexpr std::uint32_t kEfuse = 0x0AB75;
    static constexpr const char* kAppCode = "2.4.1";
    static constexpr const char* kFpga = "1.7.0";
    static constexpr const char* kTimepix3 = "1.2.0";
    // Limits of the v3 boards' bias (V) and Peltier (degrees Celsius) set points.
    static constexpr std::int32_t kBiasMin = 0, kBiasMax = 200;
    static constexpr std::int32_t kPeltierMin = -20, kPeltierMax = 40;
};

// Publishes the item lists of the device type's generation (commands, states with the
// Timepix3 chip's DAC states, versions, ADCs), every power state off. Replaces what the table held.
void PublishBrindakItems(ItemTable& items, int device_type);

// The shutters of the board: "TPX_SHUT_IMM" sends the packets of one shutter of TPX_SHUT_DUR
// ticks of 25 ns on 0x81, in the layout of the last operation-mode command ("OP_TOATOT_DD",
// "OP_TOATOT_SEQ", "OP_ITOT_SEQ"; the packet source's pattern follows it too); "TPX_SHUT_STOP"
// ends the shutter being sent, whose closing short transfer still goes out (Packets().Stop()).
//
// The board numbers its shutters 1, 2, ... in the order they open (the tag), and keeps a time
// in ticks that "TPX_T0_SYNC" restarts at 0: each shutter opens kGapTicks after the previous one
// closed (or after the restart) and lasts its ticks, so the times a test sees do not depend on
// how fast the host is.
struct BrindakShutter {
    using Layout = PacketLayout;
    // One hit every kTicksPerPacket ticks, at least one, at most kMaxPackets.
    static constexpr std::size_t kMaxPackets = 100'000;
    static constexpr std::int64_t kTicksPerPacket = 200;
    static constexpr std::uint64_t kGapTicks = 1000;
    static std::size_t Packets(std::int64_t ticks);

    // One hit of a data-driven shutter; toa counts sixteenths of a tick from the shutter's
    // start (coarse << 4 | fine), as the host's records do from time zero.
    struct Hit {
        std::uint32_t address;
        std::uint32_t tot;
        std::uint64_t toa;
        friend bool operator==(const Hit&, const Hit&) = default;
    };

    // The `packets` hits of a data-driven shutter of `ticks` ticks tagged `tag` (the ToT), in
    // the order they are sent: hit i lies i x ticks / packets after the start, pixel i % 65536,
    // and neighbours swap places (as the chip's columns send them out of time order) while that
    // keeps them within a quarter of the coarse counter's range of each other.
    static std::vector<Hit> DataDrivenHits(std::size_t packets, std::uint64_t ticks, std::uint32_t tag);
    // The shutter as sent: a time packet with `start` (ticks since the restart), then the hits.
    static std::vector<std::uint8_t> DataDriven(std::span<const Hit> hits, std::uint64_t start);
    // A sequential shutter of `packets` packets whose ToT (or event count) is `tag`: the board
    // tags its shutters 1, 2, ... in order, so a test tells which shutter a record came from.
    // Pixel addresses count up from 0.
    static std::vector<std::uint8_t> Sequential(Layout layout, std::size_t packets, std::uint32_t tag);
};

// Makes "TPX_SHUT_IMM" keep its shutter open for the whole TPX_SHUT_DUR, as a detector's does:
// the packet source's stream pattern (PacketSource::OpenShutterFor, at its pace and clock), then
// a one-packet transfer. The board's own shutters are capped at a test's size (kMaxPackets).
void StreamWholeShutters(ItemTable& items, PacketSource& packets);

// The board's trigger input (types 2 to 6). "TRIG_I_1PULSE", "TRIG_I_LEVEL" and "TRIG_I_EDGE"
// choose how it reads the line, "TPX_SHUT_EXT" arms it and "TPX_SHUT_STOP" disarms it. A test
// drives the line; each shutter goes out as an immediate one would (layout, tag).
class BrindakTriggerInput {
public:
    enum class Mode { none, one_pulse, level, edge };

    // One pulse: in the one-pulse mode a shutter of TPX_SHUT_DUR. False (nothing sent) when the
    // input is not armed in that mode.
    bool Pulse();
    // A start and a stop edge (or a level high, then low) with `packets` packets between them:
    // one shutter. False (nothing sent) when the input is not armed in the level or edge mode.
    bool StartStop(std::size_t packets);
    Mode ArmedMode() const;

    // Board side.
    void Select(Mode mode);
    void Arm(bool armed);
    // Sends one shutter; `packets` 0 means one of TPX_SHUT_DUR.
    void SetShutter(std::function<void(std::size_t packets)> shutter);

private:
    mutable std::mutex mu_;
    Mode mode_ = Mode::none;
    bool armed_ = false;
    std::function<void(std::size_t)> shutter_;
};

// The bias DAC: one byte per chip-select assertion, the code of the bias voltage. Keeps each
// code it gets; answers 0.
class BiasDac : public SpiChip {
public:
    std::vector<std::uint8_t> Codes() const;
    void Transfer(std::span<const std::uint8_t> tx, std::span<std::uint8_t> rx) override;

private:
    mutable std::mutex mu_;
    std::vector<std::uint8_t> codes_;
};

// An 8-channel 12-bit ADC in the two-byte protocol: byte 0 is 0x10 | channel >> 1 (0x18 | ...
// for the first conversion after a pause), byte 1 is 0x40 | channel & 1. Each transfer answers
// the conversion the previous one asked for, as (value >> 8) & 0x0F and value & 0xFF; the
// first after reset answers channel 0.
class SpiAdc : public SpiChip {
public:
    SpiAdc();
    void SetChannel(unsigned channel, std::uint16_t value);
    std::uint16_t Channel(unsigned channel) const;
    // Transfers taken so far.
    int Conversions() const;
    void Transfer(std::span<const std::uint8_t> tx, std::span<std::uint8_t> rx) override;

private:
    mutable std::mutex mu_;
    std::array<std::uint16_t, 8> values_{};
    unsigned pending_ = 0;
    int conversions_ = 0;
};

// The bias parameter memory: 0x03 and a 24-bit address (high byte first) read from there; any
// other command answers 0xFF. 64 KiB, holding a valid "IBMD" block by default.
class BiasMemory : public SpiChip {
public:
    static constexpr std::size_t kSize = 0x10000;

    // The default block's values.
    static constexpr float kBiasMax = 100.0f, kBiasMin = 5.0f, kBiasSetA = 2.0f, kBiasSetB = 3.0f;
    static constexpr float kBiasVoltA = 40.0f, kBiasVoltB = 0.5f;
    static constexpr std::uint8_t kBiasVoltChannel = 2;

    BiasMemory();
    // A block with the records given, each a name and the value bytes with their size byte;
    // records follow the magic at 40-byte steps.
    struct Record {
        const char* name;
        std::vector<std::uint8_t> value;
        std::uint8_t size;
    };
    static std::vector<std::uint8_t> Block(std::span<const Record> records, const char* magic = "IBMD");
    static std::vector<std::uint8_t> DefaultBlock();
    static std::vector<std::uint8_t> Float(float value);

    // Back door: any bytes at any address (the rest of the memory is 0xFF).
    void Write(std::size_t address, std::span<const std::uint8_t> data);
    void Erase();
    std::vector<std::uint8_t> Read(std::size_t address, std::size_t length) const;
    int Reads() const;
    void Transfer(std::span<const std::uint8_t> tx, std::span<std::uint8_t> rx) override;

private:
    mutable std::mutex mu_;
    std::vector<std::uint8_t> memory_;
    int reads_ = 0;
};

}  // namespace vexo_emu
