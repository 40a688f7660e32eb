// What the emulated detectors do beyond their controller: the first family's packet stream on
// 0x81, the second family's own requests (fast shift registers, chip layout, bias, frames,
// pixel matrix) and its monitor records on 0x82. Reached through Device::Packets(),
// Device::Kolp() and Device::PushMonitorRecords(). All members are thread-safe.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "vexo_emu/board.hpp"

namespace vexo_emu {

// How a first-family chip reads its pixels out: its operation mode.
enum class PacketLayout { data_driven, seq_toa_tot, seq_itot_event };

// The first family's data on bulk IN 0x81, cut by the host's transfer size:
// - a shutter sends full transfers while it is open and ends with a short transfer; when its
//   data end exactly on a transfer boundary, a zero-length transfer marks the end;
// - continuous streaming sends full transfers until Stop, then one zero-length transfer;
// - the pixel-configuration read-back is a shutter of type-1 packets.
// Shutters and read-backs queue up and are sent in order. While nothing is queued the host's
// transfers stay pending (its time-out ends them). Packet data come from one pre-generated
// stream in the layout the chip reads out in (seeded: data-driven hits with time packets, or
// sequential frames, each a control packet and its pixels) reused cyclically, unless a
// shutter brings its own bytes; generating nothing per transfer keeps the stream at memory
// speed.
class PacketSource {
public:
    PacketSource();
    ~PacketSource();

    // A shutter of `packets` 6-byte packets.
    void OpenShutter(std::size_t packets);
    // A shutter carrying exactly these bytes.
    void QueueShutter(std::vector<std::uint8_t> bytes);
    // A shutter open for `duration`: full transfers until it passes, then `tail_packets` packets
    // in one short transfer (0: a zero-length transfer).
    void OpenShutterFor(std::chrono::milliseconds duration, std::size_t tail_packets = 1);
    // Full transfers until Stop.
    void StartContinuous();
    // Ends continuous streaming (zero-length transfer), a timed shutter (its short transfer) or
    // the shutter being sent (what it did not send yet is dropped; a short or zero-length
    // transfer closes it); drops the shutters queued behind it.
    void Stop();
    // Sends no faster than `bytes_per_second` from the start of each shutter or stream, as a
    // detector's link would (0, the default: as fast as the host takes the transfers).
    void SetPace(double bytes_per_second);
    // One type-1 packet per pixel (address = first_address + i, configuration = config[i] & 0x3F).
    void QueuePixelConfigReadBack(std::span<const std::uint8_t> config, std::uint32_t first_address = 0);

    bool Idle() const;
    // Waits until everything queued was sent; false after the time-out.
    bool WaitUntilIdle(std::chrono::milliseconds timeout) const;
    // Shutters (and read-backs, continuous runs) whose end was sent.
    std::size_t Ended() const;
    std::uint64_t BytesSent() const;
    // Pattern shutters and streams queued from now on carry the pattern of `layout` (the
    // data-driven one until set); one already queued keeps its own. Each sends its pattern
    // from the start, so that equal shutters carry equal data.
    void SetPatternLayout(PacketLayout layout);
    // Data-driven pattern shutters and streams queued from now on run their clock on from
    // one repetition of the pattern to the next, as a detector's does, rather than start it
    // again: each repetition's time and TDC packets carry the pattern's times moved on by its
    // length, a whole number of 0x10000 ticks, so that the hits' 16 time bits stay valid and
    // a long stream spans one time line. Off by default (equal shutters then carry equal
    // data); such shutters send a pattern of their own, not Pattern().
    void SetContinuousTime(bool on);
    // Detector time, in 25 ns ticks, per byte of such a stream.
    static double ContinuousTimeTicksPerByte();
    // The cyclic pattern of the layout set (a whole number of packets).
    std::span<const std::uint8_t> Pattern() const;
    // The same of any layout.
    static std::span<const std::uint8_t> PatternOf(PacketLayout layout);

    // Fills one host transfer (engine thread). Internal.
    std::optional<std::size_t> Fill(std::span<std::uint8_t> buffer);
    // Called whenever something is queued (the device starts serving 0x81 from here). Internal.
    void SetWake(std::function<void()> wake);

private:
    struct Job;

