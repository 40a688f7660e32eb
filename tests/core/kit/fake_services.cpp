/*
 * Stands in for devices, enumeration and acquired data by turning interface calls into named
 * script calls, so a test decides the answers and the failures. A caller first asks
 * GetInterfaceImpl for an interface, then calls operations on the same object, which pass their
 * name and arguments to the script. Operations with an output buffer, an output parameter or a
 * callback make the script call first and then fetch the data from a second entry named after the
 * operation. Sets such as unsupported, stray and missing change which interface or view a query
 * yields.
 */
#include "fake_services.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace kit {
namespace {

// Answers queries that a broken IContext gets wrong: it implements no service interface.
class StrayService final : public vexo_sdkcpp::IServiceBase {
public:
    std::string Identity() const override { return "stray"; }
};
// One instance with static storage is enough because it holds no state, and the pointer handed out
// stays valid whatever device returned it.
StrayService g_stray;

}  // namespace

// Operations that only answer from the script.
void FakeDevice::DevOpen() { script.Call<void>("DevOpen"); }
void FakeDevice::DevClose() { script.Call<void>("DevClose"); }
// Const operations go through the script as well, so it has to remain callable on a const fake.
bool FakeDevice::IsDevOpened() const { return script.Call<bool>("IsDevOpened"); }
// A string_view owns no characters. The text scripted for this and the similar getters must live
// as long as the caller uses the view.
std::string_view FakeDevice::GetConnectionString() { return script.Call<std::string_view>("GetConnectionString"); }
std::string_view FakeDevice::GetManufacturer() { return script.Call<std::string_view>("GetManufacturer"); }
std::string_view FakeDevice::GetProduct() { return script.Call<std::string_view>("GetProduct"); }
std::string_view FakeDevice::GetSerial() { return script.Call<std::string_view>("GetSerial"); }
std::string_view FakeDevice::GetDeviceInstancePath() { return script.Call<std::string_view>("GetDeviceInstancePath"); }
uint16_t FakeDevice::GetVendorId() { return script.Call<uint16_t>("GetVendorId"); }
uint16_t FakeDevice::GetProductId() { return script.Call<uint16_t>("GetProductId"); }
bool FakeDevice::IsHighSpeedDevice() { return script.Call<bool>("IsHighSpeedDevice"); }
bool FakeDevice::IsSuperSpeedDevice() { return script.Call<bool>("IsSuperSpeedDevice"); }
int FakeDevice::GetAcqChannelCount() const { return script.Call<int>("GetAcqChannelCount"); }
// The index goes to the script unchecked: -1, or an index equal to the scripted count, arrives
// there as given. Count and id are separate entries, so a test that walks the list has to script
// both consistently.
std::string_view FakeDevice::GetAcqChannelId(int index) const { return script.Call<std::string_view>("GetAcqChannelId", index); }
void FakeDevice::BeginAcquire(std::string_view channel) { script.Call<void>("BeginAcquire", channel); }
void FakeDevice::EndAcquire(std::string_view channel) { script.Call<void>("EndAcquire", channel); }
void FakeDevice::AbortAcquisition(std::string_view channel) { script.Call<void>("AbortAcquisition", channel); }
int FakeDevice::GetMonitorCount() const { return script.Call<int>("GetMonitorCount"); }
std::string_view FakeDevice::GetMonitorId(int index) const { return script.Call<std::string_view>("GetMonitorId", index); }
std::string_view FakeDevice::GetMonitorDataType(std::string_view id) const { return script.Call<std::string_view>("GetMonitorDataType", id); }
// std::any_cast needs the exact stored type, so the scripted value must hold the type its reader
// casts to. An int 5 is not converted to a float; the value form of the cast throws
// std::bad_any_cast.
std::any FakeDevice::FetchMonitoredValue(std::string_view id) { return script.Call<std::any>("FetchMonitoredValue", id); }
int FakeDevice::GetBoardCount() const { return script.Call<int>("GetBoardCount"); }
std::string_view FakeDevice::GetBoardId(int index) const { return script.Call<std::string_view>("GetBoardId", index); }
void FakeDevice::BoardPowerOn(std::string_view board) { script.Call<void>("BoardPowerOn", board); }
void FakeDevice::BoardPowerOff(std::string_view board) { script.Call<void>("BoardPowerOff", board); }
bool FakeDevice::IsBoardPowered(std::string_view board) const { return script.Call<bool>("IsBoardPowered", board); }
int FakeDevice::GetBiasSupplyCount() const { return script.Call<int>("GetBiasSupplyCount"); }
std::string_view FakeDevice::GetBiasSupplyId(int index) const { return script.Call<std::string_view>("GetBiasSupplyId", index); }
float FakeDevice::GetDesiredBiasVoltage(std::string_view supply) { return script.Call<float>("GetDesiredBiasVoltage", supply); }
// The voltage is forwarded but not stored in a member or compared with the range.
// GetDesiredBiasVoltage has its own script entry, so a test that sets a value and reads it back
// must script the read. The other setters in this group work alike.
void FakeDevice::SetDesiredBiasVoltage(std::string_view supply, float volts) { script.Call<void>("SetDesiredBiasVoltage", supply, volts); }
float FakeDevice::GetActualBiasVoltage(std::string_view supply) { return script.Call<float>("GetActualBiasVoltage", supply); }
// Both limits come from a single entry, so a test cannot change one and forget the other.
std::pair<float, float> FakeDevice::GetBiasVoltageRange(std::string_view supply) { return script.Call<std::pair<float, float>>("GetBiasVoltageRange", supply); }
int FakeDevice::GetCoolingCount() const { return script.Call<int>("GetCoolingCount"); }
std::string_view FakeDevice::GetCoolingId(int index) const { return script.Call<std::string_view>("GetCoolingId", index); }
std::pair<float, float> FakeDevice::GetCoolingLimits(std::string_view cooling) { return script.Call<std::pair<float, float>>("GetCoolingLimits", cooling); }
std::string_view FakeDevice::GetCoolingValueUnit(std::string_view cooling) { return script.Call<std::string_view>("GetCoolingValueUnit", cooling); }
float FakeDevice::GetCoolingActualValue(std::string_view cooling) { return script.Call<float>("GetCoolingActualValue", cooling); }
float FakeDevice::GetCoolingDesiredValue(std::string_view cooling) { return script.Call<float>("GetCoolingDesiredValue", cooling); }
void FakeDevice::SetCoolingDesiredValue(std::string_view cooling, float value) { script.Call<void>("SetCoolingDesiredValue", cooling, value); }
int FakeDevice::GetTriggerModeCount() const { return script.Call<int>("GetTriggerModeCount"); }
std::string_view FakeDevice::GetTriggerModeId(int index) const { return script.Call<std::string_view>("GetTriggerModeId", index); }
void FakeDevice::SelectTriggerMode(std::string_view mode) { script.Call<void>("SelectTriggerMode", mode); }
void FakeDevice::SetShutterDuration(float seconds) { script.Call<void>("SetShutterDuration", seconds); }
void FakeDevice::TriggerShutter() { script.Call<void>("TriggerShutter"); }
int FakeDevice::GetPacerOptionCount() const { return script.Call<int>("GetPacerOptionCount"); }
std::string_view FakeDevice::GetPacerOptionId(int index) const { return script.Call<std::string_view>("GetPacerOptionId", index); }
void FakeDevice::SelectPacerOption(std::string_view option) { script.Call<void>("SelectPacerOption", option); }
void FakeDevice::RefreshChips() { script.Call<void>("RefreshChips"); }
int FakeDevice::GetChipCount() const { return script.Call<int>("GetChipCount"); }
std::string_view FakeDevice::GetChipId(int index) const { return script.Call<std::string_view>("GetChipId", index); }
int FakeDevice::GetDacCount() const { return script.Call<int>("GetDacCount"); }
std::string_view FakeDevice::GetDacName(int index) const { return script.Call<std::string_view>("GetDacName", index); }
std::pair<int, int> FakeDevice::GetDacLimits(std::string_view dac) { return script.Call<std::pair<int, int>>("GetDacLimits", dac); }
int FakeDevice::GetDacValue(std::string_view dac) { return script.Call<int>("GetDacValue", dac); }
void FakeDevice::SetDacValue(std::string_view dac, int value) { script.Call<void>("SetDacValue", dac, value); }
int FakeDevice::SenseDacCount() const { return script.Call<int>("SenseDacCount"); }
std::string_view FakeDevice::GetSenseDacName(int index) const { return script.Call<std::string_view>("GetSenseDacName", index); }
void FakeDevice::SelSenseDac(std::string_view dac) { script.Call<void>("SelSenseDac", dac); }
int FakeDevice::GetThresholdCount() const { return script.Call<int>("GetThresholdCount"); }
std::string_view FakeDevice::GetThresholdName(int index) const { return script.Call<std::string_view>("GetThresholdName", index); }
bool FakeDevice::IsThresholdCalibrated(std::string_view threshold) const { return script.Call<bool>("IsThresholdCalibrated", threshold); }
std::tuple<float, float, float> FakeDevice::GetThresholdRange(std::string_view threshold) { return script.Call<std::tuple<float, float, float>>("GetThresholdRange", threshold); }
float FakeDevice::GetThresholdValue(std::string_view threshold) { return script.Call<float>("GetThresholdValue", threshold); }
void FakeDevice::SetThresholdValue(std::string_view threshold, float value) { script.Call<void>("SetThresholdValue", threshold, value); }
std::pair<int, int> FakeDevice::GetRawThresholdRange(std::string_view threshold) { return script.Call<std::pair<int, int>>("GetRawThresholdRange", threshold); }
int FakeDevice::GetRawThresholdValue(std::string_view threshold) { return script.Call<int>("GetRawThresholdValue", threshold); }
void FakeDevice::SetRawThresholdValue(std::string_view threshold, int value) { script.Call<void>("SetRawThresholdValue", threshold, value); }
int FakeDevice::GetAcquisitionModeCount() const { return script.Call<int>("GetAcquisitionModeCount"); }
std::string_view FakeDevice::GetAcquisitionModeName(int index) const { return script.Call<std::string_view>("GetAcquisitionModeName", index); }
void FakeDevice::SelectAcquisitionMode(std::string_view mode) { script.Call<void>("SelectAcquisitionMode", mode); }
// Only the pointer is passed on, not the structure behind it. A check that needs the parameter
// values has to read them while the caller's structure still exists.
void FakeDevice::SelectAcquisitionModeEx(std::string_view mode, void* params) { script.Call<void>("SelectAcquisitionModeEx", mode, params); }
// Polarity travels as a plain int, and no range check is made here. The public constants are 0 for
// positive and 1 for negative, but a test can script another number to see how callers treat it.
int FakeDevice::GetChipPolarity() const { return script.Call<int>("GetChipPolarity"); }
void FakeDevice::SetChipPolarity(int polarity) { script.Call<void>("SetChipPolarity", polarity); }
void FakeDevice::LoadConfigurationContent(std::string_view type, std::string_view content) { script.Call<void>("LoadConfigurationContent", type, content); }
std::pair<std::size_t, std::size_t> FakeDevice::GetPixelMaskSize() { return script.Call<std::pair<std::size_t, std::size_t>>("GetPixelMaskSize"); }
// The span carries pointer and length together but does not own the bytes, so they are only
// certain to exist for the duration of the call.
void FakeDevice::SetPixelMask(std::span<const uint8_t> mask) { script.Call<void>("SetPixelMask", mask); }
// Returned by value, so the caller owns this mask, unlike the string_view answers, which refer to
// storage elsewhere.
std::vector<uint8_t> FakeDevice::GetPixelMask() { return script.Call<std::vector<uint8_t>>("GetPixelMask"); }
int FakeDevice::GetFlashCount() const { return script.Call<int>("GetFlashCount"); }
std::string_view FakeDevice::GetFlashId(int index) const { return script.Call<std::string_view>("GetFlashId", index); }
std::string_view FakeDevice::GetFlashOrderPartNr(std::string_view flash) const { return script.Call<std::string_view>("GetFlashOrderPartNr", flash); }
int FakeDevice::GetBuildRevCount() const { return script.Call<int>("GetBuildRevCount"); }
std::string_view FakeDevice::GetBuildRevId(int index) const { return script.Call<std::string_view>("GetBuildRevId", index); }
std::string_view FakeDevice::GetBuildRevString(std::string_view id) { return script.Call<std::string_view>("GetBuildRevString", id); }
int FakeDevice::AxiWriteTransaction(uint32_t address, uint32_t value) { return script.Call<int>("AxiWriteTransaction", address, value); }
// The operation names match those of FakeDevice, but they go through this object's script member.
// Answers for a listed device are therefore set on the enumeration data.
std::string_view FakeEnumerationData::GetConnectionString() { return script.Call<std::string_view>("GetConnectionString"); }
std::string_view FakeEnumerationData::GetManufacturer() { return script.Call<std::string_view>("GetManufacturer"); }
std::string_view FakeEnumerationData::GetProduct() { return script.Call<std::string_view>("GetProduct"); }
std::string_view FakeEnumerationData::GetSerial() { return script.Call<std::string_view>("GetSerial"); }
std::string_view FakeEnumerationData::GetDeviceInstancePath() { return script.Call<std::string_view>("GetDeviceInstancePath"); }
uint16_t FakeEnumerationData::GetVendorId() { return script.Call<uint16_t>("GetVendorId"); }
uint16_t FakeEnumerationData::GetProductId() { return script.Call<uint16_t>("GetProductId"); }
bool FakeEnumerationData::IsHighSpeedDevice() { return script.Call<bool>("IsHighSpeedDevice"); }
bool FakeEnumerationData::IsSuperSpeedDevice() { return script.Call<bool>("IsSuperSpeedDevice"); }
// Count and buffer are separate entries and nothing here compares them. A test that scripts 3
// packets must supply a buffer with at least 3 records, or a reader that trusts the count runs
// past its end.
std::size_t FakeAcquisitionData::GetTpx3PacketCount() const { return script.Call<std::size_t>("GetTpx3PacketCount"); }
const void* FakeAcquisitionData::GetTpx3Packets() const { return script.Call<const void*>("GetTpx3Packets"); }
// One length serves the six vector getters that follow. Each vector a caller reads up to that
// length needs at least that many elements.
std::size_t FakeAcquisitionData::GetTpx3VectorLength() const { return script.Call<std::size_t>("GetTpx3VectorLength"); }
const void* FakeAcquisitionData::GetTpx3PixelAddressVector() const { return script.Call<const void*>("GetTpx3PixelAddressVector"); }
const void* FakeAcquisitionData::GetTpx3ToaVector() const { return script.Call<const void*>("GetTpx3ToaVector"); }
const void* FakeAcquisitionData::GetTpx3TotVector() const { return script.Call<const void*>("GetTpx3TotVector"); }
const void* FakeAcquisitionData::GetTpx3ItotVector() const { return script.Call<const void*>("GetTpx3ItotVector"); }
const void* FakeAcquisitionData::GetTpx3EventVector() const { return script.Call<const void*>("GetTpx3EventVector"); }
const void* FakeAcquisitionData::GetTpx3PixelConfVector() const { return script.Call<const void*>("GetTpx3PixelConfVector"); }
std::size_t FakeAcquisitionData::GetTpx3BinnedCtrsCount() const { return script.Call<std::size_t>("GetTpx3BinnedCtrsCount"); }
// The binned getters return typed uint64_t pointers, so their counts are in elements: a count of 4
// stands for 32 bytes.
const uint64_t* FakeAcquisitionData::GetTpx3BinnedCtrs() const { return script.Call<const uint64_t*>("GetTpx3BinnedCtrs"); }
std::size_t FakeAcquisitionData::GetTpx3BinnedItotsCount() const { return script.Call<std::size_t>("GetTpx3BinnedItotsCount"); }
const uint64_t* FakeAcquisitionData::GetTpx3BinnedItots() const { return script.Call<const uint64_t*>("GetTpx3BinnedItots"); }
std::size_t FakeAcquisitionData::GetTpxFrameCount() const { return script.Call<std::size_t>("GetTpxFrameCount"); }
const void* FakeAcquisitionData::GetTpxFrames() const { return script.Call<const void*>("GetTpxFrames"); }
uint64_t FakeAcquisitionData::GetShutterRisingTimeTicks() const { return script.Call<uint64_t>("GetShutterRisingTimeTicks"); }
const void* FakeAcquisitionData::GetBinDescriptors() const { return script.Call<const void*>("GetBinDescriptors"); }
std::size_t FakeAcquisitionData::GetBinDescriptorCount() const { return script.Call<std::size_t>("GetBinDescriptorCount"); }
// The tdc number is a script argument in both this getter and its count, and no check limits it
// here. Buffer and count must agree for the same tdc.
const uint64_t* FakeAcquisitionData::GetTdcToas(int tdc) const { return script.Call<const uint64_t*>("GetTdcToas", tdc); }
uint64_t FakeAcquisitionData::GetTdcToasCount(int tdc) const { return script.Call<uint64_t>("GetTdcToasCount", tdc); }
std::string_view FakeMonitorData::GetMonitorId() const { return script.Call<std::string_view>("GetMonitorId"); }
std::string_view FakeMonitorData::GetMonitorDataType() const { return script.Call<std::string_view>("GetMonitorDataType"); }
std::any FakeMonitorData::GetValue() const { return script.Call<std::any>("GetValue"); }
bool FakeMonitorData::IsWarningConditionMet() const { return script.Call<bool>("IsWarningConditionMet"); }
bool FakeMonitorData::IsErrorConditionMet() const { return script.Call<bool>("IsErrorConditionMet"); }
bool FakeMonitorData::IsAvailable() const { return script.Call<bool>("IsAvailable"); }

