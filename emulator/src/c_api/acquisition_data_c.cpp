// The C interface's acquisition data of known content: the packet kit's Timepix3 encoders, its
// seeded data-driven shutter with the truth, and the second family's frame content.
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#include "c_guard.hpp"
#include "packet_encoders.hpp"
#include "stream_generator.hpp"

static_assert(sizeof(vexo_emu_hit) == 16, "vexo_emu_hit has the layout of toa_tot_struct");

// Owns everything the accessors below point into. The hits are kept a second time in the C layout,
// so that a plain array can be handed out without converting at each call.
struct vexo_emu_shutter {
    vexo_test::GeneratedShutter generated;
    std::vector<vexo_emu_hit> hits;
};

namespace {

using vexo_emu::c_api::DeviceOf;
using vexo_emu::c_api::Guard;

// Packs the 64-bit packet words into the byte stream form, tpx3::kPacketBytes bytes each, in the
// order given. Null is accepted only with a count of 0, which gives an empty vector.
std::vector<std::uint8_t> Encode(const std::uint64_t* packets, std::size_t count) {
    if (packets == nullptr && count > 0) throw std::invalid_argument("packets is null");
    std::vector<std::byte> stream;
    stream.reserve(count * vexo_test::tpx3::kPacketBytes);
    for (std::size_t i = 0; i < count; ++i) vexo_test::tpx3::Append(stream, packets[i]);
    std::vector<std::uint8_t> bytes(stream.size());
    // An empty vector may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!bytes.empty()) std::memcpy(bytes.data(), stream.data(), bytes.size());
    return bytes;
}

}  // namespace

