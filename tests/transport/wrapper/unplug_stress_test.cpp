// Unplugging a detector while a bulk stream, a monitor read, control requests and string
// descriptor reads run through the wrapper, each on a thread of its own, round after round with
// the unplug at a different moment. Run under AddressSanitizer and ThreadSanitizer: only the
// Context's event thread may handle libusb events, so that no thread's disconnect handling
// touches a transfer another thread has already freed.
#include <gtest/gtest.h>

#include <libusb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "test_kit/log_capture.hpp"
#include "cywrapper/cywrapper.hpp"
#include "test_buffer.hpp"
#include "vexo_emu/emulator.hpp"

namespace {

using namespace std::chrono_literals;
namespace cy = cywrapper::cyusb;
using vexo_test::TestBuffer;

constexpr int kRounds = 30;
// Every wait is bounded. The per-transfer time-outs are longer than a round takes, so only the
// unplug ends a worker.
constexpr auto kWait = 10s;
constexpr unsigned kTransferTimeoutMs = 20000;

// How a worker ended: the libusb code of the cyusb::Error that ended it, or what else it threw.
struct Ended {
    int code = 0;
    std::string other;
};

// One thread repeating `step` until it throws; `count` counts the steps that returned.
struct Worker {
    std::string name;
    std::shared_ptr<std::atomic<int>> count = std::make_shared<std::atomic<int>>(0);
    std::future<Ended> result;

    Worker(std::string worker_name, std::function<void()> step) : name(std::move(worker_name)) {
        result = std::async(std::launch::async, [step = std::move(step), count = count] {
            try {
                for (;;) {
                    step();
                    ++*count;
                }
            } catch (const cy::Error& e) {
                return Ended{e.GetErrorCode(), {}};
            } catch (const std::exception& e) {
                return Ended{0, e.what()};
            }
        });
    }
};

bool WaitUntil(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// A control request that the emulated controller answers, and the length of its answer.
struct ControlRequest {
    const char* name;
    std::uint8_t request_type;
    std::uint8_t request;
    std::uint16_t length;
};
constexpr ControlRequest kRequests[] = {
    {"device status", 0x80, 0x00, 2},
    {"firmware identifier", 0xC0, 0xB0, 32},
    {"status probe", 0x40, 0x00, 0},
};

class UnplugStress : public ::testing::Test {
protected:
    void SetUp() override { emulator_ = std::make_unique<vexo_emu::Emulator>(); }
    void TearDown() override { emulator_.reset(); }

    // One round on a newly attached device: the workers start, and once each has done
    // `warmup` steps the device is unplugged. Every worker must then end with "no device".
    void Round(int round, int warmup) {
        vexo_emu::DeviceProfile profile;
        profile.device_type = 7;  // bulk data on 0x81, monitor records on 0x82
        profile.serial = fmt::format("STRESS-{}", round);
        profile.streams = {0x81};  // full transfers for as long as the host asks
        vexo_emu::Device& emu = emulator_->Attach(profile);
        // Two monitor reads are answered, later ones wait for records that never come.
        const vexo_emu::MonitorRecord records[] = {vexo_emu::MonitorRecord::Value(1, 2.0f, 3)};
        emu.PushMonitorRecords(records);
        emu.PushMonitorRecords(records);

        // An unplug is no error of the library's.
        vexo_test::LogCapture errors(vexo::log::kVerbosityError);
        // Destroyed in reverse order: the workers are collected before the endpoints, the
        // device and the Context go.
        auto context = std::make_shared<cy::Context>();
        cy::Device device = cywrapper::Open(context, "usb:sn:" + *profile.serial);
        ASSERT_EQ(libusb_claim_interface(device.Handle(), 0), 0);
        cy::BulkEndPoint bulk = cywrapper::BulkInEndPointOf(device, 0x81);
        cy::InterruptEndPoint monitor = cywrapper::InterruptInEndPointOf(device, 0x82);
        std::vector<cy::ControlEndPoint> controls;
        for (std::size_t i = 0; i < std::size(kRequests); ++i) controls.push_back(cywrapper::ControlEndPoint0Of(device));
        TestBuffer stream;

        std::vector<Worker> workers;
        // Odd rounds read with the queued engine, even ones with the blocking loop.
        const unsigned queued = round % 2 == 1 ? 4 : 0;
        workers.emplace_back(fmt::format("bulk stream ({} queued)", queued), [&, queued] {
            cywrapper::ReadPipe(bulk, stream, 1, queued, kTransferTimeoutMs);
        });
        workers.emplace_back("monitor read", [&] {
            unsigned char packet[64];
            cywrapper::InterruptRead(monitor, packet, sizeof packet, kTransferTimeoutMs);
        });
        for (std::size_t i = 0; i < std::size(kRequests); ++i) {
            workers.emplace_back(kRequests[i].name, [&, i] {
                const ControlRequest& r = kRequests[i];
                unsigned char data[64] = {};
                using namespace cywrapper::setup_packet;
                const int n = cywrapper::ControlTransfer(controls[i], RequestType{r.request_type}, Request{r.request},
                                                         Value{0}, Index{0}, data, Length{r.length}, kTransferTimeoutMs);
                if (n != (r.length == 0 ? 1 : r.length))
                    throw std::runtime_error(fmt::format("answered with {} bytes", n));
            });
        }
        workers.emplace_back("serial number", [&] {
            if (cywrapper::SerialNumber(device) != *profile.serial) throw std::runtime_error("wrong serial number");
        });

        // Not ASSERTs: the unplug must come whatever happened, or the workers would not end.
        EXPECT_TRUE(WaitUntil([&] {
            // The bulk worker's one step never returns: its progress is the buffers it filled.
            if (stream.Commits() < warmup) return false;
            for (std::size_t i = 1; i < workers.size(); ++i) {
                // Only two monitor reads can be answered.
                const int needed = i == 1 ? std::min(warmup, 2) : warmup;
                if (*workers[i].count < needed) return false;
            }
            return true;
        })) << "the workers did not get going";
        if (warmup > 0) {
            EXPECT_TRUE(emu.WaitForPendingTransfers(0x82, 1, kWait));
        }
        emu.Unplug();

        for (Worker& w : workers) {
            SCOPED_TRACE(w.name);
            ASSERT_EQ(w.result.wait_for(kWait), std::future_status::ready) << "still running after the unplug";
            const Ended ended = w.result.get();
            EXPECT_EQ(ended.code, LIBUSB_ERROR_NO_DEVICE) << ended.other;
        }
        // Every buffer came back once, and nothing is left in flight on the device's side.
        EXPECT_EQ(stream.Outstanding(), 0u);
        EXPECT_EQ(stream.DoubleReturns(), 0);
        const std::uint8_t endpoints[] = {0x00, 0x81, 0x82};
        for (std::uint8_t endpoint : endpoints) EXPECT_EQ(emu.PendingTransfers(endpoint), 0u) << +endpoint;
        for (const auto& line : errors.Lines()) ADD_FAILURE() << "logged: " << line.message;
    }

    std::unique_ptr<vexo_emu::Emulator> emulator_;
};

TEST_F(UnplugStress, EveryThreadEndsWithTheDeviceGoneAndNothingInFlight) {
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(fmt::format("round {}", round));
        // From "at once" (perhaps before a worker submitted anything) to well into the stream.
        Round(round, (round / 2) % 4 * 2);
        if (HasFatalFailure()) return;
    }
}

}  // namespace
