// Whole acquisitions of a first-family detector (type 5) through the C interface: the emulator
// streams its pre-generated packets in the layout the selected mode sets on the chip
// (data-driven hits, or sequential ToA/ToT or iToT/event frames) through the real libusb, the
// device model's producer and consumer and the mode's handler into a counting data callback.
//
// Each mode runs a few acquisitions of one software shutter on the same opened device; each
// line reports one acquisition: the rate (MB/s of packets, packets/s), the process's CPU time
// per packet (the emulator's filling of the transfers included), the buffers lost, the peak
// resident memory during the acquisition and the page faults it took.
//
// The emulator lives beneath libusb through umockdev, so run it under umockdev-wrapper:
//
//     umockdev-wrapper <build>/bench/devices/bench_devices_acquisition [options]
//
// Options:
//     --mode NAME        one mode (repeatable); default: the data-driven modes; "sequential"
//                        for the sequential ones, "all" for every mode the device offers
//     --seconds S        shutter length (default 10)
//     --rate P           packets per second the detector sends, 0 for as fast as the host
//                        reads (default 0); "link" for the detector link's 16 M packets/s
//     --acquisitions N   acquisitions per mode (default 2)
//     --threads N        oneTBB threads for the sorted and binned modes (default: all)
//
// Exits 1 when an acquisition failed or lost a buffer.
#include <sys/resource.h>

#include <oneapi/tbb/global_control.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <numeric>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "vexo/acquisition.h"
#include "vexo/acquisition_tpx3.h"
#include "vexo/chip_mode.h"
#include "vexo/device_context.h"
#include "vexo/logging.h"
#include "vexo/trigger.h"
#include "Tpx3Pipeline/RawPacketConverter/arena.hpp"
#include "vexo_base/data_buffer.hpp"
#include "vexo_emu/brindak.hpp"
#include "vexo_emu/emulator.hpp"
#include "vexo_log/log.hpp"

namespace {

constexpr double kPacketBytes = 6;
constexpr double kLinkPacketsPerSecond = 16e6;
// 252 packets of 15,360 bytes: the data-driven transfer of a SuperSpeed first-family detector;
// the sequential modes' transfers are 27 such packets.
constexpr std::uint64_t kDataDrivenTransferBytes = 3'870'720;
constexpr std::uint64_t kSequentialTransferBytes = 414'720;

constexpr const char* kDataDrivenModes[] = {
    "0:tpx3-dd-toa-tot",    "0:tpx3-dd-toa-tot-vec",     "0:tpx3-sorted-dd-toa-tot",
    "0:tpx3-binned-packets", "0:tpx3-binned-count-sums", "0:tpx3-binned-itot-sums",
};

constexpr const char* kSequentialModes[] = {
    "0:tpx3-seq-toa-tot", "0:tpx3-seq-toa-tot-vec", "0:tpx3-seq-itot-event", "0:tpx3-seq-itot-event-vec"};

bool Binned(const std::string& mode) { return mode.rfind("0:tpx3-binned-", 0) == 0; }
bool Sequential(const std::string& mode) { return mode.rfind("0:tpx3-seq-", 0) == 0; }
bool Sorted(const std::string& mode) { return mode == "0:tpx3-sorted-dd-toa-tot"; }

void Discard(const char*, Severity, void*) {}

// What the data callback saw. Written on the library's delivering thread (one at a time),
// read after the end.
struct Counts {
    std::atomic<std::uint64_t> deliveries{0};
    std::atomic<std::uint64_t> raw_bytes{0};
    std::atomic<std::uint64_t> records{0};
    std::atomic<std::uint64_t> hits{0};
    std::atomic<std::uint64_t> tot{0};  // the ToT sums' mode delivers no hit counts

