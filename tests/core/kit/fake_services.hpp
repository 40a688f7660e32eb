// Fakes of every service the C interface reaches, each answering through a kit::Script.
//
// FakeDevice is the IContext of an opened device: it implements every service interface of
// the device and the connection, so any context export can be driven by configuring
// `device.script`. Interfaces can be made unavailable (UnsupportedInterface) or answered by
// an object of another interface (a broken IContext). The data fakes stand for one
// enumeration entry, one data delivery and one monitor event; a view or event kind listed in
// `missing` falls back to the interface's default, which throws UnsupportedInterface.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <typeindex>
#include <vector>

#include "script.hpp"
#include "vexo_sdkcpp/interfaces.hpp"

namespace kit {

// One memory of the flash service; it answers through the device's script.
class FakeFlashMemory final : public vexo_sdkcpp::IFlashRegions,
                              public vexo_sdkcpp::IMemoryReader,
                              public vexo_sdkcpp::IMemoryWriter {
public:
    // Keeps a reference, so the script has to outlive this object. In FakeDevice that holds
    // because flash_ is declared after script: members are built in order of declaration and
    // destroyed in reverse.
    explicit FakeFlashMemory(Script& script) : script_(script) {}
    // Without a configured count this is 0, a flash with no regions.
    int GetRegionCount() override;
    // Script finds an answer by operation name and not by arguments, so one configured count
    // stands for whichever region is asked. The region shows up in the call record, for example
    // "GetSectorCount(1)".
    int GetSectorCount(int region) override;
    int GetSectorSize(int region) override;
    // The configured value must be exactly std::pair<uint32_t, uint32_t>. std::make_pair(0, 4095)
    // stores a pair of int, which std::any_cast rejects, so the test fails and the caller gets {0,
    // 0}.
    std::pair<uint32_t, uint32_t> GetSectorAddressRange(int sector) override;
    // Copies the bytes configured as "ReadMemory:data" and returns the configured count.
    std::size_t ReadMemory(uint32_t address, void* data, std::size_t length) override;
    // The result is a std::size_t, so a plain 256 passed to Returns is stored as int and reported
    // as a wrong type. Configure std::size_t{256}, or a smaller number than `length` to act out a
    // short write.
    std::size_t ProgramMemory(uint32_t address, const void* data, std::size_t length) override;

private:
    // A reference rather than a copy, so answers changed on the device's script later are seen
    // here, and calls to the memory land in the same ordered record as calls to the device.
    Script& script_;
};

// One object carries all these interfaces, so state set through one is visible through the others.
// II2cTransfer and ISpiTransfer have no override declared in the class, so calls through them get
// the interfaces' own behaviour and leave no trace in the script. Many overrides are const while
// recording a call changes the script, which is why script and flash_ are mutable. Keep script
// declared before flash_, which refers to it.
class FakeDevice final : public vexo_sdkcpp::IContext,
                         public vexo_sdkcpp::IConnectionManager,
                         public vexo_sdkcpp::IUnitTraits,
                         public vexo_sdkcpp::IUsbUnitTraits,
                         public vexo_sdkcpp::IAcquisitionManager,
                         public vexo_sdkcpp::IMonitorManager,
                         public vexo_sdkcpp::IMonitorValueGetter,
                         public vexo_sdkcpp::IBoardManager,
                         public vexo_sdkcpp::IBiasManager,
                         public vexo_sdkcpp::ICoolingManager,
                         public vexo_sdkcpp::ITriggerManager,
                         public vexo_sdkcpp::IShutterDurationSetter,
                         public vexo_sdkcpp::IShutterTrigger,
                         public vexo_sdkcpp::IExternalSyncOptionManager,
                         public vexo_sdkcpp::IChipIdentifiable,
                         public vexo_sdkcpp::IChipDacs,
                         public vexo_sdkcpp::IChipSenseDacs,
                         public vexo_sdkcpp::IThreshold,
                         public vexo_sdkcpp::IChipModes,
                         public vexo_sdkcpp::IConfigurationManager,
                         public vexo_sdkcpp::IFlashManager,
                         public vexo_sdkcpp::IBuildRevManager,
                         public vexo_sdkcpp::IAxiTransfer,
                         public vexo_sdkcpp::II2cTransfer,
                         public vexo_sdkcpp::ISpiTransfer {
public:
    FakeDevice();
    ~FakeDevice() override;

    mutable Script script;
    // Interfaces answered with UnsupportedInterface "Cannot query interface".
    std::set<std::type_index> unsupported;
    // Interfaces answered with an object that implements none of them.
    std::set<std::type_index> stray;
    std::atomic<int> queries{0};
    // Called from the destructor, so tests can see when the C context lets go of it.
    std::function<void()> on_destroy;

    template <class I>
    void MakeUnsupported() { unsupported.insert(typeid(I)); }

    // IContext
    vexo_sdkcpp::IServiceBase* GetInterfaceImpl(const std::type_info& type) override;
    // IServiceBase
    std::string Identity() const override { return "fake_device"; }
    // IConnectionManager
    void DevOpen() override;
    void DevClose() override;
    bool IsDevOpened() const override;
    // IUnitTraits
    std::string_view GetConnectionString() override;
    std::string_view GetManufacturer() override;
    std::string_view GetProduct() override;
    std::string_view GetSerial() override;
    // IUsbUnitTraits
    std::string_view GetDeviceInstancePath() override;
    uint16_t GetVendorId() override;
    uint16_t GetProductId() override;
    bool IsHighSpeedDevice() override;
    bool IsSuperSpeedDevice() override;
    // IAcquisitionManager
    int GetAcqChannelCount() const override;
    std::string_view GetAcqChannelId(int index) const override;
    void BeginAcquire(std::string_view channel) override;
    void EndAcquire(std::string_view channel) override;
    void AbortAcquisition(std::string_view channel) override;
    // IMonitorManager, IMonitorValueGetter
    int GetMonitorCount() const override;
    std::string_view GetMonitorId(int index) const override;
    std::string_view GetMonitorDataType(std::string_view id) const override;
    std::any FetchMonitoredValue(std::string_view id) override;
    // IBoardManager
    int GetBoardCount() const override;
    std::string_view GetBoardId(int index) const override;
    void BoardPowerOn(std::string_view board) override;
    void BoardPowerOff(std::string_view board) override;
    bool IsBoardPowered(std::string_view board) const override;
    // IBiasManager
    int GetBiasSupplyCount() const override;
    std::string_view GetBiasSupplyId(int index) const override;
    float GetDesiredBiasVoltage(std::string_view supply) override;
    void SetDesiredBiasVoltage(std::string_view supply, float volts) override;
    float GetActualBiasVoltage(std::string_view supply) override;
    std::pair<float, float> GetBiasVoltageRange(std::string_view supply) override;
    // ICoolingManager
    int GetCoolingCount() const override;
    std::string_view GetCoolingId(int index) const override;
    std::pair<float, float> GetCoolingLimits(std::string_view cooling) override;
    std::string_view GetCoolingValueUnit(std::string_view cooling) override;
    float GetCoolingActualValue(std::string_view cooling) override;
    float GetCoolingDesiredValue(std::string_view cooling) override;
    void SetCoolingDesiredValue(std::string_view cooling, float value) override;
    // ITriggerManager, IShutterDurationSetter, IShutterTrigger
    int GetTriggerModeCount() const override;
    std::string_view GetTriggerModeId(int index) const override;
    void SelectTriggerMode(std::string_view mode) override;
    void SetShutterDuration(float seconds) override;
    void TriggerShutter() override;
    // IExternalSyncOptionManager
    int GetPacerOptionCount() const override;
    std::string_view GetPacerOptionId(int index) const override;
    void SelectPacerOption(std::string_view option) override;
    // IChipIdentifiable
    void RefreshChips() override;
    int GetChipCount() const override;
    std::string_view GetChipId(int index) const override;
    // IChipDacs
    int GetDacCount() const override;
    std::string_view GetDacName(int index) const override;
    std::pair<int, int> GetDacLimits(std::string_view dac) override;
    int GetDacValue(std::string_view dac) override;
    void SetDacValue(std::string_view dac, int value) override;
    // IChipSenseDacs
    int SenseDacCount() const override;
    std::string_view GetSenseDacName(int index) const override;
    void SelSenseDac(std::string_view dac) override;
    // IThreshold
    int GetThresholdCount() const override;
    std::string_view GetThresholdName(int index) const override;
    bool IsThresholdCalibrated(std::string_view threshold) const override;
    std::tuple<float, float, float> GetThresholdRange(std::string_view threshold) override;
    float GetThresholdValue(std::string_view threshold) override;
    void SetThresholdValue(std::string_view threshold, float value) override;
    std::pair<int, int> GetRawThresholdRange(std::string_view threshold) override;
    int GetRawThresholdValue(std::string_view threshold) override;
    void SetRawThresholdValue(std::string_view threshold, int value) override;
    // IChipModes
    int GetAcquisitionModeCount() const override;
    std::string_view GetAcquisitionModeName(int index) const override;
    void SelectAcquisitionMode(std::string_view mode) override;
    void SelectAcquisitionModeEx(std::string_view mode, void* params) override;
    int GetChipPolarity() const override;
    void SetChipPolarity(int polarity) override;
    // IConfigurationManager ("LoadConfigurationMatrix:values" is what the result function
    // receives)
    void LoadConfigurationContent(std::string_view type, std::string_view content) override;
    void LoadConfigurationMatrix(const char* matrix, unsigned long long size,
                                 std::function<void(const int*, unsigned long long)> on_result) override;
    std::pair<std::size_t, std::size_t> GetPixelMaskSize() override;
    void SetPixelMask(std::span<const uint8_t> mask) override;
    std::vector<uint8_t> GetPixelMask() override;
    // IFlashManager (every id reaches the one FakeFlashMemory)
    int GetFlashCount() const override;
    std::string_view GetFlashId(int index) const override;
    std::string_view GetFlashOrderPartNr(std::string_view flash) const override;
    vexo_sdkcpp::IFlashRegions& GetFlashRegions(std::string_view flash) const override;
    vexo_sdkcpp::IMemoryReader& GetFlashMemoryReader(std::string_view flash) override;
    vexo_sdkcpp::IMemoryWriter& GetFlashMemoryProgrammer(std::string_view flash) override;
    // IBuildRevManager
    int GetBuildRevCount() const override;
    std::string_view GetBuildRevId(int index) const override;
    std::string_view GetBuildRevString(std::string_view id) override;
    // IAxiTransfer ("AxiReadTransaction:value" is the register read with response 0)
    int AxiReadTransaction(uint32_t address, uint32_t& value) override;
    int AxiWriteTransaction(uint32_t address, uint32_t value) override;

private:
    mutable FakeFlashMemory flash_;
};

// One listed device.
class FakeEnumerationData final : public vexo_sdkcpp::IEnumerationData,
                                  public vexo_sdkcpp::IUsbEnumerationData {
public:
    // Each entry has its own script, so two listed devices can answer the same question
    // differently. It needs no mutable because the overrides below are all non-const.
    Script script;
    // True: the device carries no USB facts (the interface's default answer).
    bool without_usb = false;

    // With without_usb set, this call throws UnsupportedInterface, which lets a test list a device
    // without USB facts next to one that has them. The class derives from the USB interface
    // itself, so the view needs no object of its own.
    IUsbEnumerationData& GetUsbEnumerationDataImplementation() override;
    // The view points into the text stored in the script entry. Calling Returns again or Reset for
    // the operation, or destroying this object, leaves earlier views dangling.
    std::string_view GetConnectionString() override;
    // Configure text as std::string or a C string, which Returns converts. A std::string_view is
    // stored as it is, does not match, and gives a test failure and an empty view.
    std::string_view GetManufacturer() override;
    // Unconfigured text is a default std::string_view, whose data() is null and not a pointer to
    // an empty C string. Code that passes data() on has to cope with that.
    std::string_view GetProduct() override;
    std::string_view GetSerial() override;
    std::string_view GetDeviceInstancePath() override;
    // The value must be stored as uint16_t: Returns with a plain 1234 keeps an int, so the test
    // fails and the id reads 0. Write uint16_t{1234}.
    uint16_t GetVendorId() override;
    uint16_t GetProductId() override;
    // Configure true or false, since a 1 would be stored as int and rejected.
    bool IsHighSpeedDevice() override;
    // The two speed flags are separate script entries and nothing ties them together, so a test
    // can set both or neither.
    bool IsSuperSpeedDevice() override;
};

// The enumeration context of vexo_dev_enumerate.
class FakeEnumContext final : public vexo_sdkcpp::IContext, public vexo_sdkcpp::IEnumerationManager {
public:
    // Reported in order; the count returned is the number of devices, unless
    // `fail_after` is set: then Enumerate throws std::runtime_error "USB listing failed"
    // after reporting that many.
    std::vector<std::shared_ptr<FakeEnumerationData>> devices;
    // A value of -1 means the listing does not fail. With three devices and a value of 2, two are
    // reported before the exception; with 0 it is thrown before the first.
    int fail_after = -1;
    // CreateEnumContext stores the decrement of enum_contexts_alive here. Assigning another
    // function to such a context loses that count.
    std::function<void()> on_destroy;

