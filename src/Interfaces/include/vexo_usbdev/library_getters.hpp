// What a device model is built from (every object of the opened device it may use, each
// through a getter), the model factories by device type, and the family of each type.
#pragma once

#include <functional>
#include <memory>

#include "peripherals/axi_interface.hpp"
#include "peripherals/i2c_interface.hpp"
#include "peripherals/spi_interface.hpp"
#include "vexo_sdkcpp/callback_providers.hpp"
#include "vexo_usbdev/data_streams.hpp"
#include "vexo_usbdev/device_base.hpp"
#include "vexo_usbdev/device_identification.hpp"
#include "vexo_usbdev/device_type.hpp"
#include "vexo_usbdev/generic_items.hpp"
#include "vexo_usbdev/kolp_items.hpp"

namespace vexo_usbdev {

// The first family ("BNDK") is types 1, 2, 4, 5 and 6; the second ("KOLP") 3, 7 and 8.
constexpr bool IsKolpFamily(DeviceType type) {
    return type == DeviceType::kolp_v2_0_1 || type == DeviceType::kolp_v2_1_0 || type == DeviceType::kolp_v2_1_1;
}

namespace factory {

// A member that the device's family leaves empty throws std::bad_function_call when called.
// The family getters look their object up each time, so one kept beyond the device's close
// throws std::bad_any_cast instead of reaching a destroyed object.
struct LibraryGetters {
    std::function<IGenericItems&()> GetGenericItems;
    std::function<IKolpItems&()> GetKolpItems;
    std::function<IBndkDataStream&()> GetBndkDataStream;
    std::function<IKolpDataStream&()> GetKolpDataStream;
    std::function<IMonitorPipe&()> GetMonitorPipe;
    std::function<vexo_sdkcpp::IAcquisitionCallbackProvider&()> GetAcquisitionCallbackProvider;
    std::function<vexo_sdkcpp::IMonitorCallbackProvider&()> GetMonitorCallbackProvider;
    std::function<peripherals::axi_interface::IAxi&()> GetAxi;
    std::function<peripherals::i2c_interface::ITransfer&()> GetI2cTransfer;
    std::function<peripherals::spi_interface::ITransfer&()> GetSpiTransfer;
};

using ModelFactory = std::function<std::unique_ptr<IDeviceBase>(LibraryGetters)>;

// The process-wide table from device type to the model factory that opening uses. Each device
// model adds its factory for its types; a type without one cannot be opened ("Factory method
// not known for device"). Registering replaces an earlier factory and returns it, so that a
// caller can put it back; an empty factory removes the entry. Thread-safe.
ModelFactory RegisterModelFactory(DeviceType type, ModelFactory factory);
// An empty function when the type has no factory.
ModelFactory FindModelFactory(DeviceType type);

}  // namespace factory

// What opening needs of the device models: identification of the opened device and the model
// factory of its type. The library's context factory fills it from the models; the transport
// calls only these functions, so it neither includes nor links the models.
struct DeviceModels {
    std::function<DeviceType(Inspector::Locator&, const Inspector::Delays&)> Identify;
    // An empty function when the type has no factory.
    std::function<factory::ModelFactory(DeviceType)> FindFactory;
};
}  // namespace vexo_usbdev