    void Reset() {
        deliveries = 0;
        raw_bytes = 0;
        records = 0;
        hits = 0;
        tot = 0;
    }
};

extern "C" void CountDelivery(vexo_acq_t* acq, void* user) {
    auto& counts = *static_cast<Counts*>(user);
    counts.deliveries.fetch_add(1, std::memory_order_relaxed);
    void* raw = nullptr;
    unsigned long long n = 0;
    if (vexo_acq_raw_get_data(acq, &raw, &n) == 0) counts.raw_bytes.fetch_add(n, std::memory_order_relaxed);
    if (vexo_acq_tpx3_get_packet_count(acq, &n) == 0) {
        counts.records.fetch_add(n, std::memory_order_relaxed);
    } else if (vexo_acq_tpx3_get_vec_length(acq, &n) == 0) {
        counts.records.fetch_add(n, std::memory_order_relaxed);
    }
    std::uint64_t* bins = nullptr;
    const auto sum = [&] { return std::accumulate(bins, bins + n, std::uint64_t{0}); };
    if (vexo_acq_tpx3_get_binned_hitcounters_count(acq, &n) == 0 && vexo_acq_tpx3_get_binned_hitcounters(acq, &bins) == 0)
        counts.hits.fetch_add(sum(), std::memory_order_relaxed);
    if (vexo_acq_tpx3_get_binned_itots_count(acq, &n) == 0 && vexo_acq_tpx3_get_binned_itots(acq, &bins) == 0)
        counts.tot.fetch_add(sum(), std::memory_order_relaxed);
}

struct Usage {
    double cpu_seconds = 0;
    long faults = 0;

    static Usage Now() {
        rusage u{};
        getrusage(RUSAGE_SELF, &u);
        auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec * 1e-6; };
        return {seconds(u.ru_utime) + seconds(u.ru_stime), u.ru_minflt + u.ru_majflt};
    }
};

// A size line of /proc/self/status ("VmHWM:", "VmRSS:"), in MB.
double StatusMb(const std::string& key) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(key, 0) == 0) return std::strtod(line.c_str() + key.size(), nullptr) / 1024.0;
    return -1;
}

// The process's peak resident set since the last reset, in MB.
double PeakRssMb() { return StatusMb("VmHWM:"); }

void ResetPeakRss() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
}

struct Options {
    std::vector<std::string> modes;
    double seconds = 10;
    double packets_per_second = 0;
    int acquisitions = 2;
    int threads = 0;
};

Options Parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) throw std::invalid_argument(arg + " needs a value");
            return argv[++i];
        };
        if (arg == "--mode") {
            const std::string mode = value();
            if (mode == "sequential")
                o.modes.insert(o.modes.end(), std::begin(kSequentialModes), std::end(kSequentialModes));
            else
                o.modes.push_back(mode);
        } else if (arg == "--seconds") {
            o.seconds = std::stod(value());
        } else if (arg == "--rate") {
            const std::string v = value();
            o.packets_per_second = v == "link" ? kLinkPacketsPerSecond : std::stod(v);
        } else if (arg == "--acquisitions") {
            o.acquisitions = std::stoi(value());
        } else if (arg == "--threads") {
            o.threads = std::stoi(value());
        } else {
            throw std::invalid_argument("unknown option " + arg);
        }
    }
    if (o.modes.empty()) o.modes.assign(std::begin(kDataDrivenModes), std::end(kDataDrivenModes));
    return o;
}

class Bench {
public:
    explicit Bench(const Options& options) : options_(options) {
        vexo::log::SetStderrVerbosity(vexo::log::kVerbosityWarning);
        emulator_ = std::make_unique<vexo_emu::Emulator>();
        vexo_emu::DeviceProfile profile;
        profile.device_type = 5;
        profile.serial = "ACQBENCH";
        device_ = &emulator_->Attach(profile);
        ctx_ = vexo_ctx_new();
        vexo_log_frmt format{false, false, false, true};
        vexo_log_set_func(ctx_, Discard, nullptr, &format);
        if (vexo_dev_open(ctx_, "usb:sn:ACQBENCH") != 0) throw std::runtime_error("open failed: " + LastError());
        // Each shutter stays open for its whole duration, as a detector's does.
        vexo_emu::StreamWholeShutters(device_->Items(), device_->Packets());
        device_->Packets().SetPace(options.packets_per_second * kPacketBytes);
        // The detector's clock runs on through the whole shutter, as a real one does, so that
        // the time-sorted and binned modes see one time line however often the emulator's
        // pattern repeats.
        device_->Packets().SetContinuousTime(true);
        Check(vexo_acq_set_data_callback(ctx_, "1", &CountDelivery, &counts_), "callback");
        Check(vexo_trigger_mode_select(ctx_, "software-start-shutter-duration"), "trigger mode");
        Check(vexo_trigger_set_shutter_duration(ctx_, static_cast<float>(options.seconds)), "shutter duration");
    }

