// The monitor pipe against the emulator: record decoding, corrupt tails, silence, observers
// that run without the endpoint's lock, unplug, and closing the device while the model's
// monitor thread reads.
#include <atomic>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cywrapper/errors.hpp"
#include "test_kit/log_capture.hpp"
#include "test_model.hpp"
#include "vexo_cyusb/monitor_pipe.hpp"
#include "vexo_log/log.hpp"
#include "vexo_sdkcpp/exceptions.hpp"

namespace opening_test {
namespace {

namespace cy = cywrapper::cyusb;
using ::testing::ElementsAre;

// Writes the value's bits and the timestamp lowest byte first by shifting, so the layout does not
// depend on the host. The value is a float even for an int monitor; the conversion is part of what
// is tested.
std::vector<std::uint8_t> Record(std::uint8_t index, std::uint8_t flags, float value, std::uint32_t ts) {
    std::vector<std::uint8_t> r(10);
    r[0] = index;
    r[1] = flags;
    std::uint32_t raw;
    std::memcpy(&raw, &value, 4);
    for (int i = 0; i < 4; ++i) r[2 + i] = static_cast<std::uint8_t>(raw >> (8 * i));
    for (int i = 0; i < 4; ++i) r[6 + i] = static_cast<std::uint8_t>(ts >> (8 * i));
    return r;
}

// Parts may have any length, so a transfer can end in the middle of a record.
std::vector<std::uint8_t> Concat(std::initializer_list<std::vector<std::uint8_t>> parts) {
    std::vector<std::uint8_t> all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

// Covers the ways a lookup can turn out: two data types that are reported, a type that is not
// ("double" at index 3), and an exception for any other index.
struct Mapper : vexo_impl::IMonitorIdMapper {
    std::pair<std::string_view, std::string_view> GetMonitorIdAndDataTypeForIndex(unsigned index) override {
        switch (index) {
            case 1: return {"TEMP", "float"};
            case 2: return {"STATE", "int"};
            case 3: return {"ODD", "double"};
            default: throw std::out_of_range("unknown monitor index");
        }
    }
};

// Turns each call into a line of text so that order and arguments compare at once. The two digits
// are warning and error: "10" is a warning alone. The hook `inside` runs before the line is
// stored, so a call whose hook destroys the pipe is still recorded.
struct Observer : vexo_impl::IMonitorObserver {
    std::vector<std::string> calls;
    std::function<void()> inside;
    void OnMonitorUnavailable(std::string_view id, unsigned ts) override {
        if (inside) inside();
        calls.push_back(fmt::format("unavailable {} {}", id, ts));
    }
    void OnMonitorFloatValueUpdate(std::string_view id, float v, bool w, bool e, unsigned ts) override {
        if (inside) inside();
        calls.push_back(fmt::format("float {} {} {:d}{:d} {}", id, v, w, e, ts));
    }
    void OnMonitorIntValueUpdate(std::string_view id, int v, bool w, bool e, unsigned ts) override {
        if (inside) inside();
        calls.push_back(fmt::format("int {} {} {:d}{:d} {}", id, v, w, e, ts));
    }
};

// Opens an emulated device for each test and puts a monitor pipe with a short time-out on its
// context. Tests queue bytes on endpoint 0x82 and then call Read, which takes one transfer and
// passes its records to the observer.
class MonitorPipe : public EmulatedDetector {
protected:
    void SetUp() override {
        EmulatedDetector::SetUp();
        // The interrupt endpoint carries 64 bytes per interval, enough for six ten-byte records;
        // the longest transfer queued in these tests is 30 bytes.
        device_ = &Attach(8, "M8", [](vexo_emu::DeviceProfile& s) {
            // Room for several records per transfer.
            s.endpoints = std::vector<vexo_emu::EndpointProfile>{
                {.address = 0x81, .kind = vexo_emu::TransferKind::kBulk, .max_packet_size = 1024, .max_burst = 15},
                {.address = 0x01, .kind = vexo_emu::TransferKind::kBulk, .max_packet_size = 1024, .max_burst = 15},
                {.address = 0x82, .kind = vexo_emu::TransferKind::kInterrupt, .max_packet_size = 64,
                 .bytes_per_interval = 64, .interval = 1}};
        });
        context_ptr_ = &Open("usb:sn:M8");
        pipe_ = std::make_unique<vexo_cyusb::MonitorInterruptPipe>(*context_ptr_, 300);
        pipe_->RegisterIdMapper(mapper_);
    }
    void TearDown() override {
        // The pipe was built on the context, so it goes before the base class takes down the
        // device. If a test has already emptied pipe_, the reset does nothing.
        pipe_.reset();
        EmulatedDetector::TearDown();
    }
    // Returns the number of bytes received, not the number of records reported. The limit of 10 s
    // is far above the pipe's own time-out, so a silent read ends by itself first.
    std::size_t Read(Observer& observer) {
        return FinishWithin(10s, "MonitorReceiveFrame", [&] { return pipe_->MonitorReceiveFrame(observer); });
    }
    // Both pointers refer to objects that Attach and Open hand out by reference; the fixture does
    // not own them.
    vexo_emu::Device* device_ = nullptr;
    vexo_cyusb::Context* context_ptr_ = nullptr;
    Mapper mapper_;
    std::unique_ptr<vexo_cyusb::MonitorInterruptPipe> pipe_;
};

TEST_F(MonitorPipe, RecordsAreReportedInOrderWithTheirFlags) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        std::vector<std::string> calls;
        bool corrupt;
    };
    // In the flags, 0x08 marks a valid record, 0x01 an available value, 0x02 a warning and 0x04 an
    // error. So 0x0B with 2.9 becomes int 2 with "10", and 0x0D with -2.9 becomes -2 with "01",
    // truncated toward zero. Without 0x08 a record is passed over silently; with 0x08 alone it is
    // reported as unavailable.
    const Case cases[] = {
        {"two records", Concat({Record(1, 0x09, 21.5f, 7), Record(2, 0x0B, 2.9f, 8)}),
         {"float TEMP 21.5 00 7", "int STATE 2 10 8"}, false},
        {"two records and a tail", Concat({Record(1, 0x09, 21.5f, 7), Record(2, 0x0D, -2.9f, 8), {1, 2, 3, 4, 5}}),
         {"float TEMP 21.5 00 7", "int STATE -2 01 8"}, true},
        {"nine bytes", std::vector<std::uint8_t>(9, 0x08), {}, true},
        {"valid but unavailable; invalid; everything", Concat({Record(1, 0x08, 0, 1), Record(1, 0x00, 3, 2), Record(1, 0x0F, 3, 3)}),
         {"unavailable TEMP 1", "float TEMP 3 11 3"}, false},
        // A record the mapper does not know, or of an unknown type, does not lose the next one.
        {"unknown index, unknown type", Concat({Record(9, 0x09, 1, 1), Record(3, 0x09, 1, 2), Record(2, 0x09, 4.0f, 3)}),
         {"int STATE 4 00 3"}, false},
        {"int beyond range is clamped", Record(2, 0x09, 1e12f, 4), {"int STATE 2147483647 00 4"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new capture and a new observer for each case keep warnings and calls of one case out
        // of the next.
        vexo_test::LogCapture log;
        device_->PushIn(0x82, {c.bytes, false});
        Observer observer;
        // The count covers the whole transfer, including a broken tail and records that were not
        // reported: two records and five stray bytes give 25.
        EXPECT_EQ(Read(observer), c.bytes.size());
        EXPECT_EQ(observer.calls, c.calls);
        const auto warnings = log.Messages(vexo::log::kVerbosityWarning);
        // Counted by its text, because a rejected record also logs a warning and must not be taken
        // for a corrupt frame.
        EXPECT_EQ(std::count(warnings.begin(), warnings.end(), "Received corrupted monitor frame."), c.corrupt ? 1 : 0);
    }
}

// The mapper throws for index 9. The read survives that, logs the exception's text as a warning
// and the record's fields as information. The value appears as raw bits, 3F800000h for 1.0, since
// without a data type it cannot be interpreted.
TEST_F(MonitorPipe, RejectedRecordIsLoggedWithItsFields) {
    vexo_test::LogCapture log;
    device_->PushIn(0x82, {Record(9, 0x09, 1.0f, 77), false});
    Observer observer;
    Read(observer);
    EXPECT_THAT(log.Messages(vexo::log::kVerbosityInfo),
                ::testing::Contains("Monitor value update id=9 flags=09h value=3F800000h ts=77"));
    EXPECT_THAT(log.Messages(vexo::log::kVerbosityWarning), ::testing::Contains("unknown monitor index"));
}

// Both reads return 0, so only the log tells an empty transfer from a time-out. One capture spans
// both, and the exact match at the end also shows that the empty transfer added no warning.
TEST_F(MonitorPipe, EmptyTransferAndSilence) {
    vexo_test::LogCapture log;
    device_->PushIn(0x82, {{}, false});
    Observer observer;
    EXPECT_EQ(Read(observer), 0u);
    EXPECT_TRUE(log.Messages(vexo::log::kVerbosityWarning).empty());
    // Nothing comes: the read ends at its time-out with a warning.
    EXPECT_EQ(Read(observer), 0u);
    EXPECT_THAT(log.Messages(vexo::log::kVerbosityWarning), ElementsAre("Monitor events timeout"));
    EXPECT_TRUE(observer.calls.empty());
}

// A mapper must be registered before the first read. This second pipe on the same context has
// none, and the call throws instead of waiting for data.
TEST_F(MonitorPipe, WithoutMapperNothingIsRead) {
    vexo_cyusb::MonitorInterruptPipe bare(*context_ptr_, 300);
    Observer observer;
    EXPECT_THAT([&] { bare.MonitorReceiveFrame(observer); },
                ::testing::ThrowsMessage<vexo_sdkcpp::exception::NullPointer>(::testing::StrEq("Id mapper cannot be null")));
}

TEST_F(MonitorPipe, ObserversRunWithoutTheEndpointLock) {
    device_->PushIn(0x82, {Record(1, 0x09, 1.0f, 1), false});
    Observer observer;
    // Starts as false, so the test also fails if the observer is never called. The lock taken in
    // the hook is released when the hook returns, before the read goes on.
    bool free = false;
    observer.inside = [&] {
        std::unique_lock lock(context_ptr_->GetIntrMutex(0x82), std::try_to_lock);
        free = lock.owns_lock();
    };
    Read(observer);
    EXPECT_TRUE(free);
}

// An observer that closes the device destroys the pipe on the pipe's own thread, inside the
// read: the destructor must not wait for that read, and the read reports nothing more.
TEST_F(MonitorPipe, ObserverThatDestroysThePipeEndsItsOwnRead) {
    device_->PushIn(0x82, {Concat({Record(1, 0x09, 1.0f, 1), Record(1, 0x09, 2.0f, 2), Record(2, 0x09, 3.0f, 3)}), false});
    Observer observer;
    observer.inside = [&] { pipe_.reset(); };
    // Taken before the read, because pipe_ becomes null while the read is running.
    vexo_cyusb::MonitorInterruptPipe* pipe = pipe_.get();
    // The byte count is still that of the whole transfer, three records of ten bytes, although
    // only the first reached the observer.
    EXPECT_EQ(FinishWithin(10s, "a read whose observer destroys the pipe",
                           [&] { return pipe->MonitorReceiveFrame(observer); }),
              30u);
    EXPECT_EQ(pipe_, nullptr);
    EXPECT_THAT(observer.calls, ElementsAre("float TEMP 1 00 1"));
}

TEST_F(MonitorPipe, UnplugDuringARead) {
    // The time-out is longer than the 10 s waits below, so the read cannot end by itself and pass
    // for one ended by the unplug.
    vexo_cyusb::MonitorInterruptPipe slow(*context_ptr_, 20000);
    slow.RegisterIdMapper(mapper_);
    Observer observer;
    auto read = std::async(std::launch::async, [&] { return slow.MonitorReceiveFrame(observer); });
    // Unplugging only once the transfer is pending makes sure that a read in progress is
    // interrupted, not one that has yet to start.
    ASSERT_TRUE(device_->WaitForPendingTransfers(0x82, 1, 10s));
    device_->Unplug();
    ASSERT_EQ(read.wait_for(10s), std::future_status::ready);
    EXPECT_THROW(read.get(), cy::Error);
}

// The second family's model reads monitors on its own thread with the default 10 s time-out;
// closing the device cancels the read and the model's thread ends.
TEST_F(EmulatedDetector, CloseDuringMonitoringIsPrompt) {
    // Static, so that it outlives the model's thread, which keeps using it through the pipe.
    static Mapper mapper;
    std::atomic<int> reads{0}, ended{0};
    {
        // The worker is installed before the device is opened, under the mutex that guards the
        // shared log.
        std::lock_guard lock(Log().mutex);
        Log().workers = {[&](LibraryGetters& g) {
            auto& pipe = g.GetMonitorPipe();
            pipe.RegisterIdMapper(mapper);
            Observer observer;
            // A time-out returns 0 and the loop reads again; only an exception, such as the one
            // from a cancelled read, leaves it.
            for (;;) {
                try {
                    ++reads;
                    pipe.MonitorReceiveFrame(observer);
                } catch (const std::exception&) {
                    break;
                }
            }
            ++ended;
        }};
    }
    vexo_emu::Device& device = Attach(3, "MC");
    vexo_cyusb::Context& context = Open("usb:sn:MC");
    ASSERT_TRUE(device.WaitForPendingTransfers(0x82, 1, 10s));
    // The limit is half the default time-out, so a close that merely waited for the read to expire
    // would overrun it.
    FinishWithin(5s, "DevClose", [&] { context.DevClose(); });
    // Checked without waiting: the model's thread must have left its loop by the time DevClose
    // returns. It also uses this test's local counters, so it may not run on after the test.
    EXPECT_EQ(ended.load(), 1);
    EXPECT_TRUE(device.WaitForOpenHandles(0, 5s));
}

}  // namespace
}  // namespace opening_test
