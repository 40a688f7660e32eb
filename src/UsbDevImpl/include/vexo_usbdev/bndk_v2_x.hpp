// The device models of the first board family ("BNDK" read-out board with an FX3 controller
// and an FPGA, one Timepix3 chip): v2_x for the older board with its detector board "MALQUIN",
// and v3_0 to v3_3 for the newer boards with the front-end board "ZUQ", which move bias and
// cooling into the firmware's named items and add external synchronisation.
//
// The models take no lock around the device's items: each item request is serialised by the
// transport, and the C interface does not serialise calls. What the models keep themselves
// (version texts) is guarded where two callers could change it at once.
#pragma once

#include <any>
#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <vector>

#include "Tpx3Pipeline/bin/scan_parameters.hpp"
#include "peripherals/spi_interface.hpp"
#include "vexo_impl/data_producer_consumer.hpp"
#include "vexo_impl/eeprom_24cs512.hpp"
#include "vexo_impl/flash_s25fs128s.hpp"
#include "vexo_impl/monitor_impl.hpp"
#include "vexo_impl/timepix3/threshold_impl.hpp"
#include "vexo_pipeline/data_factories.hpp"
#include "vexo_sdkcpp/acquisition.hpp"
#include "vexo_sdkcpp/callback_providers.hpp"
#include "vexo_sdkcpp/chip.hpp"
#include "vexo_sdkcpp/configuration.hpp"
#include "vexo_sdkcpp/hardware.hpp"
#include "vexo_usbdev/device_base.hpp"
#include "vexo_usbdev/library_getters.hpp"
#include "vexo_usbdev/model_helpers.hpp"
#include "vexo_usbdev/tpx3_dacs.hpp"

namespace TamsoXmlParser {
class IConfigurationData;
}