    // Queues `job` with the layout and clock set now, and wakes the device.
    void Enqueue(std::shared_ptr<Job> job);

    mutable std::mutex mu_;
    mutable std::condition_variable idle_cv_;
    std::deque<std::shared_ptr<Job>> jobs_;
    PacketLayout layout_ = PacketLayout::data_driven;
    bool continuous_time_ = false;
    std::size_t ended_ = 0;
    std::uint64_t sent_ = 0;
    double pace_ = 0;  // bytes per second, 0: unpaced
    std::function<void()> wake_;
};

// One 10-byte monitor record (index, flags, float value, timestamp; little-endian).
struct MonitorRecord {
    std::uint8_t index = 0;
    std::uint8_t flags = 0x09;  // 0x08 valid, 0x01 available, 0x02 warning, 0x04 error
    float value = 0.0f;
    std::uint32_t timestamp = 0;

    static MonitorRecord Value(std::uint8_t index, float value, std::uint32_t timestamp, bool warning = false,
                               bool error = false) {
        return {index, static_cast<std::uint8_t>(0x09 | (warning ? 0x02 : 0) | (error ? 0x04 : 0)), value, timestamp};
    }
    static MonitorRecord Unavailable(std::uint8_t index, std::uint32_t timestamp) {
        return {index, 0x08, 0.0f, timestamp};
    }
    static MonitorRecord Invalid(std::uint8_t index) { return {index, 0x00, 0.0f, 0}; }
};

// Records as one interrupt transfer's bytes.
std::vector<std::uint8_t> EncodeMonitorRecords(std::span<const MonitorRecord> records);

// The second family's requests:
//   0x16 fast shift register of chip wIndex >> 8 (32 bytes IN or OUT)
//   0x15 chip layout (IN, 256 bytes: u32 rows, u32 columns, one byte per position)
//   0x10 bias (OUT float, refused above / below the range with 0x04000000 / 0x04000001; IN float)
//   0x1A arms the pixel-matrix sink: the matrix (65,536 bytes per chip) arrives on bulk OUT 0x01,
//        then its read-back goes out on 0x81 (u16 per pixel = byte << 6, chip after chip, the
//        four-chip matrix de-interleaved by pixel pairs) and a zero-length transfer
//   0x19 one frame (OUT float shutter time): 131,072 bytes per chip, then a zero-length transfer
//   0x1B frames back to back until 0x1C (OUT float shutter time)
//   0x1C stops the frames
// A chip index past the layout is refused with 0x04000004, a shutter time below 0 or not a
// number, and data stages of the wrong length, with FX3 error 64.
class KolpBoard {
public:
    static constexpr std::size_t kFrameBytesPerChip = 131072;
    static constexpr std::size_t kMatrixBytesPerChip = 65536;

    explicit KolpBoard(unsigned chips = 1);
    ~KolpBoard();

    // Layout of rows x columns; `positions` (one byte each) default to 0, 1, 2, ...
    void SetChipLayout(std::uint32_t rows, std::uint32_t columns, std::vector<std::uint8_t> positions = {});
    unsigned ChipCount() const;
    // The raw 256-byte layout reply (for malformed layouts: larger than 248 positions).
    void SetLayoutReply(std::vector<std::uint8_t> reply);

    // Chip c's register starts with its e-fuses set (and nothing else): column letter 'A' + c % 15,
    // row 8, wafer 100 + c, so the host reads the id "A08-W0100" for chip 0, "B08-W0101" for
    // chip 1, and so on. A write replaces the whole image.
    std::array<std::uint8_t, 32> Fsr(unsigned chip) const;
    void SetFsr(unsigned chip, const std::array<std::uint8_t, 32>& image);
    int FsrWrites() const;

    void SetBiasRange(float min, float max);  // default -200 to 200 V
    float Bias() const;
    void SetBias(float volts);
    // Called with every bias taken (by request 0x10 or SetBias), outside the board's lock.
    void SetBiasListener(std::function<void(float)> listener);

