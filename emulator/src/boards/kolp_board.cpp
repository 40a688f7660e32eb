// The second family's own requests, frames and pixel matrix.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "vexo_emu/detector.hpp"

namespace vexo_emu {
namespace {

constexpr std::uint32_t kInvalidParameter = 0x00000040;
constexpr std::uint32_t kBiasAbove = 0x04000000;
constexpr std::uint32_t kBiasBelow = 0x04000001;
constexpr std::uint32_t kChipOutOfRange = 0x04000004;
constexpr std::uint8_t kDataIn = 0x81;
constexpr std::uint8_t kMatrixOut = 0x01;

// Copies the float in the host's byte order; read_float in HandleRequest is the reverse.
std::vector<std::uint8_t> FloatBytes(float value) {
    std::vector<std::uint8_t> out(4);
    std::memcpy(out.data(), &value, 4);
    return out;
}

// A register image holding only the chip's 24-bit e-fuse word, which occupies wire positions
// 36 to 59 (position p is bit 7 - p % 8 of byte p / 8), most significant bit first. In the word,
// the column x sits in bits 16-19, the row code m in 12-15 and the wafer in 1-11, each stored
// bit-reversed (the field's lowest bit holds the value's highest).
std::array<std::uint8_t, 32> FuseImage(unsigned chip) {
    // Gives each chip a different wafer number, while x runs from 1 to 15 and then repeats.
    const unsigned x = 1 + chip % 15;
    const unsigned m = 12 - 8;  // row 8
    const unsigned wafer = 100 + chip;
    std::uint32_t fuses = 0;
    auto put_reversed = [&fuses](unsigned value, int low, int width) {
        for (int i = 0; i < width; ++i)
            if ((value >> (width - 1 - i)) & 1u) fuses |= 1u << (low + i);
    };
    put_reversed(x, 16, 4);
    put_reversed(m, 12, 4);
    put_reversed(wafer, 1, 11);
    std::array<std::uint8_t, 32> image{};
    for (int i = 0; i < 24; ++i) {
        const int p = 36 + i;
        // Fuse bit 23 - i goes to position 36 + i. For chip 0, x = 1 is stored reversed as fuse
        // bit 19, so i = 4 and position 40, which is bit 7 of byte 5.
        if ((fuses >> (23 - i)) & 1u) image[static_cast<std::size_t>(p / 8)] |= static_cast<std::uint8_t>(1u << (7 - p % 8));
    }
    return image;
}

ControlReply Refuse(DeviceSide& device, std::uint32_t word) {
    device.SetStatusWord(word);
    return ControlReply::Stall();
}

}  // namespace

// Each record takes 10 bytes: index, flags, four bytes of value and a timestamp with its low byte
// first. Writing field by field keeps any padding of the struct out of the stream.
std::vector<std::uint8_t> EncodeMonitorRecords(std::span<const MonitorRecord> records) {
    std::vector<std::uint8_t> out(records.size() * 10);
    for (std::size_t i = 0; i < records.size(); ++i) {
        std::uint8_t* p = out.data() + i * 10;
        p[0] = records[i].index;
        p[1] = records[i].flags;
        std::memcpy(p + 2, &records[i].value, 4);
        const std::uint32_t ts = records[i].timestamp;
        p[6] = static_cast<std::uint8_t>(ts);
        p[7] = static_cast<std::uint8_t>(ts >> 8);
        p[8] = static_cast<std::uint8_t>(ts >> 16);
        p[9] = static_cast<std::uint8_t>(ts >> 24);
    }
    return out;
}

// Four chips form a 2 by 2 square, any other number a single row.
KolpBoard::KolpBoard(unsigned chips) {
    if (chips == 4)
        SetChipLayout(2, 2);
    else
        SetChipLayout(1, chips);
}

KolpBoard::~KolpBoard() { Shutdown(); }

void KolpBoard::Shutdown() { StopFrames(true); }

// Ends the stream and reports whether one was running. The thread is moved out under the lock but
// joined after it, because the pacer needs mu_ to wake and see that running_ is false. Must not be
// called from the pacer itself, which cannot join itself.
bool KolpBoard::StopFrames(bool shut_down) {
    bool was_running = false;
    std::thread pacer;
    {
        std::lock_guard lock(mu_);
        // Once this is set, a 0x1B request is acknowledged but starts no stream.
        if (shut_down) shut_down_ = true;
        was_running = running_;
        running_ = false;
        pacer = std::move(pacer_);
        pacer_cv_.notify_all();
    }
    if (pacer.joinable()) pacer.join();
    return was_running;
}

void KolpBoard::SetFramePacing(bool on) {
    std::lock_guard lock(mu_);
    pacing_ = on;
}

void KolpBoard::SetFrameInterval(std::chrono::microseconds interval) {
    std::lock_guard lock(mu_);
    interval_ = std::max(interval, std::chrono::microseconds{0});
}

// The caller holds mu_. A fixed interval wins over pacing by shutter time; with pacing on and a
// shutter of 0.1 the result is 100 ms. Zero means unpaced, and frames then go out as fast as the
// host reads.
std::chrono::steady_clock::duration KolpBoard::FrameIntervalLocked() const {
    if (interval_.count() > 0) return interval_;
    if (pacing_ && shutter_ > 0)
        return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(shutter_));
    return std::chrono::steady_clock::duration::zero();
}

