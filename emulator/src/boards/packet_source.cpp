// The first family's packet stream on 0x81.
#include <malloc.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "packet_encoders.hpp"
#include "stream_generator.hpp"
#include "vexo_emu/detector.hpp"

namespace vexo_emu {
namespace {

constexpr std::size_t kPacketBytes = 6;

std::vector<std::uint8_t> Bytes(const std::vector<std::byte>& stream) {
    std::vector<std::uint8_t> bytes(stream.size() / kPacketBytes * kPacketBytes);
    std::memcpy(bytes.data(), stream.data(), bytes.size());
    return bytes;
}

// A pattern made by `make`. The generators' scratch (hit lists several times a pattern's size)
// goes back to the system afterwards rather than stay in the heap, where it would count as the
// resident memory of whatever runs beside the emulator.
template <typename Make>
auto Generate(Make make) {
    auto pattern = make();
    malloc_trim(0);
    return pattern;
}

// One seeded data-driven shutter, made once per process and shared by every source.
const std::vector<std::uint8_t>& DataDrivenPattern() {
    static const std::vector<std::uint8_t> pattern = Generate([] {
        vexo_test::StreamOptions options;
        options.seed = 0x5EED;
        options.shutterLengthTicks = 2'000'000;
        return Bytes(vexo_test::GenerateShutter(options).stream);
    });
    return pattern;
}

// Eight sequential frames of a quarter of the pixels (about 800 KB), made on first use.
template <vexo_test::SequentialLayout kLayout>
const std::vector<std::uint8_t>& SequentialPattern() {
    static const std::vector<std::uint8_t> pattern = Generate([] {
        vexo_test::SequentialOptions options;
        options.seed = 0x5EED;
        options.layout = kLayout;
        return Bytes(vexo_test::GenerateSequentialReadout(options).stream);
    });
    return pattern;
}

// The data-driven pattern for streams whose clock runs on (SetContinuousTime): 31 x 0x10000
// ticks, and where its control packets lie.
struct ClockedPattern {
    static constexpr std::uint64_t kLengthTicks = 31 * 0x10000;
    std::vector<std::uint8_t> bytes;
    std::vector<std::size_t> controls;  // byte offsets of the time and TDC packets
};

const ClockedPattern& SharedClockedPattern() {
    static const ClockedPattern pattern = Generate([] {
        vexo_test::StreamOptions options;
        options.seed = 0x5EED;
        options.shutterLengthTicks = ClockedPattern::kLengthTicks;
        ClockedPattern p;
        p.bytes = Bytes(vexo_test::GenerateShutter(options).stream);
        for (std::size_t at = 0; at < p.bytes.size(); at += kPacketBytes)
            if ((p.bytes[at + 5] >> 6) == 3) p.controls.push_back(at);  // type 3: bits 46-47
        return p;
    });
    return pattern;
}

const std::vector<std::uint8_t>& SharedPattern(PacketLayout layout) {
    switch (layout) {
    case PacketLayout::seq_toa_tot: return SequentialPattern<vexo_test::SequentialLayout::toa_tot>();
    case PacketLayout::seq_itot_event: return SequentialPattern<vexo_test::SequentialLayout::itot_event>();
    case PacketLayout::data_driven: break;
    }
    return DataDrivenPattern();
}

}  // namespace

struct PacketSource::Job {
    enum class Kind { kBytes, kPattern, kTimed, kContinuous, kEndMark };
    Kind kind = Kind::kPattern;
    std::vector<std::uint8_t> bytes;  // kBytes
    std::size_t offset = 0;           // kBytes
    std::size_t left = 0;             // kPattern: bytes still to send; kTimed: tail bytes
    std::chrono::steady_clock::time_point deadline{};
    bool stop = false;
    // kPattern, kTimed, kContinuous: what they send, from its start, and where they are in it.
    const std::vector<std::uint8_t>* pattern = nullptr;
    std::size_t pattern_offset = 0;
    // A clock that runs on: the job's own copy of the clocked pattern, its control packets'
    // times moved on by `repetition` pattern lengths.
    std::vector<std::uint8_t> clocked;
    std::uint64_t repetition = 0;
    // Pacing: when the job's first transfer went out, and the bytes sent since.
    std::optional<std::chrono::steady_clock::time_point> started;
    std::uint64_t sent = 0;

