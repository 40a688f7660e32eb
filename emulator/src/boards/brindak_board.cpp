// The first family's boards: item lists, the older board's bias chips and the SPI ADC.
#include "boards/brindak_board.hpp"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstring>
#include <string>

#include "packet_encoders.hpp"

#include "vexo_emu/brindak.hpp"
#include "vexo_emu/emulator.hpp"
#include "vexo_emu/timepix3_items.hpp"

namespace vexo_emu {
namespace {

// Published for every device type. The handlers below are attached by these exact spellings, so a
// renamed entry must be changed there too.
constexpr const char* kCommandsV2[] = {
    "TUSB322",       "MAIN_PWR_RESET",  "FPGA_CONF",       "XSPI_INIT",       "XADC_INIT",    "TPX_SHUT_STOP",
    "TPX_RESET",     "TPX_ALIGN_CLK",   "TPX_DEFAULT_DAC", "TPX_RESET_SEQ",   "TPX_LOAD_PXCONF",
    "TPX_READ_PXCONF", "OP_TOATOT_DD",  "OP_TOATOT_SEQ",   "OP_ITOT_SEQ",     "TPX_T0_SYNC",  "TPX_SHUT_EXT",
    "TPX_SHUT_IMM",
};
// Added for every type except 1, which is why the trigger handlers are skipped for type 1.
constexpr const char* kCommandsV3[] = {
    "BIAS_DAC_RESET", "IO_EXP_INIT",   "ADC_INIT",       "TSENS_RESET",    "FPGA_RECONF",
    "MAIN_CLK_SETUP", "TRIG_I_LEVEL",  "TRIG_I_EDGE",    "TRIG_I_1PULSE",  "TRIG_O_DISABLE",
    "TRIG_O_LEVEL",   "TRIG_O_EDGE",   "TRIG_O_1PULSE",
};
constexpr const char* kOnOffStates[] = {"DETECTOR_EN", "GPIF_EN", "MAIN_CLK", "DC_1V0", "DC_1V8",
                                        "DC_2V5",      "DC_3V3",  "DDR_PWR_EN"};

struct Adc {
    const char* name;
    float value;
    float min;
    float max;
};
constexpr Adc kAdcsV2[] = {
    {"VCC_AUX", 1.8f, 0.0f, 3.0f},        {"VCC_INT", 1.0f, 0.0f, 3.0f},        {"VCC_BRAM", 1.0f, 0.0f, 3.0f},
    {"I_LOAD_DC_1V0", 0.85f, 0.0f, 5.0f}, {"I_LOAD_DC_1V8", 0.42f, 0.0f, 5.0f}, {"I_LOAD_DC_2V5", 0.21f, 0.0f, 5.0f},
    {"I_LOAD_DC_3V3", 0.13f, 0.0f, 5.0f}, {"FPGA_TEMP", 41.5f, -40.0f, 125.0f},
};
constexpr Adc kAdcsV3[] = {
    {"I_BIAS", 0.002f, 0.0f, 1.0f},   {"U_BIAS", 49.5f, 0.0f, 250.0f},  {"I_PELT", 0.7f, 0.0f, 3.0f},
    {"U_PELT", 3.1f, 0.0f, 12.0f},    {"MONITOR_5V", 5.02f, 0.0f, 6.0f}, {"TPX_DAC_OUT", 0.91f, 0.0f, 2.5f},
    {"TSENS_TEMP", 24.25f, -40.0f, 125.0f},
};

}  // namespace

// Gives TPX_SHUT_IMM a handler that opens the packet source for a real time span. The handler
// keeps references, so both arguments must outlive it.
void StreamWholeShutters(ItemTable& items, PacketSource& packets) {
    items.SetCommandHandler("TPX_SHUT_IMM", [&items, &packets](const CommandCall&) {
        const double ticks = static_cast<double>(items.State("TPX_SHUT_DUR"));
        // A tick is 25 ns, so 40,000 ticks make 1 ms. The result is rounded to whole milliseconds:
        // 10,000 ticks (0.25 ms) become 0.
        packets.OpenShutterFor(std::chrono::milliseconds(std::llround(ticks * 25e-6)), 1);
        return CommandResult{};
    });
}

// Empties the table before filling it, so items added earlier are lost. Handlers are therefore
// installed after this call, as OnApplicationStarted does.
void PublishBrindakItems(ItemTable& items, int device_type) {
    const bool v3 = device_type != 1;
    items.Clear();
    for (const char* name : kCommandsV2) items.Add(CommandItem{.name = name});
    if (v3)
        for (const char* name : kCommandsV3) items.Add(CommandItem{.name = name});
    for (const char* name : kOnOffStates) items.Add(StateItem{.name = name, .value = 0, .min = 0, .max = 1});
    items.Add(StateItem{.name = "TPX_CHAN_EN", .value = 0, .min = 0, .max = 255});
    items.Add(StateItem{.name = "TPX_CHIP_POLARITY", .value = 0, .min = 0, .max = 1});
    // The limit keeps the value a positive 32-bit number; at 25 ns a tick it is about 53.7 s.
    items.Add(StateItem{.name = "TPX_SHUT_DUR", .value = 0, .min = 0, .max = 0x7FFFFFFF});
    if (v3) {
        items.Add(StateItem{.name = "BIAS", .value = 0, .min = BrindakDefaults::kBiasMin, .max = BrindakDefaults::kBiasMax});
        items.Add(StateItem{.name = "PELTIER", .value = 0, .min = BrindakDefaults::kPeltierMin,
                            .max = BrindakDefaults::kPeltierMax});
        items.Add(StateItem{.name = "EXTERNAL_SUPPLY", .value = 0, .min = 0, .max = 1});
        items.Add(StateItem{.name = "READY_IO_EN", .value = 0, .min = 0, .max = 3});
        items.Add(StateItem{.name = "SYNC_IO_ACT_LOW", .value = 0, .min = 0, .max = 3});
    }
    AddTimepix3ChipItems(items, BrindakDefaults::kEfuse);
    items.Add(VersionItem{"AppCode", BrindakDefaults::kAppCode});
    items.Add(VersionItem{"Brindak", BrindakDefaults::kFpga});
    items.Add(VersionItem{"Timepix3", BrindakDefaults::kTimepix3});
    for (const Adc& a : kAdcsV2) items.Add(AdcItem{.name = a.name, .value = a.value, .min = a.min, .max = a.max});
    if (v3)
        for (const Adc& a : kAdcsV3) items.Add(AdcItem{.name = a.name, .value = a.value, .min = a.min, .max = a.max});
}

// --- BiasDac ---

std::vector<std::uint8_t> BiasDac::Codes() const {
    std::lock_guard lock(mu_);
    return codes_;
}

void BiasDac::Transfer(std::span<const std::uint8_t> tx, std::span<std::uint8_t> rx) {
    std::lock_guard lock(mu_);
    // The bytes of successive transfers are joined without a mark between them, so Codes() returns
    // one running list, oldest first.
    codes_.insert(codes_.end(), tx.begin(), tx.end());
    std::fill(rx.begin(), rx.end(), 0);
}

// --- SpiAdc ---

SpiAdc::SpiAdc() {
    // Readings are 12-bit codes on a 5 V scale: 1638 * 5 / 4096 is about 2.0 V, and 1024 * 5 /
    // 4096 is 1.25 V.
    values_[0] = 1638;                          // the Timepix3 DAC output, about 2 V
    values_[BiasMemory::kBiasVoltChannel] = 1024;  // the bias divider, 1.25 V
}

void SpiAdc::SetChannel(unsigned channel, std::uint16_t value) {
    std::lock_guard lock(mu_);
    // A channel outside the array throws std::out_of_range. The value is cut to 12 bits, so 0x1234
    // is stored as 0x234.
    values_.at(channel) = value & 0x0FFF;
}

std::uint16_t SpiAdc::Channel(unsigned channel) const {
    std::lock_guard lock(mu_);
    return values_.at(channel);
}

int SpiAdc::Conversions() const {
    std::lock_guard lock(mu_);
    return conversions_;
}

// The answer belongs to the channel selected by an earlier transfer, and the channel named in this
// one is answered next time. A host must therefore send one more transfer to read the channel it
// has just selected.
void SpiAdc::Transfer(std::span<const std::uint8_t> tx, std::span<std::uint8_t> rx) {
    std::lock_guard lock(mu_);
    ++conversions_;
    const std::uint16_t answer = values_[pending_];
    // The 12-bit code goes out high byte first with the upper four bits zero: 1638 (0x666) becomes
    // 0x06, 0x66.
    if (rx.size() >= 1) rx[0] = static_cast<std::uint8_t>((answer >> 8) & 0x0F);
    if (rx.size() >= 2) rx[1] = static_cast<std::uint8_t>(answer & 0xFF);
    if (tx.size() >= 2) pending_ = ((tx[0] & 0x07u) << 1 | (tx[1] & 0x01u)) & 0x07u;
}

// --- BiasMemory ---

BiasMemory::BiasMemory() : memory_(kSize, 0xFF) {
    // The rest of the memory stays 0xFF, the erased state; the default block lies at address 0.
    const auto block = DefaultBlock();
    std::copy(block.begin(), block.end(), memory_.begin());
}

// Stores the float's bits low byte first, whatever the host's byte order: 1.0f (0x3F800000)
// becomes 00 00 80 3F.
std::vector<std::uint8_t> BiasMemory::Float(float value) {
    const auto word = std::bit_cast<std::uint32_t>(value);
    return {static_cast<std::uint8_t>(word), static_cast<std::uint8_t>(word >> 8),
            static_cast<std::uint8_t>(word >> 16), static_cast<std::uint8_t>(word >> 24)};
}

// Builds a 4-byte magic followed by 40-byte records: the name from offset 0, the size byte at 29,
// the value from 30. The second record thus starts at 44, with its size at 73 and its value at 74.
// Unused bytes are zero, which also ends the names.
std::vector<std::uint8_t> BiasMemory::Block(std::span<const Record> records, const char* magic) {
    constexpr std::size_t kStep = 40;
    std::vector<std::uint8_t> block(4 + kStep * records.size(), 0);
    std::memcpy(block.data(), magic, std::min<std::size_t>(4, std::strlen(magic)));
    std::size_t at = 4;
    for (const Record& r : records) {
        // The length is not limited here: a name must stay below 29 characters to keep its closing
        // zero and leave the size byte alone.
        std::memcpy(block.data() + at, r.name, std::strlen(r.name));
        block[at + 29] = r.size;
        // A value longer than the 10 bytes left in the record is cut, so it cannot reach the next
        // record.
        std::copy_n(r.value.begin(), std::min<std::size_t>(r.value.size(), kStep - 30), block.begin() + at + 30);
        at += kStep;
    }
    return block;
}

std::vector<std::uint8_t> BiasMemory::DefaultBlock() {
    const Record records[] = {
        {"BiasMax", Float(kBiasMax), 4},     {"BiasMin", Float(kBiasMin), 4},
        {"BiasSetA", Float(kBiasSetA), 4},   {"BiasSetB", Float(kBiasSetB), 4},
        {"BiasVoltA", Float(kBiasVoltA), 4}, {"BiasVoltB", Float(kBiasVoltB), 4},
        {"BiasVoltChannel", {kBiasVoltChannel}, 1},
    };
    return Block(records);
}

void BiasMemory::Write(std::size_t address, std::span<const std::uint8_t> data) {
    std::lock_guard lock(mu_);
    // An address past the end throws std::out_of_range, but the bytes before it have already been
    // written.
    for (std::size_t i = 0; i < data.size(); ++i) memory_.at(address + i) = data[i];
}

void BiasMemory::Erase() {
    std::lock_guard lock(mu_);
    // This removes the default block as well; a test that needs it must write it again.
    std::fill(memory_.begin(), memory_.end(), 0xFF);
}

std::vector<std::uint8_t> BiasMemory::Read(std::size_t address, std::size_t length) const {
    std::lock_guard lock(mu_);
    // The range is not checked: address + length must not exceed the size of the memory.
    return {memory_.begin() + static_cast<std::ptrdiff_t>(address),
            memory_.begin() + static_cast<std::ptrdiff_t>(address + length)};
}

int BiasMemory::Reads() const {
    std::lock_guard lock(mu_);
    return reads_;
}

void BiasMemory::Transfer(std::span<const std::uint8_t> tx, std::span<std::uint8_t> rx) {
    std::lock_guard lock(mu_);
    std::fill(rx.begin(), rx.end(), 0xFF);
    // Only the read command 0x03 with its full 24-bit address is answered. Anything else reads as
    // 0xFF and is not counted in Reads().
    if (tx.size() < 4 || tx[0] != 0x03) return;
    ++reads_;
    std::size_t address = std::size_t{tx[1]} << 16 | std::size_t{tx[2]} << 8 | tx[3];
    // Data starts at byte 4, because the first four bytes clocked in coincide with the command and
    // address. A read past the end continues at address 0.
    for (std::size_t i = 4; i < rx.size(); ++i) rx[i] = memory_[address++ % kSize];
}

// A zero, negative or very short duration still gives one packet, and a long one is capped at
// kMaxPackets.
std::size_t BrindakShutter::Packets(std::int64_t ticks) {
    return static_cast<std::size_t>(std::clamp<std::int64_t>(ticks / kTicksPerPacket, 1, kMaxPackets));
}

// Spreads the hits evenly over the shutter and puts the low 10 bits of the tag in every hit, so a
// hit shows which shutter it came from. Close hits are swapped in pairs so that times arrive out
// of order: 4 packets over 400 ticks go out with offsets 100, 0, 300, 200.
std::vector<BrindakShutter::Hit> BrindakShutter::DataDrivenHits(std::size_t packets, std::uint64_t ticks,
                                                               std::uint32_t tag) {
    // The decoder extends each coarse time from the one before within half the 16-bit
    // counter's range; swapped neighbours may lie two steps apart.
    const bool swap = packets > 0 && ticks / packets < 0x2000;
    std::vector<Hit> hits(packets);
    for (std::size_t j = 0; j < packets; ++j) {
        // With an odd count the last hit has no partner and keeps its place.
        const std::size_t i = swap && (j ^ 1) < packets ? (j ^ 1) : j;
        const std::uint64_t offset = i * ticks / packets;
        // The time is in sixteenths of a tick, with the fine part in the low four bits: hit 5 at
        // offset 500 gets 500 * 16 + 5 = 8005.
        hits[j] = {static_cast<std::uint32_t>(i % 65536), tag & 0x3FF, offset << 4 | (i % 16)};
    }
    return hits;
}

// Puts a time packet with the low 32 bits of the start ahead of the hits, then turns each relative
// time into an absolute one. Every packet takes 6 bytes.
std::vector<std::uint8_t> BrindakShutter::DataDriven(std::span<const Hit> hits, std::uint64_t start) {
    std::vector<std::byte> stream;
    stream.reserve((hits.size() + 1) * 6);
    vexo_test::tpx3::Append(stream, vexo_test::tpx3::TimePacket(static_cast<std::uint32_t>(start)));
    for (const Hit& h : hits) {
        // With start 1000 and a relative time of 8005 the sum is 24005, which splits into coarse
        // 1500 and fine 5.
        const std::uint64_t toa = (start << 4) + h.toa;
        const auto coarse = static_cast<std::uint32_t>(toa >> 4);
        const auto fine = static_cast<std::uint32_t>(toa & 0xF);
        vexo_test::tpx3::Append(stream, vexo_test::tpx3::DdPacket(h.address, h.tot, coarse, fine));
    }
    std::vector<std::uint8_t> bytes(stream.size());
    std::memcpy(bytes.data(), stream.data(), bytes.size());
    return bytes;
}

// These layouts carry no time packet and no start. The running index wraps at 65536 for the
// address and at 16384 or 1048576 for the counter, and the tag is cut to 10 bits, so shutter 1024
// shows as 0.
std::vector<std::uint8_t> BrindakShutter::Sequential(Layout layout, std::size_t packets, std::uint32_t tag) {
    std::vector<std::byte> stream;
    stream.reserve(packets * 6);
    for (std::size_t i = 0; i < packets; ++i) {
        const auto address = static_cast<std::uint32_t>(i % 65536);
        const std::uint64_t packet =
            layout == Layout::seq_itot_event
                ? vexo_test::tpx3::SeqItotEventPacket(address, static_cast<std::uint32_t>(i % 16384), tag & 0x3FF)
                : vexo_test::tpx3::SeqToaTotPacket(address, tag & 0x3FF, static_cast<std::uint32_t>(i % (1u << 20)));
        vexo_test::tpx3::Append(stream, packet);
    }
    std::vector<std::uint8_t> bytes(stream.size());
    std::memcpy(bytes.data(), stream.data(), bytes.size());
    return bytes;
}

namespace boards {

void BrindakBoard::OnApplicationStarted(DeviceSide&) {
    // The lists come with the application once; a test's later changes stay.
    if (published_.exchange(true)) return;
    // Publishing clears the table, so it must come before the two steps that install handlers.
    PublishBrindakItems(items_, device_type_);
    InstallShutterCommands();
    if (packets_ && matrix_) InstallPixelMatrixCommands(items_, *packets_, *matrix_);
}

void BrindakBoard::InstallShutterCommands() {
    // Without a packet source the trigger commands get no handlers either, since they are
    // installed at the end of this method.
    if (packets_ == nullptr) return;
    // Makes one handler per layout. The layout is kept for the shutters SendShutter builds and
    // also passed on for the source's own pattern.
    const auto mode = [this](Layout layout) {
        return [this, layout](const CommandCall&) {
            layout_ = layout;
            packets_->SetPatternLayout(layout);
            return CommandResult{};
        };
    };
    items_.SetCommandHandler("OP_TOATOT_DD", mode(Layout::data_driven));
    items_.SetCommandHandler("OP_TOATOT_SEQ", mode(Layout::seq_toa_tot));
    items_.SetCommandHandler("OP_ITOT_SEQ", mode(Layout::seq_itot_event));
    items_.SetCommandHandler("TPX_SHUT_IMM", [this](const CommandCall&) {
        // Zero packets means that the length comes from TPX_SHUT_DUR.
        SendShutter(0);
        return CommandResult{};
    });
    items_.SetCommandHandler("TPX_SHUT_STOP", [this](const CommandCall&) {
        // Disarming comes first, so that a trigger arriving after the stop is refused instead of
        // queueing another shutter.
        if (trigger_) trigger_->Arm(false);
        packets_->Stop();
        return CommandResult{};
    });
    items_.SetCommandHandler("TPX_T0_SYNC", [this](const CommandCall&) {
        std::lock_guard lock(time_mu_);
        // Only the clock restarts; the shutter numbers go on. The lock keeps the reset from
        // falling between a shutter's start and end times.
        now_ticks_ = 0;
        return CommandResult{};
    });
    InstallTriggerCommands();
}

// Queues one complete shutter. A count of 0 takes the duration from TPX_SHUT_DUR and derives the
// count; any other count sets the duration at kTicksPerPacket each.
void BrindakBoard::SendShutter(std::size_t packets) {
    std::uint64_t ticks = 0;
    if (packets == 0) {
        const std::int64_t duration = items_.State("TPX_SHUT_DUR");
        ticks = static_cast<std::uint64_t>(std::max<std::int64_t>(duration, 0));
        packets = BrindakShutter::Packets(duration);
    } else {
        ticks = packets * static_cast<std::uint64_t>(BrindakShutter::kTicksPerPacket);
    }
    // Number, time and queue position are taken together: shutters opened from two threads (a
    // software and a hardware trigger) go out in the order of their numbers and times.
    std::lock_guard lock(time_mu_);
    const std::uint32_t tag = ++shutters_;
    const std::uint64_t start = now_ticks_ + BrindakShutter::kGapTicks;
    // The clock moves to the end of this shutter, so the next one starts a gap later and times
    // never overlap: with a gap G, two shutters of 1000 ticks start at G and 2G + 1000.
    now_ticks_ = start + ticks;
    const Layout layout = layout_;
    if (layout == Layout::data_driven)
        packets_->QueueShutter(BrindakShutter::DataDriven(BrindakShutter::DataDrivenHits(packets, ticks, tag), start));
    else
        packets_->QueueShutter(BrindakShutter::Sequential(layout, packets, tag));
}

void BrindakBoard::InstallTriggerCommands() {
    // Type 1 leaves here, so its TPX_SHUT_EXT stays in the list without a handler from this board.
    if (trigger_ == nullptr || device_type_ == 1) return;
    trigger_->Select(BrindakTriggerInput::Mode::none);
    trigger_->Arm(false);
    // The trigger input calls back into this board, so the board must outlive any pulse sent to
    // it.
    trigger_->SetShutter([this](std::size_t packets) { SendShutter(packets); });
    const auto select = [this](BrindakTriggerInput::Mode mode) {
        return [this, mode](const CommandCall&) {
            trigger_->Select(mode);
            return CommandResult{};
        };
    };
    items_.SetCommandHandler("TRIG_I_1PULSE", select(BrindakTriggerInput::Mode::one_pulse));
    items_.SetCommandHandler("TRIG_I_LEVEL", select(BrindakTriggerInput::Mode::level));
    items_.SetCommandHandler("TRIG_I_EDGE", select(BrindakTriggerInput::Mode::edge));
    items_.SetCommandHandler("TPX_SHUT_EXT", [this](const CommandCall&) {
        // Arming opens nothing by itself; shutters follow from Pulse or StartStop, and the input
        // stays armed until TPX_SHUT_STOP.
        trigger_->Arm(true);
        return CommandResult{};
    });
}

}  // namespace boards

// --- BrindakTriggerInput ---

bool BrindakTriggerInput::Pulse() {
    std::function<void(std::size_t)> shutter;
    {
        std::lock_guard lock(mu_);
        if (!armed_ || mode_ != Mode::one_pulse || !shutter_) return false;
        // The callback is copied under the lock and called after its release, so it may use this
        // trigger input without deadlock and a slow shutter does not block Select or Arm.
        shutter = shutter_;
    }
    shutter(0);
    return true;
}

bool BrindakTriggerInput::StartStop(std::size_t packets) {
    std::function<void(std::size_t)> shutter;
    {
        std::lock_guard lock(mu_);
        if (!armed_ || (mode_ != Mode::level && mode_ != Mode::edge) || !shutter_) return false;
        shutter = shutter_;
    }
    // At least 1 is passed, because 0 would make SendShutter use TPX_SHUT_DUR instead of the
    // pulse's own length.
    shutter(std::max<std::size_t>(packets, 1));
    return true;
}

BrindakTriggerInput::Mode BrindakTriggerInput::ArmedMode() const {
    std::lock_guard lock(mu_);
    // A selected mode is reported only while armed.
    return armed_ ? mode_ : Mode::none;
}

void BrindakTriggerInput::Select(Mode mode) {
    std::lock_guard lock(mu_);
    // The armed flag is left alone, so a mode change on an armed input takes effect with the next
    // pulse.
    mode_ = mode;
}

void BrindakTriggerInput::Arm(bool armed) {
    std::lock_guard lock(mu_);
    armed_ = armed;
}

void BrindakTriggerInput::SetShutter(std::function<void(std::size_t)> shutter) {
    std::lock_guard lock(mu_);
    // An empty function makes Pulse and StartStop return false.
    shutter_ = std::move(shutter);
}

}  // namespace vexo_emu