    // By default every frame is distinct: pixel 0 holds the frame's number (the frames of all
    // chips exposed together share one; counted from 0 on the board, modulo 16384) and pixel p
    // of chip c holds (p + c) & 0x3FFF, so the host can tell stale, repeated, missing and
    // misordered frames. SetFrameContent replaces this with one chip's frame (131,072 bytes)
    // that every chip sends every time.
    static constexpr std::uint16_t kCounterMask = 0x3FFF;
    void SetFrameContent(std::vector<std::uint8_t> frame);
    std::size_t FramesSent() const;
    bool Running() const;          // 0x1B started and not stopped
    float LastShutterTime() const;
    // Waits until at least `count` chip frames were sent; false after the time-out.
    bool WaitForFrames(std::size_t count, std::chrono::milliseconds timeout) const;
    // With pacing, frames started by 0x1B come one shutter time apart (the first at once), as
    // the detector exposes them; without (the default) they follow as fast as the host reads.
    void SetFramePacing(bool on);
    // Paces frames started by 0x1B this far apart whatever the shutter time (0: back to the
    // pacing above).
    void SetFrameInterval(std::chrono::microseconds interval);
    // Stops the pacing thread for good (the device is going away). Internal.
    void Shutdown();

    // The last complete matrix received on 0x01.
    std::vector<std::uint8_t> LastMatrix() const;
    int MatrixWrites() const;
    // The next read-back answers pixel word `index` (chip-major) with a different value.
    void CorruptReadBackPixel(std::size_t index);
    // The next read-back leaves out its last `bytes` bytes (still followed by the empty
    // transfer), as a device that lost part of it.
    void ShortenNextReadBack(std::size_t bytes);
    // The next matrix write halts 0x01 at its first data and is dropped (no read-back follows),
    // as firmware that refuses the matrix.
    void HaltNextMatrixWrite();

    // Engine thread. Internal.
    std::optional<ControlReply> HandleRequest(const SetupPacket& setup, std::span<const std::uint8_t> out,
                                              DeviceSide& device);
    // true when the data belong to an armed matrix write.
    bool OnBulkOut(std::uint8_t endpoint, std::span<const std::uint8_t> data, DeviceSide& device);

private:
    std::optional<std::size_t> FillFrames(std::span<std::uint8_t> buffer);
    std::vector<std::uint8_t> ChipFrameLocked(std::size_t chip) const;
    // Ends the frames (with `shut_down`, for good) under the lock and joins the pacing thread
    // outside it, since that thread takes the lock. Returns whether frames were running.
    bool StopFrames(bool shut_down);

    mutable std::mutex mu_;
    mutable std::condition_variable frames_cv_;
    std::uint32_t rows_ = 1;
    std::uint32_t columns_ = 1;
    std::vector<std::uint8_t> positions_{0};
    std::optional<std::vector<std::uint8_t>> layout_reply_;
    std::vector<std::array<std::uint8_t, 32>> fsr_;
    int fsr_writes_ = 0;
    float bias_ = 0.0f;
    float bias_min_ = -200.0f;
    float bias_max_ = 200.0f;
    std::function<void(float)> bias_listener_;
    std::vector<std::uint8_t> frame_;  // one chip's frame set by SetFrameContent; empty: numbered
    std::vector<std::uint8_t> streamed_;  // the chip frame that hardware frames are sending
    std::size_t frame_number_ = 0;
    std::size_t frames_sent_ = 0;
    std::size_t stream_offset_ = 0;    // within the current multi-chip frame
    bool running_ = false;
    float shutter_ = 0.0f;
    bool matrix_armed_ = false;
    std::vector<std::uint8_t> matrix_in_;
    std::vector<std::uint8_t> last_matrix_;
    int matrix_writes_ = 0;
    std::optional<std::size_t> corrupt_pixel_;
    std::size_t read_back_cut_ = 0;
    bool halt_matrix_ = false;
    // The time between paced frames, zero when frames are not paced (under mu_).
    std::chrono::steady_clock::duration FrameIntervalLocked() const;
    bool pacing_ = false;
    std::chrono::microseconds interval_{0};
    bool shut_down_ = false;
    std::chrono::steady_clock::time_point next_frame_{};
    std::condition_variable pacer_cv_;
    std::thread pacer_;  // kicks the device when the next paced frame is due
};

}  // namespace vexo_emu