// The flash fake answers from script_, which it is given at construction, while its operation
// names stay separate from those of the device.
int FakeFlashMemory::GetRegionCount() { return script_.Call<int>("GetRegionCount"); }
int FakeFlashMemory::GetSectorCount(int region) { return script_.Call<int>("GetSectorCount", region); }
int FakeFlashMemory::GetSectorSize(int region) { return script_.Call<int>("GetSectorSize", region); }
std::pair<uint32_t, uint32_t> FakeFlashMemory::GetSectorAddressRange(int sector) {
    return script_.Call<std::pair<uint32_t, uint32_t>>("GetSectorAddressRange", sector);
}
// The returned count and the copied bytes are scripted apart, so a test can make them disagree.
// With length 16, 4 scripted bytes and a scripted count of 8, four bytes are copied and 8 is
// returned; the rest of the buffer keeps its old content.
std::size_t FakeFlashMemory::ReadMemory(uint32_t address, void* data, std::size_t length) {
    // This call comes before the copy, so a scripted exception leaves the caller's buffer
    // untouched.
    const auto count = script_.Call<std::size_t>("ReadMemory", address, data, length);
    const auto bytes = script_.Peek<std::vector<uint8_t>>("ReadMemory:data");
    // The smaller size bounds the copy: 32 scripted bytes for a length of 16 write only 16, and
    // the caller's buffer is not overrun.
    std::memcpy(data, bytes.data(), std::min(bytes.size(), length));
    return count;
}
// The data pointer is forwarded without copying the bytes, so their content has to be examined
// before the caller releases the buffer.
std::size_t FakeFlashMemory::ProgramMemory(uint32_t address, const void* data, std::size_t length) {
    return script_.Call<std::size_t>("ProgramMemory", address, data, length);
}

