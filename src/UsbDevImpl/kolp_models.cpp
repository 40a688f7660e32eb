/*
 * Runs a family of USB Timepix readout boards by setting the firmware's named state items and
 * invoking its named commands. Initialise queries the item lists, registers the monitors and then
 * starts the thread that receives them; powering a board and refreshing the chips come next, since
 * the chip count found there sizes the pixel matrix and the frame receive. An acquisition is one
 * record guarded by a mutex: begin creates it with a producer and a consumer thread, trigger and
 * abort act on it, and end collects it. Calls that would disturb a running acquisition check that
 * record first. The later models reuse the base sequences and change them through extra monitor
 * rows, power-on hooks and a replaced memory entry.
 */
#include "vexo_usbdev/kolp_models.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <future>
#include <limits>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "cywrapper/errors.hpp"
#include "vexo_base/float_to_int.hpp"
#include "vexo_config/kolp_yaml_parser.hpp"
#include "vexo_log/log.hpp"
#include "vexo_pipeline/data_factories.hpp"
#include "vexo_sdkcpp/exceptions.hpp"
#include "vexo_sdkcpp/monitor.hpp"
#include "vexo_timepix/timepix.hpp"
#include "vexo_usbdev/model_helpers.hpp"

namespace vexo_usbdev::kolp {

namespace mn = monitor_name;

// Each row gives the firmware's ADC item, the monitor id shown to clients and the data type that
// selects the fetch function in AddMonitors. The array bound is written out, so it must change
// together with the rows: a bound that is too large would leave empty rows at the end, which
// AddMonitors would still try to register.
const MonitorRow kBaseMonitors[21] = {
    {"U_VMON", mn::V_MON, "float"},
    {"I_DC_1V0", mn::I_LOAD_DC_1V0, "float"},
    {"I_DC_1V8", mn::I_LOAD_DC_1V8, "float"},
    {"I_DC_2V5", mn::I_LOAD_DC_2V5, "float"},
    {"I_DC_3V3", mn::I_LOAD_DC_3V3, "float"},
    {"U_FPGA_BE_VCCAUX", mn::VCC_AUX_0, "float"},
    {"U_FPGA_BE_VCCINT", mn::VCC_INT_0, "float"},
    {"U_FPGA_BE_VCCBRAM", mn::VCC_BRAM_0, "float"},
    {"U_FPGA_FE_VCCAUX", mn::VCC_AUX_1, "float"},
    {"U_FPGA_FE_VCCINT", mn::VCC_INT_1, "float"},
    {"U_FPGA_FE_VCCBRAM", mn::VCC_BRAM_1, "float"},
    {"U_BIAS", mn::U_BIAS, "float"},
    {"I_PELT1", mn::I_PELT1, "float"},
    {"U_PELT1", mn::U_PELT1, "float"},
    {"I_PELT2", mn::I_PELT2, "float"},
    {"U_PELT2", mn::U_PELT2, "float"},
    {"U_BIAS_FE", mn::TPX_BIAS, "float"},
    {"U_TPX_DAC_OUT", mn::TPX_DAC_OUT_0, "float"},
    {"T_FPGA_BE", mn::FPGA_TEMP_0, "float"},
    {"T_FPGA_FE", mn::FPGA_TEMP_1, "float"},
    {"T_SENS", mn::TSENS_TEMP, "float"},
};

// Registered after the base rows by v2_1_0. The bias voltage before the fuse is a float; the other
// thirteen rows are "int", so their ADC readings are cut toward zero before they are reported.
const MonitorRow kLaterMonitors[14] = {
    {"U_BIAS_PRE_FUSE", mn::U_BIAS_PRE_FUSE, "float"},
    {"PG_USB_1V8", mn::PG_USB_1V8, "int"},
    {"PG_1V2", mn::PG_1V2, "int"},
    {"PG_USB_3V3", mn::PG_USB_3V3, "int"},
    {"PG_LP87524", mn::PG_LP87524, "int"},
    {"PG_DDR_PWR", mn::PG_DDR_PWR, "int"},
    {"PG_MGTAVTT", mn::PG_MGTAVTT, "int"},
    {"PG_MGTAVCC", mn::PG_MGTAVCC, "int"},
    {"PG_DETECTOR", mn::PG_DETECTOR, "int"},
    {"PG_PELT1", mn::PG_PELT1, "int"},
    {"PG_PELT2", mn::PG_PELT2, "int"},
    {"LINK_QVH", mn::LINK_QVH, "int"},
    {"LINK_FE", mn::LINK_FE, "int"},
    {"TPX_2V2", mn::TPX_2V2, "int"},
};

namespace {

using namespace std::chrono_literals;

constexpr unsigned kTimeoutMs = v2_0_1::kTimeoutMs;
// For the two state changes that get more time than the normal timeout, CHIP_EN and QVH_CLK, both
// in milliseconds like the other limits.
constexpr unsigned kLongTimeoutMs = 90000;
// Used for the two commands that load the FPGA: FPGA_CONF after a full regulator start and
// FPGA_RECONF otherwise.
constexpr unsigned kFpgaTimeoutMs = 40000;

// The index order seen by clients. The power functions compare against the same words as literals,
// so a renamed board has to be changed there too.
constexpr std::array<std::string_view, 2> kBoards = {"KOLP", "FE"};
constexpr std::string_view kBiasSupply = "0";
constexpr std::array<std::string_view, 2> kCoolings = {"PELT1", "PELT2"};
// Position carries meaning: entry 0 is the software mode and entry 1 the hardware mode, and
// BeginAcquire and TriggerShutter compare by index. Swapping the entries would swap the behaviour
// of the two modes.
constexpr std::array<std::string_view, 2> kTriggerModes = {"software-start-shutter-duration",
                                                           "hardware-start-shutter-duration"};
constexpr std::string_view kAcqChannel = "1";
constexpr std::string_view kAcquisitionMode = "0:tpx-medipix";
// How long an abort lets the receive end by itself after the stop request before cancelling it.
constexpr auto kAbortGrace = 100ms;
constexpr std::array<std::string_view, 3> kBuildRevs = {"USB", "BE", "FE"};
// The constructor fills memories_ in this order, and v2_1_1 replaces entry 2 by position, so the
// order must stay the same in all three places.
constexpr std::array<std::string_view, 4> kMemories = {"i2c0-eeprom", "i2c0-eeprom-security", "spi0-flash",
                                                       "spi1-flash"};
// One name per chip. ThresholdDac puts the name in front of the DAC name, so each must be the
// decimal index of its chip.
constexpr std::array<std::string_view, 4> kThresholds = {"0", "1", "2", "3"};
constexpr char kEepromPart[] = "24CS512";
constexpr char kFlashPart[] = "S25FS128S";

// The scale factors of the second cooling stage, as the firmware's drive expects them.
constexpr float kPelt2Positive = 0.007874016f;  // 1/127
// The two factors differ because the drive state is not symmetric: 127 becomes about 1.0 with the
// positive factor and -128 becomes exactly -1.0 with this one.
constexpr float kPelt2Negative = 0.0078125f;    // 1/128
// The PELT1 state counts tenths of a degree Celsius, so a state of 350 stands for 35.0.
constexpr float kPelt1Scale = 0.1f;

template <std::size_t N>
std::string_view At(const std::array<std::string_view, N>& list, int index, const char* message) {
    // The sign is tested before the cast, so that the comparison with N is made on a value that is
    // not negative. The returned view points into a constant of static storage and stays valid for
    // the life of the program.
    if (index < 0 || static_cast<std::size_t>(index) >= N) throw std::out_of_range(message);
    return list[static_cast<std::size_t>(index)];
}

void CheckBiasSupply(std::string_view supply) {
    if (supply != kBiasSupply) throw std::out_of_range("Bias id out of range");
}

// Steps of a power sequence whose failure does not stop it (the board may already be in the
// state the step asks for).
void Tolerate(const std::function<void()>& step) {
    // Only exceptions derived from std::exception are swallowed; anything else passes through to
    // the caller. Each step that may fail alone needs its own call, because a failure skips the
    // rest of the same step.
    try {
        step();
    } catch (const std::exception& e) {
        VEXO_LOG_DEBUG("Ignored power step failure: {:s}", e.what());
    }
}

// Asked in order, stopping at the first state that is not 1.
bool AllStatesOne(IGenericStateItems& items, std::initializer_list<const char*> names) {
    // Each name costs one request to the device. A request that fails throws out of here, so a
    // board that cannot be asked is not reported as switched off.
    for (const char* name : names)
        if (items.GetState(name, kTimeoutMs) != 1) return false;
    return true;
}

void InvokeReconfigure(IGenericCommandItems& commands, std::uint32_t value) {
    // The command takes its argument as four bytes, lowest first, whatever the byte order of the
    // host: 1 is sent as 01 00 00 00. Power-on passes 1 and power-off passes 0.
    unsigned char data[4] = {static_cast<unsigned char>(value), static_cast<unsigned char>(value >> 8),
                             static_cast<unsigned char>(value >> 16), static_cast<unsigned char>(value >> 24)};
    commands.InvokeCommand("FPGA_RECONF", data, sizeof data, kFpgaTimeoutMs);
}

bool EndsWith(std::string_view text, std::string_view end) {
    // The length test must come first: for a shorter text the subtraction would wrap around and
    // substr would throw instead of the function returning false.
    return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

// A version text that starts with "0:" marks an FPGA running its fallback image; the reload
// functions then log a warning but store the text as usual.
bool IsFallback(std::string_view text) { return text.size() >= 2 && text.substr(0, 2) == "0:"; }

// A set point's state, or std::out_of_range when it is no int.
int SetPointState(float scaled) {
    // The fraction is dropped here, so a caller that wants rounding has to add it before the call,
    // as the PELT1 set point does and the PELT2 one does not.
    const auto state = vexo::TruncateToInt(scaled);
    if (!state) throw std::out_of_range("Cooling value is out of range");
    return *state;
}

// A memory served by one driver's regions, reader and writer.
template <class Driver, class Regions, class Reader, class Writer>
v2_0_1::FlashItem MemoryOf(std::string id, const char* part, Driver& driver, Regions regions, Reader reader,
                           Writer writer) {
    // The three functions keep a reference to the driver and call it only when a client asks for
    // the memory. The driver must therefore outlive the item, which holds because both are members
    // of the same model.
    return {std::move(id), part,
            [&driver, regions]() -> vexo_sdkcpp::IFlashRegions& { return (driver.*regions)(); },
            [&driver, reader]() -> vexo_sdkcpp::IMemoryReader& { return (driver.*reader)(); },
            [&driver, writer]() -> vexo_sdkcpp::IMemoryWriter& { return (driver.*writer)(); }};
}

}  // namespace

void Kolp_BoardPowerOnImpl_VoltageRegulator(IGenericItems& items) {
    // The order matters: main power is reset, then the four regulators come up one by one, then
    // the DDR supply, and the FPGA is configured last, once its supplies have been requested. Each
    // regulator has its own second attempt; a failure of that one, or of a step outside the loop,
    // ends the sequence at that point.
    items.InvokeCommand("MAIN_PWR_RESET", kTimeoutMs);
    for (const char* regulator : {"DC_1V0", "DC_1V8", "DC_2V5", "DC_3V3"})
        InvokeAndTryOnceMoreOnFail([&] { items.SetState(regulator, 1, kTimeoutMs); });
    items.SetState("DDR_PWR_EN", 1, kTimeoutMs);
    items.InvokeCommand("BIAS_DAC_RESET", kTimeoutMs);
    items.InvokeCommand("FPGA_CONF", kFpgaTimeoutMs);
}

// ---- construction, interfaces, initialisation, monitor thread ----

v2_0_1::v2_0_1(factory::LibraryGetters getters)
    : items_(getters.GetGenericItems()),
      kolp_items_(getters.GetKolpItems()),
      stream_(getters.GetKolpDataStream()),
      acquisition_callbacks_(getters.GetAcquisitionCallbackProvider()),
      pipe_(getters.GetMonitorPipe()),
      monitors_(getters.GetMonitorCallbackProvider()),
      dacs_(kolp_items_),
      eeprom_(getters.GetI2cTransfer(), peripherals::i2c_interface::BusNumber::bus0, 0),
      flash_spi0_(getters.GetSpiTransfer(), peripherals::spi_interface::BusNumber::bus0,
                  peripherals::spi_interface::SlaveSelect::ss0),
      flash_spi1_(getters.GetSpiTransfer(), peripherals::spi_interface::BusNumber::bus1,
                  peripherals::spi_interface::SlaveSelect::ss0) {
    using vexo_impl::eeprom_24cs512;
    using vexo_impl::flash_s25fs128s;
    // The first two entries share the one EEPROM driver: this one reaches its main array and the
    // next its security register, each with its own regions, reader and writer.
    memories_.push_back(MemoryOf(std::string(kMemories[0]), kEepromPart, eeprom_, &eeprom_24cs512::GetMemoryRegions,
                                 &eeprom_24cs512::GetMemoryReader, &eeprom_24cs512::GetMemoryWriter));
    memories_.push_back(MemoryOf(std::string(kMemories[1]), kEepromPart, eeprom_,
                                 &eeprom_24cs512::GetSecurityRegisterRegions, &eeprom_24cs512::GetSecurityRegisterReader,
                                 &eeprom_24cs512::GetSecurityRegisterWriter));
    // The loop holds pointers to the members, and MemoryOf is given the object behind the pointer.
    // Its reference therefore names the member itself and not the loop variable, which is gone
    // after each round.
    for (auto [id, flash] : {std::pair{kMemories[2], &flash_spi0_}, std::pair{kMemories[3], &flash_spi1_}})
        memories_.push_back(MemoryOf(std::string(id), kFlashPart, *flash, &flash_s25fs128s::GetRegions,
                                     &flash_s25fs128s::GetReader, &flash_s25fs128s::GetWriter));
}

// An acquisition still open is ended before the monitor thread is joined. The steps that talk to
// the device are tolerated, since an exception leaving a destructor would terminate the program.
v2_0_1::~v2_0_1() {
    std::optional<Acquisition> left;
    {
        std::lock_guard lock(acquisition_mutex_);
        // The record is taken out under the lock but collected after it is released, because a
        // data callback that the consumer thread is still running may itself need this mutex, for
        // example to abort.
        left.swap(acquisition_);
    }
    if (left) {
        // The stream's thread must not wait for room that a stalled consumer never makes.
        left->pc->StopWaitingForRoom();
        // Hardware frames would stream on into the next open of the device.
        Tolerate([&] { kolp_items_.AcquireStop(); });
        // The receive is cancelled after the device was told to stop. Without the cancellation,
        // Collect could wait for frames that no longer come.
        Tolerate([&] { stream_.AbortReceive(); });
        const std::string failure = Collect(*left);
        if (!failure.empty()) VEXO_LOG_WARNING("The acquisition left at close failed: {:s}", failure);
    }
    {
        // The flag is cleared under the mutex that the monitor thread holds while it tests the
        // flag and goes to sleep. Otherwise the notification could fall between those two steps
        // and the join would wait out the rest of the pause.
        std::lock_guard lock(stop_mutex_);
        running_.exchange(false);
    }
    stop_cv_.notify_all();
    // A model whose Initialise failed before the thread started has none to join.
    if (monitor_thread_.joinable()) monitor_thread_.join();
}

// Each result is first cast to the interface asked for, so that the caller gets that interface's
// own IServiceBase part and can cast back from it. A new interface has to be added here, or
// clients cannot reach it.
vexo_sdkcpp::IServiceBase* v2_0_1::GetInterfaceImplementation(const std::type_info& type) {
    using namespace vexo_sdkcpp;
    if (type == typeid(IBoardManager)) return static_cast<IBoardManager*>(this);
    if (type == typeid(IAcquisitionManager)) return static_cast<IAcquisitionManager*>(this);
    if (type == typeid(IChipModes)) return static_cast<IChipModes*>(this);
    if (type == typeid(IConfigurationManager)) return static_cast<IConfigurationManager*>(this);
    if (type == typeid(IShutterTrigger)) return static_cast<IShutterTrigger*>(this);
    // The DAC object can also identify chips, but this interface is answered by the model, whose
    // RefreshChips also resets the chips and loads their configuration around the DAC object's own
    // refresh.
    if (type == typeid(IChipIdentifiable)) return static_cast<IChipIdentifiable*>(this);
    if (type == typeid(IBiasManager)) return static_cast<IBiasManager*>(this);
    if (type == typeid(ITriggerManager)) return static_cast<ITriggerManager*>(this);
    if (type == typeid(IShutterDurationSetter)) return static_cast<IShutterDurationSetter*>(this);
    if (type == typeid(IThreshold)) return static_cast<IThreshold*>(this);
    if (type == typeid(ICoolingManager)) return static_cast<ICoolingManager*>(this);
    if (type == typeid(IBuildRevManager)) return static_cast<IBuildRevManager*>(this);
    if (type == typeid(IFlashManager)) return static_cast<IFlashManager*>(this);
    if (type == typeid(IChipDacs)) return static_cast<IChipDacs*>(&dacs_);
    if (type == typeid(IChipSenseDacs)) return static_cast<IChipSenseDacs*>(&dacs_);
    if (type == typeid(IMonitorManager)) return static_cast<IMonitorManager*>(&monitors_);
    if (type == typeid(IMonitorValueGetter)) return static_cast<IMonitorValueGetter*>(&monitors_);
    // A type the model does not offer gives null and no exception, so the caller must test the
    // result.
    return nullptr;
}

// The ADC list has to be known before the monitors are registered, because AddMonitors looks up
// each item's index. The thread starts last, when the monitors it fills are complete and no later
// step can throw; a failure before that leaves no thread behind.
void v2_0_1::Initialise() {
    items_.QueryCommandList();
    items_.QueryStateList();
    items_.QueryVersionList();
    items_.QueryAdcList();
    pipe_.RegisterIdMapper(monitors_);
    InitialiseMonitors();
    ReloadUsbBuildRev();
    monitor_thread_ = std::thread([this] { MonitorLoop(); });
}

void v2_0_1::AddMonitors(std::span<const MonitorRow> rows) {
    for (const MonitorRow& row : rows) {
        const bool is_int = std::string_view(row.data_type) == "int";
        // The lookup index is the device's own index of the ADC item, which ties a registered
        // monitor to the item, while the fetch function reads the same item by name on request.
        // Any type other than "int" gets the float reader.
        monitors_.Add(row.id, row.data_type)
            .SetLookupIndex(items_.GetAdcIndex(row.item))
            .SetFetchMonitoredValueFunction(is_int ? MonitorHelpers::GetAdcValueInt(items_, row.item)
                                                   : MonitorHelpers::GetAdcValue(items_, row.item));
    }
}

void v2_0_1::InitialiseMonitors() { AddMonitors(kBaseMonitors); }

void v2_1_0::InitialiseMonitors() {
    // The base rows are kept and the later ones added behind them, 35 monitors in all. Leaving out
    // this call would drop the 21 base rows.
    v2_0_1::InitialiseMonitors();
    AddMonitors(kLaterMonitors);
}

void v2_0_1::MonitorLoop() {
    vexo::log::SetThreadName("SDK monitor");
    // A cancelled read, or an endpoint refused to a closing device, is the close's doing (the
    // transport stops the pipe before the model goes); it and the failures that follow it until
    // a read succeeds are not warnings.
    bool cancelled = false;
    // A frame that was received leads straight to the next receive. Each failure goes through the
    // pause at the end of the loop, so an endpoint that keeps failing is tried about once a second
    // and does not spin.
    while (running_.load()) {
        try {
            pipe_.MonitorReceiveFrame(monitors_);
            cancelled = false;
            continue;
        } catch (const cywrapper::cyusb::XferCancelled& e) {
            cancelled = true;
            VEXO_LOG_DEBUG("Monitor receive cancelled: {:s}", e.what());
        } catch (const vexo_sdkcpp::exception::InvalidOperation& e) {
            cancelled = true;
            VEXO_LOG_DEBUG("Monitor receive refused: {:s}", e.what());
        } catch (const std::exception& e) {
            // After a cancelled or refused read, later errors are logged at debug level until one
            // receive succeeds and clears the mark. Other failures warn, unless the model is
            // already stopping.
            if (!running_.load() || cancelled)
                VEXO_LOG_DEBUG("Monitor receive ended: {:s}", e.what());
            else
                VEXO_LOG_WARNING("Failed to receive async monitors: {:s}", e.what());
        }
        std::unique_lock lock(stop_mutex_);
        // The predicate ends the pause at once when the destructor clears the flag, and also when
        // it was cleared before the wait began, so closing does not take the full second.
        stop_cv_.wait_for(lock, 1s, [this] { return !running_.load(); });
    }
}

// ---- boards ----

int v2_0_1::GetBoardCount() const { return static_cast<int>(kBoards.size()); }

std::string_view v2_0_1::GetBoardId(int index) const { return At(kBoards, index, "Board id out of range"); }

// No step is tolerated here: the first failure propagates and leaves the earlier steps in effect.
// The hook runs once the second SPI controller is initialised and before the ADC is, which is
// where v2_0_1 puts the flash on that bus into quad mode.
void v2_0_1::PowerOnFrontEnd(const std::function<void()>& between_spi_and_adc) {
    items_.SetState("DETECTOR_EN", 1, kTimeoutMs);
    items_.SetState("CHIP_EN", 1, kLongTimeoutMs);
    // Read once the chip supply is enabled. If the back end's version is already known, it decides
    // which front-end item is asked, and an ending it does not recognise stops the power-on here.
    ReloadFeFpgaBuildRev();
    items_.InvokeCommand("TSENS_RESET", kTimeoutMs);
    // Starts the first cooling stage with a set point of 35.0 degrees, given in tenths.
    items_.SetState("PELT1", 350, kTimeoutMs);
    items_.InvokeCommand("XSPI1_INIT", kTimeoutMs);
    between_spi_and_adc();
    items_.InvokeCommand("XADC1_INIT", kTimeoutMs);
    // This state is set last and IsBoardPowered asks for it, so a first power-on that broke off
    // earlier is not reported as a powered front end.
    items_.SetState("TPX_2V2", 1, kTimeoutMs);
}

void v2_0_1::PowerOnBackEnd(const std::function<void()>& after_spi_init) {
    // Bias, cooling, detector and clocks are switched off before the supplies or the FPGA are
    // touched. Each is tolerated on its own, so one refusal does not keep the others from being
    // tried.
    Tolerate([&] { kolp_items_.SetBiasVoltage(0.0f); });
    for (const char* state : {"PELT2", "PELT1", "DETECTOR_EN", "GPIF_EN", "MAIN_CLK"})
        Tolerate([&] { items_.SetState(state, 0, kTimeoutMs); });
    // One regulator that does not read 1 is enough to choose the full start, which begins with a
    // reset of main power. The short path is taken only when the four are on.
    if (AllStatesOne(items_, {"DC_1V0", "DC_1V8", "DC_2V5", "DC_3V3"}))
        InvokeReconfigure(items_, 1);  // regulators on: the FPGA only needs reloading
    else
        Kolp_BoardPowerOnImpl_VoltageRegulator(items_);
    items_.SetState("GPIF_EN", 1, kTimeoutMs);
    // Asked again because the FPGA has just been loaded: the list from Initialise is older than
    // that, and the next steps read the FPGA's version by its item name.
    items_.QueryVersionList();
    items_.SetState("MAIN_CLK", 1, kTimeoutMs);
    ReloadBeFpgaBuildRev();
    items_.InvokeCommand("XSPI0_INIT", kTimeoutMs);
    // Runs with the first SPI controller ready and before the ADC is initialised; v2_1_1
    // initialises its flash driver at this point.
    after_spi_init();
    items_.InvokeCommand("XADC0_INIT", kTimeoutMs);
    // The clock is switched on only when it reads 0, which saves a change that may take up to 90
    // seconds when it is already running.
    if (items_.GetState("QVH_CLK", kTimeoutMs) == 0) items_.SetState("QVH_CLK", 1, kLongTimeoutMs);
}

void v2_0_1::BoardPowerOn(std::string_view board) {
    if (board == "FE")
        PowerOnFrontEnd([this] { flash_spi1_.SetQuadIOMode(); });
    else if (board == "KOLP")
        PowerOnBackEnd([] {});
    else
        throw std::out_of_range("Board id is invalid");
}

void v2_0_1::BoardPowerOff(std::string_view board) {
    if (board == "FE") {
        // The bias goes to zero before the detector supply is cut. A failure of the bias or
        // cooling step is tolerated, but a failure to switch off the detector is reported, as that
        // is the purpose of the call.
        Tolerate([&] { kolp_items_.SetBiasVoltage(0.0f); });
        Tolerate([&] { items_.SetState("PELT1", 0, kTimeoutMs); });
        items_.SetState("DETECTOR_EN", 0, kTimeoutMs);
    } else if (board == "KOLP") {
        Tolerate([&] { items_.SetState("PELT2", 0, kTimeoutMs); });
        Tolerate([&] { items_.SetState("PELT1", 0, kTimeoutMs); });
        items_.SetState("MAIN_CLK", 0, kTimeoutMs);
        items_.SetState("GPIF_EN", 0, kTimeoutMs);
        // Sent last, after the clock and the data interface are off. This sequence sets none of
        // the four regulator states, which is why PowerOnBackEnd has to ask for them before it
        // chooses its path.
        InvokeReconfigure(items_, 0);
    } else {
        throw std::out_of_range("Board id out of range");
    }
}

bool v2_0_1::IsBoardPowered(std::string_view board) const {
    // CHIP_EN and TPX_2V2 are not cleared by BoardPowerOff, so after a power-off it is DETECTOR_EN
    // that turns this answer to false. As the states are asked in order, that takes a single
    // request.
    if (board == "FE") return AllStatesOne(items_, {"DETECTOR_EN", "CHIP_EN", "TPX_2V2"});
    if (board == "KOLP")
        return AllStatesOne(items_, {"DC_1V0", "DC_1V8", "DC_2V5", "DC_3V3", "MAIN_CLK", "GPIF_EN"});
    throw std::out_of_range("Board id out of range");
}

// ---- chips ----

void v2_0_1::RefreshChips() {
    {
        // The lock has its own scope because the configuration load at the end of this method
        // takes the same mutex again in ReadWriteConfigurationMatrix. Held over the whole refresh,
        // it would block itself.
        std::lock_guard lock(acquisition_mutex_);
        RefuseWhileAcquiringLocked("Chips cannot be refreshed while an acquisition runs");
    }
    bool be_unknown = false;
    bool fe_unknown = false;
    {
        std::lock_guard lock(versions_mutex_);
        // The answers are copied out under the lock, since the reloads store their result under
        // the same mutex. A text that is empty counts as unknown, like one never read.
        be_unknown = be_version_.text == nullptr || be_version_.text->empty();
        fe_unknown = fe_version_.text == nullptr || fe_version_.text->empty();
    }
    // The back end goes first because its version text tells the front-end reload which item to
    // ask for.
    if (be_unknown) ReloadBeFpgaBuildRev();
    if (fe_unknown) ReloadFeFpgaBuildRev();
    try {
        // The two counters share one attempt: if the first request fails the second is not sent,
        // and the refresh goes on either way.
        items_.InvokeCommand("ZERO_USB_CTR", kTimeoutMs);
        items_.InvokeCommand("ZERO_TPX_CTR", kTimeoutMs);
    } catch (const std::exception& e) {
        VEXO_LOG_DEBUG("Counters not zeroed: {:s}", e.what());
    }
    // The chips are reset and given their default register before the registers are read, so the
    // ids and cached DAC images built next start from that default and not from earlier settings.
    items_.InvokeCommand("TPX_RESET", kTimeoutMs);
    items_.InvokeCommand("TPX_DEFAULT_FSR", kTimeoutMs);
    dacs_.RefreshChips();
    const int count = dacs_.GetChipCount();
    for (int i = 0; i < count; ++i) VEXO_LOG_INFO("Found Timepix chip \"{:s}\"", dacs_.GetChipId(i));
    // With no chips there is no first id to name a file after, and both configuration loads below
    // would throw. An empty board is thus a successful refresh.
    if (count <= 0) return;
    // The chips' own configuration, named after the first chip, in the working directory.
    const std::string path = std::string(dacs_.GetChipId(0)) + ".yml";
    std::error_code error;
    // The link itself is tested, not its target: a link that points nowhere counts as found, and
    // the load then fails visibly where the default matrix would otherwise be used without a word.
    // The error argument keeps the test from throwing.
    if (std::filesystem::exists(std::filesystem::symlink_status(path, error))) {
        VEXO_LOG_INFO("Found default configuration file \"{:s}\"", path);
        LoadFactoryConfigurationFromFile(path);
    } else {
        VEXO_LOG_WARNING("No default configuration was found.");
        LoadDefaultConfigMatrix();
    }
}

int v2_0_1::GetChipCount() const { return dacs_.GetChipCount(); }

std::string_view v2_0_1::GetChipId(int index) const { return dacs_.GetChipId(index); }

// ---- bias ----

int v2_0_1::GetBiasSupplyCount() const { return 1; }

std::string_view v2_0_1::GetBiasSupplyId(int index) const {
    if (index != 0) throw std::out_of_range("Bias id out of range");
    return kBiasSupply;
}

// The power check costs up to three state requests before the reading, and a failure of one of
// them fails the call. The choice is made anew each time, so readings before and after a front-end
// power-on come from different places.
float v2_0_1::GetActualBiasVoltage(std::string_view supply) {
    CheckBiasSupply(supply);
    // Behind a powered front end the bias is measured at the chips; otherwise at its source.
    return items_.GetAdc(IsBoardPowered("FE") ? mn::TPX_BIAS : mn::U_BIAS, kTimeoutMs);
}

std::pair<float, float> v2_0_1::GetBiasVoltageRange(std::string_view supply) {
    CheckBiasSupply(supply);
    return items_.GetAdcRange(mn::TPX_BIAS);
}

float v2_0_1::GetDesiredBiasVoltage(std::string_view supply) {
    CheckBiasSupply(supply);
    return kolp_items_.GetBiasVoltage();
}

void v2_0_1::SetDesiredBiasVoltage(std::string_view supply, float volts) {
    CheckBiasSupply(supply);
    // NaN and infinity are stopped here; a finite value is passed on without being compared with
    // GetBiasVoltageRange.
    if (!std::isfinite(volts)) throw std::out_of_range("Bias voltage is out of range");
    kolp_items_.SetBiasVoltage(volts);
}

// ---- trigger and shutter ----

int v2_0_1::GetTriggerModeCount() const { return static_cast<int>(kTriggerModes.size()); }

std::string_view v2_0_1::GetTriggerModeId(int index) const {
    return At(kTriggerModes, index, "Trigger mode out of range");
}

void v2_0_1::SelectTriggerMode(std::string_view mode) {
    if (mode != kTriggerModes[0] && mode != kTriggerModes[1]) throw std::out_of_range("Trigger mode out of range");
    std::lock_guard lock(acquisition_mutex_);
    RefuseWhileAcquiringLocked("The trigger mode cannot be changed while an acquisition runs");
    trigger_mode_ = std::string(mode);
    // The duration belongs to the mode it was set for. Clearing it makes BeginAcquire refuse until
    // SetShutterDuration is called again, so the order is: select the mode, set the duration,
    // begin.
    shutter_duration_ = 0.0f;
}

void v2_0_1::SetShutterDuration(float seconds) {
    // The device takes the time as a float, but NaN, infinity or a negative time exposes nothing.
    if (!std::isfinite(seconds) || seconds < 0.0f) throw std::out_of_range("Shutter duration is out of range");
    // An acquisition keeps its own copy of the duration, so a change made while one runs applies
    // to the next. Zero is accepted here, but BeginAcquire treats it as not set.
    std::lock_guard lock(acquisition_mutex_);
    shutter_duration_ = seconds;
}

void v2_0_1::TriggerShutter() {
    std::lock_guard lock(acquisition_mutex_);
    if (trigger_mode_.empty()) throw std::runtime_error("Trigger mode not selected");
    if (trigger_mode_ != kTriggerModes[0]) throw std::runtime_error("Not supported in current trigger mode");
    // The receive of a software acquisition ends with the frame of its one trigger.
    if (!acquisition_ || !acquisition_->software || acquisition_->ending || acquisition_->triggered ||
        acquisition_->producer.wait_for(0s) == std::future_status::ready)
        throw std::runtime_error("Acquisition not started");
    // Marked before the request is sent, so even a request that throws uses up the single trigger
    // of this acquisition; another exposure needs a new begin.
    acquisition_->triggered = true;
    kolp_items_.AcquireSingleFrame(acquisition_->shutter);
}

// ---- acquisition ----

int v2_0_1::GetAcqChannelCount() const { return 1; }

std::string_view v2_0_1::GetAcqChannelId(int index) const {
    if (index != 0) throw std::out_of_range("Acquisition channel out of range");
    return kAcqChannel;
}

void v2_0_1::CheckChannel(std::string_view channel) {
    if (channel != kAcqChannel) throw std::out_of_range("Acquisition channel out of range");
}

// Waits for both threads and returns the first failure as text, the producer's before the
// consumer's; an empty string means success. Dropped buffers are reported only when neither thread
// failed, for example "3 data buffer(s) dropped, the first: ...". As it may block, it is called
// without acquisition_mutex_ unless both threads are known to have ended.
std::string v2_0_1::Collect(Acquisition& acquisition) {
    std::string failure;
    for (std::shared_future<std::size_t>* thread : {&acquisition.producer, &acquisition.consumer}) {
        // A record whose thread was never started has an empty future, on which get would not be
        // valid. Shared futures can be read more than once, so collecting a copy of the record
        // works as well as the original.
        if (!thread->valid()) continue;
        try {
            thread->get();
        } catch (const std::exception& e) {
            if (failure.empty()) failure = e.what();
        } catch (...) {
            if (failure.empty()) failure = "Unknown exception";
        }
    }
    const vexo::FailureSummary dropped = acquisition.pc->GetConsumerFailures();
    if (failure.empty() && dropped.count > 0)
        failure = fmt::format("{:d} data buffer(s) dropped, the first: {:s}", dropped.count, dropped.firstMessage);
    return failure;
}

void v2_0_1::RefuseWhileAcquiringLocked(const char* what) {
    // The caller must hold acquisition_mutex_. Besides refusing, this clears away an acquisition
    // that finished but was never ended, so a forgotten EndAcquire does not block the device for
    // good.
    if (!acquisition_) return;
    // A record that is ending counts as running even when both threads are done, because another
    // call is collecting it outside the lock and will reset it itself.
    const bool finished = !acquisition_->ending &&
                          acquisition_->producer.wait_for(0s) == std::future_status::ready &&
                          acquisition_->consumer.wait_for(0s) == std::future_status::ready;
    if (!finished) throw vexo_sdkcpp::exception::InvalidOperation(what);
    // Both threads ended: collecting them does not wait.
    const std::string failure = Collect(*acquisition_);
    acquisition_.reset();
    // The failure belongs to the earlier acquisition, so it is logged and not thrown at a caller
    // who asked for something else.
    if (!failure.empty()) VEXO_LOG_WARNING("The acquisition that was not ended failed: {:s}", failure);
}

void v2_0_1::BeginAcquire(std::string_view channel) {
    CheckChannel(channel);
    // A unique_lock is needed because the failure path below releases the mutex while it waits for
    // the threads and then takes it again.
    std::unique_lock lock(acquisition_mutex_);
    RefuseWhileAcquiringLocked("An acquisition is running");
    // With no mode selected this test is skipped, and the call is refused a few lines below as an
    // unexpected mode.
    if (!trigger_mode_.empty() && shutter_duration_ == 0.0f) throw std::runtime_error("Shutter duration not set");
    // The callback and the handler are obtained before a thread exists, so a failure here leaves
    // nothing to stop.
    auto callback = acquisition_callbacks_.GetAcqCallbackForChannel(kAcqChannel);
    auto handler = vexo_pipeline::TpxDataFactory::CreateTpxSeqCountingHandler(std::move(callback));
    const bool software = trigger_mode_ == kTriggerModes[0];
    if (!software && trigger_mode_ != kTriggerModes[1]) throw std::out_of_range("Trigger mode unexpected");
    // The software receive waits for one frame from each chip, four on a four-chip board; the
    // hardware receive runs on until it is stopped and does not use the number.
    const auto frames = static_cast<unsigned>(dacs_.GetChipCount());

    // What an earlier acquisition left in the data endpoint would be taken for this one's frames.
    stream_.EnsureEndpointsNotHalted();

    // Set once the stream queued its transfers, which the producer's end alone does not tell.
    auto submitted = std::make_shared<std::atomic<bool>>(false);
    vexo_impl::IDataProducerConsumer::ReceiveOperation receive =
        [this, software, frames, submitted](vexo_usbdev::DataStreamBase::ReceiveCallbacks callbacks) {
            // The flag is set before the original callback is called, because that callback
            // releases the wait below. In the other order the begin could wake up, find the flag
            // still false and report a failure.
            callbacks.OnSubmittedCallback = [submitted, next = std::move(callbacks.OnSubmittedCallback)] {
                submitted->store(true);
                next();
            };
            return software ? stream_.TpxReceiveFrame(std::move(callbacks), frames)
                            : stream_.TpxReceiveFrameContinuously(std::move(callbacks));
        };
    Acquisition acquisition;
    acquisition.pc = vexo_impl::IDataProducerConsumer::Create();
    acquisition.software = software;
    acquisition.shutter = shutter_duration_;
    auto pc = acquisition.pc;
    // The async policy is required: a deferred producer would not run until its result was asked
    // for, and the wait for its transfers would never end. The thread holds its own share of the
    // pipeline object, so it does not depend on the record.
    acquisition.producer = std::async(std::launch::async, [pc, receive] { return pc->Produce(receive); }).share();
    acquisition.consumer = std::async(std::launch::async, [pc, handler] { return pc->ConsumeTpx1(handler); }).share();
    // A failed begin collects its threads without the lock (a data callback may be aborting),
    // while the record refuses other begins as one that is ending.
    auto collect_failed = [&] {
        acquisition.ending = true;
        acquisition_.emplace(acquisition);
        lock.unlock();
        std::string failure = Collect(acquisition);
        lock.lock();
        acquisition_.reset();
        return failure;
    };
    pc->WaitUntilProducerSubmitTransfers();
    if (!submitted->load()) {
        // The receive ended before it queued anything: an exposure now would reach nobody.
        const std::string failure = collect_failed();
        throw std::runtime_error(failure.empty() ? std::string("The data receive ended before the acquisition began")
                                                 : failure);
    }
    // The device is started only now that the transfers are queued, so the first frames find a
    // buffer. In software mode nothing is sent until TriggerShutter.
    if (!software) {
        try {
            kolp_items_.AcquireHwMultiFrame(acquisition.shutter);
        } catch (const std::exception&) {
            // The threads would wait for frames that do not come: stop the device and the receive.
            pc->StopWaitingForRoom();
            Tolerate([&] { kolp_items_.AcquireStop(); });
            Tolerate([&] { stream_.AbortReceive(); });
            const std::string failure = collect_failed();
            if (!failure.empty()) VEXO_LOG_DEBUG("Receive after the failed start: {:s}", failure);
            // The caller gets the error of the start request, while what the receive reported on
            // being stopped goes to the debug log.
            throw;
        }
    }
    // Stored while the lock is still held, so trigger, end and abort see either no acquisition or
    // one that is fully started.
    acquisition_.emplace(std::move(acquisition));
}

void v2_0_1::EndAcquire(std::string_view channel) {
    CheckChannel(channel);
    Acquisition running;
    {
        std::lock_guard lock(acquisition_mutex_);
        if (!acquisition_ || acquisition_->ending) throw std::runtime_error("Acquisition not started");
        // From here on a second end is refused and other operations see the acquisition as
        // running, although the mutex is free while the threads are collected.
        acquisition_->ending = true;
        // The copy shares its futures and pipeline with the record that stays behind, so an abort
        // can still find the running threads through that record.
        running = *acquisition_;
    }
    // Without the lock: a data callback may still abort or trigger while the threads end.
    const std::string failure = Collect(running);
    {
        std::lock_guard lock(acquisition_mutex_);
        // The record is removed before a failure is thrown, so a new acquisition can begin after a
        // failed one.
        acquisition_.reset();
    }
    if (!failure.empty()) throw std::runtime_error(failure);
}

// Stops the receive but leaves the record in place: EndAcquire still has to be called to learn the
// result, or the next guarded operation collects it. It does not wait for the consumer, which may
// be the very thread that called it.
void v2_0_1::AbortAcquisition(std::string_view channel) {
    CheckChannel(channel);
    std::shared_future<std::size_t> producer;
    {
        std::lock_guard lock(acquisition_mutex_);
        if (acquisition_) {
            producer = acquisition_->producer;
            // The stream's thread may wait for room that the consumer makes only once the data
            // callback that called this abort returns: let it go on, so that the stop request
            // and the cancellation are handled at once.
            acquisition_->pc->StopWaitingForRoom();
        }
    }
    try {
        // Sent even when no acquisition is recorded. A failure is only logged, since the
        // cancellation below must be tried all the same.
        kolp_items_.AcquireStop();
    } catch (const std::exception& e) {
        VEXO_LOG_DEBUG("Stop request failed: {:s}", e.what());
    }
    // An empty future may not be waited on, hence the test for valid. With no producer known, or
    // one still busy after 100 ms, the receive is cancelled.
    if (producer.valid() && producer.wait_for(kAbortGrace) == std::future_status::ready) return;
    stream_.AbortReceive();
}

// ---- configuration and pixel matrix ----

namespace {

// The 256 by 256 pixels of one Timepix chip, with one configuration byte for each.
constexpr std::size_t kChipPixels = 65536;
constexpr unsigned char kDefaultPixel = 0x82;
// The configuration value in a read-back word.
constexpr unsigned kReadBackShift = 6;
constexpr unsigned kThlCoarseMax = 15;
// The fine part has ten bits, which is why Threshold shifts the coarse part by ten. Both at their
// largest give 15 * 1024 + 1023 = 16383, the upper limit of the THL DAC.
constexpr unsigned kThlFineMax = 1023;
constexpr char kNoChips[] = "No chips are known: refresh the chips first";

// Four chips' matrices travel interleaved by pixel pairs: pixels 2j and 2j + 1 of chips 0..3.
std::size_t QuadOffset(std::size_t chip, std::size_t pixel) { return 8 * (pixel / 2) + 2 * chip + pixel % 2; }

using Getter = unsigned (KolpYamlParser::ConfigurationData::*)(const std::string&) const;
struct DacRow {
    Getter value;  // null: the threshold, made of two values
    vexo_timepix::dac_codes::type dac;
};

// Joins the two fields into the single THL value: coarse 7 and fine 500 give 7 * 1024 + 500 =
// 7668.
unsigned Threshold(const KolpYamlParser::ConfigurationData& data, const std::string& chip) {
    const unsigned coarse = data.getTHLCoarse(chip);
    const unsigned fine = data.getTHLFine(chip);
    // Out of their fields they would alias each other (fine) or wrap (coarse).
    if (coarse > kThlCoarseMax || fine > kThlFineMax)
        throw std::out_of_range(fmt::format("THL of chip {:s} out of range: coarse {:d}, fine {:d}", chip, coarse, fine));
    return (coarse << 10) + fine;
}

// The parsed document; a parse failure is logged and rethrown.
template <class Parse>
KolpYamlParser::ConfigurationData ParseLogged(Parse&& parse) {
    // Only parse errors are logged here; other exceptions pass through unlogged. The bare rethrow
    // keeps the exception's own type for the caller.
    try {
        return parse();
    } catch (const KolpYamlParser::ParseException& e) {
        VEXO_LOG_ERROR("Failed to load configuration: {:s}", e.what());
        throw;
    }
}

}  // namespace

void v2_0_1::LoadConfigurationContent(std::string_view type, std::string_view content) {
    // The type is compared exactly, so "YML" or "Yaml" is refused before the content is looked at.
    if (type != "yml" && type != "yaml" && type != "YAML") throw std::out_of_range("Unknown configuration type");
    VEXO_LOG_INFO("Loading configuration from memory.");
    LoadConfiguration(ParseLogged([&] { return KolpYamlParser::ConfigurationData::ParseFromData(std::string(content)); }));
}

void v2_0_1::LoadFactoryConfigurationFromFile(const std::string& path) {
    VEXO_LOG_INFO("Loading configuration \"{:s}\"", path);
    LoadConfiguration(ParseLogged([&] { return KolpYamlParser::ConfigurationData::ParseFromFile(path); }));
}

void v2_0_1::LoadConfiguration(const KolpYamlParser::ConfigurationData& data) {
    using KolpYamlParser::ConfigurationData;
    namespace dac_codes = vexo_timepix::dac_codes;
    // The DACs a configuration can set. One without a row here keeps the value its chip's cached
    // image already holds.
    static constexpr DacRow kRows[] = {
        {&ConfigurationData::getIkrum, dac_codes::IKrum},         {&ConfigurationData::getDisc, dac_codes::Disc},
        {&ConfigurationData::getPreamp, dac_codes::Preamp},       {&ConfigurationData::getBuffAnalogA, dac_codes::BuffAnalogA},
        {&ConfigurationData::getBuffAnalogB, dac_codes::BuffAnalogB}, {&ConfigurationData::getHist, dac_codes::Hist},
        {nullptr, dac_codes::THL},                                {&ConfigurationData::getVcas, dac_codes::Vcas},
        {&ConfigurationData::getFBK, dac_codes::FBK},             {&ConfigurationData::getGND, dac_codes::GND},
        {&ConfigurationData::getTHS, dac_codes::THS},             {&ConfigurationData::getBiasLVDS, dac_codes::BiasLVDS},
        {&ConfigurationData::getRefLVDS, dac_codes::RefLVDS},
    };
    // Without known chips nothing would be applied, yet the load would report success.
    const int chips = dacs_.GetChipCount();
    if (chips <= 0) throw std::runtime_error(kNoChips);
    const auto count = static_cast<std::size_t>(chips);
    // The matrix is filled for all chips before anything is sent, so an invalid pixel block of a
    // later chip stops the load without the device having received part of it.
    std::vector<unsigned char> matrix(count * kChipPixels);
    for (std::size_t c = 0; c < count; ++c) {
        const std::string id(dacs_.GetChipId(static_cast<int>(c)));
        for (const DacRow& row : kRows) {
            try {
                const unsigned value = row.value ? (data.*row.value)(id) : Threshold(data, id);
                // Only encodes into the cached image of the chip; WriteAllDacs sends the images
                // once all values are in. The name is built from the chip index, as in "0:THL" for
                // the first chip.
                dacs_.SetDacValueInternal(
                    fmt::format("{:d}:{:s}", c, vexo_timepix::DAC_STRING[static_cast<std::size_t>(row.dac)]),
                    static_cast<int>(value));
            } catch (const KolpYamlParser::NodeMissingException& e) {
                // A DAC missing from the document is logged and keeps its present value, and the
                // load goes on. A value out of range is not caught here and ends the load.
                VEXO_LOG_ERROR("Failed to obtain configuration data: {:s}", e.what());
            }
        }
        // Outside the loop that tolerates missing entries: without a full set of pixels for each
        // chip the load fails.
        const std::vector<unsigned char>& pixels = data.getPixelConfig(id);
        if (pixels.size() != kChipPixels)
            throw std::runtime_error(fmt::format("Pixel configuration is invalid for chip {:s}", id));
        // Four chips are interleaved in pairs of pixels, any other number is laid out chip after
        // chip. Pixel 5 of chip 1 goes to 8 * 2 + 2 * 1 + 1 = 19 on a four-chip board and to 65541
        // otherwise.
        for (std::size_t i = 0; i < kChipPixels; ++i)
            matrix[count == 4 ? QuadOffset(c, i) : c * kChipPixels + i] = pixels[i];
    }
    dacs_.WriteAllDacs();
    ReadWriteConfigurationMatrix(matrix.data(), matrix.size());
}

void v2_0_1::LoadDefaultConfigMatrix() {
    // One vector serves any number of chips, since each pixel gets the same byte and the
    // interleaving makes no difference. With no chips it is empty, and the write refuses it.
    const std::vector<unsigned char> matrix(GetPixelCount(), kDefaultPixel);
    ReadWriteConfigurationMatrix(matrix.data(), matrix.size());
}

void v2_0_1::CheckMatrixLength(unsigned long long count) const {
    const int chips = dacs_.GetChipCount();
    if (chips <= 0) throw std::runtime_error(kNoChips);
    const std::size_t expected = GetPixelCount();
    // The length has to match exactly: 65536 for one chip and 262144 for four. The message gives
    // both numbers in hexadecimal, so 65536 appears as 10000.
    if (count == expected) return;
    // A length the device does not expect would leave it mid-exchange with its read-back.
    const char* board = chips == 1 ? "SZUQ " : chips == 4 ? "QZUQ " : "";
    throw std::runtime_error(fmt::format("{:s}configuration matrix must have {:x} pixels, provided pixel count == {:x}",
                                         board, expected, count));
}

std::size_t v2_0_1::GetPixelCount() const { return static_cast<std::size_t>(dacs_.GetChipCount()) * kChipPixels; }

void v2_0_1::LoadConfigurationMatrix(const char* matrix, unsigned long long count,
                                     std::function<void(const int*, unsigned long long)> on_result) {
    // The length is checked before it is narrowed: no count the device does not expect is sent.
    CheckMatrixLength(count);
    const std::vector<int> mismatches =
        ReadWriteConfigurationMatrix(reinterpret_cast<const unsigned char*>(matrix), static_cast<std::size_t>(count));
    // The list belongs to this call, so the callback must not keep the pointer. It is also called
    // when nothing is listed, with a count of 0.
    on_result(mismatches.data(), mismatches.size());
}

std::vector<int> v2_0_1::ReadWriteConfigurationMatrix(const unsigned char* matrix, std::size_t count) {
    {
        // Locked for the check alone; the exchange with the device runs without the mutex.
        std::lock_guard lock(acquisition_mutex_);
        RefuseWhileAcquiringLocked("The pixel matrix cannot be written while an acquisition runs");
    }
    CheckMatrixLength(count);
    const int chips = dacs_.GetChipCount();
    // The command announces the exchange, the endpoints are then made ready, and only after that
    // does the data move. The device answers with two bytes for each one sent, hence the doubled
    // read buffer.
    kolp_items_.WriteReadConfigurationMatrix();
    stream_.EnsureEndpointsNotHalted();
    std::vector<unsigned char> read_back(2 * count);
    std::size_t written = 0;
    std::size_t read = 0;
    stream_.TpxSendReceivePixelConfiguration(matrix, count, &written, read_back.data(), read_back.size(), &read);
    if (written != count) throw std::runtime_error("Pixel configuration write failed");
    if (read != read_back.size()) throw std::runtime_error("Pixel configuration readback failed");

    // Joins two bytes, low one first, and drops the lowest six bits. A pixel sent as 0x82 matches
    // the bytes 80 20: the word 0x2080 shifted right by six is 0x82.
    auto word = [&](std::size_t index) {
        return static_cast<unsigned>(read_back[2 * index] | (read_back[2 * index + 1] << 8)) >> kReadBackShift;
    };
    const auto chip_count = static_cast<std::size_t>(chips);
    std::size_t bad = 0;
    std::vector<int> mismatches;
    for (std::size_t k = 0; k < chip_count; ++k)
        for (std::size_t i = 0; i < kChipPixels; ++i) {
            // The read-back lies chip after chip even when the matrix was sent interleaved, so the
            // two positions differ on a four-chip board: pixel 5 of chip 1 is read at 65541 but
            // was sent at 19.
            const std::size_t at = k * kChipPixels + i;
            const std::size_t sent = chip_count == 4 ? QuadOffset(k, i) : at;
            if (word(at) == matrix[sent]) continue;
            ++bad;
            // The list takes positions within the first chip, and none on a four-chip board, while
            // the count covers every chip. An empty list therefore does not prove that the whole
            // matrix matched; the logged count does that.
            if (chip_count != 4 && at < kChipPixels) mismatches.push_back(static_cast<int>(at));
        }
    if (bad > 0)
        VEXO_LOG_WARNING("Digital pixel test: {:d} bad out of {:d} total.", bad, count);
    else
        VEXO_LOG_INFO("Digital pixel test: {:d} bad out of {:d} total.", bad, count);

    std::function<void(vexo_sdkcpp::IAcquisitionData&)> callback;
    try {
        callback = acquisition_callbacks_.GetAcqCallbackForChannel("CONF");
    } catch (const std::out_of_range&) {
        // Nobody asked for the read-back.
    }
    if (callback) {
        auto handler = vexo_pipeline::TpxDataFactory::CreateTpxPixelConfReadbackHandler(std::move(callback));
        // The handler receives the whole read-back as the device sent it, two bytes per pixel and
        // not yet shifted.
        handler->OnData(reinterpret_cast<std::byte*>(read_back.data()), static_cast<int>(read_back.size()));
    }
    return mismatches;
}

std::pair<std::size_t, std::size_t> v2_0_1::GetPixelMaskSize() {
    throw vexo_sdkcpp::exception::InvalidOperation("GetPixelMasksCount function is not implemented on KOLP!");
}

std::vector<uint8_t> v2_0_1::GetPixelMask() {
    throw vexo_sdkcpp::exception::InvalidOperation("Get masks function is not implemented on KOLP!");
}

void v2_0_1::SetPixelMask(std::span<const uint8_t>) {
    throw vexo_sdkcpp::exception::InvalidOperation("Set masks function is not implemented on KOLP!");
}

// ---- chip modes ----

int v2_0_1::GetAcquisitionModeCount() const { return 1; }

std::string_view v2_0_1::GetAcquisitionModeName(int index) const {
    static constexpr std::array<std::string_view, 1> kModes = {kAcquisitionMode};
    // A negative index turns into a very large unsigned one, so at refuses it with
    // std::out_of_range just like one past the end.
    return kModes.at(static_cast<std::size_t>(index));
}

void v2_0_1::SelectAcquisitionMode(std::string_view mode) {
    {
        std::lock_guard lock(acquisition_mutex_);
        RefuseWhileAcquiringLocked("The acquisition mode cannot be changed while an acquisition runs");
    }
    // There is only one mode, so a valid selection changes nothing on the device; the running
    // acquisition is checked before the name.
    if (mode != kAcquisitionMode)
        throw std::invalid_argument(fmt::format("Acquisition mode '{:s}' is not supported", mode));
}

void v2_0_1::SelectAcquisitionModeEx(std::string_view, void*) {
    throw vexo_sdkcpp::exception::InvalidOperation("The device doesn't support extended acquisition modes");
}

int v2_0_1::GetChipPolarity() const { return 0; }

void v2_0_1::SetChipPolarity(int) {
    throw vexo_sdkcpp::exception::InvalidOperation("Polarity on KOLP cannot be changed");
}

// ---- thresholds ----

int v2_0_1::GetThresholdCount() const { return dacs_.GetChipCount(); }

std::string_view v2_0_1::GetThresholdName(int index) const {
    // More than four chips has no names beyond "3".
    if (index < 0 || index >= dacs_.GetChipCount() || static_cast<std::size_t>(index) >= kThresholds.size())
        throw std::out_of_range("Threshold index is out of range");
    return kThresholds[static_cast<std::size_t>(index)];
}

bool v2_0_1::IsThresholdCalibrated(std::string_view) const { return false; }

// IsThresholdCalibrated answers false for any threshold, so the three calls in physical units
// refuse; the raw ones below work directly in DAC steps.
std::tuple<float, float, float> v2_0_1::GetThresholdRange(std::string_view) {
    throw vexo_sdkcpp::exception::InvalidOperation("Threshold is not calibrated");
}

float v2_0_1::GetThresholdValue(std::string_view) {
    throw vexo_sdkcpp::exception::InvalidOperation("Threshold is not calibrated");
}

void v2_0_1::SetThresholdValue(std::string_view, float) {
    throw vexo_sdkcpp::exception::InvalidOperation("Threshold is not calibrated");
}

std::string v2_0_1::ThresholdDac(std::string_view threshold) const {
    // Accepts one digit from 0 to 3 that names a chip present on the board. With four chips "2"
    // becomes "2:THL"; with one chip it is refused, as only "0" exists.
    if (threshold.size() != 1 || threshold[0] < '0' || threshold[0] > '3' ||
        threshold[0] - '0' >= dacs_.GetChipCount())
        throw std::out_of_range("Threshold index is out of range");
    return std::string(threshold) + ":" +
           std::string(vexo_timepix::DAC_STRING[static_cast<std::size_t>(vexo_timepix::dac_codes::THL)]);
}

std::pair<int, int> v2_0_1::GetRawThresholdRange(std::string_view threshold) {
    return dacs_.GetDacLimits(ThresholdDac(threshold));
}

// Not a cached value: the DAC object reads the chip's register from the device and decodes the
// threshold from it.
int v2_0_1::GetRawThresholdValue(std::string_view threshold) { return dacs_.GetDacValue(ThresholdDac(threshold)); }

void v2_0_1::SetRawThresholdValue(std::string_view threshold, int value) {
    dacs_.SetDacValue(ThresholdDac(threshold), value);
}

// ---- cooling ----

int v2_0_1::GetCoolingCount() const { return static_cast<int>(kCoolings.size()); }

std::string_view v2_0_1::GetCoolingId(int index) const {
    return At(kCoolings, index, "Cooling index is out of range");
}

int v2_0_1::CoolingChannel(std::string_view cooling) {
    if (cooling == kCoolings[0]) return 1;
    if (cooling == kCoolings[1]) return 2;
    throw std::out_of_range("Cooling id is invalid");
}

std::pair<float, float> v2_0_1::GetCoolingLimits(std::string_view cooling) {
    if (CoolingChannel(cooling) == 1) {
        const auto [min, max] = items_.GetStateLimits("PELT1");
        return {static_cast<float>(min) * kPelt1Scale, static_cast<float>(max) * kPelt1Scale};
    }
    const auto [min, max] = items_.GetStateLimits("PELT2");
    // Each limit is scaled with the factor for its sign, the lower as negative and the upper as
    // positive. State limits of -128 and 127 would give a range of -1.0 to about 1.0.
    return {static_cast<float>(min) * kPelt2Negative, static_cast<float>(max) * kPelt2Positive};
}

std::string_view v2_0_1::GetCoolingValueUnit(std::string_view cooling) {
    // The second stage has a plain drive fraction without a unit, so its string is empty.
    return CoolingChannel(cooling) == 1 ? "DegreeCelsius" : "";
}

float v2_0_1::GetCoolingActualValue(std::string_view cooling) {
    if (CoolingChannel(cooling) == 1) return items_.GetAdc(mn::TSENS_TEMP, kTimeoutMs);
    // The measured output has the opposite sign to the value reported for this stage, so it is
    // turned round here.
    return -items_.GetAdc("PELT2_OUTPUT", kTimeoutMs);
}

float v2_0_1::GetCoolingDesiredValue(std::string_view cooling) {
    if (CoolingChannel(cooling) == 1) {
        // A set point of 0 means the stage is off: there is no temperature it aims at.
        const int state = items_.GetState("PELT1", kTimeoutMs);
        if (state == 0) return std::numeric_limits<float>::quiet_NaN();
        return static_cast<float>(state) * kPelt1Scale;
    }
    const int state = items_.GetState("PELT2", kTimeoutMs);
    // The factor follows the sign of the state: -64 reads as -0.5, and 127 as about 1.0.
    return static_cast<float>(state) * (state >= 0 ? kPelt2Positive : kPelt2Negative);
}

void v2_0_1::SetCoolingDesiredValue(std::string_view cooling, float value) {
    // A request of 25.06 becomes 250.6 + 0.5 = 251.1 and is stored as 251, which reads back as
    // 25.1. A request of 0 stores state 0, which means off.
    if (CoolingChannel(cooling) == 1) {
        // Tenths of a degree, rounded half up in one fused step.
        items_.SetState("PELT1", SetPointState(std::fmaf(value, 10.0f, 0.5f)), kTimeoutMs);
        return;
    }
    // Not rounded, so 0.5 becomes 63.5 and then 63, which reads back as about 0.496. NaN fails the
    // comparison and takes the second factor, but stays NaN and is refused by SetPointState.
    items_.SetState("PELT2", SetPointState(value * (value >= 0.0f ? 127.0f : 128.0f)), kTimeoutMs);
}

// ---- build revisions ----

void v2_0_1::StoreVersion(Version& version, std::string text) {
    // Texts are only added to kept_, never changed or removed here, so a view handed out by
    // GetBuildRevString survives a later reload. That needs a container whose elements keep their
    // address when it grows. A reload that finds the same text adds nothing.
    std::lock_guard lock(versions_mutex_);
    if (version.text != nullptr && *version.text == text) return;
    kept_.push_back(std::move(text));
    version.text = &kept_.back();
}

std::string v2_0_1::VersionText(const Version& version) const {
    // Returns a copy made under the lock, so the caller can examine the text while another thread
    // stores a new one.
    std::lock_guard lock(versions_mutex_);
    return version.text ? *version.text : std::string();
}

void v2_0_1::ReloadUsbBuildRev() {
    // The device is asked before the version mutex is taken, as in the other reloads; StoreVersion
    // locks it just for the exchange of the text.
    std::string text = items_.GetVersion("AppCode", kTimeoutMs);
    VEXO_LOG_INFO("KOLP firmware version: {:s}", text);
    StoreVersion(usb_version_, std::move(text));
}

void v2_0_1::ReloadBeFpgaBuildRev() {
    std::string text = items_.GetVersion("KOLP", kTimeoutMs);
    VEXO_LOG_INFO("KOLP FPGA version: {:s}", text);
    if (IsFallback(text)) VEXO_LOG_WARNING("KOLP FPGA fallback firmware is running.");
    StoreVersion(be_version_, std::move(text));
}

void v2_0_1::ReloadFeFpgaBuildRev() {
    // The back end's version ends in the front end's chip count, which names its version item.
    const std::string back_end = VersionText(be_version_);
    std::string item;
    std::string text;
    // Without a back-end version both names are tried, the one-chip front end first. A
    // runtime_error is taken to mean that the item does not exist, and the second one ends in
    // "Unknown frontend".
    if (back_end.empty()) {
        try {
            item = "SZUQ";
            text = items_.GetVersion(item, kTimeoutMs);
        } catch (const std::runtime_error&) {
            try {
                item = "QZUQ";
                text = items_.GetVersion(item, kTimeoutMs);
            } catch (const std::runtime_error&) {
                throw std::runtime_error("Unknown frontend");
            }
        }
    } else if (EndsWith(back_end, ".1") && back_end.size() >= 2) {
        // A back-end text such as "2.3.1" selects this one-chip item and "2.3.4" the four-chip
        // one. The dot is part of the test, so a text ending in "14" matches neither and is
        // refused.
        item = "SZUQ";
        text = items_.GetVersion(item, kTimeoutMs);
    } else if (EndsWith(back_end, ".4") && back_end.size() >= 2) {
        item = "QZUQ";
        text = items_.GetVersion(item, kTimeoutMs);
    } else {
        throw std::runtime_error("Unknown frontend");
    }
    VEXO_LOG_INFO("{:s} fpga version: {:s}", item, text);
    if (IsFallback(text)) VEXO_LOG_WARNING("{:s} FPGA bootloader firmware is running.", item);
    StoreVersion(fe_version_, std::move(text));
    // The version is fetched just to be logged, so the request is skipped when info messages are
    // off. The front end's own version is already stored by then and remains even if this request
    // fails.
    if (vexo::log::Admits(vexo::log::kVerbosityInfo))
        VEXO_LOG_INFO("TIMEPIX IP version: {:s}", items_.GetVersion("Timepix", kTimeoutMs));
}

int v2_0_1::GetBuildRevCount() const { return static_cast<int>(kBuildRevs.size()); }

std::string_view v2_0_1::GetBuildRevId(int index) const {
    return At(kBuildRevs, index, "BUILD rev index is out of range");
}

std::string_view v2_0_1::GetBuildRevString(std::string_view id) {
    Version* version = nullptr;
    void (v2_0_1::*reload)() = nullptr;
    if (id == "USB") {
        version = &usb_version_;
        reload = &v2_0_1::ReloadUsbBuildRev;
    } else if (id == "BE") {
        version = &be_version_;
        reload = &v2_0_1::ReloadBeFpgaBuildRev;
    } else if (id == "FE") {
        version = &fe_version_;
        reload = &v2_0_1::ReloadFeFpgaBuildRev;
    } else {
        throw std::out_of_range("BUILD rev id is out of range");
    }
    // The text is read from the device on first use and afterwards served from the cache. The
    // reload must run before the lock below is taken, since StoreVersion locks the same mutex.
    if (VersionText(*version).empty()) (this->*reload)();
    std::lock_guard lock(versions_mutex_);
    // Has to be a static string: with a literal in its place, the conditional would build a
    // temporary string and the returned view would point at memory already released.
    static const std::string kEmpty;
    return version->text ? *version->text : kEmpty;
}

// ---- memories ----

int v2_0_1::GetFlashCount() const { return static_cast<int>(memories_.size()); }

std::string_view v2_0_1::GetFlashId(int index) const {
    if (index < 0 || static_cast<std::size_t>(index) >= memories_.size()) throw std::out_of_range("Flash index out of range");
    return memories_[static_cast<std::size_t>(index)].id;
}

const v2_0_1::FlashItem* v2_0_1::flash_by_id(std::string_view id) const {
    for (const FlashItem& item : memories_)
        if (item.id == id) return &item;
    // Null means unknown here; MemoryOrThrow turns it into the exception of the model in use.
    return nullptr;
}

// Kept apart from the lookup so that a later model can throw another exception type for the same
// mistake.
void v2_0_1::ThrowUnknownMemory() const { throw std::out_of_range("Unexpected flash id"); }

const v2_0_1::FlashItem& v2_0_1::MemoryOrThrow(std::string_view id) const {
    const FlashItem* item = flash_by_id(id);
    // This call must not return: the next line uses the pointer, so each override of
    // ThrowUnknownMemory has to throw.
    if (item == nullptr) ThrowUnknownMemory();
    return *item;
}

std::string_view v2_0_1::GetFlashOrderPartNr(std::string_view flash) const { return MemoryOrThrow(flash).partNumber; }

vexo_sdkcpp::IFlashRegions& v2_0_1::GetFlashRegions(std::string_view flash) const {
    return MemoryOrThrow(flash).getRegions();
}

vexo_sdkcpp::IMemoryReader& v2_0_1::GetFlashMemoryReader(std::string_view flash) {
    return MemoryOrThrow(flash).getReader();
}

vexo_sdkcpp::IMemoryWriter& v2_0_1::GetFlashMemoryProgrammer(std::string_view flash) {
    return MemoryOrThrow(flash).getWriter();
}

// ---- v2_1_1 ----

v2_1_1::v2_1_1(factory::LibraryGetters getters) : v2_1_0(getters), flash_generic_(Items(), 0) {
    // The SPI flash on bus 0 stays built, but no id reaches it any more.
    Memories()[2] = MemoryOf(std::string(kMemories[2]), kFlashPart, flash_generic_, &vexo_impl::flash_generic::GetRegions,
                             &vexo_impl::flash_generic::GetReader, &vexo_impl::flash_generic::GetWriter);
}

// Differs from the base in its two hooks. The front end needs no flash step here, while the back
// end initialises the generic flash driver as soon as the first SPI controller is up.
void v2_1_1::BoardPowerOn(std::string_view board) {
    if (board == "FE")
        PowerOnFrontEnd([] {});
    else if (board == "KOLP")
        PowerOnBackEnd([this] { flash_generic_.Initialize(); });
    else
        throw std::out_of_range("Board id is invalid");
}

// Checked by at, so a bad index still gives std::out_of_range, though with the library's message
// and not the base model's.
std::string_view v2_1_1::GetFlashId(int index) const { return Memories().at(static_cast<std::size_t>(index)).id; }

// Unknown memory ids give std::invalid_argument on this model and std::out_of_range on the base
// one, so code that serves both has to expect either.
void v2_1_1::ThrowUnknownMemory() const { throw std::invalid_argument("invalid flash memory id"); }

}  // namespace vexo_usbdev::kolp

namespace vexo_usbdev::factory::kolp {

// The caller owns the model it gets. It is only constructed here, so Initialise has to be called
// before its monitors and version texts are available.
std::unique_ptr<IDeviceBase> v2_0::Create(LibraryGetters getters) {
    return std::make_unique<vexo_usbdev::kolp::v2_0_1>(std::move(getters));
}

// The factory names do not match the model names one to one: v2_1 builds the model v2_1_0, as v2_0
// above builds v2_0_1.
std::unique_ptr<IDeviceBase> v2_1::Create(LibraryGetters getters) {
    return std::make_unique<vexo_usbdev::kolp::v2_1_0>(std::move(getters));
}

std::unique_ptr<IDeviceBase> v2_1_1::Create(LibraryGetters getters) {
    return std::make_unique<vexo_usbdev::kolp::v2_1_1>(std::move(getters));
}

}  // namespace vexo_usbdev::factory::kolp
