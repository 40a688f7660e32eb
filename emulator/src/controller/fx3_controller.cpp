/*
 * Answers control requests in three stages: pick an injected fault, work out the reply, append a
 * record to the log. Unless the fault supplies the reply itself, the type bits lead to the
 * standard or the vendor branch, and the vendor branch depends on whether the boot loader or the
 * application runs. The mutex guards the shared state but is released before the board, vendor
 * handler, services or re-enumerate hook is called, so these may call back into the controller. A
 * successful jump is the only change of state; nothing here leads back to the boot loader.
 */
#include "controller/fx3_controller.hpp"

#include <algorithm>

#include "vexo_firmware/placeholder.hpp"
#include "vexo_log/log.hpp"

namespace vexo_emu::controller {
namespace {

constexpr std::uint8_t kGetStatus = 0x00;
constexpr std::uint8_t kClearFeature = 0x01;
constexpr std::uint8_t kSetFeature = 0x03;
constexpr std::uint8_t kGetDescriptor = 0x06;
constexpr std::uint8_t kGetConfiguration = 0x08;
constexpr std::uint8_t kSetConfiguration = 0x09;
constexpr std::uint8_t kGetInterface = 0x0A;
constexpr std::uint8_t kSetInterface = 0x0B;
constexpr std::uint16_t kFeatureEndpointHalt = 0;

// Shares the number 0x00 with kGetStatus; Dispatch keeps the two apart by the type bits of the
// request.
constexpr std::uint8_t kVendorStatusWord = 0x00;
constexpr std::uint8_t kVendorBootRam = 0xA0;
constexpr std::uint8_t kVendorFirmwareId = 0xB0;
constexpr std::uint8_t kVendorBootLoaderVersion = 0xC8;

constexpr std::size_t kFirmwareIdLength = 32;

}  // namespace

// The descriptors and the device are kept as references, so both must outlive the controller. The
// profile alone decides whether it begins in the boot loader or in the application.
Fx3Controller::Fx3Controller(const DeviceProfile& profile, const usbdevfs::DescriptorSet& descriptors,
                             DeviceSide& device, EndpointOps endpoints)
    : device_type_(profile.device_type),
      firmware_id_(vexo_firmware::FirmwareIdOf(profile.device_type)),
      boot_loader_version_(profile.boot_loader_version),
      descriptors_(descriptors),
      device_(device),
      endpoints_(std::move(endpoints)),
      state_(profile.boot_loader ? ControllerState::kBootLoader : ControllerState::kApplication),
      boot_loader_(profile.device_type) {}

ControlReply Fx3Controller::HandleControl(const SetupPacket& setup,
                                          std::span<const std::uint8_t> out_data) {
    // Holds a copy of the chosen fault, because the list may change as soon as the lock is
    // released.
    std::optional<Fault> fault;
    {
        std::lock_guard lock(mu_);
        // A controller that re-enumerates has left this connection once its application runs;
        // the host sees nothing more of it here (until the unplug, every request stalls).
        if (left_bus_) return ControlReply::Stall();
        // Each vendor request of the application starts with a clean status word, so the word
        // read after it explains that request.
        if (state_ == ControllerState::kApplication && setup.IsVendor() && setup.request != kVendorStatusWord)
            status_word_ = 0;
        // The first matching fault wins, in the order they were added. A negative count never runs
        // out; a positive one drops by one per match, so times = 2 hits two requests and is then
        // skipped, staying in the list with 0.
        for (Fault& f : faults_) {
            if (f.times == 0 || !f.match.Matches(setup)) continue;
            if (f.times > 0) --f.times;
            fault = f;
            break;
        }
        // Set after the word was cleared above, so a status read that follows the stall finds it.
        if (fault && fault->action == Fault::Action::kStall && fault->status_word != 0)
            status_word_ = fault->status_word;
    }

    // The lock is not held here because Vendor takes the same non-recursive mutex. Stall, no-reply
    // and replace faults skip Dispatch, so the request has no effect on the board or the boot
    // loader.
    ControlReply reply;
    if (fault && fault->action == Fault::Action::kStall) {
        reply = ControlReply::Stall();
    } else if (fault && fault->action == Fault::Action::kNoReply) {
        reply = ControlReply::NoReply(fault->data);
    } else if (fault && fault->action == Fault::Action::kReplace) {
        reply = setup.IsIn() ? ControlReply::Data(fault->data) : ControlReply::Ack();
    } else {
        reply = Dispatch(setup, out_data);
        // Shortening works on the real reply and only cuts: with length 4, an 8-byte reply becomes
        // 4 bytes and a 2-byte reply stays as it is.
        if (fault && fault->action == Fault::Action::kShort && reply.kind == ControlReply::Kind::kData &&
            reply.data.size() > fault->length)
            reply.data.resize(fault->length);
        // Written after Dispatch so that it replaces whatever word the vendor branch left behind.
        // The inner scope frees the lock before it is taken again for the log.
        if (fault && fault->action == Fault::Action::kAckWithStatus) {
            std::lock_guard lock(mu_);
            status_word_ = fault->status_word;
        }
    }

    ControlRecord record;
    record.setup = setup;
    // OUT data is kept in full, while for IN requests only the length is recorded, capped at what
    // the host asked for: a 32-byte reply to a request for 8 counts as 8.
    if (!setup.IsIn()) record.out_data.assign(out_data.begin(), out_data.end());
    record.outcome = reply.kind;
    if (setup.IsIn()) record.reply_length = std::min<std::size_t>(reply.data.size(), setup.length);
    std::lock_guard lock(mu_);
    log_.push_back(std::move(record));
    return reply;
}

ControlReply Fx3Controller::Dispatch(const SetupPacket& setup, std::span<const std::uint8_t> out_data) {
    // Bits 6 and 5 hold the request type: 0xC0 and 0x40 both give 2 (vendor), 0x80 gives 0
    // (standard), and 0x21 gives 1 (class), which stalls.
    switch ((setup.request_type >> 5) & 0x3) {
    case 0:
        return Standard(setup);
    case 2:
        return Vendor(setup, out_data);
    default:
        return ControlReply::Stall();
    }
}

ControlReply Fx3Controller::Standard(const SetupPacket& setup) {
    // Recipient 2 is an endpoint, whose address, such as 0x81, sits in the low byte of the index.
    // For other recipients that byte is ignored.
    const std::uint8_t recipient = setup.request_type & 0x1F;
    const auto endpoint = static_cast<std::uint8_t>(setup.index & 0xFF);
    switch (setup.request) {
    case kGetStatus:
        if (!setup.IsIn()) return ControlReply::Stall();
        // The reply is two bytes with the halt flag in bit 0 of the first, so a halted endpoint
        // answers 01 00.
        if (recipient == 2)
            return ControlReply::Data({static_cast<std::uint8_t>(endpoints_.is_halted(endpoint) ? 1 : 0), 0});
        return ControlReply::Data({0, 0});
    case kClearFeature:
        // Features other than the endpoint halt are acknowledged without any effect.
        if (recipient == 2 && setup.value == kFeatureEndpointHalt) endpoints_.clear_halt(endpoint);
        return ControlReply::Ack();
    case kSetFeature:
        if (recipient == 2 && setup.value == kFeatureEndpointHalt) endpoints_.halt(endpoint);
        return ControlReply::Ack();
    case kGetDescriptor: {
        if (!setup.IsIn()) return ControlReply::Stall();
        // The high byte of the value is the descriptor type and the low byte its number: 0x0302
        // asks for string descriptor 2. The index is passed on whole, since it carries the
        // language of a string.
        auto d = descriptors_.Lookup(static_cast<std::uint8_t>(setup.value >> 8),
                                     static_cast<std::uint8_t>(setup.value & 0xFF), setup.index);
        return d ? ControlReply::Data(std::move(*d)) : ControlReply::Stall();
    }
    case kGetConfiguration:
        return ControlReply::Data({1});
    case kGetInterface:
        return ControlReply::Data({0});
    case kSetConfiguration:
    case kSetInterface:
        return ControlReply::Ack();
    default:
        return ControlReply::Stall();
    }
}

// Reads state_ without locking, so the caller must hold the mutex; Vendor does. The identifier
// with its suffix must fit in 32 bytes, as the copy has no bound of its own. The rest stays zero,
// and a host asking for fewer bytes gets the front part.
std::vector<std::uint8_t> Fx3Controller::FirmwareIdReply(std::uint16_t length) const {
    const std::string id = state_ == ControllerState::kBootLoader ? firmware_id_ + " BL" : firmware_id_;
    std::vector<std::uint8_t> reply(kFirmwareIdLength, 0);
    std::copy(id.begin(), id.end(), reply.begin());
    reply.resize(std::min<std::size_t>(reply.size(), length));
    return reply;
}

// Works in two parts: under the lock it answers what the controller knows itself and copies what
// it needs, then it calls outside code without the lock. The shared pointers keep a handler or
// board alive through the call even if a setter replaces it meanwhile.
ControlReply Fx3Controller::Vendor(const SetupPacket& setup, std::span<const std::uint8_t> out_data) {
    std::shared_ptr<Device::VendorHandler> handler;
    std::shared_ptr<Board> board;
    std::function<void()> reenumerate;
    boards::DetectorServices* services = nullptr;
    bool started = false;
    {
        std::lock_guard lock(mu_);
        // This request and the version request come before the state check, so they are answered
        // in the boot loader and in the application alike.
        if (setup.request == kVendorFirmwareId)
            return setup.IsIn() ? ControlReply::Data(FirmwareIdReply(setup.length)) : ControlReply::Stall();
        if (setup.request == kVendorBootLoaderVersion) {
            if (!setup.IsIn()) return ControlReply::Stall();
            // Each of up to four version numbers takes two bytes, low byte first: 1, 2, 3 gives 01
            // 00 02 00 03 00 00 00.
            std::vector<std::uint8_t> version(8, 0);
            for (std::size_t i = 0; i < 4 && i < boot_loader_version_.size(); ++i)
                version[2 * i] = static_cast<std::uint8_t>(boot_loader_version_[i]);
            return ControlReply::Data(std::move(version));
        }
        if (state_ == ControllerState::kBootLoader) {
            if (setup.request != kVendorBootRam) return ControlReply::Stall();
            BootLoader::JumpResult jump = BootLoader::JumpResult::kFailed;
            ControlReply reply = boot_loader_.Handle(setup, out_data, &jump);
            // Reads, writes and jumps that did not start the application end here, with the boot
            // loader still active.
            if (setup.length != 0 || jump != BootLoader::JumpResult::kStarted) return reply;
            state_ = ControllerState::kApplication;
            status_word_ = 0;
            state_cv_.notify_all();
            board = board_;
            reenumerate = reenumerate_;
            // With a hook set, the request that made the jump is still acknowledged and logged;
            // the ones after it stall at the top of HandleControl.
            left_bus_ = static_cast<bool>(reenumerate_);
            started = true;
            VEXO_LOG_INFO("Emulated device of type {} started its application", device_type_);
        } else {
            if (setup.request == kVendorBootRam) return ControlReply::Stall();
            if (setup.request == kVendorStatusWord) {
                // Sending to the status word only tests it, acknowledged when zero and stalled
                // otherwise. Reading returns it low byte first and clears it, so a second read
                // gives zero.
                if (!setup.IsIn()) return status_word_ == 0 ? ControlReply::Ack() : ControlReply::Stall();
                const std::uint32_t word = status_word_;
                status_word_ = 0;
                return ControlReply::Data({static_cast<std::uint8_t>(word), static_cast<std::uint8_t>(word >> 8),
                                           static_cast<std::uint8_t>(word >> 16),
                                           static_cast<std::uint8_t>(word >> 24)});
            }
            handler = vendor_handler_;
            board = board_;
            services = services_;
        }
    }
    if (started) {
        // The jump went through: the boot loader's request completes, then the application runs
        // here or on the device that comes back after re-enumerating.
        if (reenumerate)
            reenumerate();
        else if (board)
            board->OnApplicationStarted(device_);
        return ControlReply::Ack();
    }
    // Vendor handler, board and services are asked in this order, and an empty optional passes the
    // request on. The handler can therefore override both of the others.
    std::optional<ControlReply> reply;
    if (handler) reply = (*handler)(setup, out_data);
    if (!reply && board) reply = board->HandleVendorRequest(setup, out_data, device_);
    if (!reply && services) reply = services->HandleVendor(setup, out_data);
    if (reply) return std::move(*reply);
    std::lock_guard lock(mu_);
    status_word_ = kStatusInvalidParameter;
    return ControlReply::Stall();
}

// Here the services are asked before the board, the reverse of the vendor order. Without a board,
// a transfer that the services leave alone returns true.
bool Fx3Controller::HandleBulkOut(std::uint8_t endpoint, std::span<const std::uint8_t> data) {
    std::shared_ptr<Board> board;
    boards::DetectorServices* services = nullptr;
    {
        std::lock_guard lock(mu_);
        board = board_;
        services = services_;
    }
    if (services)
        if (auto taken = services->OnBulkOut(endpoint, data)) return *taken;
    return !board || board->OnBulkOut(endpoint, data, device_);
}

ControllerState Fx3Controller::State() const {
    std::lock_guard lock(mu_);
    return state_;
}

// Returns true at once if the state already holds, and false when the timeout passes first.
// Waiting for the boot loader after the application has started can only time out.
bool Fx3Controller::WaitForState(ControllerState state, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mu_);
    return state_cv_.wait_for(lock, timeout, [&] { return state_ == state; });
}

