/*
 * Supplies an export under test with arguments and fake services, and shows afterwards what the
 * call wrote. Args keeps the starting bytes beside each output, so a test can read a value back by
 * its parameter position or ask whether anything changed. Env ties the C handles to the fakes, and
 * the On adapters pick the handle a row's call receives. A row must use the same On for its call
 * as for the script and last-error lookups, or the test would inspect the wrong object.
 */
#include "export_rows.hpp"

#include <algorithm>
#include <stdexcept>

#include "vexo/acquisition.h"
#include "vexo/enumeration.h"
#include "vexo/monitor_events.h"

#include "context_fixture.hpp"

namespace exports_test {

Args::Storage Args::Make(std::size_t size, const void* initial) {
    Storage s;
    s.initial.assign(size, kSentinel);
    if (initial != nullptr) std::memcpy(s.initial.data(), initial, size);
    // Rounds up to whole cells, so that the memory is aligned for ordinary types. With 16-byte
    // cells, 4 bytes take one cell and 17 take two.
    const std::size_t cells = (size + sizeof(std::max_align_t) - 1) / sizeof(std::max_align_t);
    s.bytes = std::make_unique<std::max_align_t[]>(std::max<std::size_t>(cells, 1));
    std::memcpy(s.bytes.get(), s.initial.data(), size);
    return s;
}

void* Args::Slot(std::size_t size, const void* initial) {
    // Read before TakeNull advances the counter. A null parameter still uses up its position but
    // gets no slot, so later positions do not shift.
    const std::size_t position = position_;
    if (TakeNull()) return nullptr;
    auto [it, inserted] = slots_.emplace(position, Make(size, initial));
    return it->second.bytes.get();
}

uint8_t* Args::Buffer(std::size_t size) {
    // Takes no position, because the export does not check this pointer itself. Earlier buffer
    // pointers survive growth of the vector, since only the owners move and not the heap bytes.
    buffers_.push_back(Make(size, nullptr));
    return reinterpret_cast<uint8_t*>(buffers_.back().bytes.get());
}

const unsigned char* Args::Bytes(std::size_t position, std::size_t size) const {
    auto it = slots_.find(position);
    // Catches a read with a type of another size and a read of a position that was null or held an
    // input.
    if (it == slots_.end() || it->second.initial.size() != size)
        throw std::logic_error("no output of that size at position " + std::to_string(position));
    return reinterpret_cast<const unsigned char*>(it->second.bytes.get());
}

std::vector<uint8_t> Args::BufferBytes(std::size_t index) const {
    const Storage& s = buffers_.at(index);
    const auto* first = reinterpret_cast<const uint8_t*>(s.bytes.get());
    return {first, first + s.initial.size()};
}

bool Args::Untouched() const {
    auto same = [](const Storage& s) {
        // Compares content, so an export that writes back the very bytes already there still
        // counts as untouched.
        return std::memcmp(s.bytes.get(), s.initial.data(), s.initial.size()) == 0;
    };
    return std::all_of(slots_.begin(), slots_.end(), [&](const auto& kv) { return same(kv.second); }) &&
           std::all_of(buffers_.begin(), buffers_.end(), same);
}

Env::Env()
    : enumeration_handle{&enumeration, {}},
      acquisition_handle{&acquisition, nullptr, {}},
      monitor_handle{&monitor, nullptr, {}} {}

kit::Script& Env::ScriptOf(On on) {
    switch (on) {
        case On::Context:
            if (device == nullptr) throw std::logic_error("no device opened");
            return device->script;
        case On::Enumeration: return enumeration.script;
        case On::Acquisition: return acquisition.script;
        case On::Monitor: return monitor.script;
    }
    throw std::logic_error("unknown handle");
}

std::string Env::LastErrorOf(On on) {
    const char* text = nullptr;
    // Starts at a value other than 0, so a handle kind that no case sets fails the check below.
    int code = -100;
    switch (on) {
        case On::Context: return kit::LastErrorOf(ctx);
        case On::Enumeration: code = vexo_enum_get_last_error(&enumeration_handle, &text); break;
        case On::Acquisition: code = vexo_acq_get_last_error(&acquisition_handle, &text); break;
        case On::Monitor: code = vexo_mon_get_last_error(&monitor_handle, &text); break;
    }
    EXPECT_EQ(code, 0);
    return text != nullptr ? text : "<null>";
}

void Env::DropData(On on) {
    switch (on) {
        case On::Context: break;
        case On::Enumeration: enumeration_handle.data = nullptr; break;
        case On::Acquisition: acquisition_handle.data = nullptr; break;
        case On::Monitor: monitor_handle.data = nullptr; break;
    }
}

std::function<void(Env&)> MissingView(On on, std::string getter) {
    // Captures by value because the row keeps the function after this call returns. For the
    // context and enumeration kinds it does nothing.
    return [on, getter](Env& e) {
        if (on == On::Acquisition) e.acquisition.missing.insert(getter);
        if (on == On::Monitor) e.monitor.missing.insert(getter);
    };
}

std::function<void(Env&)> WithoutUsb() {
    return [](Env& e) { e.enumeration.without_usb = true; };
}

std::function<int(Env&, Args&)> OnContext(CtxCall call) {
    // The context is read from Env when the row runs, not when it is built, so a device opened in
    // between is used.
    return [call](Env& e, Args& a) { return call(e.ctx, a); };
}
std::function<int(Env&, Args&)> OnEnumeration(std::function<int(vexo_enum_t*, Args&)> call) {
    return [call](Env& e, Args& a) { return call(&e.enumeration_handle, a); };
}
std::function<int(Env&, Args&)> OnAcquisition(std::function<int(vexo_acq_t*, Args&)> call) {
    return [call](Env& e, Args& a) { return call(&e.acquisition_handle, a); };
}
std::function<int(Env&, Args&)> OnMonitor(std::function<int(vexo_mon_t*, Args&)> call) {
    return [call](Env& e, Args& a) { return call(&e.monitor_handle, a); };
}

std::string TextAt(const Args& a, std::size_t position) {
    // Follows the pointer the export stored, so the text it refers to must still be alive.
    const char* text = a.Get<const char*>(position);
    return text != nullptr ? text : "<null>";
}

std::string NoArgumentCall(std::string_view op) { return std::string(op).append("()"); }

}  // namespace exports_test
