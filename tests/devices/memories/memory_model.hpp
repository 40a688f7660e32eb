// A device model that owns the memory drivers as the board models will (24CS512 EEPROMs at
// selects 0 and, on types 5 and 6, 3; S25FS128S on SPI bus 0 and, on the second family, bus
// 1; the generic flash of type 8) and lists them through IFlashManager, so that vexo_flash_*
// reach them end to end. Registered for every device type by RegisterMemoryModel.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "vexo_impl/eeprom_24cs512.hpp"
#include "vexo_impl/flash_generic.hpp"
#include "vexo_impl/flash_s25fs128s.hpp"
#include "vexo_sdkcpp/configuration.hpp"
#include "vexo_usbdev/device_base.hpp"
#include "vexo_usbdev/library_getters.hpp"

namespace memories_test {

using vexo_usbdev::DeviceType;
using vexo_usbdev::factory::LibraryGetters;

// Memory ids of the test model.
inline std::string EepromId(int select) { return "EEPROM" + std::to_string(select); }
// The security register is listed as a memory of its own beside the main array: select 3 gives
// "EEPROM3" and "EEPROM3-SR".
inline std::string SecurityId(int select) { return "EEPROM" + std::to_string(select) + "-SR"; }
inline std::string SpiFlashId(int bus) { return "SPI" + std::to_string(bus); }
inline const std::string kGenericId = "GENERIC0";

// The constructor lists the EEPROMs and SPI flashes, and Initialise adds the generic flash on the
// one type that has it. Lookups by id go through Find and hand out the drivers' own readers and
// writers by reference, so callers may use them only while the model lives.
class MemoryModel final : public vexo_usbdev::IDeviceBase, public vexo_sdkcpp::IFlashManager {
public:
    MemoryModel(DeviceType type, LibraryGetters getters) : type_(type), getters_(std::move(getters)) {
        using peripherals::i2c_interface::BusNumber;
        namespace spi = peripherals::spi_interface;
        // The parameter has been moved from by now, so the body has to go through getters_.
        auto& i2c = getters_.GetI2cTransfer();
        auto& spi_transfer = getters_.GetSpiTransfer();
        const bool second_eeprom = type == DeviceType::brindak_v3_2 || type == DeviceType::brindak_v3_3;
        const std::vector<int> selects = second_eeprom ? std::vector<int>{0, 3} : std::vector<int>{0};
        for (int select : selects) {
            // Adding to the end of a deque leaves references to its elements valid, so the lambdas
            // below that capture `e` still reach the right driver after the next select is added.
            auto& e = eeproms_.emplace_back(i2c, BusNumber::bus0, static_cast<unsigned char>(select));
            Add(EepromId(select), "24CS512", [&e]() -> auto& { return e.GetMemoryRegions(); }, e.GetMemoryReader(),
                e.GetMemoryWriter());
            Add(SecurityId(select), "24CS512", [&e]() -> auto& { return e.GetSecurityRegisterRegions(); },
                e.GetSecurityRegisterReader(), e.GetSecurityRegisterWriter());
        }
        const int buses = vexo_usbdev::IsKolpFamily(type) ? 2 : 1;
        for (int bus = 0; bus < buses; ++bus) {
            auto& f = flashes_.emplace_back(spi_transfer, static_cast<spi::BusNumber>(bus), spi::SlaveSelect::ss0);
            Add(SpiFlashId(bus), "S25FS128S", [&f]() -> auto& { return f.GetRegions(); }, f.GetReader(), f.GetWriter());
        }
    }