void KolpBoard::SetChipLayout(std::uint32_t rows, std::uint32_t columns, std::vector<std::uint8_t> positions) {
    // Multiplied in 64 bits so that large arguments cannot wrap to a small count. The limit of 248
    // is the 256-byte layout reply less its 8 bytes of rows and columns.
    const std::uint64_t count = std::uint64_t{rows} * columns;
    if (count > 248) throw std::invalid_argument("A chip layout holds at most 248 positions (use SetLayoutReply)");
    if (positions.empty())
        for (std::uint64_t i = 0; i < count; ++i) positions.push_back(static_cast<std::uint8_t>(i));
    if (positions.size() != count) throw std::invalid_argument("One position byte per chip");
    std::lock_guard lock(mu_);
    rows_ = rows;
    columns_ = columns;
    positions_ = std::move(positions);
    // A new layout discards a reply set by SetLayoutReply and rebuilds the register images, so
    // earlier SetFsr changes are lost.
    layout_reply_.reset();
    fsr_.clear();
    for (unsigned chip = 0; chip < count; ++chip) fsr_.push_back(FuseImage(chip));
}

unsigned KolpBoard::ChipCount() const {
    std::lock_guard lock(mu_);
    return rows_ * columns_;
}

// Replaces only the answer to request 0x15; the chip count used for frames and matrices stays as
// it was.
void KolpBoard::SetLayoutReply(std::vector<std::uint8_t> reply) {
    std::lock_guard lock(mu_);
    layout_reply_ = std::move(reply);
}

std::array<std::uint8_t, 32> KolpBoard::Fsr(unsigned chip) const {
    std::lock_guard lock(mu_);
    return fsr_.at(chip);
}

// A chip number outside the layout throws std::out_of_range, here and in Fsr.
void KolpBoard::SetFsr(unsigned chip, const std::array<std::uint8_t, 32>& image) {
    std::lock_guard lock(mu_);
    fsr_.at(chip) = image;
}

int KolpBoard::FsrWrites() const {
    std::lock_guard lock(mu_);
    return fsr_writes_;
}

void KolpBoard::SetBiasRange(float min, float max) {
    std::lock_guard lock(mu_);
    bias_min_ = min;
    bias_max_ = max;
}

float KolpBoard::Bias() const {
    std::lock_guard lock(mu_);
    return bias_;
}

// Sets the voltage without the range check that request 0x10 makes. The listener is copied and
// called without the lock, so it may call back into the board.
void KolpBoard::SetBias(float volts) {
    std::function<void(float)> listener;
    {
        std::lock_guard lock(mu_);
        bias_ = volts;
        listener = bias_listener_;
    }
    if (listener) listener(volts);
}

void KolpBoard::SetBiasListener(std::function<void(float)> listener) {
    std::lock_guard lock(mu_);
    bias_listener_ = std::move(listener);
}

void KolpBoard::SetFrameContent(std::vector<std::uint8_t> frame) {
    if (frame.size() != kFrameBytesPerChip) throw std::invalid_argument("A chip's frame has 131072 bytes");
    std::lock_guard lock(mu_);
    frame_ = std::move(frame);
}