    // CreateEnumContext hands the object out as a unique_ptr to IContext, so deleting through that
    // base has to reach this destructor. The `override` compiles only if a base destructor is
    // virtual.
    ~FakeEnumContext() override;
    // Fixed text, different from FakeDevice's, so a test can tell which kind of context it holds.
    std::string Identity() const override { return "fake_enum_context"; }
    // The lookup goes by run-time type. Unlike FakeDevice, this class has no `unsupported` or
    // `stray` set with which a test could change the answer.
    vexo_sdkcpp::IServiceBase* GetInterfaceImpl(const std::type_info& type) override;
    // The callback receives a reference and no ownership. The entries stay alive through the
    // shared pointers in `devices`, so a test holding its own copy can still read an entry's
    // recorded calls after the context is gone.
    int Enumerate(std::function<void(vexo_sdkcpp::IEnumerationData&)> on_device) override;
};

// One data delivery; every view answers through the script.
class FakeAcquisitionData final : public vexo_sdkcpp::IAcquisitionData,
                                  public vexo_sdkcpp::ITpx3AcqPktData,
                                  public vexo_sdkcpp::ITpx3AcqVecData,
                                  public vexo_sdkcpp::ITpx3AcqBinnedCtrs,
                                  public vexo_sdkcpp::ITpx3AcqBinnedItots,
                                  public vexo_sdkcpp::ITpxAcquisitionFrameData,
                                  public vexo_sdkcpp::IShutterMetaData,
                                  public vexo_sdkcpp::IBinningMetaData,
                                  public vexo_sdkcpp::ITdcMetaData {
public:
    // Mutable because the const getters below still have to record their calls.
    mutable Script script;
    // View getters ("GetTpx3AcqVecDataImpl", ...) that keep the interface's default.
    std::set<std::string, std::less<>> missing;

    // The stored type must be std::pair<const void*, std::size_t>, so name it in full instead of
    // relying on std::make_pair. The script keeps only the pointer, so the test's buffer must
    // outlive its use. Unconfigured, the result is a null pointer and size 0.
    std::pair<const void*, std::size_t> GetRawContent() override;
    // Putting "GetTpx3AcqPktDataImpl" in `missing` makes this view throw while the others go on
    // answering. The set accepts any string, so a misspelt name goes unnoticed and the view stays
    // available.
    ITpx3AcqPktData& GetTpx3AcqPktDataImpl() override;
    ITpx3AcqVecData& GetTpx3AcqVecDataImpl() override;
    ITpx3AcqBinnedCtrs& GetTpx3AcqBinnedCtrsImpl() override;
    ITpx3AcqBinnedItots& GetTpx3AcqBinnedItotsImpl() override;
    // The name to list in `missing` has "Tpx1", although the interface and its getters below say
    // "Tpx".
    ITpxAcquisitionFrameData& GetTpx1AcqFrameDataImpl() override;
    // This getter and the next two are listed in `missing` with the short "Md" spelling, not with
    // the interface's "MetaData".
    IShutterMetaData& GetShutterMdImpl() override;
    IBinningMetaData& GetBinningMdImpl() override;
    ITdcMetaData& GetTdcMdImpl() override;

    // Count and packet pointer are separate script entries and are not checked against each other.
    // Configuring a count of 3 alone gives three packets at a null address, so set both unless
    // that is the case under test.
    std::size_t GetTpx3PacketCount() const override;
    // Cast the buffer to const void* before configuring it. A typed pointer is stored under its
    // own type and does not match.
    const void* GetTpx3Packets() const override;
    // One length serves the six vectors below, so each configured buffer needs at least this many
    // elements if the caller reads it.
    std::size_t GetTpx3VectorLength() const override;
    // A vector left unconfigured is null even when the length is not zero, so a test can supply
    // some columns and omit others.
    const void* GetTpx3PixelAddressVector() const override;
    const void* GetTpx3ToaVector() const override;
    const void* GetTpx3TotVector() const override;
    const void* GetTpx3ItotVector() const override;
    const void* GetTpx3EventVector() const override;
    const void* GetTpx3PixelConfVector() const override;
    std::size_t GetTpx3BinnedCtrsCount() const override;
    // An array passed to Returns decays to uint64_t*, which is a different type from const
    // uint64_t* and is rejected. Cast it first.
    const uint64_t* GetTpx3BinnedCtrs() const override;
    std::size_t GetTpx3BinnedItotsCount() const override;
    const uint64_t* GetTpx3BinnedItots() const override;
    // Like the other counts here this needs a std::size_t, since a plain 1 is stored as int.
    std::size_t GetTpxFrameCount() const override;
    const void* GetTpxFrames() const override;
    // Needs a uint64_t, for example uint64_t{100}; unconfigured it is tick 0.
    uint64_t GetShutterRisingTimeTicks() const override;
    const void* GetBinDescriptors() const override;
    std::size_t GetBinDescriptorCount() const override;
    // The script does not choose by argument, so to give two inputs different times a test has to
    // reconfigure the answer between calls.
    const uint64_t* GetTdcToas(int tdc) const override;
    // This count is a uint64_t, unlike the std::size_t counts above. Where those are distinct
    // types, a stored std::size_t does not match.
    uint64_t GetTdcToasCount(int tdc) const override;
};

// One monitor event.
class FakeMonitorData final : public vexo_sdkcpp::IMonitorData,
                              public vexo_sdkcpp::IValueChangedEventArgs,
                              public vexo_sdkcpp::IAvailabilityChangedEventArgs {
public:
    // Shared by the event and both of its argument views, so their calls form one ordered record.
    mutable Script script;
    // "GetValueChangedEventArgs" and/or "GetAvailabilityChangedEventArgs" keeping the default.
    std::set<std::string, std::less<>> missing;

    std::string_view GetMonitorId() const override;
    std::string_view GetMonitorDataType() const override;
    // An event of one kind is acted out by listing the other kind's getter in `missing`, so that
    // asking for it throws.
    IValueChangedEventArgs& GetValueChangedEventArgs() override;
    IAvailabilityChangedEventArgs& GetAvailabilityChangedEventArgs() override;
    // For std::any the script returns the stored value with no type check, so the test decides
    // what type the consumer meets: 2.5f arrives as float, a string literal as std::string.
    // Unconfigured, the any is empty.
    std::any GetValue() const override;
    bool IsWarningConditionMet() const override;
    bool IsErrorConditionMet() const override;
    // Defaults to false, so an event left unconfigured reports its monitor as unavailable.
    bool IsAvailable() const override;
};

}  // namespace kit
