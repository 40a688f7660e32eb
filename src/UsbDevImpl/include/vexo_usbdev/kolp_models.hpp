// The second board family's device models: "KOLP", the back end with the USB controller, its
// FPGA and power regulators, and "FE", the front end with one or four Timepix chips, its own
// FPGA and the cooling. The models reach the boards only through the firmware's named items, the
// family's own requests and the monitor pipe.
//
// v2_0_1 is device type 3; v2_1_0 (type 7) reports fourteen more monitors; v2_1_1 (type 8)
// reads its first SPI flash through the controller firmware and keeps its memories in a list.
//
// API calls come on the callers' threads; only the acquisition record (with the trigger mode and
// shutter) has a lock of its own. Every device request is serialised by the control endpoint's
// mutex. The "SDK monitor" thread reads the monitor pipe only and reports to the monitor service;
// an acquisition adds a producer and a consumer thread, which runs the data callbacks.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "vexo_impl/eeprom_24cs512.hpp"
#include "vexo_impl/flash_generic.hpp"
#include "vexo_impl/flash_s25fs128s.hpp"
#include "vexo_impl/data_producer_consumer.hpp"
#include "vexo_impl/monitor_impl.hpp"
#include "vexo_sdkcpp/acquisition.hpp"
#include "vexo_sdkcpp/chip.hpp"
#include "vexo_sdkcpp/configuration.hpp"
#include "vexo_sdkcpp/hardware.hpp"
#include "vexo_usbdev/device_base.hpp"
#include "vexo_usbdev/library_getters.hpp"
#include "vexo_usbdev/tpx_dacs.hpp"

namespace KolpYamlParser {
class ConfigurationData;
}