    std::string Identity() const override { return "memory_test_model"; }
    // The cast selects the IFlashManager base, whose address may differ from the model's own. Null
    // tells the caller that the interface is not offered.
    vexo_sdkcpp::IServiceBase* GetInterfaceImplementation(const std::type_info& type) override {
        if (type == typeid(vexo_sdkcpp::IFlashManager)) return static_cast<vexo_sdkcpp::IFlashManager*>(this);
        return nullptr;
    }
    // The order matters: the command list is queried, the driver is built on it and initialised,
    // and only then is the memory listed, so a step that throws leaves no entry behind.
    void Initialise() override {
        if (type_ != DeviceType::kolp_v2_1_1) return;
        auto& items = getters_.GetGenericItems();
        items.QueryCommandList();
        generic_ = std::make_unique<vexo_impl::flash_generic>(items, 0);
        generic_->Initialize();
        Add(kGenericId, "generic", [this]() -> vexo_sdkcpp::IFlashRegions& { return generic_->GetRegions(); },
            generic_->GetReader(), generic_->GetWriter());
    }

    int GetFlashCount() const override { return static_cast<int>(memories_.size()); }
    // A negative index turns into a huge unsigned number, so at() throws std::out_of_range for it
    // just as for one past the end. The view points into the entry, which a later Add may move.
    std::string_view GetFlashId(int index) const override { return memories_.at(static_cast<std::size_t>(index)).id; }
    std::string_view GetFlashOrderPartNr(std::string_view id) const override { return Find(id).part; }
    // Asks the driver for its regions on each call, whereas the reader and writer were fixed when
    // the entry was added.
    vexo_sdkcpp::IFlashRegions& GetFlashRegions(std::string_view id) const override { return Find(id).regions(); }
    vexo_sdkcpp::IMemoryReader& GetFlashMemoryReader(std::string_view id) override { return Find(id).reader; }
    vexo_sdkcpp::IMemoryWriter& GetFlashMemoryProgrammer(std::string_view id) override { return Find(id).writer; }

private:
    struct Memory {
        std::string id;
        std::string part;
        std::function<vexo_sdkcpp::IFlashRegions&()> regions;
        vexo_sdkcpp::IMemoryReader& reader;
        vexo_sdkcpp::IMemoryWriter& writer;
    };
    void Add(std::string id, std::string part, std::function<vexo_sdkcpp::IFlashRegions&()> regions,
             vexo_sdkcpp::IMemoryReader& reader, vexo_sdkcpp::IMemoryWriter& writer) {
        memories_.push_back({std::move(id), std::move(part), std::move(regions), reader, writer});
    }
    // Ids must match exactly, case included. A miss throws instead of returning null, so the
    // getters above need no check of their own.
    const Memory& Find(std::string_view id) const {
        for (const Memory& m : memories_)
            if (m.id == id) return m;
        throw std::out_of_range("Unexpected flash id");
    }

    DeviceType type_;
    LibraryGetters getters_;
    // Deques: the entries of memories_ point into the drivers.
    std::deque<vexo_impl::eeprom_24cs512> eeproms_;
    std::deque<vexo_impl::flash_s25fs128s> flashes_;
    std::unique_ptr<vexo_impl::flash_generic> generic_;
    // Declared last and so destroyed first, before the drivers its entries refer to; getters_
    // outlives them all.
    std::vector<Memory> memories_;

};

constexpr DeviceType kAllTypes[] = {DeviceType::brindak_v2_x, DeviceType::brindak_v3_0, DeviceType::kolp_v2_0_1,
                                    DeviceType::brindak_v3_1, DeviceType::brindak_v3_2, DeviceType::brindak_v3_3,
                                    DeviceType::kolp_v2_1_0, DeviceType::kolp_v2_1_1};

// Makes every device type open with the memory model (`on` false: with no model).
inline void RegisterMemoryModel(bool on) {
    // Each factory holds its own copy of `t`, since it runs after the loop has ended. With `on`
    // false, an empty function replaces the factory for the same eight types.
    for (DeviceType t : kAllTypes)
        vexo_usbdev::factory::RegisterModelFactory(t, on ? vexo_usbdev::factory::ModelFactory([t](LibraryGetters g) {
            return std::make_unique<MemoryModel>(t, std::move(g));
        })
                                                          : vexo_usbdev::factory::ModelFactory{});
}

}  // namespace memories_test
