#include "vexo_usbdev/identification_impl.hpp"
#include "vexo_usbdev/kolp_models.hpp"

#include "vexo_usbdev/bndk_v2_x.hpp"

#include <mutex>
#include <unordered_map>
#include <utility>

namespace vexo_usbdev::factory {
namespace {

struct Table {
    Table() {
        factories.emplace(DeviceType::kolp_v2_0_1, &kolp::v2_0::Create);
        factories.emplace(DeviceType::kolp_v2_1_0, &kolp::v2_1::Create);
        factories.emplace(DeviceType::kolp_v2_1_1, &kolp::v2_1_1::Create);
    }

    // Guards factories; a factory is copied out and called without it.
    std::mutex mutex;
    std::unordered_map<DeviceType, ModelFactory> factories;
};

// The device models' own factories belong in the table's first fill below (not in static
// registrars of their files: the linker drops object files of a static library that nothing
// references).
Table& Factories() {
    static Table table;
    static const bool filled = [] {
        auto add = [](DeviceType type, std::unique_ptr<IDeviceBase> (*create)(LibraryGetters&&)) {
            table.factories.emplace(type, [create](LibraryGetters getters) { return create(std::move(getters)); });
        };
        add(DeviceType::brindak_v2_x, &brindak::v2_x::Create);
        add(DeviceType::brindak_v3_0, &brindak::v3_0::Create);
        add(DeviceType::brindak_v3_1, &brindak::v3_1::Create);
        add(DeviceType::brindak_v3_2, &brindak::v3_2::Create);
        add(DeviceType::brindak_v3_3, &brindak::v3_3::Create);
        return true;
    }();
    (void)filled;
    return table;
}

}  // namespace

ModelFactory RegisterModelFactory(DeviceType type, ModelFactory factory) {
    Table& table = Factories();
    std::lock_guard lock(table.mutex);
    ModelFactory previous;
    if (auto it = table.factories.find(type); it != table.factories.end()) {
        previous = std::move(it->second);
        table.factories.erase(it);
    }
    if (factory) table.factories.emplace(type, std::move(factory));
    return previous;
}

ModelFactory FindModelFactory(DeviceType type) {
    Table& table = Factories();
    std::lock_guard lock(table.mutex);
    auto it = table.factories.find(type);
    return it == table.factories.end() ? ModelFactory{} : it->second;
}

}  // namespace vexo_usbdev::factory

namespace vexo_usbdev {

DeviceModels LibraryDeviceModels() {
    return DeviceModels{
        [](Inspector::Locator& locator, const Inspector::Delays& delays) { return Inspector::Inspect(locator, delays); },
        &factory::FindModelFactory,
    };
}

}  // namespace vexo_usbdev
