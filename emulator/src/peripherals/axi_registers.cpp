// The FPGA's AXI register file.
#include "vexo_emu/peripherals.hpp"

namespace vexo_emu {

void AxiRegisters::Set(std::uint32_t address, std::uint32_t value) {
    std::lock_guard lock(mu_);
    values_[address] = value;
}

std::uint32_t AxiRegisters::Get(std::uint32_t address) const {
    std::lock_guard lock(mu_);
    auto it = values_.find(address);
    return it == values_.end() ? 0 : it->second;
}

void AxiRegisters::SetResponse(std::uint32_t address, unsigned response) {
    std::lock_guard lock(mu_);
    // Only the low two bits are kept, so 5 is stored as 1. An entry here outranks the mapping in
    // Access, even when it is 0.
    responses_[address] = response & 3;
}

void AxiRegisters::SetUnmappedResponse(unsigned response) {
    std::lock_guard lock(mu_);
    unmapped_response_ = response & 3;
}

void AxiRegisters::OnWrite(std::function<void(std::uint32_t, std::uint32_t)> observer) {
    std::lock_guard lock(mu_);
    observer_ = std::move(observer);
}

std::vector<std::pair<std::uint32_t, std::uint32_t>> AxiRegisters::Writes() const {
    std::lock_guard lock(mu_);
    return writes_;
}

// An empty write means a read. A refused access returns its code with value 0 and changes neither
// values_ nor writes_, so only accepted writes are logged.
std::pair<unsigned, std::uint32_t> AxiRegisters::Access(std::uint32_t address, std::optional<std::uint32_t> write) {
    std::function<void(std::uint32_t, std::uint32_t)> observer;
    std::uint32_t value = 0;
    {
        std::lock_guard lock(mu_);
        auto response = responses_.find(address);
        const bool mapped = values_.count(address) != 0;
        const unsigned code = response != responses_.end() ? response->second : mapped ? 0 : unmapped_response_;
        if (code != 0) return {code, 0};
        // The mapped test keeps operator[] from inserting the address on a read, which would make
        // it count as mapped from then on.
        if (!write) return {0, mapped ? values_[address] : 0};
        values_[address] = *write;
        writes_.emplace_back(address, *write);
        observer = observer_;
        value = *write;
    }
    // Called on a copy after mu_ is released, so the observer can call Get or Set without locking
    // against itself.
    if (observer) observer(address, value);
    return {0, value};
}

}  // namespace vexo_emu