    ~Bench() {
        vexo_dev_close(ctx_);
        vexo_ctx_delete(ctx_);
        emulator_.reset();
    }

    // "all" stands for every mode of the device's mode table, in its order.
    std::vector<std::string> Expand(const std::vector<std::string>& modes) {
        std::vector<std::string> out;
        for (const std::string& mode : modes) {
            if (mode != "all") {
                out.push_back(mode);
                continue;
            }
            int count = 0;
            Check(vexo_chip_mode_count(ctx_, &count), "mode count");
            for (int i = 0; i < count; ++i) {
                const char* id = nullptr;
                Check(vexo_chip_mode_id(ctx_, i, &id), "mode id");
                // The pixel-configuration read-back is no acquisition mode.
                if (id != nullptr && std::string(id).rfind("0:tpx3-", 0) == 0) out.emplace_back(id);
            }
        }
        return out;
    }

    // Returns false when something failed or got lost.
    bool RunMode(const std::string& mode) {
        if (!Binned(mode)) Check(vexo_chip_mode_select(ctx_, mode.c_str()), "mode");
        bool ok = true;
        for (int i = 1; i <= options_.acquisitions; ++i) {
            if (Binned(mode)) SelectScan(mode);
            ok = RunOne(mode, i) && ok;
        }
        return ok;
    }

private:
    // One line of 1000 bins over the detector time the shutter is expected to span. The
    // emulator sends faster than a detector can, so its clock runs faster than the wall's: the
    // span follows from the bytes expected (at the pace set, or at the rate this mode reached
    // in its last acquisition, or before its first the fastest any mode reached) and a quarter
    // more, so that no packet falls after the line.
    void SelectScan(const std::string& mode) {
        const auto reached = bytes_per_second_.find(mode);
        const double bytes_per_second = options_.packets_per_second > 0 ? options_.packets_per_second * kPacketBytes
                                        : reached != bytes_per_second_.end() ? reached->second
                                                                             : fastest_bytes_per_second_;
        const double ticks = 1.25 * bytes_per_second * options_.seconds *
                             vexo_emu::PacketSource::ContinuousTimeTicksPerByte();
        scan_params scan{1000, 1, static_cast<std::uint64_t>(std::ceil(ticks * 25.0 / 1000))};
        Check(vexo_chip_mode_select_ex(ctx_, mode.c_str(), &scan), "mode");
    }

