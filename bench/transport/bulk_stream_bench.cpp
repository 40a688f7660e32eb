// Bulk streaming from an emulated detector through the wrapper's queued engine, sized as the
// first family's data-driven reading (252 packets of 15,360 bytes per transfer, 4 queued).
//
// The emulator lives beneath libusb through umockdev, so run it under umockdev-wrapper:
//
//     umockdev-wrapper <build>/bench/transport/bench_transport_bulk
//
// Reported as bytes_per_second (MB/s = that / 1e6).
#include <benchmark/benchmark.h>

#include <libusb.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <stdexcept>
#include <tuple>
#include <vector>

#include "cywrapper/cywrapper.hpp"
#include "vexo_emu/emulator.hpp"
#include "vexo_log/log.hpp"

namespace {

// Hands out a fixed ring of buffers, as many as can be in flight plus one, until `total`
// bytes were asked for; every buffer comes straight back.
class RingBuffer final : public cywrapper::IDataBuffer {
public:
    RingBuffer(int transfer_size, int ring, long long total)
        : storage_(static_cast<std::size_t>(transfer_size) * static_cast<std::size_t>(ring)),
          transfer_size_(transfer_size), ring_(ring), left_(total) {}

    std::tuple<unsigned char*, int> GetNext(int size) override {
        if (left_ <= 0) return {nullptr, 0};
        const int n = static_cast<int>(std::min<long long>(size, left_));
        left_ -= n;
        unsigned char* p = storage_.data() + static_cast<std::size_t>(next_) * static_cast<std::size_t>(transfer_size_);
        next_ = (next_ + 1) % ring_;
        return {p, n};
    }
    void Commit(std::tuple<unsigned char*, int> b) override { received_ += std::get<1>(b); }
    void Discard(std::tuple<unsigned char*, int>) override {}
    bool AbortRequested() override { return true; }
    void OnSubmitted() override {}
    long long Received() const { return received_; }

private:
    std::vector<unsigned char> storage_;
    int transfer_size_;
    int ring_;
    int next_ = 0;
    long long left_;
    long long received_ = 0;
};

struct Setup {
    std::unique_ptr<vexo_emu::Emulator> emulator;
    std::shared_ptr<cywrapper::cyusb::Context> context;
    std::unique_ptr<cywrapper::cyusb::Device> device;
    std::unique_ptr<cywrapper::cyusb::BulkEndPoint> ep;
    std::atomic<std::uint64_t> sequence{0};

    Setup() {
        vexo::log::SetStderrVerbosity(vexo::log::kVerbosityWarning);
        emulator = std::make_unique<vexo_emu::Emulator>();
        vexo_emu::DeviceProfile profile;
        profile.device_type = 5;
        profile.serial = "BENCH";
        vexo_emu::Device& emu = emulator->Attach(profile);
        // The device writes every byte of every transfer (a fill stamped with a sequence
        // number), so the rate includes moving the data, not only handing URBs around.
        emu.SetInSource(0x81, [this](std::span<std::uint8_t> b) -> std::optional<std::size_t> {
            const std::uint64_t n = sequence.fetch_add(1, std::memory_order_relaxed);
            std::memset(b.data(), static_cast<int>(n & 0xFF), b.size());
            std::memcpy(b.data(), &n, std::min(b.size(), sizeof(n)));
            return b.size();
        });
        context = std::make_shared<cywrapper::cyusb::Context>();
        device = std::make_unique<cywrapper::cyusb::Device>(cywrapper::Open(context, "usb:sn:BENCH"));
        if (libusb_claim_interface(device->Handle(), 0) != 0) throw std::runtime_error("claim failed");
        ep = std::make_unique<cywrapper::cyusb::BulkEndPoint>(cywrapper::BulkInEndPointOf(*device, 0x81));
    }
    ~Setup() {
        ep.reset();
        device.reset();
        context.reset();
        emulator.reset();
    }
};

void BM_QueuedBulkRead(benchmark::State& state) {
    static Setup setup;  // one testbed per process
    const auto packets = static_cast<unsigned>(state.range(0));
    const auto queued = static_cast<unsigned>(state.range(1));
    const int transfer_size = static_cast<int>(packets) * cywrapper::MaxPacketSize(*setup.ep);
    // Many waves of the queue per iteration, so that setting the engine up is not what is
    // measured.
    const long long total = 512LL * transfer_size;
    long long bytes = 0;
    for (auto _ : state) {
        RingBuffer ring(transfer_size, static_cast<int>(queued) + 1, total);
        bytes += cywrapper::ReadPipe(*setup.ep, ring, packets, queued, 5000);
    }
    state.SetBytesProcessed(bytes);
}

BENCHMARK(BM_QueuedBulkRead)
    ->Args({252, 4})   // first family, data-driven reading
    ->Args({27, 24})   // first family, frame-based continuous reading
    ->Args({8, 64})    // second family, continuous frames
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