// The flash fake is built on the device's script, so a test scripts flash operations through the
// device.
FakeDevice::FakeDevice() : flash_(script) {}

// The hook runs in the destructor body, before the members are destroyed, so it can still use the
// device's script. It must not throw: a destructor is noexcept by default, and an escaping
// exception would end the process.
FakeDevice::~FakeDevice() {
    if (on_destroy) on_destroy();
}

// Checks run in a fixed order: unsupported, then stray, then the implemented interfaces. A type in
// both sets is therefore refused. The query is counted before any of them, so refused queries
// count too.
vexo_sdkcpp::IServiceBase* FakeDevice::GetInterfaceImpl(const std::type_info& type) {
    ++queries;
    // std::type_info cannot be copied into a container; std::type_index wraps it so it can serve
    // as a key.
    const std::type_index asked(type);
    if (unsupported.count(asked))
        throw vexo_sdkcpp::exception::UnsupportedInterface(vexo_sdkcpp::kCannotQueryInterface);
    // The pointer is not null, so a null check alone does not notice the wrong object. A
    // dynamic_cast from it to the requested interface gives null.
    if (stray.count(asked)) return &g_stray;
    using namespace vexo_sdkcpp;
// The cast goes to the requested interface first, and the return then converts that to
// IServiceBase. Converting straight from this would be ambiguous if several interfaces each carry
// their own IServiceBase subobject.
#define VEXO_KIT_ANSWER(I) \
    if (asked == std::type_index(typeid(I))) return static_cast<I*>(this);
    // Types are compared for equality, not by inheritance, so at most one line matches and their
    // order does not matter. An interface added to FakeDevice needs a line here as well, otherwise
    // a query for it ends at the throw below.
    VEXO_KIT_ANSWER(IConnectionManager)
    VEXO_KIT_ANSWER(IUnitTraits)
    VEXO_KIT_ANSWER(IUsbUnitTraits)
    VEXO_KIT_ANSWER(IAcquisitionManager)
    VEXO_KIT_ANSWER(IMonitorManager)
    VEXO_KIT_ANSWER(IMonitorValueGetter)
    VEXO_KIT_ANSWER(IBoardManager)
    VEXO_KIT_ANSWER(IBiasManager)
    VEXO_KIT_ANSWER(ICoolingManager)
    VEXO_KIT_ANSWER(ITriggerManager)
    VEXO_KIT_ANSWER(IShutterDurationSetter)
    VEXO_KIT_ANSWER(IShutterTrigger)
    VEXO_KIT_ANSWER(IExternalSyncOptionManager)
    VEXO_KIT_ANSWER(IChipIdentifiable)
    VEXO_KIT_ANSWER(IChipDacs)
    VEXO_KIT_ANSWER(IChipSenseDacs)
    VEXO_KIT_ANSWER(IThreshold)
    VEXO_KIT_ANSWER(IChipModes)
    VEXO_KIT_ANSWER(IConfigurationManager)
    VEXO_KIT_ANSWER(IFlashManager)
    VEXO_KIT_ANSWER(IBuildRevManager)
    VEXO_KIT_ANSWER(IAxiTransfer)
    VEXO_KIT_ANSWER(II2cTransfer)
    VEXO_KIT_ANSWER(ISpiTransfer)
#undef VEXO_KIT_ANSWER
    throw exception::UnsupportedInterface(kCannotQueryInterface);
}