    bool RunOne(const std::string& mode, int index) {
        counts_.Reset();
        const std::uint64_t sent_before = device_->Packets().BytesSent();
        ResetPeakRss();
        const Usage before = Usage::Now();
        const auto start = std::chrono::steady_clock::now();
        Check(vexo_acq_begin(ctx_, "1"), "begin");
        Check(vexo_trigger(ctx_), "trigger");
        const int ended = vexo_acq_end(ctx_, "1");
        const std::string end_error = ended == 0 ? "" : LastError();
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const Usage after = Usage::Now();
        const double peak = PeakRssMb();

        const std::uint64_t sent = device_->Packets().BytesSent() - sent_before;
        bytes_per_second_[mode] = static_cast<double>(sent) / wall;
        fastest_bytes_per_second_ = std::max(fastest_bytes_per_second_, bytes_per_second_[mode]);
        const double packets = static_cast<double>(sent) / kPacketBytes;
        const std::uint64_t transfer_bytes = Sequential(mode) ? kSequentialTransferBytes : kDataDrivenTransferBytes;
        const std::uint64_t transfers = (sent + transfer_bytes) / transfer_bytes;  // full ones and the short end
        // What arrived, per mode: the raw bytes where the delivery shows them, one delivery per
        // buffer in the sorted mode; the binned modes count a dropped buffer as a failed end.
        std::string lost = "-";
        bool lost_any = false;
        if (!Binned(mode)) {
            std::uint64_t missing = 0;
            if (Sorted(mode)) {
                missing = transfers > counts_.deliveries ? transfers - counts_.deliveries : 0;
            } else {
                const std::uint64_t got = counts_.raw_bytes;
                missing = sent > got ? (sent - got + transfer_bytes - 1) / transfer_bytes : 0;
            }
            lost = std::to_string(missing);
            lost_any = missing != 0;
        }
        // The ToT sums' mode has its bins' ToT to show instead of hits.
        const bool tot_only = counts_.hits == 0 && counts_.tot != 0;
        std::printf("%-26s #%d %7.1f MB/s %8.1f Mpkt/s %6.2f ns/pkt CPU  lost %-3s peak RSS %6.1f MB  faults %8ld"
                    "  (%.0f Mpkt in %.2f s, %llu deliveries, %llu records, %llu binned %s)%s%s\n",
                    mode.c_str(), index, static_cast<double>(sent) / wall / 1e6, packets / wall / 1e6,
                    (after.cpu_seconds - before.cpu_seconds) / packets * 1e9, lost.c_str(), peak,
                    after.faults - before.faults, packets / 1e6, wall,
                    static_cast<unsigned long long>(counts_.deliveries.load()),
                    static_cast<unsigned long long>(counts_.records.load()),
                    static_cast<unsigned long long>(tot_only ? counts_.tot.load() : counts_.hits.load()),
                    tot_only ? "ToT" : "hits", ended == 0 ? "" : "  END FAILED: ",
                    end_error.c_str());
        // The two pools' busiest moment so far (they are kept warm while the device is open).
        const vexo::BlockArena& buffers = vexo::PacketBufferArena();
        const vexo::BlockArena& arrays = Tpx3Pipeline::RawPacketConverter::ArenaAllocatorSingleton::GetInstance();
        std::printf("%-26s    pools at most in use: received buffers %.1f MB, decoded arrays %.1f MB; "
                    "cached after the end: %.1f MB, %.1f MB; resident after the end %.1f MB\n",
                    "", static_cast<double>(buffers.PeakBytesInUse()) / 1e6,
                    static_cast<double>(arrays.PeakBytesInUse()) / 1e6, static_cast<double>(buffers.BytesCached()) / 1e6,
                    static_cast<double>(arrays.BytesCached()) / 1e6, StatusMb("VmRSS:"));
        std::fflush(stdout);
        return ended == 0 && !lost_any;
    }

    void Check(int code, const char* what) {
        if (code != 0) throw std::runtime_error(std::string(what) + " failed: " + LastError());
    }

    std::string LastError() const {
        const char* text = nullptr;
        return vexo_ctx_get_last_error(ctx_, &text) == 0 && text ? text : "";
    }

    Options options_;
    std::unique_ptr<vexo_emu::Emulator> emulator_;
    vexo_emu::Device* device_ = nullptr;
    vexo_ctx_t* ctx_ = nullptr;
    Counts counts_;
    // Bytes per second of each mode's last acquisition, and the most any reached (at first,
    // about what the data-driven mode reaches on an eight-core machine).
    std::map<std::string, double> bytes_per_second_;
    double fastest_bytes_per_second_ = 3e9;
};

}  // namespace

int main(int argc, char** argv) {
    try {
        const Options options = Parse(argc, argv);
        std::optional<oneapi::tbb::global_control> threads;
        if (options.threads > 0)
            threads.emplace(oneapi::tbb::global_control::max_allowed_parallelism,
                            static_cast<std::size_t>(options.threads));
        std::printf("type 5, %.1f s shutters, %s, %d acquisitions per mode\n", options.seconds,
                    options.packets_per_second > 0
                        ? (std::to_string(options.packets_per_second / 1e6) + " M packets/s").c_str()
                        : "as fast as the host reads",
                    options.acquisitions);
        Bench bench(options);
        std::printf("resident before the first acquisition (emulator, patterns, libraries): %.1f MB, at most %.1f MB\n",
                    StatusMb("VmRSS:"), PeakRssMb());
        bool ok = true;
        for (const std::string& mode : bench.Expand(options.modes)) ok = bench.RunMode(mode) && ok;
        return ok ? 0 : 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 2;
    }
}
