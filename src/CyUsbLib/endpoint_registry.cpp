/*
 * Keeps one USB device together with its context, a locator string and the endpoints registered
 * for it. Control, bulk and interrupt endpoints share one list of variants, searched by kind and
 * address, while a map beside it holds one mutex per address for callers to take around their
 * transfers. The list has its own lock, which covers searching, adding and aborting but not the
 * later use of a returned reference. An endpoint has to be added before it or its mutex can be
 * asked for.
 */
#include "vexo_cyusb/endpoint_registry.hpp"

#include <stdexcept>

#include <fmt/format.h>

#include "cywrapper/bulk.hpp"
#include "vexo_log/log.hpp"

namespace vexo_cyusb {

namespace cy = cywrapper::cyusb;

EndpointRegistry::EndpointRegistry(std::string locator) : locator_(std::move(locator)) {}

EndpointRegistry::~EndpointRegistry() {
    // Endpoints go before the device whose handle they use, the device before the USB context.
    {
        std::lock_guard lock(endpoints_mutex_);
        endpoints_.clear();
    }
    device_ = std::monostate{};
    context_.reset();
}

void EndpointRegistry::SetCyContext(std::shared_ptr<cy::Context> context) { context_ = std::move(context); }
void EndpointRegistry::ReleaseCyContext() { context_.reset(); }

std::shared_ptr<cy::Context> EndpointRegistry::GetCyContext() { return context_; }
bool EndpointRegistry::HasCyDevice() const { return std::holds_alternative<cy::Device>(device_); }
// Needs a device set by SetCyDevice; otherwise std::get throws std::bad_variant_access, so
// HasCyDevice is the check to make first.
cy::Device& EndpointRegistry::GetCyDevice() { return std::get<cy::Device>(device_); }

const std::string& EndpointRegistry::GetDeviceLocator() { return locator_; }

void EndpointRegistry::SetCyDevice(cy::Device device) { device_ = std::move(device); }
void EndpointRegistry::ClearCyDevice() { device_ = std::monostate{}; }

void EndpointRegistry::Append(std::unique_ptr<AnyEndPoint> endpoint, unsigned char address) {
    std::lock_guard lock(endpoints_mutex_);
    // The list owns pointers, so growing it moves only those and references returned earlier by
    // the getters stay valid.
    endpoints_.push_back(std::move(endpoint));
    // Builds the mutex in place, as a std::mutex cannot be moved. An address that is added twice
    // keeps its first mutex, which a thread may be holding.
    mutexes_.try_emplace(address);
}

void EndpointRegistry::SetCyEp0(cy::ControlEndPoint endpoint) {
    Append(std::make_unique<AnyEndPoint>(std::in_place_type<cy::ControlEndPoint>, std::move(endpoint)), 0);
    VEXO_LOG_DEBUG("Found control endpoint {:#04x}", 0);
}

void EndpointRegistry::AddCyBulkEp(cy::BulkEndPoint endpoint, unsigned char address) {
    Append(std::make_unique<AnyEndPoint>(std::in_place_type<cy::BulkEndPoint>, std::move(endpoint)), address);
    // Bit 7 of a USB endpoint address is the direction: 0x81 & 0x80 is nonzero, so "in", while
    // 0x02 & 0x80 is 0, so "out".
    VEXO_LOG_DEBUG("Found bulk {:s} endpoint {:#04x}", (address & 0x80) ? "in" : "out", address);
}

void EndpointRegistry::AddCyIntrEp(cy::InterruptEndPoint endpoint, unsigned char address) {
    Append(std::make_unique<AnyEndPoint>(std::in_place_type<cy::InterruptEndPoint>, std::move(endpoint)), address);
    VEXO_LOG_DEBUG("Found interrupt {:s} endpoint {:#04x}", (address & 0x80) ? "in" : "out", address);
}

// The caller must already hold endpoints_mutex_; locking it again here would deadlock, as
// std::mutex is not recursive. An entry of another kind is passed over even if its address
// matches, and nullptr means no match.
template <class Ep>
Ep* EndpointRegistry::FindLocked(unsigned char address) {
    for (auto& entry : endpoints_) {
        if (Ep* ep = std::get_if<Ep>(entry.get()); ep != nullptr && cywrapper::EndPointAddress(*ep) == address)
            return ep;
    }
    return nullptr;
}

cy::ControlEndPoint& EndpointRegistry::GetCyEp0() {
    std::lock_guard lock(endpoints_mutex_);
    if (auto* ep = FindLocked<cy::ControlEndPoint>(0)) return *ep;
    throw std::runtime_error(fmt::format("Control endpoint {:#04x} not found", 0));
}

cy::BulkEndPoint& EndpointRegistry::GetCyBulkEp(unsigned char address) {
    std::lock_guard lock(endpoints_mutex_);
    if (auto* ep = FindLocked<cy::BulkEndPoint>(address)) return *ep;
    throw std::runtime_error(fmt::format("Bulk endpoint {:#04x} not found", address));
}

cy::InterruptEndPoint& EndpointRegistry::GetCyIntrEp(unsigned char address) {
    std::lock_guard lock(endpoints_mutex_);
    if (auto* ep = FindLocked<cy::InterruptEndPoint>(address)) return *ep;
    throw std::runtime_error(fmt::format("Interrupt endpoint {:#04x} not found", address));
}

// The three mutex getters throw std::out_of_range for an address that was never added.
std::mutex& EndpointRegistry::GetEp0Mutex() { return mutexes_.at(0); }
std::mutex& EndpointRegistry::GetBulkMutex(unsigned char address) { return mutexes_.at(address); }
std::mutex& EndpointRegistry::GetIntrMutex(unsigned char address) { return mutexes_.at(address); }

// Takes only the list lock and not the per-address mutex. A thread in a transfer may hold that
// mutex until the transfer ends, so waiting for it here would defeat the abort.
template <class Ep>
void EndpointRegistry::AbortAll() {
    std::lock_guard lock(endpoints_mutex_);
    for (auto& entry : endpoints_) {
        if (Ep* ep = std::get_if<Ep>(entry.get())) {
            // Wakes a thread waiting on the endpoint's transfer; the entry stays.
            ep->Abort();
            if constexpr (std::is_same_v<Ep, cy::BulkEndPoint>) cywrapper::AbortPipe(*ep);
        }
    }
}

void EndpointRegistry::ClearCyEp0() { AbortAll<cy::ControlEndPoint>(); }
void EndpointRegistry::ClearCyBulkEp() { AbortAll<cy::BulkEndPoint>(); }
void EndpointRegistry::ClearCyIntrEp() { AbortAll<cy::InterruptEndPoint>(); }

}  // namespace vexo_cyusb