// The callback runs before this function returns, and its pointer refers to a local vector, so a
// receiver that needs the values later must copy them. Scripted values {1, 2, 3} arrive as a
// pointer and the count 3; an empty vector still causes one call, with count 0.
void FakeDevice::LoadConfigurationMatrix(const char* matrix, unsigned long long size,
                                         std::function<void(const int*, unsigned long long)> on_result) {
    // If the script throws here, on_result is not called at all.
    script.Call<void>("LoadConfigurationMatrix", matrix, size);
    const auto values = script.Peek<std::vector<int>>("LoadConfigurationMatrix:values");
    on_result(values.data(), values.size());
}

// The flash name reaches the script but does not choose an object: different names lead to the
// same flash_. Regions, reader and programmer are likewise one fake, so their answers are shared
// between flash names.
vexo_sdkcpp::IFlashRegions& FakeDevice::GetFlashRegions(std::string_view flash) const {
    script.Call<void>("GetFlashRegions", flash);
    return flash_;
}
vexo_sdkcpp::IMemoryReader& FakeDevice::GetFlashMemoryReader(std::string_view flash) {
    script.Call<void>("GetFlashMemoryReader", flash);
    return flash_;
}
vexo_sdkcpp::IMemoryWriter& FakeDevice::GetFlashMemoryProgrammer(std::string_view flash) {
    script.Call<void>("GetFlashMemoryProgrammer", flash);
    return flash_;
}