namespace vexo_usbdev::kolp {

// The firmware's ADC item names that the monitors read.
namespace monitor_name {
inline constexpr char V_MON[] = "V_MON";
inline constexpr char I_LOAD_DC_1V0[] = "I_LOAD_DC_1V0";
inline constexpr char I_LOAD_DC_1V8[] = "I_LOAD_DC_1V8";
inline constexpr char I_LOAD_DC_2V5[] = "I_LOAD_DC_2V5";
inline constexpr char I_LOAD_DC_3V3[] = "I_LOAD_DC_3V3";
inline constexpr char VCC_AUX_0[] = "VCC_AUX_0";
inline constexpr char VCC_INT_0[] = "VCC_INT_0";
inline constexpr char VCC_BRAM_0[] = "VCC_BRAM_0";
inline constexpr char VCC_AUX_1[] = "VCC_AUX_1";
inline constexpr char VCC_INT_1[] = "VCC_INT_1";
inline constexpr char VCC_BRAM_1[] = "VCC_BRAM_1";
inline constexpr char U_BIAS[] = "U_BIAS";
inline constexpr char I_PELT1[] = "I_PELT1";
inline constexpr char U_PELT1[] = "U_PELT1";
inline constexpr char I_PELT2[] = "I_PELT2";
inline constexpr char U_PELT2[] = "U_PELT2";
inline constexpr char TPX_BIAS[] = "TPX_BIAS";
inline constexpr char TPX_DAC_OUT_0[] = "TPX_DAC_OUT_0";
inline constexpr char FPGA_TEMP_0[] = "FPGA_TEMP_0";
inline constexpr char FPGA_TEMP_1[] = "FPGA_TEMP_1";
inline constexpr char TSENS_TEMP[] = "TSENS_TEMP";
inline constexpr char U_BIAS_PRE_FUSE[] = "U_BIAS_PRE_FUSE";
inline constexpr char PG_USB_1V8[] = "PG_USB_1V8";
inline constexpr char PG_1V2[] = "PG_1V2";
inline constexpr char PG_USB_3V3[] = "PG_USB_3V3";
inline constexpr char PG_LP87524[] = "PG_LP87524";
inline constexpr char PG_DDR_PWR[] = "PG_DDR_PWR";
inline constexpr char PG_MGTAVTT[] = "PG_MGTAVTT";
inline constexpr char PG_MGTAVCC[] = "PG_MGTAVCC";
inline constexpr char PG_DETECTOR[] = "PG_DETECTOR";
inline constexpr char PG_PELT1[] = "PG_PELT1";
inline constexpr char PG_PELT2[] = "PG_PELT2";
inline constexpr char LINK_QVH[] = "LINK_QVH";
inline constexpr char LINK_FE[] = "LINK_FE";
inline constexpr char TPX_2V2[] = "TPX_2V2";
}  // namespace monitor_name

// A monitor as the model registers it: the id callers see, the firmware's ADC item and the
// value's type ("float" or "int").
struct MonitorRow {
    const char* id;
    const char* item;
    const char* data_type;
};

// The 21 monitors of every model of the family, and the 14 that types 7 and 8 add.
extern const MonitorRow kBaseMonitors[21];
extern const MonitorRow kLaterMonitors[14];

// The back end's power-up when its regulators are off: a main reset, the four regulators (each
// retried once), the DDR supply, the bias DAC and the FPGA configuration.
void Kolp_BoardPowerOnImpl_VoltageRegulator(IGenericItems& items);

class v2_0_1 : public IDeviceBase,
               public vexo_sdkcpp::IAcquisitionManager,
               public vexo_sdkcpp::IBiasManager,
               public vexo_sdkcpp::IBoardManager,
               public vexo_sdkcpp::ICoolingManager,
               public vexo_sdkcpp::IChipIdentifiable,
               public vexo_sdkcpp::IChipModes,
               public vexo_sdkcpp::IConfigurationManager,
               public vexo_sdkcpp::IFlashManager,
               public vexo_sdkcpp::IBuildRevManager,
               public vexo_sdkcpp::IShutterDurationSetter,
               public vexo_sdkcpp::IShutterTrigger,
               public vexo_sdkcpp::IThreshold,
               public vexo_sdkcpp::ITriggerManager {
public:
    static constexpr unsigned kTimeoutMs = 10000;

    // One non-volatile memory: its id, part number and the driver objects that serve it, which
    // belong to the model.
    struct FlashItem {
        std::string id;
        std::string partNumber;
        std::function<vexo_sdkcpp::IFlashRegions&()> getRegions;
        std::function<vexo_sdkcpp::IMemoryReader&()> getReader;
        std::function<vexo_sdkcpp::IMemoryWriter&()> getWriter;
    };

    explicit v2_0_1(factory::LibraryGetters getters);
    // Stops the device's frames and collects an acquisition that was not ended, then stops and
    // joins the "SDK monitor" thread when it was started; a retry wait in progress ends at once.
    ~v2_0_1() override;
    v2_0_1(const v2_0_1&) = delete;
    v2_0_1& operator=(const v2_0_1&) = delete;

    vexo_sdkcpp::IServiceBase* GetInterfaceImplementation(const std::type_info& type) override;
    // Reads the item lists, registers the monitors, reads the USB firmware version and starts
    // the "SDK monitor" thread. A failure leaves the thread unstarted.
    void Initialise() override;
    std::string Identity() const override { return "cyusb_kolp_v2_0_1"; }

    // Boards "KOLP" and "FE".
    void BoardPowerOn(std::string_view board) override;
    void BoardPowerOff(std::string_view board) override;
    int GetBoardCount() const override;
    std::string_view GetBoardId(int index) const override;
    bool IsBoardPowered(std::string_view board) const override;

    // Versions (when unknown), counters, chip reset and default registers, then the chips'
    // registers and ids. Refused while an acquisition runs.
    void RefreshChips() override;
    int GetChipCount() const override;
    std::string_view GetChipId(int index) const override;

    // One supply, "0"; the actual voltage is the front end's reading when it is powered.
    float GetActualBiasVoltage(std::string_view supply) override;
    int GetBiasSupplyCount() const override;
    std::string_view GetBiasSupplyId(int index) const override;
    std::pair<float, float> GetBiasVoltageRange(std::string_view supply) override;
    float GetDesiredBiasVoltage(std::string_view supply) override;
    void SetDesiredBiasVoltage(std::string_view supply, float volts) override;

    // One channel, "1". Begin, end, abort and trigger may come from different threads; the
    // acquisition record is guarded, and no lock is held while a thread of the acquisition is
    // waited for, so a data callback may abort or trigger.
    //
    // Begin is refused with InvalidOperation while an acquisition runs or is being ended; one
    // that finished but was not ended is collected first (its failure logged). A begin whose
    // receive ended before queuing its transfers, or whose exposure request fails, stops the
    // device and the receive, collects the threads and fails.
    int GetAcqChannelCount() const override;
    std::string_view GetAcqChannelId(int index) const override;
    void BeginAcquire(std::string_view channel) override;
    // Collects both threads, then fails when the receive failed or the consumer dropped buffers.
    void EndAcquire(std::string_view channel) override;
    void AbortAcquisition(std::string_view channel) override;

    // One mode, "0:tpx-medipix"; polarity 0, which cannot be changed.
    int GetAcquisitionModeCount() const override;
    std::string_view GetAcquisitionModeName(int index) const override;
    void SelectAcquisitionMode(std::string_view mode) override;
    void SelectAcquisitionModeEx(std::string_view mode, void* params) override;
    int GetChipPolarity() const override;
    void SetChipPolarity(int polarity) override;

    // Configuration documents are YAML ("yml", "yaml", "YAML"): per chip thirteen DACs and a
    // matrix of one byte per pixel. A parse failure is logged and rethrown.
    void LoadConfigurationContent(std::string_view type, std::string_view content) override;
    void LoadFactoryConfigurationFromFile(const std::string& path);
    // Refused before the chips are known. The DACs of every chip (a missing value is logged and
    // passed over), then every chip's register image, then the pixel matrix. A THL whose coarse
    // part exceeds 15 or whose fine part exceeds 1023 is refused with std::out_of_range before
    // anything is sent.
    void LoadConfiguration(const KolpYamlParser::ConfigurationData& data);
    // Every pixel 0x82.
    void LoadDefaultConfigMatrix();
    // Sends the matrix and checks its read-back; `on_result` gets the mismatching pixels.
    void LoadConfigurationMatrix(const char* matrix, unsigned long long count,
                                 std::function<void(const int*, unsigned long long)> on_result) override;
    // The matrix must hold exactly GetPixelCount() bytes and the chips must be known; refused
    // while an acquisition runs. Logs the digital pixel test and hands the read-back to the
    // "CONF" callback on this thread. Returns the mismatching pixel indices (none listed on four
    // chips, whose matrix is interleaved).
    std::vector<int> ReadWriteConfigurationMatrix(const unsigned char* matrix, std::size_t count);
    std::size_t GetPixelCount() const;
    // Pixel masks do not exist on this family: InvalidOperation.
    std::pair<std::size_t, std::size_t> GetPixelMaskSize() override;
    void SetPixelMask(std::span<const uint8_t> mask) override;
    std::vector<uint8_t> GetPixelMask() override;

    int GetTriggerModeCount() const override;
    std::string_view GetTriggerModeId(int index) const override;
    // Resets the shutter duration to 0: a duration belongs to the mode it was set for. Refused
    // while an acquisition runs.
    void SelectTriggerMode(std::string_view mode) override;
    // NaN, infinite and negative durations are refused with std::out_of_range.
    void SetShutterDuration(float seconds) override;
    // One frame per software-triggered acquisition, only while its receive waits for it: a
    // second or late trigger would expose a frame that nobody receives.
    void TriggerShutter() override;

    // "0".."3" below the chip count; calibrated values are not available on this family.
    int GetThresholdCount() const override;
    std::string_view GetThresholdName(int index) const override;
    bool IsThresholdCalibrated(std::string_view threshold) const override;
    std::tuple<float, float, float> GetThresholdRange(std::string_view threshold) override;
    float GetThresholdValue(std::string_view threshold) override;
    void SetThresholdValue(std::string_view threshold, float value) override;
    std::pair<int, int> GetRawThresholdRange(std::string_view threshold) override;
    int GetRawThresholdValue(std::string_view threshold) override;
    void SetRawThresholdValue(std::string_view threshold, int value) override;

    // "PELT1" (temperature in degrees Celsius, state in tenths) and "PELT2" (a signed drive,
    // -1 to 1, state -128..127). Arithmetic in single precision.
    int GetCoolingCount() const override;
    std::string_view GetCoolingId(int index) const override;
    std::pair<float, float> GetCoolingLimits(std::string_view cooling) override;
    std::string_view GetCoolingValueUnit(std::string_view cooling) override;
    float GetCoolingActualValue(std::string_view cooling) override;
    float GetCoolingDesiredValue(std::string_view cooling) override;
    // A value that is NaN, infinite or whose state does not fit an int is refused with
    // std::out_of_range before any request.
    void SetCoolingDesiredValue(std::string_view cooling, float value) override;

    // "USB", "BE", "FE", each read when still unknown. A returned text stays valid until the
    // model goes, also when the version is read again.
    int GetBuildRevCount() const override;
    std::string_view GetBuildRevId(int index) const override;
    std::string_view GetBuildRevString(std::string_view id) override;

    // "i2c0-eeprom", "i2c0-eeprom-security", "spi0-flash", "spi1-flash".
    int GetFlashCount() const override;
    std::string_view GetFlashId(int index) const override;
    std::string_view GetFlashOrderPartNr(std::string_view flash) const override;
    vexo_sdkcpp::IFlashRegions& GetFlashRegions(std::string_view flash) const override;
    vexo_sdkcpp::IMemoryReader& GetFlashMemoryReader(std::string_view flash) override;
    vexo_sdkcpp::IMemoryWriter& GetFlashMemoryProgrammer(std::string_view flash) override;
    // The memory of that id; null when none.
    const FlashItem* flash_by_id(std::string_view id) const;

    virtual void InitialiseMonitors();

    void ReloadUsbBuildRev();
    void ReloadBeFpgaBuildRev();
    void ReloadFeFpgaBuildRev();

protected:
    IGenericItems& Items() { return items_; }
    vexo_impl::MonitorImpl& Monitors() { return monitors_; }
    // Adds the rows in order, each with its ADC item's index as lookup index.
    void AddMonitors(std::span<const MonitorRow> rows);
    // The board power-on with the steps a later model changes.
    void PowerOnFrontEnd(const std::function<void()>& between_spi_and_adc);
    void PowerOnBackEnd(const std::function<void()>& after_spi_init);
    std::vector<FlashItem>& Memories() { return memories_; }
    const std::vector<FlashItem>& Memories() const { return memories_; }
    // How an id outside the memory list is refused.
    [[noreturn]] virtual void ThrowUnknownMemory() const;

private:
    // A version text; texts handed out stay in `kept_` for the model's life.
    struct Version {
        const std::string* text = nullptr;
    };
    void StoreVersion(Version& version, std::string text);
    std::string VersionText(const Version& version) const;
    void MonitorLoop();
    const FlashItem& MemoryOrThrow(std::string_view id) const;
    // The cooling channel of an id; std::out_of_range "Cooling id is invalid" otherwise.
    static int CoolingChannel(std::string_view cooling);
    // The DAC addressed by a raw threshold id, checked against the chip count.
    std::string ThresholdDac(std::string_view threshold) const;

    // One begun acquisition: its producer and consumer and their threads' results. The futures
    // are shared so that an abort can wait for the producer without holding the lock.
    struct Acquisition {
        std::shared_ptr<vexo_impl::IDataProducerConsumer> pc;
        std::shared_future<std::size_t> producer;
        std::shared_future<std::size_t> consumer;
        bool software = false;
        float shutter = 0.0f;
        bool triggered = false;  // the one software trigger was sent
        bool ending = false;     // an end is collecting the threads
    };
    // Waits for both threads; the failure to report (the receive's, else the dropped buffers),
    // empty when none.
    static std::string Collect(Acquisition& acquisition);
    // Throws InvalidOperation while an acquisition runs; collects one that finished.
    void RefuseWhileAcquiringLocked(const char* what);
    static void CheckChannel(std::string_view channel);
    // The chips must be known and the matrix hold one byte per pixel of them.
    void CheckMatrixLength(unsigned long long count) const;

    // The "SDK monitor" thread: started by Initialise, stopped by the destructor, which clears
    // `running_` under `stop_mutex_` and wakes the retry wait.
    std::thread monitor_thread_;
    std::atomic<bool> running_{true};
    std::mutex stop_mutex_;  // guards nothing but the wait's wake-up against a lost notify
    std::condition_variable stop_cv_;

    IGenericItems& items_;
    IKolpItems& kolp_items_;
    IKolpDataStream& stream_;
    vexo_sdkcpp::IAcquisitionCallbackProvider& acquisition_callbacks_;
    IMonitorPipe& pipe_;
    vexo_impl::MonitorImpl monitors_;
    TpxDacs dacs_;

    mutable std::mutex acquisition_mutex_;  // guards the trigger mode, shutter and `acquisition_`
    std::string trigger_mode_;
    float shutter_duration_ = 0.0f;
    std::optional<Acquisition> acquisition_;

    mutable std::mutex versions_mutex_;  // guards the three versions and `kept_`
    Version usb_version_;
    Version be_version_;
    Version fe_version_;
    std::list<std::string> kept_;

    // The drivers lock themselves; the model only hands them out.
    mutable vexo_impl::eeprom_24cs512 eeprom_;
    mutable vexo_impl::flash_s25fs128s flash_spi0_;
    mutable vexo_impl::flash_s25fs128s flash_spi1_;
    std::vector<FlashItem> memories_;
};

class v2_1_0 : public v2_0_1 {
public:
    using v2_0_1::v2_0_1;
    std::string Identity() const override { return "cyusb_kolp_v2_1_0"; }
    void InitialiseMonitors() override;
};

class v2_1_1 : public v2_1_0 {
public:
    explicit v2_1_1(factory::LibraryGetters getters);
    std::string Identity() const override { return "cyusb_kolp_v2_1_1"; }

    // The front end without the second flash's quad mode; the back end prepares the
    // firmware-driven flash after its SPI bus.
    void BoardPowerOn(std::string_view board) override;
    // The list's bounds check of the standard library.
    std::string_view GetFlashId(int index) const override;

protected:
    // std::invalid_argument "invalid flash memory id".
    [[noreturn]] void ThrowUnknownMemory() const override;

private:
    // "spi0-flash" is read through the controller's firmware.
    mutable vexo_impl::flash_generic flash_generic_;
};

}  // namespace vexo_usbdev::kolp

namespace vexo_usbdev::factory::kolp {
namespace v2_0 {
std::unique_ptr<IDeviceBase> Create(LibraryGetters getters);
}
namespace v2_1 {
std::unique_ptr<IDeviceBase> Create(LibraryGetters getters);
}
namespace v2_1_1 {
std::unique_ptr<IDeviceBase> Create(LibraryGetters getters);
}
}  // namespace vexo_usbdev::factory::kolp