// The caller holds mu_. Fixed content, if set, serves every chip. Otherwise pixel 0 carries the
// frame number and the others pixel plus chip, masked to the counter's width: pixel 5 of chip 2
// holds 7. Each pixel takes two bytes, low byte first.
std::vector<std::uint8_t> KolpBoard::ChipFrameLocked(std::size_t chip) const {
    if (!frame_.empty()) return frame_;
    std::vector<std::uint8_t> frame(kFrameBytesPerChip);
    for (std::size_t p = 0; p < kFrameBytesPerChip / 2; ++p) {
        const auto v = static_cast<std::uint16_t>((p == 0 ? frame_number_ : p + chip) & kCounterMask);
        frame[2 * p] = static_cast<std::uint8_t>(v);
        frame[2 * p + 1] = static_cast<std::uint8_t>(v >> 8);
    }
    return frame;
}

std::size_t KolpBoard::FramesSent() const {
    std::lock_guard lock(mu_);
    return frames_sent_;
}

bool KolpBoard::Running() const {
    std::lock_guard lock(mu_);
    return running_;
}

float KolpBoard::LastShutterTime() const {
    std::lock_guard lock(mu_);
    return shutter_;
}

// Counts chip frames, not detector frames: two exposures of four chips make 8. Returns false if
// the timeout passes first.
bool KolpBoard::WaitForFrames(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mu_);
    return frames_cv_.wait_for(lock, timeout, [&] { return frames_sent_ >= count; });
}

std::vector<std::uint8_t> KolpBoard::LastMatrix() const {
    std::lock_guard lock(mu_);
    return last_matrix_;
}

int KolpBoard::MatrixWrites() const {
    std::lock_guard lock(mu_);
    return matrix_writes_;
}

// The index counts pixels in read-back order, chip after chip. It applies to the next completed
// matrix write only, and an index past the end changes nothing.
void KolpBoard::CorruptReadBackPixel(std::size_t index) {
    std::lock_guard lock(mu_);
    corrupt_pixel_ = index;
}

void KolpBoard::ShortenNextReadBack(std::size_t bytes) {
    std::lock_guard lock(mu_);
    read_back_cut_ = bytes;
}

void KolpBoard::HaltNextMatrixWrite() {
    std::lock_guard lock(mu_);
    halt_matrix_ = true;
}

// Fills a host transfer from the running stream. An empty result means that the stream is stopped
// or has nothing to send yet; the pacer kicks the device when a frame falls due.
std::optional<std::size_t> KolpBoard::FillFrames(std::span<std::uint8_t> buffer) {
    std::lock_guard lock(mu_);
    if (!running_) return std::nullopt;
    const std::size_t frame_bytes = fsr_.size() * kFrameBytesPerChip;
    const auto interval = FrameIntervalLocked();
    const bool paced = interval.count() > 0;
    // Chip frames back to back; a host transfer may hold parts of several. Paced, a transfer
    // ends with its frame and the next frame waits for its time.
    std::size_t done = 0;
    while (done < buffer.size()) {
        if (paced && stream_offset_ % frame_bytes == 0) {
            const auto now = std::chrono::steady_clock::now();
            if (now < next_frame_) break;
            // Counts from the planned time rather than from now, so small delays do not add up.
            // The backlog is cut to one second: 5 s behind at a 100 ms interval, the next time
            // becomes now minus 900 ms.
            next_frame_ = std::max(next_frame_, now - std::chrono::seconds(1)) + interval;
            // Wakes the pacer, which waits for next_frame_ to change.
            pacer_cv_.notify_all();
            if (done > 0) break;
        }
        // With four chips, an offset of five chip frames plus 100 bytes gives in_chip 100 and chip
        // 1.
        const std::size_t in_chip = stream_offset_ % kFrameBytesPerChip;
        const std::size_t chip = (stream_offset_ % frame_bytes) / kFrameBytesPerChip;
        // The chip's frame is built once, at its first byte, and kept. A frame spread over several
        // transfers therefore stays consistent even if SetFrameContent is called in between.
        if (in_chip == 0) streamed_ = ChipFrameLocked(chip);
        const std::size_t n = std::min(buffer.size() - done, kFrameBytesPerChip - in_chip);
        std::memcpy(buffer.data() + done, streamed_.data() + in_chip, n);
        done += n;
        stream_offset_ += n;
        if (stream_offset_ % kFrameBytesPerChip == 0) {
            ++frames_sent_;
            // Advances only after the last chip, so all chips of one exposure show the same frame
            // number.
            if (chip + 1 == fsr_.size()) ++frame_number_;
        }
    }
    frames_cv_.notify_all();
    if (done == 0) return std::nullopt;
    return done;
}