namespace vexo_usbdev {

// The value of the record `name` in a bias parameter block: (pointer to the value, size byte),
// or (null, 0) when the name is absent. Records are found by name anywhere in the block; the
// size byte lies 29 bytes after the name's start and the value 30 bytes after it. A record
// counts only when its size byte and the value bytes a reader uses (the size byte's count, at
// most `max_value_bytes`) lie inside the first `readable` bytes, what was actually read: a
// name near the end never sends the reader past the buffer.
std::pair<const std::uint8_t*, std::uint8_t> getBiasItem(const std::array<std::uint8_t, 1024>& block,
                                                         std::string_view name, std::size_t max_value_bytes,
                                                         std::size_t readable = 1020);

namespace brindak {

namespace adc_name {
inline constexpr std::string_view VCC_AUX = "VCC_AUX";
inline constexpr std::string_view VCC_INT = "VCC_INT";
inline constexpr std::string_view VCC_BRAM = "VCC_BRAM";
inline constexpr std::string_view I_LOAD_DC_1V0 = "I_LOAD_DC_1V0";
inline constexpr std::string_view I_LOAD_DC_1V8 = "I_LOAD_DC_1V8";
inline constexpr std::string_view I_LOAD_DC_2V5 = "I_LOAD_DC_2V5";
inline constexpr std::string_view I_LOAD_DC_3V3 = "I_LOAD_DC_3V3";
inline constexpr std::string_view FPGA_TEMP = "FPGA_TEMP";
inline constexpr std::string_view I_BIAS = "I_BIAS";
inline constexpr std::string_view U_BIAS = "U_BIAS";
inline constexpr std::string_view I_PELT = "I_PELT";
inline constexpr std::string_view U_PELT = "U_PELT";
inline constexpr std::string_view MONITOR_5V = "MONITOR_5V";
inline constexpr std::string_view TPX_DAC_OUT = "TPX_DAC_OUT";
inline constexpr std::string_view TSENS_TEMP = "TSENS_TEMP";
}  // namespace adc_name

namespace state_name {
// "TPX_EFUSE_" and n in decimal.
std::string TPX_EFUSE(int n);
}  // namespace state_name

// Switches the four regulators on, each with one retry.
void Bndk_BoardPowerOnImpl_VoltageRegulator(IGenericStateItems& states);

// The bit options of external synchronisation: each reads its state, changes one bit and
// writes the state only when the bit changed.
void BndkV3_SelectPacerOptionImpl_ReadyInEnable(IGenericStateItems& states, bool on);
void BndkV3_SelectPacerOptionImpl_ReadyOutEnable(IGenericStateItems& states, bool on);
void BndkV3_SelectPacerOptionImpl_SyncInActiveLow(IGenericStateItems& states, bool on);
void BndkV3_SelectPacerOptionImpl_SyncOutActiveLow(IGenericStateItems& states, bool on);

// The acquisition modes in list order, and the trigger modes (the older board offers only the
// first).
namespace acquisition_mode {
inline constexpr std::string_view mode_list[] = {
    "0:tpx3-seq-toa-tot",     "0:tpx3-seq-itot-event",     "0:tpx3-dd-toa-tot",
    "0:tpx3-seq-toa-tot-vec", "0:tpx3-seq-itot-event-vec", "0:tpx3-dd-toa-tot-vec",
    "0:tpx3-sorted-dd-toa-tot", "0:tpx3-binned-packets",   "0:tpx3-binned-count-sums",
    "0:tpx3-binned-itot-sums",
};
}  // namespace acquisition_mode
namespace trigger_mode {
inline constexpr std::string_view kSoftwareStartShutterDuration = "software-start-shutter-duration";
inline constexpr std::string_view kHardwareStartShutterDuration = "hardware-start-shutter-duration";
inline constexpr std::string_view kHardwareStartStopLevel = "hardware-start-hardware-stop:level";
inline constexpr std::string_view kHardwareStartStopEdge = "hardware-start-hardware-stop:edge";
inline constexpr std::string_view trigger_list[] = {kSoftwareStartShutterDuration, kHardwareStartShutterDuration,
                                                    kHardwareStartStopLevel, kHardwareStartStopEdge};
}  // namespace trigger_mode

// Ticks of 25 ns for a shutter of `seconds`, rounded up; std::out_of_range for a value that is
// not a number, negative, or beyond an int once scaled. Computed in double.
int ShutterTicks(float seconds);

class v2_x : public IDeviceBase,
             public vexo_sdkcpp::IAcquisitionManager,
             public vexo_sdkcpp::IBiasManager,
             public vexo_sdkcpp::IBoardManager,
             public vexo_sdkcpp::IChipIdentifiable,
             public vexo_sdkcpp::IChipModes,
             public vexo_sdkcpp::IConfigurationManager,
             public vexo_sdkcpp::IFlashManager,
             public vexo_sdkcpp::IBuildRevManager,
             public vexo_sdkcpp::ITriggerManager,
             public vexo_sdkcpp::IShutterDurationSetter,
             public vexo_sdkcpp::IShutterTrigger {
public:
    static constexpr unsigned kTimeoutMs = 10000;
    static constexpr unsigned kFpgaTimeoutMs = 40000;
    static constexpr unsigned kShutterStopTimeoutMs = 2;
    static constexpr unsigned kShutterTimeoutMs = 120000;
    // How long an abort lets a producer end by itself before it cancels the transfers.
    static constexpr unsigned kAbortGraceMs = 100;
    // The bias parameter block: read as this many bytes into a zeroed buffer of 1,024.
    static constexpr std::size_t kBiasBlockRead = 1020;
    // Bytes of one bias-memory read after its 4-byte command.
    static constexpr std::size_t kBiasChunk = 508;

    // Takes the generic items, the data stream and the SPI and I2C transfers; an empty getter
    // throws std::bad_function_call. Nothing is sent to the device.
    explicit v2_x(const factory::LibraryGetters& getters);
    ~v2_x() override;
    v2_x(const v2_x&) = delete;
    v2_x& operator=(const v2_x&) = delete;

    vexo_sdkcpp::IServiceBase* GetInterfaceImplementation(const std::type_info& type) override;
    void Initialise() override;
    std::string Identity() const override { return "cyusb_bndk_v2_x"; }

    // Boards.
    void BoardPowerOff(std::string_view board) override;
    void BoardPowerOn(std::string_view board) override;
    int GetBoardCount() const override { return 2; }
    std::string_view GetBoardId(int index) const override;
    bool IsBoardPowered(std::string_view board) const override;

    // Chips.
    void RefreshChips() override;
    int GetChipCount() const override { return static_cast<int>(chip_ids_.size()); }
    std::string_view GetChipId(int index) const override;

    // Acquisition modes and polarity.
    int GetAcquisitionModeCount() const override;
    std::string_view GetAcquisitionModeName(int index) const override;
    void SelectAcquisitionMode(std::string_view mode) override;
    void SelectAcquisitionModeEx(std::string_view mode, void* params) override;
    int GetChipPolarity() const override;
    void SetChipPolarity(int polarity) override;

    // Acquisition: one channel "1". One acquisition at a time; begin, mode selection and the
    // like are refused (InvalidOperation) while one has begun and not ended. Abort may come
    // from any thread at any time.
    int GetAcqChannelCount() const override { return 1; }
    std::string_view GetAcqChannelId(int index) const override;
    void BeginAcquire(std::string_view channel) override;
    void EndAcquire(std::string_view channel) override;
    void AbortAcquisition(std::string_view channel) override;

    // Trigger modes and the shutter.
    int GetTriggerModeCount() const override;
    std::string_view GetTriggerModeId(int index) const override;
    void SelectTriggerMode(std::string_view mode) override;
    void SetShutterDuration(float seconds) override;
    void TriggerShutter() override;

    // Build revisions: each text handed out stays valid until the model goes.
    int GetBuildRevCount() const override { return 2; }
    std::string_view GetBuildRevId(int index) const override;
    std::string_view GetBuildRevString(std::string_view id) override;

    // Non-volatile memories.
    int GetFlashCount() const override { return static_cast<int>(memories_.size()); }
    std::string_view GetFlashId(int index) const override;
    std::string_view GetFlashOrderPartNr(std::string_view flash) const override;
    vexo_sdkcpp::IFlashRegions& GetFlashRegions(std::string_view flash) const override;
    vexo_sdkcpp::IMemoryReader& GetFlashMemoryReader(std::string_view flash) override;
    vexo_sdkcpp::IMemoryWriter& GetFlashMemoryProgrammer(std::string_view flash) override;

    // Configuration: the chip's DACs, threshold calibration and pixel matrix from a detector
    // configuration document, a caller's packed matrix, and the pixel mask. Every matrix written
    // is read back through the data stream and compared pixel by pixel; only a complete
    // read-back becomes the current matrix. Matrix writes are refused while an acquisition
    // runs, and an acquisition is refused while a matrix is written.
    void LoadConfigurationContent(std::string_view type, std::string_view content) override;
    void LoadConfigurationMatrix(const char* matrix, unsigned long long count,
                                 std::function<void(const int*, unsigned long long)> report) override;
    std::pair<std::size_t, std::size_t> GetPixelMaskSize() override { return {256, 256}; }
    std::vector<uint8_t> GetPixelMask() override;
    void SetPixelMask(std::span<const uint8_t> mask) override;
    void LoadFactoryConfigurationFromFile(const std::string& path);
    void LoadConfiguration(const TamsoXmlParser::IConfigurationData& config);
    void LoadDefaultConfigMatrix();
    // Writes a whole packed matrix (kPackedMatrixBytes) and reads it back; the addresses of the
    // pixels that came back with another value. A read-back that is empty, incomplete or whose
    // handling failed throws, and leaves the current matrix as it was.
    std::vector<int> ReadWriteConfigurationMatrix(const std::uint8_t* matrix);

    // Bias: one supply, the board's SPI DAC and ADC with the coefficients of the parameter
    // block. These do not look at the supply id.
    int GetBiasSupplyCount() const override { return 1; }
    std::string_view GetBiasSupplyId(int index) const override;
    float GetDesiredBiasVoltage(std::string_view supply) override;
    void SetDesiredBiasVoltage(std::string_view supply, float volts) override;
    float GetActualBiasVoltage(std::string_view supply) override;
    std::pair<float, float> GetBiasVoltageRange(std::string_view supply) override;

    // The bias DAC code of a voltage: clamped to the block's range, scaled, limited to 1..255.
    // std::out_of_range when the scaled value is not a number.
    std::uint8_t formatBiasValue(float volts) const;

protected:
    // Gives the SPI flash's slave select: 3 on this board, 0 on the newer ones, and whether the
    // board takes hardware triggers (the newer ones).
    v2_x(const factory::LibraryGetters& getters, peripherals::spi_interface::SlaveSelect flash_slave,
         bool hardware_triggers = false);

    // Refuses (InvalidOperation) what must not run while an acquisition has begun.
    void RefuseWhileAcquiring(std::string_view what) const;
    // Before a change to `mode`: lets the memory kept for the current mode go.
    void ForgetOtherModesMemory(std::string_view mode);

    // Item lists, monitors (of the most derived model), the USB firmware version.
    void CommonInitialise();
    virtual void InitialiseMonitors();
    void ReloadUsbBuildRev();
    void ReloadFpgaBuildRev();
    // The last steps of the read-out board's power-on, once its FPGA is loaded and clocked:
    // its version, then its SPI and ADC blocks.
    void StartFpga();

    // One entry of the memory list; the objects belong to the model.
    struct Memory {
        std::string id;
        std::string_view part;
        std::function<vexo_sdkcpp::IFlashRegions&()> regions;
        vexo_sdkcpp::IMemoryReader* reader;
        vexo_sdkcpp::IMemoryWriter* writer;
    };
    // The memory list: the first EEPROM and its security register, then `second` (with its
    // security register, ids "i2c0-eeprom-if...") when given, then the SPI flash.
    void ListMemories(vexo_impl::eeprom_24cs512* second);

    // The SPI ADC channel's 12-bit reading (the fifth of five conversions). A failed transfer
    // is logged and thrown on.
    std::uint16_t readAdcChannel(std::uint8_t channel);

    IGenericItems& items_;
    IBndkDataStream& stream_;
    peripherals::spi_interface::ITransfer& spi_;
    peripherals::i2c_interface::ITransfer& i2c_;
    vexo_impl::MonitorImpl monitors_;
    Tpx3Dacs dacs_;
    vexo_impl::timepix3::ThresholdImpl threshold_;

private:
    const Memory& FindMemory(std::string_view id) const;
    // 0 when read, -1 when not (logged).
    int loadBiasParameters();
    int flashReadData(std::uint8_t* data, std::size_t length, std::size_t address);
    int flashSpiTransfer(std::uint8_t* tx, std::uint8_t* rx, std::size_t length);
    bool BiasConfigured() const { return bias_max_ != 0; }
    // The version's current text, read first when none was read yet.
    std::string_view VersionText(bool fpga);
    // Stores a freshly read version text; earlier texts stay where callers may hold them.
    void KeepVersion(std::deque<std::string>& texts, std::string text);

    float bias_min_ = 0, bias_max_ = 0, bias_set_a_ = 0, bias_set_b_ = 0, bias_volt_a_ = 0, bias_volt_b_ = 0;
    float bias_set_point_ = 0;
    std::uint8_t bias_volt_channel_ = 0;

    std::vector<std::string> chip_ids_;

    // The running acquisition: its threads' futures, the data path and the handler. Guarded by
    // acquisition_mutex_; End takes them out under the lock and collects them outside it, so an
    // abort on another thread never touches what End consumes.
    struct Acquisition {
        std::shared_ptr<vexo_impl::IDataProducerConsumer> path;
        std::shared_ptr<vexo_pipeline::ITpx3DataHandler> handler;
        std::future<std::size_t> producer;
        std::future<std::size_t> consumer;
        // Set by the producer's thread when the receive has returned.
        std::shared_ptr<std::promise<void>> producer_done_promise;
        std::shared_future<void> producer_done;
    };
    // `configuring`: a pixel matrix is being written and read back on the data stream.
    enum class AcquisitionState { idle, running, ending, configuring };
    // Waits for both threads of a taken-out acquisition and releases its handler; then the
    // first failure (producer, consumer, dropped buffers, handler) is thrown. After a failed
    // receive, with `drain` or after an abort, the device is stopped and what it left drained.
    // Takes acquisition_mutex_ itself: called without it.
    void Collect(Acquisition acquisition, bool drain);
    // Stops the device's shutter and drains the data endpoint; failures are logged.
    void StopAndDrain() noexcept;
    // One matrix write with its read-back, the data stream held for it (the acquisition state
    // `configuring`): refused (InvalidOperation) while an acquisition runs or another matrix is
    // written. `reset_sequence` first resets the chip's read-out sequence.
    std::vector<int> ExchangeMatrix(const std::uint8_t* matrix, bool reset_sequence);
    // The chip's own configuration file "<chip id>.xml" in the working directory when there is
    // one, else the default matrix.
    void LoadChipDefaultConfiguration();

    const bool hardware_triggers_;
    std::function<vexo_sdkcpp::IAcquisitionCallbackProvider&()> acquisition_callbacks_;
    std::string trigger_mode_;
    std::string acquisition_mode_;
    float shutter_seconds_ = 0;
    std::optional<Tpx3Pipeline::Binning::ScanParameters> scan_parameters_;
    mutable std::mutex acquisition_mutex_;
    AcquisitionState acquisition_state_ = AcquisitionState::idle;
    Acquisition acquisition_;
    // Set by an abort, cleared by the next begin: End then stops and drains the device.
    bool aborted_ = false;
    // What one acquisition's buffers and arrays used stays cached for the next while the device
    // is open and its mode stays.
    std::shared_ptr<void> warm_acquisition_memory_ = vexo_pipeline::Tpx3DataFactory::KeepAcquisitionMemoryWarm();

    // Every text read of the two versions, the current one last; guarded by versions_mutex_,
    // since two callers may read a version at once and a caller keeps the text it got.
    mutable std::mutex versions_mutex_;
    std::deque<std::string> usb_versions_;
    std::deque<std::string> fpga_versions_;

    vexo_impl::eeprom_24cs512 eeprom_;
    vexo_impl::flash_s25fs128s flash_;
    std::vector<Memory> memories_;

    // The last matrix written whose complete read-back arrived (empty before), and the mask of
    // the loaded configuration (65,536 values 0 or 1; empty before a configuration or the
    // default matrix was loaded). Changed by the calling thread only, after a read-back ended.
    // Guarded by matrix_mutex_, since a caller may read the mask while another writes a matrix.
    mutable std::mutex matrix_mutex_;
    std::vector<std::uint8_t> pixel_matrix_;
    std::vector<std::uint8_t> configuration_mask_;
};

class v3_0 : public v2_x, public vexo_sdkcpp::ICoolingManager, public vexo_sdkcpp::IExternalSyncOptionManager {
public:
    explicit v3_0(factory::LibraryGetters getters);