extern "C" {

// The packet functions return one word each, to be collected in an array for vexo_emu_tpx3_encode
// or vexo_emu_queue_packets.
uint64_t vexo_emu_tpx3_dd_packet(uint32_t address, uint32_t tot, uint32_t coarse_toa, uint32_t fine_toa) {
    return vexo_test::tpx3::DdPacket(address, tot, coarse_toa, fine_toa);
}

uint64_t vexo_emu_tpx3_seq_toa_tot_packet(uint32_t address, uint32_t tot, uint32_t toa) {
    return vexo_test::tpx3::SeqToaTotPacket(address, tot, toa);
}

uint64_t vexo_emu_tpx3_seq_itot_event_packet(uint32_t address, uint32_t itot, uint32_t event) {
    return vexo_test::tpx3::SeqItotEventPacket(address, itot, event);
}

uint64_t vexo_emu_tpx3_time_packet(uint32_t time) { return vexo_test::tpx3::TimePacket(time); }

uint64_t vexo_emu_tpx3_tdc_packet(unsigned lists, uint32_t time) { return vexo_test::tpx3::TdcPacket(lists, time); }

// The caller's buffer must hold count times tpx3::kPacketBytes bytes, as no capacity is passed in.
// Returns 0, or -1 on failure.
int vexo_emu_tpx3_encode(const uint64_t* packets, size_t count, void* out) {
    return Guard(
        [&] {
            // A count of 0 with both pointers null is valid: it writes nothing and returns 0.
            if (out == nullptr && count > 0) throw std::invalid_argument("out is null");
            const std::vector<std::uint8_t> bytes = Encode(packets, count);
            if (!bytes.empty()) std::memcpy(out, bytes.data(), bytes.size());
            return 0;
        },
        -1);
}

// All the packets form one shutter. A count of 0 still queues a shutter, an empty one, which the
// packet source ends with a zero-length transfer. The comma expression gives the lambda its 0
// result.
int vexo_emu_queue_packets(vexo_emu_t* emu, int device, const uint64_t* packets, size_t count) {
    return Guard([&] { return DeviceOf(emu, device).Packets().QueueShutter(Encode(packets, count)), 0; }, -1);
}

// Meant to be called before vexo_emu_shutter_generate, which takes every field as it stands: a
// field left unset there is not replaced by a default. The values are read from a
// default-constructed StreamOptions, so they follow the generator's own.
void vexo_emu_shutter_defaults(vexo_emu_shutter_options* options) {
    if (options == nullptr) return;
    const vexo_test::StreamOptions defaults;
    options->seed = defaults.seed;
    options->hits_per_tick = defaults.hitsPerTick;
    options->max_disorder_ticks = defaults.maxDisorderTicks;
    options->time_packet_period_ticks = defaults.timePacketPeriodTicks;
    options->tdc_per_tick = defaults.tdcPerTick;
    options->start_ticks = defaults.shutterStartTicks;
    options->length_ticks = defaults.shutterLengthTicks;
}

vexo_emu_shutter_t* vexo_emu_shutter_generate(const vexo_emu_shutter_options* options) {
    return Guard(
        [&]() -> vexo_emu_shutter_t* {
            if (options == nullptr) throw std::invalid_argument("options is null");
            // The reverse of the copy in vexo_emu_shutter_defaults; an option added to one must be
            // added to the other.
            vexo_test::StreamOptions o;
            o.seed = options->seed;
            o.hitsPerTick = options->hits_per_tick;
            o.maxDisorderTicks = options->max_disorder_ticks;
            o.timePacketPeriodTicks = options->time_packet_period_ticks;
            o.tdcPerTick = options->tdc_per_tick;
            o.shutterStartTicks = options->start_ticks;
            o.shutterLengthTicks = options->length_ticks;
            // Held by a unique_ptr until the end, so that an exception during generation or while
            // copying the hits frees it.
            auto shutter = std::make_unique<vexo_emu_shutter>();
            shutter->generated = vexo_test::GenerateShutter(o);
            shutter->hits.reserve(shutter->generated.hits.size());
            for (const vexo_test::ExpectedHit& hit : shutter->generated.hits)
                shutter->hits.push_back({hit.address, hit.tot, hit.toa});
            // Ownership passes to the caller, who gives it back through vexo_emu_shutter_delete.
            return shutter.release();
        },
        nullptr);
}

// Null is allowed. Pointers obtained from the stream, hits and tdcs functions end with the
// shutter.
void vexo_emu_shutter_delete(vexo_emu_shutter_t* shutter) { delete shutter; }

// The pointer is borrowed from the shutter, not a copy. A null shutter gives null and a length of
// 0, and a null length is skipped.
const uint8_t* vexo_emu_shutter_stream(const vexo_emu_shutter_t* shutter, size_t* length) {
    if (length != nullptr) *length = shutter != nullptr ? shutter->generated.stream.size() : 0;
    return shutter != nullptr ? reinterpret_cast<const uint8_t*>(shutter->generated.stream.data()) : nullptr;
}

const vexo_emu_hit* vexo_emu_shutter_hits(const vexo_emu_shutter_t* shutter, size_t* count) {
    if (count != nullptr) *count = shutter != nullptr ? shutter->hits.size() : 0;
    return shutter != nullptr ? shutter->hits.data() : nullptr;
}

// Lists are numbered 0 to 2; list 3 gives null and a count of 0. A valid list can be empty too, so
// loop by the count rather than test the pointer.
const uint64_t* vexo_emu_shutter_tdcs(const vexo_emu_shutter_t* shutter, unsigned list, size_t* count) {
    const bool valid = shutter != nullptr && list < 3;
    if (count != nullptr) *count = valid ? shutter->generated.tdcToas[list].size() : 0;
    return valid ? shutter->generated.tdcToas[list].data() : nullptr;
}

// A null shutter gives 0, which does not differ from a shutter that starts at tick 0.
uint64_t vexo_emu_shutter_start(const vexo_emu_shutter_t* shutter) {
    return shutter != nullptr ? shutter->generated.shutterStart : 0;
}

int vexo_emu_queue_generated_shutter(vexo_emu_t* emu, int device, const vexo_emu_shutter_t* shutter) {
    return Guard(
        [&] {
            if (shutter == nullptr) throw std::invalid_argument("shutter is null");
            const auto& stream = shutter->generated.stream;
            const auto* bytes = reinterpret_cast<const std::uint8_t*>(stream.data());
            // The queue gets its own copy, so the shutter can be deleted or queued again, on this
            // or another device, as soon as the call returns.
            DeviceOf(emu, device).Packets().QueueShutter(std::vector<std::uint8_t>(bytes, bytes + stream.size()));
            return 0;
        },
        -1);
}

int vexo_emu_kolp_set_frame_content(vexo_emu_t* emu, int device, const void* frame, size_t length) {
    return Guard(
        [&] {
            // Refused even with a length of 0, unlike the packet functions, which accept null for
            // an empty input.
            if (frame == nullptr) throw std::invalid_argument("frame is null");
            const auto* bytes = static_cast<const std::uint8_t*>(frame);
            // Copied, so the caller may reuse the frame buffer after the call.
            DeviceOf(emu, device).Kolp().SetFrameContent(std::vector<std::uint8_t>(bytes, bytes + length));
            return 0;
        },
        -1);
}

}  // extern "C"