// Returns an empty result for requests it does not know. The refusals set a status word and stall.
std::optional<ControlReply> KolpBoard::HandleRequest(const SetupPacket& setup, std::span<const std::uint8_t> out,
                                                     DeviceSide& device) {
    const bool in = setup.IsIn();
    auto read_float = [&](float& value) {
        if (out.size() != 4) return false;
        std::memcpy(&value, out.data(), 4);
        return true;
    };
    switch (setup.request) {
    case 0x16: {  // fast shift register
        // The chip number is the high byte of the index: 0x0200 selects chip 2.
        const unsigned chip = setup.index >> 8;
        std::lock_guard lock(mu_);
        if (chip >= fsr_.size()) return Refuse(device, kChipOutOfRange);
        if (in) return ControlReply::Data({fsr_[chip].begin(), fsr_[chip].end()});
        if (out.size() != 32) return Refuse(device, kInvalidParameter);
        std::copy(out.begin(), out.end(), fsr_[chip].begin());
        ++fsr_writes_;
        return ControlReply::Ack();
    }
    case 0x15: {  // chip layout
        if (!in) return Refuse(device, kInvalidParameter);
        std::lock_guard lock(mu_);
        if (layout_reply_) return ControlReply::Data(*layout_reply_);
        // Rows at byte 0, columns at byte 4, one position byte per chip from byte 8, zeros after
        // that.
        std::vector<std::uint8_t> reply(256, 0);
        std::memcpy(reply.data(), &rows_, 4);
        std::memcpy(reply.data() + 4, &columns_, 4);
        std::copy(positions_.begin(), positions_.end(), reply.begin() + 8);
        return ControlReply::Data(std::move(reply));
    }
    case 0x10: {  // bias
        std::unique_lock lock(mu_);
        if (in) return ControlReply::Data(FloatBytes(bias_));
        float volts = 0;
        // NaN has to be refused here because it compares false with both limits and would pass the
        // range check. The limits themselves are accepted.
        if (!read_float(volts) || std::isnan(volts)) return Refuse(device, kInvalidParameter);
        if (volts > bias_max_) return Refuse(device, kBiasAbove);
        if (volts < bias_min_) return Refuse(device, kBiasBelow);
        bias_ = volts;
        if (bias_listener_) {
            auto listener = bias_listener_;
            // Released before the call so that the listener can use the board's own methods, which
            // lock mu_.
            lock.unlock();
            listener(volts);
        }
        return ControlReply::Ack();
    }
    case 0x1A: {  // pixel matrix: the data follow on 0x01
        if (in) return Refuse(device, kInvalidParameter);
        std::lock_guard lock(mu_);
        matrix_armed_ = true;
        // A repeated request drops a partly received matrix and starts over.
        matrix_in_.clear();
        return ControlReply::Ack();
    }
    case 0x19:    // one frame
    case 0x1B: {  // frames until stopped
        float shutter = 0;
        if (in || !read_float(shutter) || std::isnan(shutter) || shutter < 0) return Refuse(device, kInvalidParameter);
        std::vector<std::uint8_t> frame;
        {
            std::lock_guard lock(mu_);
            shutter_ = shutter;
            if (setup.request == 0x1B) {
                // A start during a running stream does not restart it, but the new shutter time is
                // already stored and changes the pace if that follows the shutter.
                if (running_ || shut_down_) return ControlReply::Ack();
                running_ = true;
                stream_offset_ = 0;
                // The first frame is due at once.
                next_frame_ = std::chrono::steady_clock::now();
                // The thread is needed only for a paced stream: it kicks the device when a frame
                // falls due.
                if (FrameIntervalLocked().count() > 0 && !pacer_.joinable()) {
                    pacer_ = std::thread([this, &device] {
                        std::unique_lock pacer_lock(mu_);
                        while (running_ && !shut_down_) {
                            // Remembers the planned time, so that a change of next_frame_ shows
                            // that FillFrames has begun the frame.
                            const auto due = next_frame_;
                            if (pacer_cv_.wait_until(pacer_lock, due, [&] {
                                    return !running_ || shut_down_ || next_frame_ != due;
                                }))
                                continue;  // stopped, or a frame went out and set the next time
                            // FillFrames takes mu_, so the lock must not be held while the device
                            // is kicked.
                            pacer_lock.unlock();
                            device.Kick();
                            pacer_lock.lock();
                            // Waits until the due frame is taken or the stream ends. Without this
                            // the loop would kick over and over, as the due time has already
                            // passed.
                            pacer_cv_.wait(pacer_lock, [&] { return !running_ || shut_down_ || next_frame_ != due; });
                        }
                    });
                }
            } else {
                const std::size_t chips = fsr_.size();
                frame.reserve(chips * kFrameBytesPerChip);
                for (std::size_t c = 0; c < chips; ++c) {
                    const std::vector<std::uint8_t> chip_frame = ChipFrameLocked(c);
                    frame.insert(frame.end(), chip_frame.begin(), chip_frame.end());
                }
                // A single frame is built whole under the lock, counted at once and pushed after
                // the lock is released.
                ++frame_number_;
                frames_sent_ += chips;
                frames_cv_.notify_all();
            }
        }
        if (setup.request == 0x1B) {
            device.SetInSource(kDataIn, [this](std::span<std::uint8_t> buffer) { return FillFrames(buffer); });
        } else {
            device.PushIn(kDataIn, {.bytes = std::move(frame)});
            device.PushIn(kDataIn, {});
        }
        return ControlReply::Ack();
    }
    case 0x1C: {  // stop
        if (in) return Refuse(device, kInvalidParameter);
        // StopFrames joins the pacer before the source is removed. If no stream was running, the
        // endpoint's source is left alone.
        if (StopFrames(false)) device.SetInSource(kDataIn, nullptr);
        return ControlReply::Ack();
    }
    default:
        return std::nullopt;
    }
}

