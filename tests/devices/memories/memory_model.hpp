// A device model that owns the memory drivers as the board models will (24CS512 EEPROMs at
// selects 0 and, on types 5 and 6, 3; S25FS128S on SPI bus 0 and, on the second family, bus
// 1; the generic flash of type 8) and lists them through IFlashManager, so that vexo_flash_*
// reach them end to end; and a fixture that opens an emulated detector with it through the C
// interface.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "vexo/device_context.h"
#include "vexo/flash.h"
#include "vexo_emu/emulator.hpp"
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
inline std::string SecurityId(int select) { return "EEPROM" + std::to_string(select) + "-SR"; }
inline std::string SpiFlashId(int bus) { return "SPI" + std::to_string(bus); }
inline const std::string kGenericId = "GENERIC0";

class MemoryModel final : public vexo_usbdev::IDeviceBase, public vexo_sdkcpp::IFlashManager {
public:
    MemoryModel(DeviceType type, LibraryGetters getters) : type_(type), getters_(std::move(getters)) {
        using peripherals::i2c_interface::BusNumber;
        namespace spi = peripherals::spi_interface;
        auto& i2c = getters_.GetI2cTransfer();
        auto& spi_transfer = getters_.GetSpiTransfer();
        const bool second_eeprom = type == DeviceType::brindak_v3_2 || type == DeviceType::brindak_v3_3;
        const std::vector<int> selects = second_eeprom ? std::vector<int>{0, 3} : std::vector<int>{0};
        for (int select : selects) {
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
    vexo_sdkcpp::IServiceBase* GetInterfaceImplementation(const std::type_info& type) override {
        if (type == typeid(vexo_sdkcpp::IFlashManager)) return static_cast<vexo_sdkcpp::IFlashManager*>(this);
        return nullptr;
    }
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
    std::string_view GetFlashId(int index) const override { return memories_.at(static_cast<std::size_t>(index)).id; }
    std::string_view GetFlashOrderPartNr(std::string_view id) const override { return Find(id).part; }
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
    std::vector<Memory> memories_;

};

constexpr DeviceType kAllTypes[] = {DeviceType::brindak_v2_x, DeviceType::brindak_v3_0, DeviceType::kolp_v2_0_1,
                                    DeviceType::brindak_v3_1, DeviceType::brindak_v3_2, DeviceType::brindak_v3_3,
                                    DeviceType::kolp_v2_1_0, DeviceType::kolp_v2_1_1};

// What one read or program through the C interface gave.
struct Outcome {
    int code = 0;
    std::size_t length = 0;  // *data_length_ after the call
    std::vector<std::uint8_t> data;
    std::string error;
};

// An emulated detector of one type opened through the C interface with the memory model.
class MemoryDevice : public ::testing::Test {
protected:
    void TearDown() override { Close(); }

    // Closes the device and removes the emulator, so that another Open can follow.
    void Close() {
        if (ctx_) {
            int opened = 0;
            if (vexo_dev_is_opened(ctx_, &opened) == 0 && opened) vexo_dev_close(ctx_);
            vexo_ctx_delete(ctx_);
            ctx_ = nullptr;
        }
        device_ = nullptr;
        emulator_.reset();
        for (DeviceType type : kAllTypes) vexo_usbdev::factory::RegisterModelFactory(type, {});
    }

    // `prepare` runs on the attached device before the library opens it.
    vexo_emu::Device& Open(int type, const std::function<void(vexo_emu::Device&)>& prepare = {}) {
        for (DeviceType t : kAllTypes)
            vexo_usbdev::factory::RegisterModelFactory(t, [t](LibraryGetters g) {
                return std::make_unique<MemoryModel>(t, std::move(g));
            });
        emulator_ = std::make_unique<vexo_emu::Emulator>();
        vexo_emu::DeviceProfile profile;
        profile.device_type = type;
        profile.serial = "MEM" + std::to_string(type);
        device_ = &emulator_->Attach(profile);
        if (prepare) prepare(*device_);
        ctx_ = vexo_ctx_new();
        const int code = vexo_dev_open(ctx_, ("usb:sn:" + *profile.serial).c_str());
        EXPECT_EQ(code, 0) << LastError();
        if (code != 0) throw std::runtime_error("cannot open the emulated detector");
        device_->ClearControlLog();
        return *device_;
    }

    std::string LastError() const {
        const char* text = nullptr;
        return vexo_ctx_get_last_error(ctx_, &text) == 0 && text ? text : "";
    }

    // A `length` above 1 MiB is asked for with a small buffer (a length the driver must refuse).
    Outcome Read(const std::string& id, std::uint32_t address, std::size_t length) {
        Outcome o;
        // Never an empty buffer: its null data() would be refused before the driver is asked.
        o.data.assign(std::clamp<std::size_t>(length, 1, 1 << 20), 0xEE);
        o.length = length;
        o.code = vexo_flash_read(ctx_, id.c_str(), address, o.data.data(), &o.length);
        o.error = LastError();
        o.data.resize(std::min(o.data.size(), length));
        return o;
    }
    // `length` other than the data's size asks for that many bytes (a length the driver must refuse).
    Outcome Program(const std::string& id, std::uint32_t address, const std::vector<std::uint8_t>& data,
                    std::optional<std::size_t> length = std::nullopt) {
        Outcome o;
        o.length = length.value_or(data.size());
        const std::uint8_t none = 0;
        o.code = vexo_flash_program(ctx_, id.c_str(), address, data.empty() ? &none : data.data(), &o.length);
        o.error = LastError();
        return o;
    }
    // (code, value, last error) of the region exports.
    struct Answer {
        int code;
        std::int64_t value;
        std::string error;
    };
    Answer RegionCount(const std::string& id) {
        int n = -1;
        const int code = vexo_flash_regions(ctx_, id.c_str(), &n);
        return {code, n, LastError()};
    }
    Answer SectorCount(const std::string& id, int region) {
        int n = -1;
        const int code = vexo_flash_sector_count(ctx_, id.c_str(), region, &n);
        return {code, n, LastError()};
    }
    Answer SectorSize(const std::string& id, int region) {
        int n = -1;
        const int code = vexo_flash_sector_size(ctx_, id.c_str(), region, &n);
        return {code, n, LastError()};
    }
    struct RangeAnswer {
        int code;
        std::uint32_t first;
        std::uint32_t last;
        std::string error;
    };
    RangeAnswer SectorRange(const std::string& id, int sector) {
        std::uint32_t first = 0, last = 0;
        const int code = vexo_flash_sector_address_range(ctx_, id.c_str(), sector, &first, &last);
        return {code, first, last, LastError()};
    }

    // The vendor requests of one kind the device saw since the last ClearControlLog.
    std::vector<vexo_emu::ControlRecord> Requests(std::uint8_t request, std::optional<bool> in = std::nullopt) const {
        std::vector<vexo_emu::ControlRecord> out;
        for (auto& r : device_->ControlLog())
            if (r.setup.request == request && (!in || r.setup.IsIn() == *in)) out.push_back(r);
        return out;
    }

    std::unique_ptr<vexo_emu::Emulator> emulator_;
    vexo_emu::Device* device_ = nullptr;
    vexo_ctx_t* ctx_ = nullptr;
};

inline std::vector<std::uint8_t> Pattern(std::size_t length, unsigned seed) {
    std::vector<std::uint8_t> v(length);
    for (std::size_t i = 0; i < length; ++i) v[i] = static_cast<std::uint8_t>((i * 7 + seed * 13 + (i >> 8)) & 0xFF);
    return v;
}

}  // namespace memories_test
