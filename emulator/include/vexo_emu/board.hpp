// The device-side extension point of the emulator: what a board model sees of its USB
// controller. The controller (boot loader, standard requests, firmware identifier, status
// word) answers first; every vendor request it does not own in application mode goes to the
// device's Board, and so does every bulk OUT transfer. Later board and chip models derive
// from Board; tests that only need a handful of requests use Device::SetVendorHandler.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vexo_emu {

// The 8-byte setup packet of a control transfer, fields in host order.
struct SetupPacket {
    std::uint8_t request_type = 0;  // bmRequestType
    std::uint8_t request = 0;       // bRequest
    std::uint16_t value = 0;        // wValue
    std::uint16_t index = 0;        // wIndex
    std::uint16_t length = 0;       // wLength

    bool IsIn() const { return (request_type & 0x80) != 0; }
    bool IsVendor() const { return (request_type & 0x60) == 0x40; }
};

// How the device ends the control transfer.
struct ControlReply {
    enum class Kind {
        kData,     // completes: IN replies carry `data` (cut to wLength), OUT requests are accepted
        kStall,    // the device stalls the request (the host sees EPIPE)
        kNoReply,  // the device never finishes the data stage; the host times out. `data` holds
                   // the bytes that did arrive before the silence (IN only)
    };
    Kind kind = Kind::kData;
    std::vector<std::uint8_t> data;

    static ControlReply Ack() { return {}; }
    static ControlReply Data(std::vector<std::uint8_t> bytes) { return {Kind::kData, std::move(bytes)}; }
    static ControlReply Stall() { return {Kind::kStall, {}}; }
    static ControlReply NoReply(std::vector<std::uint8_t> partial = {}) {
        return {Kind::kNoReply, std::move(partial)};
    }
};

// One device-side data chunk offered on an IN endpoint. The chunk ends the device's transfer
// (as a short packet would): a host transfer completes when its buffer is full or the chunk
// runs out; a longer chunk spills into the next host transfer; an empty chunk completes one
// host transfer with zero bytes. With `hold` the bytes are written but the host transfer is
// not completed (the device goes quiet mid-transfer); the host's time-out then ends it with
// those bytes kept.
struct InChunk {
    std::vector<std::uint8_t> bytes;
    bool hold = false;
};

// Fills one host IN transfer on a streaming endpoint. Returns the bytes written (the buffer's
// size for a full transfer, fewer for a short one) or nullopt when the device has no data now
// (the transfer stays pending until DeviceSide::Kick). Runs on the device's URB engine thread.
using InSource = std::function<std::optional<std::size_t>(std::span<std::uint8_t> buffer)>;

// What a board may do to its device. Every function is thread-safe.
class DeviceSide {
public:
    virtual ~DeviceSide() = default;

    virtual int DeviceType() const = 0;
    // Offer data on a bulk or interrupt IN endpoint (see InChunk).
    virtual void PushIn(std::uint8_t endpoint, InChunk chunk) = 0;
    // Make an IN endpoint a stream (nullptr returns it to chunk mode).
    virtual void SetInSource(std::uint8_t endpoint, InSource source) = 0;
    // Wakes the engine to ask streaming sources again after they answered nullopt.
    virtual void Kick() = 0;
    // Halts an endpoint: pending and future transfers end with a stall until the host clears it.
    virtual void Halt(std::uint8_t endpoint) = 0;
    // The 32-bit status word that the controller reports after a failed request.
    virtual void SetStatusWord(std::uint32_t word) = 0;
};

class Board {
public:
    virtual ~Board() = default;

    // A vendor request in application mode that the controller does not own. `out_data` holds
    // the data stage of an OUT request. nullopt lets the controller refuse it (stall with the
    // "invalid parameter" firmware status word).
    virtual std::optional<ControlReply> HandleVendorRequest(const SetupPacket& setup,
                                                            std::span<const std::uint8_t> out_data,
                                                            DeviceSide& device) {
        return std::nullopt;
    }
    // One completed host bulk OUT transfer. Return false to stall the endpoint instead.
    virtual bool OnBulkOut(std::uint8_t endpoint, std::span<const std::uint8_t> data,
                           DeviceSide& device) {
        return true;
    }
    // The application firmware has started (at attach time or after a boot download).
    virtual void OnApplicationStarted(DeviceSide& device) {}
};

}  // namespace vexo_emu