// Returns a copy, because the boot loader has no lock of its own and hands out a reference to its
// string.
std::string Fx3Controller::LastBootError() const {
    std::lock_guard lock(mu_);
    return boot_loader_.LastError();
}

void Fx3Controller::CorruptNextReadBack() {
    std::lock_guard lock(mu_);
    boot_loader_.CorruptNextReadBack();
}

void Fx3Controller::RefuseJump(bool refuse) {
    std::lock_guard lock(mu_);
    boot_loader_.RefuseJump(refuse);
}

std::uint32_t Fx3Controller::StatusWord() const {
    std::lock_guard lock(mu_);
    return status_word_;
}

void Fx3Controller::SetStatusWord(std::uint32_t word) {
    std::lock_guard lock(mu_);
    status_word_ = word;
}

void Fx3Controller::AddFault(Fault fault) {
    std::lock_guard lock(mu_);
    faults_.push_back(std::move(fault));
}

void Fx3Controller::ClearFaults() {
    std::lock_guard lock(mu_);
    faults_.clear();
}

void Fx3Controller::SetVendorHandler(Device::VendorHandler handler) {
    std::lock_guard lock(mu_);
    // An empty function is stored as a null pointer so that Vendor skips it; calling an empty
    // std::function would throw.
    vendor_handler_ = handler ? std::make_shared<Device::VendorHandler>(std::move(handler)) : nullptr;
}

void Fx3Controller::SetBoard(std::unique_ptr<Board> board) {
    std::lock_guard lock(mu_);
    // The board arrives with a single owner and becomes shared, so that a request in progress can
    // hold on to the old one.
    board_ = std::move(board);
}

void Fx3Controller::SetServices(boards::DetectorServices* services) {
    std::lock_guard lock(mu_);
    services_ = services;
}

// Covers a device whose profile starts in the application, where no jump ever notifies the board.
// It needs SetBoard to have been called first, and does nothing in the boot loader.
void Fx3Controller::StartApplicationIfRunning() {
    std::shared_ptr<Board> board;
    {
        std::lock_guard lock(mu_);
        if (state_ != ControllerState::kApplication) return;
        board = board_;
    }
    if (board) board->OnApplicationStarted(device_);
}

void Fx3Controller::SetReenumerateHook(std::function<void()> hook) {
    std::lock_guard lock(mu_);
    reenumerate_ = std::move(hook);
}

std::vector<ControlRecord> Fx3Controller::Log() const {
    std::lock_guard lock(mu_);
    return log_;
}

void Fx3Controller::ClearLog() {
    std::lock_guard lock(mu_);
    log_.clear();
}

}  // namespace vexo_emu::controller
