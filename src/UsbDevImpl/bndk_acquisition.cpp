// The first family's acquisition: modes, trigger modes, the shutter, and the two threads that
// receive and hand on the data.
//
// One acquisition at a time. Begin stores the running acquisition under acquisition_mutex_;
// End takes it out under the lock and collects it outside, so an abort on another thread only
// ever stops the device and cancels the transfers, and never touches a future End waits on.
#include <chrono>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "vexo/chip_mode.h"
#include "vexo_log/log.hpp"
#include "vexo_pipeline/data_factories.hpp"
#include "vexo_sdkcpp/exceptions.hpp"
#include "vexo_usbdev/bndk_v2_x.hpp"

namespace vexo_usbdev::brindak {
namespace {

constexpr unsigned kTimeout = v2_x::kTimeoutMs;
constexpr std::string_view kChannel = "1";
constexpr const char* kNotStarted = "Acquisition not started";

using vexo_pipeline::Tpx3DataFactory;

enum class ReadOut { frame_based, data_driven };

struct ModeEntry {
    std::string_view command;
    ReadOut read_out;
    bool binned;
};

// By index of acquisition_mode::mode_list.
constexpr ModeEntry kModes[] = {
    {"OP_TOATOT_SEQ", ReadOut::frame_based, false}, {"OP_ITOT_SEQ", ReadOut::frame_based, false},
    {"OP_TOATOT_DD", ReadOut::data_driven, false},  {"OP_TOATOT_SEQ", ReadOut::frame_based, false},
    {"OP_ITOT_SEQ", ReadOut::frame_based, false},   {"OP_TOATOT_DD", ReadOut::data_driven, false},
    {"OP_TOATOT_DD", ReadOut::data_driven, false},  {"OP_TOATOT_DD", ReadOut::data_driven, true},
    {"OP_TOATOT_DD", ReadOut::data_driven, true},   {"OP_TOATOT_DD", ReadOut::data_driven, true},
};
static_assert(std::size(kModes) == std::size(acquisition_mode::mode_list));

// The mode's index, or -1.
int ModeIndex(std::string_view mode) {
    for (std::size_t i = 0; i < std::size(acquisition_mode::mode_list); ++i)
        if (acquisition_mode::mode_list[i] == mode) return static_cast<int>(i);
    return -1;
}

void CheckChannel(std::string_view channel) {
    if (channel != kChannel) throw std::out_of_range("Acquisition channel out of range");
}

bool ShutterDurationMode(std::string_view trigger) {
    return trigger == trigger_mode::kSoftwareStartShutterDuration ||
           trigger == trigger_mode::kHardwareStartShutterDuration;
}

std::shared_ptr<vexo_pipeline::ITpx3DataHandler> MakeHandler(
    int mode, vexo_pipeline::DataCallback callback,
    const std::optional<Tpx3Pipeline::Binning::ScanParameters>& scan, int full_transfer) {
    if (kModes[mode].binned && !scan)
        throw std::runtime_error("Invalid type of acquisition mode parameters");
    switch (mode) {
    case 0: return Tpx3DataFactory::CreateTpx3SeqToaTotHandler(std::move(callback));
    case 1: return Tpx3DataFactory::CreateTpx3SeqItotEventHandler(std::move(callback));
    case 2: return Tpx3DataFactory::CreateTpx3DdToaTotHandler(std::move(callback), full_transfer);
    case 3: return Tpx3DataFactory::CreateTpx3SeqToaTotVecHandler(std::move(callback));
    case 4: return Tpx3DataFactory::CreateTpx3SeqItotEventVecHandler(std::move(callback));
    case 5: return Tpx3DataFactory::CreateTpx3DdToaTotVecHandler(std::move(callback), full_transfer);
    case 6: return Tpx3DataFactory::CreateTpx3SortedDdToaTotHandler(std::move(callback), full_transfer);
    case 7: return Tpx3DataFactory::CreateTpx3BinnedPacketsHandler(std::move(callback), *scan, full_transfer);
    case 8: return Tpx3DataFactory::CreateTpx3BinnedCountSumsHandler(std::move(callback), *scan, full_transfer);
    case 9: return Tpx3DataFactory::CreateTpx3BinnedItotSumsHandler(std::move(callback), *scan, full_transfer);
    default: throw std::runtime_error("Invalid acquisition mode");
    }
}

bool Ready(const std::shared_future<void>& done) {
    return done.valid() && done.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

}  // namespace

int ShutterTicks(float seconds) {
    // The product is a float, as the duration is: 0.001 s is 40,000 ticks, where the float's
    // binary excess carried into double would make it 40,001 (and 0.05 s 2,000,001). Its limit
    // is checked in double before the conversion, so no undefined conversion is reached; a
    // product too large for a float is infinite and refused.
    const double ticks = std::ceil(static_cast<double>(seconds * 40'000'000.0f));
    if (!std::isfinite(ticks) || ticks < 0 || ticks > static_cast<double>(std::numeric_limits<int>::max()))
        throw std::out_of_range(fmt::format("Shutter duration {} s is out of range", seconds));
    return static_cast<int>(ticks);
}

// ---------------------------------------------------------------------------------------------
// Modes and polarity

void v2_x::RefuseWhileAcquiring(std::string_view what) const {
    std::lock_guard lock(acquisition_mutex_);
    if (acquisition_state_ == AcquisitionState::configuring)
        throw vexo_sdkcpp::exception::InvalidOperation(fmt::format("{:s} while a pixel matrix is written", what));
    if (acquisition_state_ != AcquisitionState::idle)
        throw vexo_sdkcpp::exception::InvalidOperation(fmt::format("{:s} while an acquisition runs", what));
}

int v2_x::GetAcquisitionModeCount() const { return static_cast<int>(std::size(acquisition_mode::mode_list)); }

std::string_view v2_x::GetAcquisitionModeName(int index) const {
    if (index < 0 || index >= GetAcquisitionModeCount()) throw std::out_of_range("Acquisition mode out of range");
    return acquisition_mode::mode_list[index];
}

void v2_x::SelectAcquisitionMode(std::string_view mode) {
    const int index = ModeIndex(mode);
    if (index < 0 || kModes[index].binned) throw std::runtime_error("Acquisition mode not supported");
    RefuseWhileAcquiring("The acquisition mode cannot change");
    items_.InvokeCommand(kModes[index].command, kTimeout);
    ForgetOtherModesMemory(mode);
    acquisition_mode_ = std::string(mode);
    stream_.EnusureReceiveNotHalted();
}

void v2_x::ForgetOtherModesMemory(std::string_view mode) {
    // The memory kept warm is the last mode's buffers and arrays; another mode asks for other
    // sizes, and would find its own memory beside them for the rest of the process. Letting
    // the handle go trims the caches (no acquisition runs here), unless another open device
    // keeps them warm.
    if (mode == acquisition_mode_) return;
    warm_acquisition_memory_.reset();
    warm_acquisition_memory_ = vexo_pipeline::Tpx3DataFactory::KeepAcquisitionMemoryWarm();
}

void v2_x::SelectAcquisitionModeEx(std::string_view mode, void* params) {
    const int index = ModeIndex(mode);
    if (index < 0 || !kModes[index].binned) throw std::runtime_error("Acquisition mode not supported");
    if (params == nullptr) throw vexo_sdkcpp::exception::NullPointer("Scan parameters missing");
    // The caller's block is read once; everything is checked before anything is sent.
    scan_params block;
    std::memcpy(&block, params, sizeof block);
    if (block.width_ == 0 || block.height_ == 0 || block.dwell_time_ == 0)
        throw std::out_of_range("Scan parameters must not be zero");
    Tpx3Pipeline::Binning::ScanParameters scan;
    const double bin_width = static_cast<double>(block.dwell_time_) * 16.0 / 25.0;
    if (!(bin_width < 18446744073709551616.0)) throw std::out_of_range("Scan dwell time out of range");
    scan.binWidth = static_cast<std::uint64_t>(bin_width);
    scan.binsPerLine = block.width_;
    scan.lineCount = block.height_;
    try {
        Tpx3Pipeline::Binning::ValidateScanParameters(scan);
    } catch (const std::invalid_argument& e) {
        throw std::out_of_range(e.what());
    }
    RefuseWhileAcquiring("The acquisition mode cannot change");
    items_.InvokeCommand(kModes[index].command, kTimeout);
    ForgetOtherModesMemory(mode);
    scan_parameters_ = scan;
    acquisition_mode_ = std::string(mode);
    stream_.EnusureReceiveNotHalted();
}

int v2_x::GetChipPolarity() const { return items_.GetState("TPX_CHIP_POLARITY", kTimeout); }

void v2_x::SetChipPolarity(int polarity) {
    VEXO_LOG_INFO("Loading configuration \"polarity = {:s}\"", polarity == 0 ? "negative" : "positive");
    items_.SetState("TPX_CHIP_POLARITY", polarity, kTimeout);
}

// ---------------------------------------------------------------------------------------------
// Trigger modes and shutter

int v2_x::GetTriggerModeCount() const { return hardware_triggers_ ? 4 : 1; }

std::string_view v2_x::GetTriggerModeId(int index) const {
    if (index < 0 || index >= GetTriggerModeCount()) throw std::out_of_range("Trigger mode out of range");
    return trigger_mode::trigger_list[index];
}

void v2_x::SelectTriggerMode(std::string_view mode) {
    int index = -1;
    for (int i = 0; i < GetTriggerModeCount(); ++i)
        if (trigger_mode::trigger_list[i] == mode) index = i;
    if (index < 0) throw std::out_of_range("Trigger mode out of range");
    RefuseWhileAcquiring("The trigger mode cannot change");
    if (mode == trigger_mode::kHardwareStartStopLevel) items_.InvokeCommand("TRIG_I_LEVEL", kTimeout);
    if (mode == trigger_mode::kHardwareStartStopEdge) items_.InvokeCommand("TRIG_I_EDGE", kTimeout);
    if (mode == trigger_mode::kHardwareStartShutterDuration) items_.InvokeCommand("TRIG_I_1PULSE", kTimeout);
    shutter_seconds_ = 0;
    items_.SetState("TPX_SHUT_DUR", 0, kTimeout);
    // Stored last: a refused request leaves the earlier mode.
    trigger_mode_ = std::string(mode);
}

void v2_x::SetShutterDuration(float seconds) {
    const bool allowed = hardware_triggers_ ? !trigger_mode_.empty()
                                            : trigger_mode_ == trigger_mode::kSoftwareStartShutterDuration;
    if (!allowed) throw std::runtime_error("Not supported in current trigger mode");
    const int ticks = ShutterTicks(seconds);
    items_.SetState("TPX_SHUT_DUR", ticks, kTimeout);
    shutter_seconds_ = seconds;
}

void v2_x::TriggerShutter() {
    if (trigger_mode_ != trigger_mode::kSoftwareStartShutterDuration)
        throw std::runtime_error(hardware_triggers_ ? "Not supported in current trigger mode"
                                                    : "Trigger mode not selected");
    {
        std::lock_guard lock(acquisition_mutex_);
        if (acquisition_state_ != AcquisitionState::running) throw std::runtime_error(kNotStarted);
        // A shutter nobody receives would leave its data for the next acquisition.
        if (Ready(acquisition_.producer_done))
            throw std::runtime_error("The acquisition's data receive has ended; end the acquisition");
    }
    items_.InvokeCommand("TPX_SHUT_IMM", v2_x::kShutterTimeoutMs);
}

// ---------------------------------------------------------------------------------------------
// Acquisition

std::string_view v2_x::GetAcqChannelId(int index) const {
    if (index != 0) throw std::out_of_range("Acquisition channel out of range");
    return kChannel;
}

void v2_x::BeginAcquire(std::string_view channel) {
    CheckChannel(channel);
    std::unique_lock lock(acquisition_mutex_);
    // The matrix read-back holds the data stream the acquisition would receive on.
    if (acquisition_state_ == AcquisitionState::configuring)
        throw vexo_sdkcpp::exception::InvalidOperation("A pixel matrix is being written");
    if (acquisition_state_ != AcquisitionState::idle)
        throw vexo_sdkcpp::exception::InvalidOperation("Acquisition already begun");
    if (ShutterDurationMode(trigger_mode_) && shutter_seconds_ == 0)
        throw std::runtime_error("Shutter duration not set");
    auto callback = acquisition_callbacks_().GetAcqCallbackForChannel(kChannel);
    const int mode = ModeIndex(acquisition_mode_);
    if (mode < 0) throw std::runtime_error("Invalid acquisition mode");
    const bool continuous = trigger_mode_ != trigger_mode::kSoftwareStartShutterDuration;
    if (trigger_mode_.empty()) throw std::runtime_error("Unexpected operation or trigger mode");
    const int full_transfer = kModes[mode].read_out == ReadOut::data_driven ? stream_.Tpx3DataDrivenTransferBytes()
                                                                            : vexo_pipeline::kTpx3FullTransferBytes;
    Acquisition acquisition;
    acquisition.handler = MakeHandler(mode, std::move(callback), scan_parameters_, full_transfer);

    IBndkDataStream& stream = stream_;
    vexo_impl::IDataProducerConsumer::ReceiveOperation receive;
    if (kModes[mode].read_out == ReadOut::data_driven)
        receive = continuous ? [&stream](auto callbacks) { return stream.Tpx3ReceiveDataDrivenPacketsContinuously(std::move(callbacks)); }
                             : vexo_impl::IDataProducerConsumer::ReceiveOperation(
                                   [&stream](auto callbacks) { return stream.Tpx3ReceiveDataDrivenPackets(std::move(callbacks)); });
    else
        receive = continuous ? [&stream](auto callbacks) { return stream.Tpx3ReceiveFrameBasedPacketsContinuously(std::move(callbacks)); }
                             : vexo_impl::IDataProducerConsumer::ReceiveOperation(
                                   [&stream](auto callbacks) { return stream.Tpx3ReceiveFrameBasedPackets(std::move(callbacks)); });

    acquisition.path = vexo_impl::IDataProducerConsumer::Create();
    auto done = std::make_shared<std::promise<void>>();
    acquisition.producer_done = done->get_future().share();
    acquisition.producer = std::async(std::launch::async, [path = acquisition.path, receive, done] {
        struct MarkDone {
            std::promise<void>& promise;
            ~MarkDone() { promise.set_value(); }
        } mark{*done};
        return path->Produce(receive);
    });
    try {
        acquisition.consumer = std::async(std::launch::async, [path = acquisition.path, handler = acquisition.handler] {
            return path->ConsumeTpx3(handler);
        });
    } catch (...) {
        acquisition.path->StopWaitingForRoom();  // nobody will make room
        stream_.AbortReceive();
        lock.unlock();
        Collect(std::move(acquisition), true);
        throw;
    }

    // The exposure starts only once the transfers wait for its data; a failure from here on
    // stops everything that runs, so no thread is left behind.
    std::exception_ptr failure;
    try {
        acquisition.path->WaitUntilProducerSubmitTransfers();
        if (Ready(acquisition.producer_done))
            throw std::runtime_error("The data receive ended before the exposure began");
        items_.InvokeCommand("TPX_T0_SYNC", kTimeout);
        if (continuous) items_.InvokeCommand("TPX_SHUT_EXT", kTimeout);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        acquisition.path->StopWaitingForRoom();
        stream_.AbortReceive();
        lock.unlock();
        std::exception_ptr collected;
        try {
            Collect(std::move(acquisition), true);
        } catch (...) {
            collected = std::current_exception();
        }
        // The receive's own failure says more than "ended before the exposure".
        std::rethrow_exception(collected ? collected : failure);
    }
    aborted_ = false;
    acquisition_ = std::move(acquisition);
    acquisition_state_ = AcquisitionState::running;
}

void v2_x::EndAcquire(std::string_view channel) {
    CheckChannel(channel);
    Acquisition acquisition;
    bool drain = false;
    {
        std::lock_guard lock(acquisition_mutex_);
        if (acquisition_state_ != AcquisitionState::running) throw std::runtime_error(kNotStarted);
        acquisition = std::move(acquisition_);
        acquisition_ = {};
        // An abort meanwhile still sees the receive and its queue.
        acquisition_.producer_done = acquisition.producer_done;
        acquisition_.path = acquisition.path;
        drain = aborted_;
        acquisition_state_ = AcquisitionState::ending;
    }
    struct BackToIdle {
        v2_x& model;
        ~BackToIdle() {
            std::lock_guard lock(model.acquisition_mutex_);
            model.acquisition_ = {};
            model.acquisition_state_ = AcquisitionState::idle;
        }
    } idle{*this};
    Collect(std::move(acquisition), drain);
}

void v2_x::AbortAcquisition(std::string_view channel) {
    CheckChannel(channel);
    std::shared_future<void> done;
    {
        std::lock_guard lock(acquisition_mutex_);
        done = acquisition_.producer_done;
        if (acquisition_state_ == AcquisitionState::running || acquisition_state_ == AcquisitionState::ending)
            aborted_ = true;
        // The stream's thread may be waiting for the consumer to make room, and the consumer
        // for the data callback that called this abort: let the stream go on, so that the stop
        // request below and the cancellation are handled at once.
        if (acquisition_.path) acquisition_.path->StopWaitingForRoom();
    }
    try {
        items_.InvokeCommand("TPX_SHUT_STOP", kShutterStopTimeoutMs);
    } catch (const std::exception& e) {
        VEXO_LOG_DEBUG("Shutter stop on abort failed: {:s}", e.what());
    }
    // A producer that ends by itself now leaves its data to the consumer; otherwise the
    // transfers are cancelled.
    if (done.valid() && done.wait_for(std::chrono::milliseconds(kAbortGraceMs)) == std::future_status::ready) return;
    stream_.AbortReceive();
}

void v2_x::Collect(Acquisition acquisition, bool drain) {
    std::exception_ptr producer_failure;
    std::exception_ptr consumer_failure;
    if (acquisition.producer.valid()) {
        try {
            acquisition.producer.get();
        } catch (...) {
            producer_failure = std::current_exception();
        }
    }
    if (acquisition.consumer.valid()) {
        try {
            acquisition.consumer.get();
        } catch (...) {
            consumer_failure = std::current_exception();
        }
    }
    const vexo::FailureSummary dropped =
        acquisition.path ? acquisition.path->GetConsumerFailures() : vexo::FailureSummary{};
    const vexo::FailureSummary handler_failures =
        acquisition.handler ? acquisition.handler->GetFailures() : vexo::FailureSummary{};
    // The sorted and binned handlers deliver on their own threads until released.
    acquisition.handler.reset();
    acquisition.path.reset();
    {
        // An abort that came while the threads were collected left the device as much as one
        // before.
        std::lock_guard lock(acquisition_mutex_);
        drain = drain || aborted_;
    }
    if (drain || producer_failure) StopAndDrain();
    if (producer_failure) std::rethrow_exception(producer_failure);
    if (consumer_failure) std::rethrow_exception(consumer_failure);
    if (dropped.count != 0)
        throw std::runtime_error(fmt::format("{} acquisition buffer(s) dropped; the first: {:s}", dropped.count,
                                             dropped.firstMessage));
    if (handler_failures.count != 0)
        throw std::runtime_error(fmt::format("{} acquisition data failure(s); the first: {:s}", handler_failures.count,
                                             handler_failures.firstMessage));
}

void v2_x::StopAndDrain() noexcept {
    try {
        items_.InvokeCommand("TPX_SHUT_STOP", kShutterStopTimeoutMs);
    } catch (const std::exception& e) {
        VEXO_LOG_DEBUG("Shutter stop failed: {:s}", e.what());
    }
    try {
        stream_.EnusureReceiveNotHalted();
    } catch (const std::exception& e) {
        VEXO_LOG_WARNING("The data endpoint could not be drained: {:s}", e.what());
    }
}

v2_x::~v2_x() {
    // The threads use the stream and the items, which outlive the model, and the handler,
    // which this releases: stop them before any member goes.
    Acquisition acquisition;
    {
        std::lock_guard lock(acquisition_mutex_);
        if (acquisition_state_ == AcquisitionState::idle) return;
        acquisition = std::move(acquisition_);
    }
    if (acquisition.path) acquisition.path->StopWaitingForRoom();
    try {
        items_.InvokeCommand("TPX_SHUT_STOP", kShutterStopTimeoutMs);
    } catch (...) {
    }
    try {
        stream_.AbortReceive();
        Collect(std::move(acquisition), false);
    } catch (const std::exception& e) {
        VEXO_LOG_WARNING("Acquisition ended at close: {:s}", e.what());
    } catch (...) {
    }
}

}  // namespace vexo_usbdev::brindak