// Collects matrix data after request 0x1A has armed it. False means that the data is not for this
// board: another endpoint, or no matrix expected.
bool KolpBoard::OnBulkOut(std::uint8_t endpoint, std::span<const std::uint8_t> data, DeviceSide& device) {
    if (endpoint != kMatrixOut) return false;
    std::vector<std::uint8_t> read_back;
    bool halt = false;
    {
        std::lock_guard lock(mu_);
        if (!matrix_armed_) return false;
        // Taken only while a matrix is expected, so the fault waits for the next real write. The
        // lock is released before the device is halted.
        halt = std::exchange(halt_matrix_, false);
        if (halt) {
            matrix_armed_ = false;
            matrix_in_.clear();
        }
    }
    if (halt) {
        device.Halt(kMatrixOut);
        return true;
    }
    {
        std::lock_guard lock(mu_);
        // Checked again because the lock was released in between and a change of state is
        // possible.
        if (!matrix_armed_) return false;
        matrix_in_.insert(matrix_in_.end(), data.begin(), data.end());
        const std::size_t chips = fsr_.size();
        const std::size_t expected = chips * kMatrixBytesPerChip;
        // A matrix may arrive in several pieces. Bytes beyond the expected size are dropped.
        if (matrix_in_.size() < expected) return true;
        matrix_armed_ = false;
        last_matrix_.assign(matrix_in_.begin(), matrix_in_.begin() + static_cast<std::ptrdiff_t>(expected));
        matrix_in_.clear();
        ++matrix_writes_;
        // Chip after chip, two bytes per pixel, the configuration in bits 6 and up.
        read_back.resize(2 * expected);
        for (std::size_t c = 0; c < chips; ++c) {
            for (std::size_t i = 0; i < kMatrixBytesPerChip; ++i) {
                // For four chips the input is interleaved in groups of 8 bytes, two per chip: chip
                // 1, i = 5 reads byte 16 + 2 + 1 = 19. Other layouts are stored chip after chip.
                const std::size_t from = chips == 4 ? 8 * (i / 2) + 2 * c + (i % 2) : c * kMatrixBytesPerChip + i;
                // A configuration of 0x05 becomes 0x0140, sent as 0x40, 0x01. The corruption below
                // flips its lowest bit and gives 0x0100.
                std::uint16_t word = static_cast<std::uint16_t>(last_matrix_[from] << 6);
                const std::size_t at = c * kMatrixBytesPerChip + i;
                if (corrupt_pixel_ && *corrupt_pixel_ == at) word ^= 0x40;
                read_back[2 * at] = static_cast<std::uint8_t>(word);
                read_back[2 * at + 1] = static_cast<std::uint8_t>(word >> 8);
            }
        }
        corrupt_pixel_.reset();
        // The cut is in bytes and limited to the size, so a larger one leaves an empty read-back.
        read_back.resize(read_back.size() - std::min(read_back_cut_, read_back.size()));
        read_back_cut_ = 0;
    }
    device.PushIn(kDataIn, {.bytes = std::move(read_back)});
    device.PushIn(kDataIn, {});
    return true;
}

}  // namespace vexo_emu
