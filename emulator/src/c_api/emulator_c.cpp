// The C interface over the C++ API: every failure becomes -1 (or NULL) and a per-thread text.
#include "vexo_emu/emulator_c.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "c_guard.hpp"
#include "vexo_emu/emulator.hpp"

namespace {

using vexo_emu::c_api::DeviceOf;
using vexo_emu::c_api::Guard;
using vexo_emu::c_api::t_last_error;

// A negative argument leaves its field of the match at the default, so a caller can give the
// request type, the request, both or neither. Zero is a real value and is set. Larger values keep
// their low 8 bits: 300 becomes 44.
vexo_emu::RequestMatch MatchOf(int request_type, int request) {
    vexo_emu::RequestMatch match;
    if (request_type >= 0) match.request_type = static_cast<std::uint8_t>(request_type);
    if (request >= 0) match.request = static_cast<std::uint8_t>(request);
    return match;
}

}  // namespace

extern "C" {

// Stays outside Guard, which would clear the very text being asked for. The pointer refers to the
// calling thread's own string, so a caller that needs the text later must copy it before its next
// guarded call on this thread.
const char* vexo_emu_last_error(void) { return t_last_error.c_str(); }

vexo_emu_t* vexo_emu_new(void) {
    return Guard(
        []() -> vexo_emu_t* {
            auto* emu = new vexo_emu_handle{};
            // The handle keeps its own copy of the path, so vexo_emu_root_dir can hand out a C
            // string that lasts as long as the handle.
            emu->root = emu->emulator.RootDir();
            return emu;
        },
        nullptr);
}

// Deleting null does nothing. The root path pointer and the devices reached through this handle
// end with it.
void vexo_emu_delete(vexo_emu_t* emu) { delete emu; }

// Runs without Guard: a null handle gives "" and no error text, and the text of an earlier failure
// stays as it was.
const char* vexo_emu_root_dir(vexo_emu_t* emu) { return emu != nullptr ? emu->root.c_str() : ""; }

int vexo_emu_attach(vexo_emu_t* emu, const char* profile) {
    return Guard(
        [&] {
            if (emu == nullptr || profile == nullptr) throw std::invalid_argument("null argument");
            emu->emulator.Attach(vexo_emu::ParseDeviceProfile(profile));
            // The new device's index is the count after the attach, less one: with two devices
            // already there the count becomes 3 and the result is 2. This is the index the other
            // calls take as `device`.
            return static_cast<int>(emu->emulator.DeviceCount() - 1);
        },
        -1);
}

int vexo_emu_device_count(vexo_emu_t* emu) {
    return Guard(
        [&] {
            if (emu == nullptr) throw std::invalid_argument("emulator is null");
            return static_cast<int>(emu->emulator.DeviceCount());
        },
        -1);
}

int vexo_emu_unplug(vexo_emu_t* emu, int device) {
    // The comma expression gives the lambda an int result of 0 after a call whose own result is
    // not passed on. Guard takes its return type from the lambda, and the many one-line calls
    // below use the same form.
    return Guard([&] { return DeviceOf(emu, device).Unplug(), 0; }, -1);
}

int vexo_emu_in_boot_loader(vexo_emu_t* emu, int device) {
    // The answer is 1 or 0, and -1 means the question could not be asked, for example for a
    // negative index. A caller must not treat every nonzero result as yes.
    return Guard([&] { return DeviceOf(emu, device).State() == vexo_emu::ControllerState::kBootLoader ? 1 : 0; },
                 -1);
}

int vexo_emu_corrupt_next_read_back(vexo_emu_t* emu, int device) {
    return Guard([&] { return DeviceOf(emu, device).CorruptNextReadBack(), 0; }, -1);
}

int vexo_emu_refuse_jump(vexo_emu_t* emu, int device, int refuse) {
    return Guard([&] { return DeviceOf(emu, device).RefuseJump(refuse != 0), 0; }, -1);
}

// The C argument order differs from the method's: the request type and request are folded into one
// match first, then come the repeat count and the status word. vexo_emu_ack_with_status takes its
// last two the other way round.
int vexo_emu_stall_request(vexo_emu_t* emu, int device, int request_type, int request, int times,
                           uint32_t status_word) {
    return Guard(
        [&] { return DeviceOf(emu, device).StallRequest(MatchOf(request_type, request), times, status_word), 0; },
        -1);
}

// Here too the order changes: the C call ends with length and then times, in the same order as the
// method, after the two request numbers have become one match.
int vexo_emu_short_reply(vexo_emu_t* emu, int device, int request_type, int request, size_t length, int times) {
    return Guard([&] { return DeviceOf(emu, device).ShortReply(MatchOf(request_type, request), length, times), 0; },
                 -1);
}

int vexo_emu_no_reply(vexo_emu_t* emu, int device, int request_type, int request, int times) {
    return Guard([&] { return DeviceOf(emu, device).NoReply(MatchOf(request_type, request), times), 0; }, -1);
}

int vexo_emu_clear_faults(vexo_emu_t* emu, int device) {
    return Guard([&] { return DeviceOf(emu, device).ClearFaults(), 0; }, -1);
}

int vexo_emu_set_status_word(vexo_emu_t* emu, int device, uint32_t word) {
    return Guard([&] { return DeviceOf(emu, device).SetStatusWord(word), 0; }, -1);
}

long vexo_emu_control_count(vexo_emu_t* emu, int device, int request) {
    return Guard(
        [&] {
            long count = 0;
            // A negative request counts every logged record; otherwise only the records whose
            // setup packet carries that request number count. The request type plays no part, so
            // two types sharing a number are counted together.
            for (const auto& record : DeviceOf(emu, device).ControlLog())
                if (request < 0 || record.setup.request == request) ++count;
            return count;
        },
        -1L);
}

int vexo_emu_push_in(vexo_emu_t* emu, int device, unsigned endpoint, const void* data, size_t length) {
    return Guard(
        [&] {
            // Null is accepted only with length 0, and the check comes before the device lookup.
            if (data == nullptr && length > 0) throw std::invalid_argument("data is null");
            const auto* bytes = static_cast<const std::uint8_t*>(data);
            vexo_emu::InChunk chunk;
            // With length 0 the chunk stays empty but is still pushed, so an empty transfer can be
            // queued on purpose. Otherwise the bytes are copied into the chunk, and the caller's
            // buffer is free again after the call.
            if (length > 0) chunk.bytes.assign(bytes, bytes + length);
            DeviceOf(emu, device).PushIn(static_cast<std::uint8_t>(endpoint), std::move(chunk));
            return 0;
        },
        -1);
}

int vexo_emu_stream_in(vexo_emu_t* emu, int device, unsigned endpoint, int on) {
    return Guard(
        [&] {
            // An empty source is what gets set when `on` is 0, which takes the endpoint's
            // generator away.
            vexo_emu::InSource source;
            if (on != 0) {
                // The counter lives inside the lambda and carries on from one buffer to the next:
                // a first buffer of 4 bytes gets 0 to 3 and the next starts at 4, wrapping from
                // 255 to 0. A gap in the sequence therefore shows a reader that bytes were lost.
                // Each new call with `on` set starts again from 0.
                source = [next = std::uint8_t{0}](std::span<std::uint8_t> buffer) mutable
                    -> std::optional<std::size_t> {
                    for (std::uint8_t& b : buffer) b = next++;
                    return buffer.size();
                };
            }
            DeviceOf(emu, device).SetInSource(static_cast<std::uint8_t>(endpoint), std::move(source));
            return 0;
        },
        -1);
}

int vexo_emu_halt(vexo_emu_t* emu, int device, unsigned endpoint) {
    return Guard([&] { return DeviceOf(emu, device).Halt(static_cast<std::uint8_t>(endpoint)), 0; }, -1);
}

long vexo_emu_take_out(vexo_emu_t* emu, int device, unsigned endpoint, void* buffer, size_t capacity) {
    return Guard(
        [&] {
            // Two counts are kept: `total` is the size of all transfers, `copied` is what has been
            // placed in the buffer.
            long total = 0;
            std::size_t copied = 0;
            for (const auto& transfer : DeviceOf(emu, device).TakeOut(static_cast<std::uint8_t>(endpoint))) {
                // Transfers are packed end to end without boundaries. With capacity 10 and
                // transfers of 6 and 8 bytes, 6 and then 4 are copied and the result is 14, which
                // tells the caller that the buffer was too small. `copied` never exceeds the
                // capacity, so the subtraction cannot wrap.
                const std::size_t n = std::min(transfer.size(), capacity - copied);
                if (buffer != nullptr && n > 0) std::memcpy(static_cast<std::uint8_t*>(buffer) + copied, transfer.data(), n);
                // With a null buffer nothing is copied and the count stays 0; the call then just
                // returns the total size.
                copied += buffer != nullptr ? n : 0;
                total += static_cast<long>(transfer.size());
            }
            return total;
        },
        -1L);
}

int vexo_emu_ack_with_status(vexo_emu_t* emu, int device, int request_type, int request, uint32_t status_word,
                             int times) {
    return Guard([&] { return DeviceOf(emu, device).AckWithStatus(MatchOf(request_type, request), status_word, times), 0; },
                 -1);
}

int vexo_emu_unreadable_status_word(vexo_emu_t* emu, int device, int times) {
    return Guard([&] { return DeviceOf(emu, device).UnreadableStatusWord(times), 0; }, -1);
}

namespace {
std::string NameOf(const char* name) {
    // Building a std::string from a null pointer is undefined, so null is turned into an exception
    // that Guard can report. Callers use this for other text arguments too, such as a version's
    // text.
    if (name == nullptr) throw std::invalid_argument("name is null");
    return name;
}
}  // namespace

int vexo_emu_add_command(vexo_emu_t* emu, int device, const char* name, const void* reply, size_t reply_length) {
    return Guard(
        [&] {
            vexo_emu::CommandItem item{.name = NameOf(name)};
            // A null reply leaves the item's reply empty, and reply_length is then ignored.
            if (reply != nullptr)
                item.reply.assign(static_cast<const std::uint8_t*>(reply),
                                  static_cast<const std::uint8_t*>(reply) + reply_length);
            // The number Add returns is handed to the caller, so 0 is a valid result here and only
            // -1 means failure.
            return static_cast<int>(DeviceOf(emu, device).Items().Add(std::move(item)));
        },
        -1);
}

int vexo_emu_add_version(vexo_emu_t* emu, int device, const char* name, const char* text) {
    return Guard(
        [&] {
            return static_cast<int>(
                DeviceOf(emu, device).Items().Add(vexo_emu::VersionItem{NameOf(name), NameOf(text)}));
        },
        -1);
}

int vexo_emu_add_state(vexo_emu_t* emu, int device, const char* name, int32_t value, int32_t min, int32_t max) {
    return Guard(
        [&] {
            // The value and its limits are passed on as given; this layer does not compare them.
            return static_cast<int>(DeviceOf(emu, device).Items().Add(
                vexo_emu::StateItem{.name = NameOf(name), .value = value, .min = min, .max = max}));
        },
        -1);
}

int vexo_emu_add_adc(vexo_emu_t* emu, int device, const char* name, float value, float min, float max) {
    return Guard(
        [&] {
            return static_cast<int>(DeviceOf(emu, device).Items().Add(
                vexo_emu::AdcItem{.name = NameOf(name), .value = value, .min = min, .max = max}));
        },
        -1);
}

int vexo_emu_clear_items(vexo_emu_t* emu, int device) {
    return Guard([&] { return DeviceOf(emu, device).Items().Clear(), 0; }, -1);
}

int vexo_emu_get_state(vexo_emu_t* emu, int device, const char* name, int32_t* value) {
    return Guard(
        [&] {
            // The pointer is checked first, and the value is written only if the lookup succeeds,
            // so a failed call leaves the caller's variable unchanged.
            if (value == nullptr) throw std::invalid_argument("value is null");
            *value = DeviceOf(emu, device).Items().State(NameOf(name));
            return 0;
        },
        -1);
}

int vexo_emu_set_state(vexo_emu_t* emu, int device, const char* name, int32_t value) {
    return Guard([&] { return DeviceOf(emu, device).Items().SetStateValue(NameOf(name), value), 0; }, -1);
}

int vexo_emu_set_version(vexo_emu_t* emu, int device, const char* name, const char* text) {
    return Guard([&] { return DeviceOf(emu, device).Items().SetVersionText(NameOf(name), NameOf(text)), 0; }, -1);
}

int vexo_emu_set_adc(vexo_emu_t* emu, int device, const char* name, float value) {
    return Guard([&] { return DeviceOf(emu, device).Items().SetAdcValue(NameOf(name), value), 0; }, -1);
}

long vexo_emu_command_count(vexo_emu_t* emu, int device, const char* name) {
    // Cast to long so that the lambda's type agrees with the -1L given for failure.
    return Guard([&] { return static_cast<long>(DeviceOf(emu, device).Items().InvocationCount(NameOf(name))); },
                 -1L);
}

int vexo_emu_open_shutter(vexo_emu_t* emu, int device, size_t packets) {
    return Guard([&] { return DeviceOf(emu, device).Packets().OpenShutter(packets), 0; }, -1);
}

int vexo_emu_trigger_pulse(vexo_emu_t* emu, int device) {
    // A pulse that the trigger input does not take gives 0, not -1: the call itself worked and
    // leaves no error text.
    return Guard([&] { return DeviceOf(emu, device).TriggerInput().Pulse() ? 1 : 0; }, -1);
}

int vexo_emu_trigger_start_stop(vexo_emu_t* emu, int device, size_t packets) {
    // As with the pulse, 1 and 0 pass on the input's own answer and -1 is kept for failures.
    return Guard([&] { return DeviceOf(emu, device).TriggerInput().StartStop(packets) ? 1 : 0; }, -1);
}

int vexo_emu_queue_shutter(vexo_emu_t* emu, int device, const void* data, size_t length) {
    return Guard(
        [&] {
            if (data == nullptr && length > 0) throw std::invalid_argument("data is null");
            const auto* bytes = static_cast<const std::uint8_t*>(data);
            // The bytes are copied into a vector that the device's packet source takes over, so
            // the caller may reuse its buffer at once. Length 0 queues an empty shutter.
            DeviceOf(emu, device).Packets().QueueShutter(std::vector<std::uint8_t>(bytes, bytes + length));
            return 0;
        },
        -1);
}

int vexo_emu_start_continuous(vexo_emu_t* emu, int device) {
    return Guard([&] { return DeviceOf(emu, device).Packets().StartContinuous(), 0; }, -1);
}

int vexo_emu_stop_stream(vexo_emu_t* emu, int device) {
    return Guard([&] { return DeviceOf(emu, device).Packets().Stop(), 0; }, -1);
}

int vexo_emu_wait_stream_idle(vexo_emu_t* emu, int device, int timeout_ms) {
    return Guard(
        [&] {
            // A negative timeout counts as 0 and is not an error. The result is 1 when the stream
            // became idle and 0 when it did not within the time, so a timeout leaves no error
            // text.
            return DeviceOf(emu, device).Packets().WaitUntilIdle(std::chrono::milliseconds(std::max(0, timeout_ms)))
                       ? 1
                       : 0;
        },
        -1);
}

int vexo_emu_push_monitor_record(vexo_emu_t* emu, int device, unsigned index, unsigned flags, float value,
                                 uint32_t timestamp) {
    return Guard(
        [&] {
            // The index and flags keep only their low 8 bits, so an index of 256 would arrive as
            // 0.
            const vexo_emu::MonitorRecord record{static_cast<std::uint8_t>(index), static_cast<std::uint8_t>(flags),
                                                 value, timestamp};
            // The method takes a span of records; this passes a span of one over the local
            // variable.
            DeviceOf(emu, device).PushMonitorRecords(std::span(&record, 1));
            return 0;
        },
        -1);
}

int vexo_emu_kolp_set_bias_range(vexo_emu_t* emu, int device, float min, float max) {
    return Guard([&] { return DeviceOf(emu, device).Kolp().SetBiasRange(min, max), 0; }, -1);
}

int vexo_emu_kolp_get_bias(vexo_emu_t* emu, int device, float* volts) {
    return Guard(
        [&] {
            if (volts == nullptr) throw std::invalid_argument("volts is null");
            *volts = DeviceOf(emu, device).Kolp().Bias();
            return 0;
        },
        -1);
}

long vexo_emu_kolp_frames_sent(vexo_emu_t* emu, int device) {
    // The counter is narrowed to long, the type that also carries the -1L of a failure.
    return Guard([&] { return static_cast<long>(DeviceOf(emu, device).Kolp().FramesSent()); }, -1L);
}

int vexo_emu_axi_set(vexo_emu_t* emu, int device, uint32_t address, uint32_t value) {
    return Guard([&] { return DeviceOf(emu, device).Axi().Set(address, value), 0; }, -1);
}

int vexo_emu_axi_get(vexo_emu_t* emu, int device, uint32_t address, uint32_t* value) {
    return Guard(
        [&] {
            // Register values fill all 32 bits, so the value goes out through the pointer and the
            // result tells only whether the read worked.
            if (value == nullptr) throw std::invalid_argument("value is null");
            *value = DeviceOf(emu, device).Axi().Get(address);
            return 0;
        },
        -1);
}

int vexo_emu_axi_set_response(vexo_emu_t* emu, int device, uint32_t address, unsigned response) {
    return Guard([&] { return DeviceOf(emu, device).Axi().SetResponse(address, response), 0; }, -1);
}

int vexo_emu_eeprom_read(vexo_emu_t* emu, int device, unsigned select, size_t address, void* data, size_t length) {
    return Guard(
        [&] {
            if (data == nullptr && length > 0) throw std::invalid_argument("data is null");
            const auto bytes = DeviceOf(emu, device).Eeprom(static_cast<std::uint8_t>(select)).Read(address, length);
            // Skipped for length 0, because memcpy must not be given a null pointer even when it
            // has nothing to copy.
            if (length > 0) std::memcpy(data, bytes.data(), length);
            return 0;
        },
        -1);
}

int vexo_emu_eeprom_write(vexo_emu_t* emu, int device, unsigned select, size_t address, const void* data,
                          size_t length) {
    return Guard(
        [&] {
            if (data == nullptr && length > 0) throw std::invalid_argument("data is null");
            const auto* bytes = static_cast<const std::uint8_t*>(data);
            // The braces build a span over the caller's bytes, so nothing is copied on this side
            // of the call.
            DeviceOf(emu, device).Eeprom(static_cast<std::uint8_t>(select)).Write(address, {bytes, length});
            return 0;
        },
        -1);
}

namespace {
// A caller's buffer as a span; null only when empty.
std::span<const std::uint8_t> InBytes(const void* data, size_t length) {
    // Lets the write functions pass (null, 0) as an empty span while null with a length fails. The
    // span borrows the caller's memory and must not be kept beyond the call.
    if (data == nullptr && length > 0) throw std::invalid_argument("data is null");
    return {static_cast<const std::uint8_t*>(data), length};
}
// Copies the first `length` bytes and ignores any that follow; vexo_emu_eeprom_security_read
// relies on that. Fewer bytes than asked for is a failure, and nothing is copied then, so the
// caller never gets a partly filled buffer.
void CopyOut(const std::vector<std::uint8_t>& bytes, void* data, size_t length) {
    if (data == nullptr && length > 0) throw std::invalid_argument("data is null");
    if (bytes.size() < length) throw std::out_of_range("read past the end");
    if (length > 0) std::memcpy(data, bytes.data(), length);
}
}  // namespace

namespace {
// The S25FS128S on an SPI bus, at whichever slave select the board wires it to (type 1: 3).
vexo_emu::FlashS25fs128s& FlashOnBus(vexo_emu::Device& device, unsigned bus) {
    // Slave select 0 is tried before 3, so a flash at 0 wins if both exist. Only out_of_range
    // means "try the next one"; any other exception leaves the loop and reaches Guard.
    for (std::uint8_t slave_select : {0, 3}) {
        try {
            return device.Flash(static_cast<std::uint8_t>(bus), slave_select);
        } catch (const std::out_of_range&) {
        }
    }
    throw std::out_of_range("No emulated flash on that bus");
}
}  // namespace

int vexo_emu_eeprom_security_read(vexo_emu_t* emu, int device, unsigned select, size_t offset, void* data,
                                  size_t length) {
    return Guard(
        [&] {
            const auto whole = DeviceOf(emu, device).Eeprom(static_cast<std::uint8_t>(select)).SecurityRegister();
            // The offset is tested first so that the subtraction cannot wrap, and comparing with
            // the remainder avoids the overflow that offset + length could have. With a 64-byte
            // register, offset 60 and length 8 fails since 8 > 4, while offset 64 with length 0
            // passes.
            if (offset > whole.size() || length > whole.size() - offset)
                throw std::out_of_range("past the security register");
            // Takes everything from the offset to the end, and CopyOut then picks the first
            // `length` bytes.
            CopyOut(std::vector<std::uint8_t>(whole.begin() + static_cast<std::ptrdiff_t>(offset), whole.end()), data,
                    length);
            return 0;
        },
        -1);
}

int vexo_emu_eeprom_security_write(vexo_emu_t* emu, int device, unsigned select, size_t offset, const void* data,
                                   size_t length) {
    return Guard(
        [&] {
            // The offset and bytes go on unchecked except for a null pointer with a length; the
            // range is left to SetSecurityRegister.
            DeviceOf(emu, device).Eeprom(static_cast<std::uint8_t>(select)).SetSecurityRegister(offset,
                                                                                               InBytes(data, length));
            return 0;
        },
        -1);
}

int vexo_emu_eeprom_set_busy_polls(vexo_emu_t* emu, int device, unsigned select, int polls) {
    return Guard([&] { return DeviceOf(emu, device).Eeprom(static_cast<std::uint8_t>(select)).SetBusyPolls(polls), 0; },
                 -1);
}

int vexo_emu_flash_read(vexo_emu_t* emu, int device, unsigned bus, size_t address, void* data, size_t length) {
    return Guard(
        [&] {
            // The read runs before CopyOut looks at the pointer, so a null buffer with a length
            // fails only after the flash has been read.
            CopyOut(FlashOnBus(DeviceOf(emu, device), bus).Read(address, length), data, length);
            return 0;
        },
        -1);
}

int vexo_emu_flash_write(vexo_emu_t* emu, int device, unsigned bus, size_t address, const void* data,
                         size_t length) {
    return Guard(
        [&] {
            FlashOnBus(DeviceOf(emu, device), bus).Write(address, InBytes(data, length));
            return 0;
        },
        -1);
}

int vexo_emu_flash_set_layout(vexo_emu_t* emu, int device, unsigned bus, unsigned layout) {
    return Guard([&] { return FlashOnBus(DeviceOf(emu, device), bus).SetLayout(layout), 0; },
                 -1);
}

int vexo_emu_flash_fail_next(vexo_emu_t* emu, int device, unsigned bus, int erase) {
    return Guard(
        [&] {
            auto& flash = FlashOnBus(DeviceOf(emu, device), bus);
            // Any nonzero `erase` picks the next erase to fail, and 0 picks the next program
            // operation.
            if (erase != 0)
                flash.FailNextErase();
            else
                flash.FailNextProgram();
            return 0;
        },
        -1);
}

int vexo_emu_generic_flash_read(vexo_emu_t* emu, int device, size_t address, void* data, size_t length) {
    return Guard(
        [&] {
            CopyOut(DeviceOf(emu, device).GenericFlash().Read(address, length), data, length);
            return 0;
        },
        -1);
}

int vexo_emu_generic_flash_write(vexo_emu_t* emu, int device, size_t address, const void* data, size_t length) {
    return Guard(
        [&] {
            DeviceOf(emu, device).GenericFlash().Write(address, InBytes(data, length));
            return 0;
        },
        -1);
}

int vexo_emu_generic_flash_set_layout(vexo_emu_t* emu, int device, const char* name, const uint32_t* sector_sizes,
                                      const uint16_t* sector_counts, size_t count) {
    return Guard(
        [&] {
            // With count 0 both arrays may be null, and the layout is set with no regions.
            if (count > 0 && (sector_sizes == nullptr || sector_counts == nullptr))
                throw std::invalid_argument("regions are null");
            std::vector<vexo_emu::GenericFlashFirmware::Region> regions;
            // The two arrays run in parallel: sizes {65536, 4096} with counts {15, 16} give the
            // regions {65536, 15} and {4096, 16}. Both must hold at least `count` entries.
            for (size_t i = 0; i < count; ++i) regions.push_back({sector_sizes[i], sector_counts[i]});
            DeviceOf(emu, device).GenericFlash().SetLayout(NameOf(name), std::move(regions));
            return 0;
        },
        -1);
}

int vexo_emu_generic_flash_set_info(vexo_emu_t* emu, int device, const void* reply, size_t length) {
    return Guard(
        [&] {
            const auto bytes = InBytes(reply, length);
            // The span is copied into a container of its own, so the reply outlives the caller's
            // buffer.
            DeviceOf(emu, device).GenericFlash().SetInfoReply({bytes.begin(), bytes.end()});
            return 0;
        },
        -1);
}

int vexo_emu_adc_index(vexo_emu_t* emu, int device, const char* name) {
    // Index 0 is a valid answer; a failed lookup shows as -1.
    return Guard([&] { return static_cast<int>(DeviceOf(emu, device).Items().AdcIndex(NameOf(name))); }, -1);
}

int vexo_emu_repeat_monitor_record(vexo_emu_t* emu, int device, unsigned index, unsigned flags, float value) {
    return Guard(
        [&] {
            const vexo_emu::MonitorRecord record{static_cast<std::uint8_t>(index), static_cast<std::uint8_t>(flags),
                                                 value, 0};
            // The record is encoded once, with timestamp 0, so each read delivers identical bytes.
            const auto bytes = vexo_emu::EncodeMonitorRecords(std::span(&record, 1));
            // The lambda holds its own copy of the bytes because it is called after this function
            // has returned. It starts from the first byte on each read and never runs out; a
            // buffer shorter than the record gets just its beginning.
            DeviceOf(emu, device).SetInSource(
                0x82, [bytes](std::span<std::uint8_t> buffer) -> std::optional<std::size_t> {
                    const std::size_t n = std::min(bytes.size(), buffer.size());
                    std::memcpy(buffer.data(), bytes.data(), n);
                    return n;
                });
            return 0;
        },
        -1);
}

int vexo_emu_stop_monitor_records(vexo_emu_t* emu, int device) {
    // Uses the same endpoint number as vexo_emu_repeat_monitor_record and clears its source. A
    // counting source set there by vexo_emu_stream_in is cleared as well.
    return Guard([&] { return DeviceOf(emu, device).SetInSource(0x82, nullptr), 0; }, -1);
}

int vexo_emu_bias_memory_write(vexo_emu_t* emu, int device, size_t address, const void* data, size_t length) {
    return Guard(
        [&] {
            if (data == nullptr && length > 0) throw std::invalid_argument("data is null");
            const auto* bytes = static_cast<const std::uint8_t*>(data);
            DeviceOf(emu, device).BiasMemory().Write(address, {bytes, length});
            return 0;
        },
        -1);
}

long vexo_emu_bias_dac_codes(vexo_emu_t* emu, int device, uint8_t* codes, size_t capacity) {
    return Guard(
        [&]() -> long {
            if (codes == nullptr && capacity > 0) throw std::invalid_argument("codes is null");
            // The codes are held in a local vector so that the copy and the count come from the
            // same snapshot.
            const std::vector<std::uint8_t> all = DeviceOf(emu, device).BiasDac().Codes();
            // At most `capacity` codes are copied, from the front, but the result is the full
            // number: 6 codes with capacity 4 fill 4 entries and return 6. Capacity 0 with null
            // codes is a way to ask for the number.
            std::copy_n(all.begin(), std::min(all.size(), capacity), codes);
            return static_cast<long>(all.size());
        },
        -1L);
}

int vexo_emu_spi_adc_set(vexo_emu_t* emu, int device, unsigned channel, uint16_t value) {
    return Guard(
        [&] {
            // The channel is unsigned, so a negative number from the caller arrives as a large one
            // and fails here too.
            if (channel > 7) throw std::out_of_range("the ADC has channels 0 to 7");
            DeviceOf(emu, device).SpiAdc().SetChannel(channel, value);
            return 0;
        },
        -1);
}

}  // extern "C"
