// What the handlers' fuzz targets share: the input cut into received buffers, and a reader
// that goes through every getter of a delivery and every byte its views point to.
//
// Input: byte 0 picks the target's mode, byte 1 holds flags (bit 0: "tame", every packet is
// made a data or a control packet, so that decoding gets past the packet type), bytes 2-3 the
// full transfer size (1 + u16 % 4096); a target may read parameters of its own next. Then the
// buffers, each a u16 size code and its bytes: 0xFFFF is a missing buffer of size 0, any other
// code a size of code % (2 * full + 1), so that full, shorter (last) and longer buffers all
// come; a buffer gets as many bytes as the input still has.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <tuple>

#include <oneapi/tbb/global_control.h>

#include "fuzz_check.hpp"
#include "vexo_base/data_buffer.hpp"
#include "vexo_log/log.hpp"
#include "vexo_pipeline/data_handlers.hpp"
#include "vexo_sdkcpp/acquisition.hpp"

namespace vexo_fuzz {

inline constexpr std::size_t kPacketBytes = 6;

class Input {
public:
    Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    bool Empty() const { return at_ >= size_; }
    std::uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
    std::uint16_t U16() { return static_cast<std::uint16_t>(Byte() | (Byte() << 8)); }
    std::uint64_t U64() {
        std::uint64_t v = 0;
        for (int i = 0; i < 8; ++i) v |= std::uint64_t{Byte()} << (8 * i);
        return v;
    }
    // Up to `n` bytes; fewer when the input runs out.
    std::size_t Take(std::size_t n, const std::uint8_t*& bytes) {
        n = std::min(n, size_ - std::min(at_, size_));
        bytes = data_ + at_;
        at_ += n;
        return n;
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

struct Header {
    std::uint8_t mode = 0;
    bool tame = false;
    int fullTransferBytes = 1;
};

inline Header ReadHeader(Input& in) {
    Header h;
    h.mode = in.Byte();
    h.tame = (in.Byte() & 1) != 0;
    h.fullTransferBytes = 1 + in.U16() % 4096;
    return h;
}

// The packet type of the complete packet at `p`: the top two of its 48 bits.
inline unsigned TypeOf(const std::byte* p) { return std::to_integer<unsigned>(p[5]) >> 6; }

// One received buffer, allocated to its exact size as the stream allocates it, so that a read
// past its end is caught.
struct Census {
    std::size_t bytes = 0;
    std::size_t packets = 0;                 // complete packets
    std::size_t types[4] = {0, 0, 0, 0};  // of them, by type
    // Bits 0-31 of the first control packet, in record units (sixteenths of a tick).
    std::optional<std::uint64_t> firstControl;
};

struct Buffer {
    vexo::DataBuffer data{nullptr, &vexo::FreeWithHeadroom};
    int size = 0;
    Census census;
};

inline std::optional<Buffer> NextBuffer(Input& in, const Header& h) {
    if (in.Empty()) return std::nullopt;
    const std::uint16_t code = in.U16();
    Buffer b;
    if (code == 0xFFFF) return b;
    const std::uint8_t* bytes = nullptr;
    const std::size_t n = in.Take(code % (2 * std::size_t(h.fullTransferBytes) + 1), bytes);
    b.data.reset(vexo::AllocateWithHeadroom(n));
    if (!b.data) VEXO_FUZZ_FAIL("out of memory");
    if (n > 0) std::memcpy(b.data.get(), bytes, n);
    b.size = static_cast<int>(n);
    b.census.bytes = n;
    for (std::size_t at = 0; at + kPacketBytes <= n; at += kPacketBytes) {
        std::byte* packet = b.data.get() + at;
        if (h.tame) packet[5] = (packet[5] & std::byte{0x80}) != std::byte{0} ? packet[5] | std::byte{0xC0}
                                                                             : packet[5] & std::byte{0x3F};
        ++b.census.packets;
        ++b.census.types[TypeOf(packet)];
        if (TypeOf(packet) == 3 && !b.census.firstControl) {
            std::uint64_t time = 0;
            for (int i = 3; i >= 0; --i) time = time << 8 | std::to_integer<std::uint64_t>(packet[i]);
            b.census.firstControl = time << 4;
        }
    }
    return b;
}

// The data-driven decoder's shutters, as the stream defines them: a shutter's first buffer is
// searched for its first control packet, whose time is the shutter's start; a search that
// finds none fails that buffer and the next one searches again; a last buffer ends the
// shutter, failed or not. Where a shutter starts at time 0 the decoder cannot tell it from a
// shutter yet to begin, and the model does not know until the next last buffer.
class ShutterModel {
public:
    struct Step {
        bool found;           // false: the buffer's shutter-start search fails
        bool known;           // whether the model knows the decoder's state for this buffer
        std::uint64_t start;  // then: the shutter start its records carry
    };

    // `emptyBegins`: an empty buffer at a shutter's start is an empty shutter (the pipelines)
    // rather than a failed search (the direct handlers).
    Step Next(const Census& c, bool last, bool emptyBegins) {
        Step step{true, known_, start_};
        if (atStart_) {
            step.known = true;
            if (c.bytes == 0 && emptyBegins) {
                step.start = 0;
            } else if (!c.firstControl) {
                step.found = false;
            } else {
                start_ = step.start = *c.firstControl;
                atStart_ = false;
                known_ = start_ != 0;
            }
        }
        if (last) atStart_ = known_ = true;
        return step;
    }

private:
    bool atStart_ = true;
    bool known_ = true;
    std::uint64_t start_ = 0;
};

// Element sizes of a mode's records and columns; 0: the mode has none, its getter must refuse
// (a view) or return null (a column).
struct Layout {
    std::size_t record = 0;
    std::size_t address = 0, toa = 0, tot = 0, itot = 0, event = 0, config = 0;
};

// What one delivery showed.
struct Seen {
    bool raw = false;
    const void* rawData = nullptr;
    std::size_t rawSize = 0;
    const void* records = nullptr;
    std::size_t recordCount = 0;
    std::size_t vectorLength = 0;
    bool hasVectors = false;
    bool shutter = false;
    std::uint64_t shutterStart = 0;
    std::size_t tdcCounts[3] = {0, 0, 0};
    const std::uint64_t* counts = nullptr;
    std::size_t countCount = 0;
    bool hasCounts = false;
    const std::uint64_t* itots = nullptr;
    std::size_t itotCount = 0;
    bool hasItots = false;
    const void* descriptors = nullptr;
    std::size_t descriptorCount = 0;
    bool hasDescriptors = false;
    std::size_t frames = 0;
    bool hasFrames = false;
};

// Reads every byte, so that AddressSanitizer checks the whole extent a view claims.
inline void Touch(const void* p, std::size_t bytes) {
    if (bytes == 0) return;
    if (p == nullptr) VEXO_FUZZ_FAIL("a view of non-zero length points nowhere");
    static volatile unsigned sink;
    unsigned sum = 0;
    const auto* b = static_cast<const unsigned char*>(p);
    for (std::size_t i = 0; i < bytes; ++i) sum += b[i];
    sink = sink + sum;
}

template <typename F>
bool Offered(F&& getter) {
    try {
        getter();
        return true;
    } catch (const vexo_sdkcpp::exception::UnsupportedInterface&) {
        return false;
    }
}

inline void Column(const void* p, std::size_t element, std::size_t length) {
    if (element == 0) {
        if (p != nullptr) VEXO_FUZZ_FAIL("a column the mode does not have is not null");
        return;
    }
    Touch(p, element * length);
}

inline Seen ReadEverything(vexo_sdkcpp::IAcquisitionData& d, const Layout& layout) {
    Seen s;
    try {
        std::tie(s.rawData, s.rawSize) = d.GetRawContent();
        s.raw = true;
        Touch(s.rawData, s.rawSize);
    } catch (const std::runtime_error&) {
    }
    s.hasVectors = Offered([&] {
        auto& v = d.GetTpx3AcqVecDataImpl();
        s.vectorLength = v.GetTpx3VectorLength();
        Column(v.GetTpx3PixelAddressVector(), layout.address, s.vectorLength);
        Column(v.GetTpx3ToaVector(), layout.toa, s.vectorLength);
        Column(v.GetTpx3TotVector(), layout.tot, s.vectorLength);
        Column(v.GetTpx3ItotVector(), layout.itot, s.vectorLength);
        Column(v.GetTpx3EventVector(), layout.event, s.vectorLength);
        Column(v.GetTpx3PixelConfVector(), layout.config, s.vectorLength);
    });
    const bool records = Offered([&] {
        auto& p = d.GetTpx3AcqPktDataImpl();
        s.recordCount = p.GetTpx3PacketCount();
        s.records = p.GetTpx3Packets();
        Touch(s.records, s.recordCount * layout.record);
    });
    if (records != (layout.record != 0)) VEXO_FUZZ_FAIL("records offered against the mode's layout");
    s.shutter = Offered([&] { s.shutterStart = d.GetShutterMdImpl().GetShutterRisingTimeTicks(); });
    const bool tdc = Offered([&] {
        auto& t = d.GetTdcMdImpl();
        for (int i = 0; i < 3; ++i) {
            s.tdcCounts[i] = t.GetTdcToasCount(i);
            Touch(t.GetTdcToas(i), s.tdcCounts[i] * sizeof(std::uint64_t));
        }
        for (int bad : {-1, 3}) {
            try {
                (void)t.GetTdcToasCount(bad);
                VEXO_FUZZ_FAIL("a TDC list outside 0..2 was answered");
            } catch (const std::out_of_range&) {
            }
        }
    });
    if (tdc != s.shutter) VEXO_FUZZ_FAIL("shutter and TDC metadata come apart");
    s.hasCounts = Offered([&] {
        auto& c = d.GetTpx3AcqBinnedCtrsImpl();
        s.countCount = c.GetTpx3BinnedCtrsCount();
        s.counts = c.GetTpx3BinnedCtrs();
        Touch(s.counts, s.countCount * sizeof(std::uint64_t));
    });
    s.hasItots = Offered([&] {
        auto& c = d.GetTpx3AcqBinnedItotsImpl();
        s.itotCount = c.GetTpx3BinnedItotsCount();
        s.itots = c.GetTpx3BinnedItots();
        Touch(s.itots, s.itotCount * sizeof(std::uint64_t));
    });
    s.hasDescriptors = Offered([&] {
        auto& m = d.GetBinningMdImpl();
        s.descriptorCount = m.GetBinDescriptorCount();
        s.descriptors = m.GetBinDescriptors();
        Touch(s.descriptors, s.descriptorCount * 8);
    });
    s.hasFrames = Offered([&] {
        auto& f = d.GetTpx1AcqFrameDataImpl();
        s.frames = f.GetTpxFrameCount();
        Touch(f.GetTpxFrames(), s.frames * 131'072);
    });
    return s;
}

// Whether a pipeline fails, from the shutters of its buffers: with data and control packets
// only ("tame"), only a shutter-start search can fail, and the first failure ends it.
class Prediction {
public:
    explicit Prediction(const Header& h) : known_(h.tame) {}

    void Next(const Census& c, bool last) {
        const auto shutter = shutters_.Next(c, last, true);
        if (!known_ || failure_) return;
        if (!shutter.known)
            known_ = false;
        else if (!shutter.found)
            failure_ = true;
    }
    bool Known() const { return known_; }
    bool Failure() const { return failure_; }

private:
    ShutterModel shutters_;
    bool known_;
    bool failure_ = false;
};

// Hands a buffer to a handler that must take every buffer of a valid size.
template <typename Handler>
void Feed(Handler& handler, Buffer& buffer) {
    try {
        handler.OnData(std::move(buffer.data), buffer.size);
    } catch (const std::exception&) {
        VEXO_FUZZ_FAIL("a buffer of a valid size was refused");
    }
}

// The sorted and binned modes deliver on the handler's own thread: what a delivery records
// goes through here, and a delivery after the handler's release is a finding.
class Deliveries {
public:
    template <typename F>
    void Record(F&& record) {
        std::lock_guard lock(mutex_);
        if (released_) VEXO_FUZZ_FAIL("a delivery after the handler was released");
        record();
    }

    // Releases the handler; returns whether it had failed before. Once a last buffer has
    // stopped its pipeline the failures are final; otherwise the release stops it, and may
    // fail then. What was recorded may be read without a lock afterwards.
    bool Release(std::shared_ptr<vexo_pipeline::ITpx3DataHandler>& handler) {
        const bool failed = handler->GetFailures().count > 0;
        handler.reset();
        std::lock_guard lock(mutex_);
        released_ = true;
        return failed;
    }

private:
    std::mutex mutex_;
    bool released_ = false;
};

}  // namespace vexo_fuzz

// The handlers log what the fuzzer does to them, on every input: quiet. The pipelines' thread
// limit is the process's (VEXO_FUZZ_THREADS, default 3: from 2 on the packets are written by
// the parallel filters, on 1 by the serial one), as the handlers read it when they are made.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    vexo::log::SetStderrVerbosity(vexo::log::kVerbosityOff);
    const char* threads = std::getenv("VEXO_FUZZ_THREADS");
    static oneapi::tbb::global_control limit(oneapi::tbb::global_control::max_allowed_parallelism,
                                             threads ? std::max(1, std::atoi(threads)) : 3);
    return 0;
}