// The value is written only for response 0. If the script answers 2, the function returns 2 and
// the caller's variable keeps what it held, which lets a test detect a caller that uses the value
// without looking at the response.
int FakeDevice::AxiReadTransaction(uint32_t address, uint32_t& value) {
    const int response = script.Call<int>("AxiReadTransaction", address);
    if (response == 0) value = script.Peek<uint32_t>("AxiReadTransaction:value");
    return response;
}

vexo_sdkcpp::IUsbEnumerationData& FakeEnumerationData::GetUsbEnumerationDataImplementation() {
    // The qualified name bypasses the virtual override and runs the interface's default. An
    // unqualified call would come back to this function and recurse without end.
    if (without_usb) return IEnumerationData::GetUsbEnumerationDataImplementation();
    return *this;
}

FakeEnumContext::~FakeEnumContext() {
    // Lets a test observe when the enumeration context ends; an unset hook is skipped.
    if (on_destroy) on_destroy();
}

// IEnumerationManager is the one type answered. A request for a device interface throws the same
// exception type as FakeDevice does for an unsupported one.
vexo_sdkcpp::IServiceBase* FakeEnumContext::GetInterfaceImpl(const std::type_info& type) {
    if (type == typeid(vexo_sdkcpp::IEnumerationManager))
        return static_cast<vexo_sdkcpp::IEnumerationManager*>(this);
    throw vexo_sdkcpp::exception::UnsupportedInterface(vexo_sdkcpp::kCannotQueryInterface);
}