    std::size_t CopyPattern(std::uint8_t* out, std::size_t length);
    // Sets the job's pattern: the shared one of `layout`, or its own clocked one.
    void UsePattern(PacketLayout layout, bool continuous_time);
    // The clocked copy's control packets for the next repetition.
    void MoveClockOn();
};

void PacketSource::Job::UsePattern(PacketLayout layout, bool continuous_time) {
    if (kind == Kind::kBytes) return;
    if (!continuous_time || layout != PacketLayout::data_driven) {
        pattern = &SharedPattern(layout);
        return;
    }
    clocked = SharedClockedPattern().bytes;
    pattern = &clocked;
}

void PacketSource::Job::MoveClockOn() {
    const ClockedPattern& base = SharedClockedPattern();
    ++repetition;
    // Bits 0-31 of a control packet are its time in ticks, and wrap as the detector's do.
    const auto shift = static_cast<std::uint32_t>(repetition * ClockedPattern::kLengthTicks);
    for (std::size_t at : base.controls) {
        std::uint32_t time = 0;
        for (int i = 0; i < 4; ++i) time |= std::uint32_t{base.bytes[at + i]} << (8 * i);
        time += shift;
        for (int i = 0; i < 4; ++i) clocked[at + i] = static_cast<std::uint8_t>(time >> (8 * i));
    }
}

PacketSource::PacketSource() = default;
PacketSource::~PacketSource() = default;

void PacketSource::SetWake(std::function<void()> wake) {
    std::lock_guard lock(mu_);
    wake_ = std::move(wake);
}

void PacketSource::SetPatternLayout(PacketLayout layout) {
    // Made outside the lock: the first use of a pattern generates it.
    (void)SharedPattern(layout);
    std::lock_guard lock(mu_);
    layout_ = layout;
}

void PacketSource::SetContinuousTime(bool on) {
    if (on) (void)SharedClockedPattern();  // made here rather than on the engine thread
    std::lock_guard lock(mu_);
    continuous_time_ = on;
}

double PacketSource::ContinuousTimeTicksPerByte() {
    const ClockedPattern& p = SharedClockedPattern();
    return static_cast<double>(ClockedPattern::kLengthTicks) / static_cast<double>(p.bytes.size());
}

std::span<const std::uint8_t> PacketSource::Pattern() const {
    std::lock_guard lock(mu_);
    return SharedPattern(layout_);
}

std::span<const std::uint8_t> PacketSource::PatternOf(PacketLayout layout) { return SharedPattern(layout); }

void PacketSource::Enqueue(std::shared_ptr<Job> job) {
    std::function<void()> wake;
    {
        std::lock_guard lock(mu_);
        job->UsePattern(layout_, continuous_time_);
        jobs_.push_back(std::move(job));
        wake = wake_;
    }
    if (wake) wake();
}

void PacketSource::OpenShutter(std::size_t packets) {
    auto job = std::make_shared<Job>();
    job->kind = Job::Kind::kPattern;
    job->left = packets * kPacketBytes;
    Enqueue(std::move(job));
}

void PacketSource::QueueShutter(std::vector<std::uint8_t> bytes) {
    auto job = std::make_shared<Job>();
    job->kind = Job::Kind::kBytes;
    job->bytes = std::move(bytes);
    Enqueue(std::move(job));
}

void PacketSource::OpenShutterFor(std::chrono::milliseconds duration, std::size_t tail_packets) {
    auto job = std::make_shared<Job>();
    job->kind = Job::Kind::kTimed;
    job->left = tail_packets * kPacketBytes;
    job->deadline = std::chrono::steady_clock::now() + duration;
    Enqueue(std::move(job));
}

void PacketSource::StartContinuous() {
    auto job = std::make_shared<Job>();
    job->kind = Job::Kind::kContinuous;
    Enqueue(std::move(job));
}

void PacketSource::Stop() {
    std::function<void()> wake;
    {
        std::lock_guard lock(mu_);
        while (jobs_.size() > 1) jobs_.pop_back();
        if (!jobs_.empty()) {
            // The shutter being sent ends where it is: what is left of it is dropped, and its
            // next transfer is the closing short (or zero-length) one.
            Job& job = *jobs_.front();
            switch (job.kind) {
            case Job::Kind::kContinuous:
            case Job::Kind::kTimed: job.stop = true; break;
            case Job::Kind::kBytes: job.bytes.resize(job.offset); break;
            case Job::Kind::kPattern: job.left = 0; break;
            case Job::Kind::kEndMark: break;
            }
        }
        wake = wake_;
        idle_cv_.notify_all();
    }
    if (wake) wake();
}

void PacketSource::QueuePixelConfigReadBack(std::span<const std::uint8_t> config, std::uint32_t first_address) {
    std::vector<std::byte> stream;
    stream.reserve(config.size() * kPacketBytes);
    for (std::size_t i = 0; i < config.size(); ++i)
        vexo_test::tpx3::Append(stream, vexo_test::tpx3::PixelConfigPacket(
                                            static_cast<std::uint32_t>(first_address + i) & 0xFFFF, config[i] & 0x3F));
    std::vector<std::uint8_t> bytes(stream.size());
    std::memcpy(bytes.data(), stream.data(), bytes.size());
    QueueShutter(std::move(bytes));
}

void PacketSource::SetPace(double bytes_per_second) {
    std::lock_guard lock(mu_);
    pace_ = bytes_per_second > 0 ? bytes_per_second : 0;
}

bool PacketSource::Idle() const {
    std::lock_guard lock(mu_);
    return jobs_.empty();
}

bool PacketSource::WaitUntilIdle(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mu_);
    return idle_cv_.wait_for(lock, timeout, [&] { return jobs_.empty(); });
}