    vexo_sdkcpp::IServiceBase* GetInterfaceImplementation(const std::type_info& type) override;
    void Initialise() override;
    std::string Identity() const override { return "cyusb_bndk_v3_0"; }

    void BoardPowerOff(std::string_view board) override;
    void BoardPowerOn(std::string_view board) override;
    std::string_view GetBoardId(int index) const override;
    bool IsBoardPowered(std::string_view board) const override;

    // Bias through the state "BIAS" (volts as an int) and the ADC "U_BIAS"; supply "0" only.
    float GetDesiredBiasVoltage(std::string_view supply) override;
    void SetDesiredBiasVoltage(std::string_view supply, float volts) override;
    float GetActualBiasVoltage(std::string_view supply) override;
    std::pair<float, float> GetBiasVoltageRange(std::string_view supply) override;

    int GetPacerOptionCount() const override;
    std::string_view GetPacerOptionId(int index) const override;
    void SelectPacerOption(std::string_view option) override;

    // The Peltier cooler "PELTIER": set point in whole degrees Celsius, 0 meaning off.
    int GetCoolingCount() const override { return 1; }
    std::string_view GetCoolingId(int index) const override;
    std::pair<float, float> GetCoolingLimits(std::string_view cooling) override;
    std::string_view GetCoolingValueUnit(std::string_view cooling) override;
    float GetCoolingActualValue(std::string_view cooling) override;
    float GetCoolingDesiredValue(std::string_view cooling) override;
    void SetCoolingDesiredValue(std::string_view cooling, float value) override;

protected:
    void InitialiseMonitors() override;

private:
    void SetupClock(std::span<const unsigned char> block);
};

class v3_1 : public v3_0 {
public:
    explicit v3_1(factory::LibraryGetters getters) : v3_0(std::move(getters)) {}
    std::string Identity() const override { return "cyusb_bndk_v3_1"; }
};

// Adds the second EEPROM (select 3) of the board's interface part.
class v3_2 : public v3_1 {
public:
    explicit v3_2(const factory::LibraryGetters& getters);
    ~v3_2() override;
    std::string Identity() const override { return "cyusb_bndk_v3_2"; }

private:
    vexo_impl::eeprom_24cs512 eeprom_if_;
};

class v3_3 : public v3_2 {
public:
    explicit v3_3(const factory::LibraryGetters& getters) : v3_2(getters) {}
    std::string Identity() const override { return "cyusb_bndk_v3_3"; }
};

}  // namespace brindak

namespace factory::brindak {
namespace v2_x {
std::unique_ptr<IDeviceBase> Create(LibraryGetters&& getters);
}
namespace v3_0 {
std::unique_ptr<IDeviceBase> Create(LibraryGetters&& getters);
}
namespace v3_1 {
std::unique_ptr<IDeviceBase> Create(LibraryGetters&& getters);
}
namespace v3_2 {
std::unique_ptr<IDeviceBase> Create(LibraryGetters&& getters);
}
namespace v3_3 {
std::unique_ptr<IDeviceBase> Create(LibraryGetters&& getters);
}
}  // namespace factory::brindak

}  // namespace vexo_usbdev