// Reports devices in list order and returns how many were reported. fail_after is the number of
// successful reports before the failure: with three devices and a value of 2, two callbacks run
// and the third device is never reported. A negative value, or one above the list size, never
// triggers it. An exception from the callback also ends the listing and reaches the caller.
int FakeEnumContext::Enumerate(std::function<void(vexo_sdkcpp::IEnumerationData&)> on_device) {
    int reported = 0;
    for (const auto& device : devices) {
        // Tested before the callback, so 0 fails without reporting a device.
        if (reported == fail_after) throw std::runtime_error("USB listing failed");
        on_device(*device);
        ++reported;
    }
    // Covers a failure after the last device, which the loop cannot reach. With two devices and
    // fail_after 2, both are reported and then this throws; with an empty list and 0, it throws at
    // once.
    if (reported == fail_after) throw std::runtime_error("USB listing failed");
    return reported;
}

// The getter's name is turned into a string for both the script call and the missing set, so the
// two cannot drift apart when a getter is renamed. The script call comes first, so it is made even
// for a missing view, and a scripted exception wins over the default. The qualified call then runs
// the interface's own version instead of recursing.
#define VEXO_KIT_VIEW(View, Getter)                                              \
    View& FakeAcquisitionData::Getter() {                                        \
        script.Call<void>(#Getter);                                              \
        if (missing.count(#Getter)) return IAcquisitionData::Getter();           \
        return *this;                                                            \
    }
// Pointer and size share one entry here, unlike the packet and vector getters, where each is
// scripted separately.
std::pair<const void*, std::size_t> FakeAcquisitionData::GetRawContent() {
    return script.Call<std::pair<const void*, std::size_t>>("GetRawContent");
}
// Returning *this works because FakeAcquisitionData implements each of these views itself. To hide
// one, put the getter's name in missing, for example "GetTdcMdImpl", not the name of the view's
// type.
VEXO_KIT_VIEW(vexo_sdkcpp::ITpx3AcqPktData, GetTpx3AcqPktDataImpl)
VEXO_KIT_VIEW(vexo_sdkcpp::ITpx3AcqVecData, GetTpx3AcqVecDataImpl)
VEXO_KIT_VIEW(vexo_sdkcpp::ITpx3AcqBinnedCtrs, GetTpx3AcqBinnedCtrsImpl)
VEXO_KIT_VIEW(vexo_sdkcpp::ITpx3AcqBinnedItots, GetTpx3AcqBinnedItotsImpl)
VEXO_KIT_VIEW(vexo_sdkcpp::ITpxAcquisitionFrameData, GetTpx1AcqFrameDataImpl)
VEXO_KIT_VIEW(vexo_sdkcpp::IShutterMetaData, GetShutterMdImpl)
VEXO_KIT_VIEW(vexo_sdkcpp::IBinningMetaData, GetBinningMdImpl)
VEXO_KIT_VIEW(vexo_sdkcpp::ITdcMetaData, GetTdcMdImpl)
#undef VEXO_KIT_VIEW

vexo_sdkcpp::IValueChangedEventArgs& FakeMonitorData::GetValueChangedEventArgs() {
    // Comes before the missing check, as in the acquisition views, so a test can script an
    // exception whether or not the arguments are present.
    script.Call<void>("GetValueChangedEventArgs");
    if (missing.count("GetValueChangedEventArgs")) return IMonitorData::GetValueChangedEventArgs();
    return *this;
}

vexo_sdkcpp::IAvailabilityChangedEventArgs& FakeMonitorData::GetAvailabilityChangedEventArgs() {
    script.Call<void>("GetAvailabilityChangedEventArgs");
    // This key is independent of the value-changed one, so a test can offer one kind of event
    // arguments and withhold the other.
    if (missing.count("GetAvailabilityChangedEventArgs"))
        return IMonitorData::GetAvailabilityChangedEventArgs();
    // The same object serves as the arguments, so their getters answer from this object's script
    // and the reference is valid only while the monitor data lives.
    return *this;
}

}  // namespace kit