std::size_t PacketSource::Ended() const {
    std::lock_guard lock(mu_);
    return ended_;
}

std::uint64_t PacketSource::BytesSent() const {
    std::lock_guard lock(mu_);
    return sent_;
}

std::size_t PacketSource::Job::CopyPattern(std::uint8_t* out, std::size_t length) {
    std::size_t done = 0;
    while (done < length) {
        const std::size_t n = std::min(length - done, pattern->size() - pattern_offset);
        std::memcpy(out + done, pattern->data() + pattern_offset, n);
        done += n;
        pattern_offset = (pattern_offset + n) % pattern->size();
        if (pattern_offset == 0 && !clocked.empty()) MoveClockOn();
    }
    return done;
}

std::optional<std::size_t> PacketSource::Fill(std::span<std::uint8_t> buffer) {
    std::unique_lock lock(mu_);
    if (jobs_.empty()) return std::nullopt;
    Job& job = *jobs_.front();
    const auto now = std::chrono::steady_clock::now();
    if (!job.started) job.started = now;
    const std::size_t room = buffer.size();
    std::size_t n = 0;
    bool ended = false;
    switch (job.kind) {
    case Job::Kind::kEndMark:
        ended = true;  // the zero-length transfer after data that filled the last one exactly
        break;
    case Job::Kind::kBytes:
        n = std::min(room, job.bytes.size() - job.offset);
        // An empty shutter has no bytes to copy (and its vector may hold no storage).
        if (n > 0) std::memcpy(buffer.data(), job.bytes.data() + job.offset, n);
        job.offset += n;
        if (n < room) {
            ended = true;
        } else if (job.offset == job.bytes.size()) {
            job.kind = Job::Kind::kEndMark;
        }
        break;
    case Job::Kind::kPattern:
        n = job.CopyPattern(buffer.data(), std::min(room, job.left));
        job.left -= n;
        if (n < room)
            ended = true;
        else if (job.left == 0)
            job.kind = Job::Kind::kEndMark;
        break;
    case Job::Kind::kTimed:
        if (job.stop || std::chrono::steady_clock::now() >= job.deadline) {
            n = job.CopyPattern(buffer.data(),
                                std::min(job.left, room > 0 ? room - 1 : 0) / kPacketBytes * kPacketBytes);
            ended = true;
        } else {
            n = job.CopyPattern(buffer.data(), room);
        }
        break;
    case Job::Kind::kContinuous:
        if (job.stop)
            ended = true;
        else
            n = job.CopyPattern(buffer.data(), room);
        break;
    }
    sent_ += n;
    job.sent += n;
    // The transfer completes once the link would have carried its bytes (a sleep on the
    // engine thread: at a link's rate that is a few tens of milliseconds per transfer).
    std::optional<std::chrono::steady_clock::time_point> due;
    if (pace_ > 0)
        due = *job.started + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                 std::chrono::duration<double>(static_cast<double>(job.sent) / pace_));
    if (ended) {
        jobs_.pop_front();
        ++ended_;
        if (jobs_.empty()) idle_cv_.notify_all();
    }
    lock.unlock();
    if (due && *due > now) std::this_thread::sleep_until(*due);
    return n;
}

}  // namespace vexo_emu
