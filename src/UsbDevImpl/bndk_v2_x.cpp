/*
 * Runs the detector board over named firmware items (commands, states, versions, ADCs) and over
 * SPI and I2C, and answers the SDK's service interfaces for power, chips, memories, bias, pacer
 * options and cooling. Control usually runs from Initialise, which queries the item lists, through
 * BoardPowerOn for the main board and then the detector board, to RefreshChips, which resets and
 * identifies the chip and loads its configuration. v2_x computes its bias DAC code from parameters
 * kept in a SPI flash, while v3_0 inherits the chip and memory handling but leaves bias and
 * cooling to firmware states. Failures travel as exceptions, except in optional steps wrapped in
 * Try and in the bias parameter reading, which logs and returns -1.
 */
#include "vexo_usbdev/bndk_v2_x.hpp"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <exception>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "vexo_log/log.hpp"
#include "vexo_timepix3/timepix3.hpp"

namespace vexo_usbdev {
namespace {

using peripherals::spi_interface::BusNumber;
using peripherals::spi_interface::SlaveSelect;

// Shortens the timeouts for this file; loading an FPGA design is given kFpgaTimeout, other items
// use kTimeout.
constexpr unsigned kTimeout = brindak::v2_x::kTimeoutMs;
constexpr unsigned kFpgaTimeout = brindak::v2_x::kFpgaTimeoutMs;

// Board ids as GetBoardId hands them out; the power methods compare them exactly, case included.
// v2_x pairs BNDK with MALQUIN, v3_0 pairs it with ZUQ.
constexpr std::string_view kBndk = "BNDK";
constexpr std::string_view kMalquin = "MALQUIN";
constexpr std::string_view kZuq = "ZUQ";

constexpr const char* kBiasNotConfigured = "Bias not configured correctly, skipping.";

// Runs a step whose failure does not stop the sequence (the item may be missing on some
// firmware, or the part it switches may already be off).
template <typename F>
void Try(F&& step) {
    // Only exceptions derived from std::exception are swallowed; anything else still ends the
    // caller's sequence. The steps after a skipped one run as if it had succeeded, so a step that
    // later ones depend on must not be wrapped.
    try {
        step();
    } catch (const std::exception& e) {
        VEXO_LOG_DEBUG("Step failed and skipped: {:s}", e.what());
    }
}

// Whether all of the named states read 1, asked in order and stopping at the first that does not.
bool AllOn(IGenericStateItems& states, std::initializer_list<std::string_view> names) {
    // An exception from GetState is not turned into "off" here; it reaches the caller.
    // v3_0::IsBoardPowered handles that case itself for the detector board, without this helper.
    for (std::string_view name : names)
        if (states.GetState(name, kTimeout) != 1) return false;
    return true;
}

// Assembles the word byte by byte, so the result does not depend on the host's byte order or on
// the alignment of the pointer. The bytes 00 00 80 3F give 0x3F800000, which is 1.0. Four readable
// bytes are required.
float LittleEndianFloat(const std::uint8_t* bytes) {
    const std::uint32_t word = std::uint32_t{bytes[0]} | std::uint32_t{bytes[1]} << 8 |
                               std::uint32_t{bytes[2]} << 16 | std::uint32_t{bytes[3]} << 24;
    return std::bit_cast<float>(word);
}

// A caller's value truncated toward zero to an int; std::out_of_range when it is not a number,
// infinite or beyond an int, so no undefined conversion is reached and nothing is sent.
int TruncateToInt(float value, std::string_view what) {
    // 2^31 is exact in float; every float below it truncates into the int range.
    constexpr float kLimit = 2147483648.0f;
    // The range is half open because -2^31 is itself a valid int while 2^31 is not. The check has
    // to precede the cast, whose behaviour is undefined for a value outside int.
    if (!std::isfinite(value) || !(value >= -kLimit && value < kLimit))
        throw std::out_of_range(fmt::format("{:s} cannot be set to {}", what, value));
    // 99.9 becomes 99 and -99.9 becomes -99. A caller that wants rounding adds its offset first,
    // as SetCoolingDesiredValue does.
    return static_cast<int>(value);
}

}  // namespace

// Finds a record by searching the block for its name: the size byte lies 29 bytes after the start
// of the name and the value 30 bytes after it. The result points into the caller's block and is
// valid only as long as that block. A null pointer means the name was not found or the record does
// not fit into the readable part.
std::pair<const std::uint8_t*, std::uint8_t> getBiasItem(const std::array<std::uint8_t, 1024>& block,
                                                         std::string_view name, std::size_t max_value_bytes,
                                                         std::size_t readable) {
    constexpr std::size_t kSizeOffset = 29;
    constexpr std::size_t kValueOffset = 30;
    if (name.empty()) return {nullptr, 0};
    // The search takes the first place where the bytes of the name occur, so records may stand in
    // any order, and a name that is part of an earlier text would match there.
    const auto found = std::search(block.begin(), block.end(), name.begin(), name.end());
    if (found == block.end()) return {nullptr, 0};
    const auto start = static_cast<std::size_t>(found - block.begin());
    readable = std::min(readable, block.size());
    // The first test keeps the unsigned subtraction from wrapping. With 1024 readable bytes, a
    // name starting at 995 leaves 29 and is refused, because its size byte would be at 1024; one
    // at 994 leaves 30 and its size byte at 1023 can be read.
    if (start > readable || readable - start <= kSizeOffset) return {nullptr, 0};
    const std::uint8_t size = block[start + kSizeOffset];
    const std::size_t used = std::min<std::size_t>(size, max_value_bytes);
    // At least 30 bytes are known to remain here, so this subtraction cannot wrap either. Only the
    // bytes the caller will use, at most max_value_bytes, have to be readable, not the whole
    // stored size.
    if (readable - start - kValueOffset < used) return {nullptr, 0};
    // The stored size is returned, not the capped one: a caller must not read beyond the
    // max_value_bytes it asked for. With size 0 the pointer may be one past the readable part, so
    // callers test the size before they use the pointer.
    return {block.data() + start + kValueOffset, size};
}

namespace brindak {

std::string state_name::TPX_EFUSE(int n) { return "TPX_EFUSE_" + std::to_string(n); }

// Brings the supplies up from 1.0 V to 3.3 V, one at a time; v2_x::BoardPowerOff takes them down
// in the opposite order. Both v2_x and v3_0 use it, after MAIN_PWR_RESET.
void Bndk_BoardPowerOnImpl_VoltageRegulator(IGenericStateItems& states) {
    for (std::string_view regulator : {"DC_1V0", "DC_1V8", "DC_2V5", "DC_3V3"})
        InvokeAndTryOnceMoreOnFail([&] { states.SetState(regulator, 1, kTimeout); });
}

// ---------------------------------------------------------------------------------------------
// v2_x

v2_x::v2_x(const factory::LibraryGetters& getters) : v2_x(getters, SlaveSelect::ss3) {}

// Members are initialised in the order the header declares them, not in the order written here.
// items_ therefore has to stay declared before dacs_, dacs_ before threshold_, and the buses
// before eeprom_ and flash_. acquisition_callbacks_ takes the getter itself, which is called only
// when a matrix is exchanged, not the provider it would return now.
v2_x::v2_x(const factory::LibraryGetters& getters, SlaveSelect flash_slave, bool hardware_triggers)
    : items_(getters.GetGenericItems()),
      stream_(getters.GetBndkDataStream()),
      spi_(getters.GetSpiTransfer()),
      i2c_(getters.GetI2cTransfer()),
      monitors_(getters.GetMonitorCallbackProvider()),
      dacs_(items_),
      threshold_(dacs_),
      hardware_triggers_(hardware_triggers),
      acquisition_callbacks_(getters.GetAcquisitionCallbackProvider),
      eeprom_(i2c_, peripherals::i2c_interface::BusNumber::bus0, 0),
      flash_(spi_, BusNumber::bus0, flash_slave) {
    // The list stores pointers into eeprom_ and flash_, so it is built once they exist. v3_2
    // builds it again with its second EEPROM.
    ListMemories(nullptr);
}

// Matches the exact interface type and returns null for one that is not offered. The cast to the
// named interface comes first because it chooses which base the returned pointer refers to. DACs,
// threshold and monitors are answered by member objects, the rest by the model itself, so methods
// a derived class overrides are still reached through these pointers.
vexo_sdkcpp::IServiceBase* v2_x::GetInterfaceImplementation(const std::type_info& type) {
    using namespace vexo_sdkcpp;
    if (type == typeid(IBoardManager)) return static_cast<IBoardManager*>(this);
    if (type == typeid(IBiasManager)) return static_cast<IBiasManager*>(this);
    if (type == typeid(IChipIdentifiable)) return static_cast<IChipIdentifiable*>(this);
    if (type == typeid(IChipDacs)) return static_cast<IChipDacs*>(&dacs_);
    if (type == typeid(IChipSenseDacs)) return static_cast<IChipSenseDacs*>(&dacs_);
    if (type == typeid(IChipModes)) return static_cast<IChipModes*>(this);
    if (type == typeid(IThreshold)) return static_cast<IThreshold*>(&threshold_);
    if (type == typeid(IAcquisitionManager)) return static_cast<IAcquisitionManager*>(this);
    if (type == typeid(ITriggerManager)) return static_cast<ITriggerManager*>(this);
    if (type == typeid(IShutterDurationSetter)) return static_cast<IShutterDurationSetter*>(this);
    if (type == typeid(IShutterTrigger)) return static_cast<IShutterTrigger*>(this);
    if (type == typeid(IMonitorManager)) return static_cast<IMonitorManager*>(&monitors_);
    if (type == typeid(IMonitorValueGetter)) return static_cast<IMonitorValueGetter*>(&monitors_);
    if (type == typeid(IBuildRevManager)) return static_cast<IBuildRevManager*>(this);
    if (type == typeid(IConfigurationManager)) return static_cast<IConfigurationManager*>(this);
    if (type == typeid(IFlashManager)) return static_cast<IFlashManager*>(this);
    return nullptr;
}

// The queries come first because InitialiseMonitors looks up ADC indices in items_. Both v2_x and
// v3_0 start with this; what a model needs beyond it belongs in its own Initialise.
void v2_x::CommonInitialise() {
    items_.QueryCommandList();
    items_.QueryStateList();
    items_.QueryVersionList();
    items_.QueryAdcList();
    InitialiseMonitors();
    ReloadUsbBuildRev();
}

void v2_x::Initialise() {
    CommonInitialise();
    // Covers a device that was already powered when it was opened, since BoardPowerOn otherwise
    // loads the parameters. The main board is asked first, and the detector board only if that one
    // is on. A failed load is logged and does not make Initialise fail.
    if (IsBoardPowered(kBndk) && IsBoardPowered(kMalquin)) loadBiasParameters();
}

void v2_x::InitialiseMonitors() {
    struct Adc {
        const char* monitor;
        std::string_view adc;
    };
    // Pairs the monitor id a caller sees with the firmware's name for the ADC behind it. v3_0 adds
    // its own table after this one, and the two must not share an id.
    static constexpr Adc kAdcs[] = {
        {"U_FPGA_VCCAUX", adc_name::VCC_AUX},       {"U_FPGA_VCCINT", adc_name::VCC_INT},
        {"U_FPGA_VCCBRAM", adc_name::VCC_BRAM},     {"I_DC_1V0", adc_name::I_LOAD_DC_1V0},
        {"I_DC_1V8", adc_name::I_LOAD_DC_1V8},      {"I_DC_2V5", adc_name::I_LOAD_DC_2V5},
        {"I_DC_3V3", adc_name::I_LOAD_DC_3V3},      {"T_FPGA", adc_name::FPGA_TEMP},
    };
    for (const Adc& a : kAdcs)
        monitors_.Add(a.monitor, "float")
            .SetLookupIndex(items_.GetAdcIndex(a.adc))
            .SetFetchMonitoredValueFunction(MonitorHelpers::GetAdcValue(items_, std::string(a.adc)));
    // The chip's DAC output, measured by the board's own SPI ADC (12 bits over 5 V).
    monitors_.Add("U_TPX_DAC_OUT", "float").SetLookupIndex(9).SetFetchMonitoredValueFunction([this] {
        // 4096 counts stand for 5 V, so a reading of 2048 gives 2.5 V and the highest, 4095, just
        // under 5 V. The function captures this and must not be called once the model is
        // destroyed.
        return std::any(static_cast<float>(readAdcChannel(0)) * 5.0f / 4096.0f);
    });
}

// Replaced texts stay in the deque because VersionText has handed out views of them: push_back on
// a deque leaves references to its elements valid, so an old view still reads its old text.
// Comparing with the last entry keeps repeated power-ons with one version from growing the list.
void v2_x::KeepVersion(std::deque<std::string>& texts, std::string text) {
    std::lock_guard lock(versions_mutex_);
    if (texts.empty() || texts.back() != text) texts.push_back(std::move(text));
}

void v2_x::ReloadUsbBuildRev() {
    std::string text = items_.GetVersion("AppCode", kTimeout);
    VEXO_LOG_INFO("BRINDAK firmware version: {:s}", text);
    KeepVersion(usb_versions_, std::move(text));
}

void v2_x::ReloadFpgaBuildRev() {
    std::string text = items_.GetVersion("Brindak", kTimeout);
    VEXO_LOG_INFO("BRINDAK fpga version: {:s}", text);
    KeepVersion(fpga_versions_, std::move(text));
    // The IP version is used for the log line alone, so the device is asked for it only if that
    // line would be written.
    if (vexo::log::Admits(vexo::log::kVerbosityInfo))
        VEXO_LOG_INFO("TIMEPIX3 ip version: {:s}", items_.GetVersion("Timepix3", kTimeout));
}

// Answers from the last known text and asks the device only if there is none. The view it returns
// stays valid after a later reload, because KeepVersion never removes or changes an entry.
std::string_view v2_x::VersionText(bool fpga) {
    std::deque<std::string>& texts = fpga ? fpga_versions_ : usb_versions_;
    {
        // The lock ends with this block because the reload below calls KeepVersion, which takes
        // the same mutex.
        std::lock_guard lock(versions_mutex_);
        if (!texts.empty()) return texts.back();
    }
    if (fpga)
        ReloadFpgaBuildRev();
    else
        ReloadUsbBuildRev();
    std::lock_guard lock(versions_mutex_);
    // The deque cannot be empty here: KeepVersion has either added the text or found it already at
    // the end. A failed query throws before this point.
    return texts.back();
}

std::string_view v2_x::GetBuildRevId(int index) const {
    switch (index) {
    case 0: return "USB";
    case 1: return "FPGA";
    default: throw std::out_of_range("BUILD rev index is out of range");
    }
}

std::string_view v2_x::GetBuildRevString(std::string_view id) {
    if (id == "USB") return VersionText(false);
    if (id == "FPGA") return VersionText(true);
    throw std::out_of_range("BUILD rev id is out of range");
}

// --- boards ---

std::string_view v2_x::GetBoardId(int index) const {
    switch (index) {
    case 0: return kBndk;
    case 1: return kMalquin;
    default: throw std::out_of_range("Board id out of range");
    }
}

void v2_x::BoardPowerOn(std::string_view board) {
    if (board == kMalquin) {
        // The detector board is enabled before its bias parameters are read, and Initialise
        // likewise reads them only if this state is on. The result of the read is not passed on:
        // the board counts as powered even if the parameters could not be loaded, and the reason
        // is in the log.
        items_.SetState("DETECTOR_EN", 1, kTimeout);
        loadBiasParameters();
        return;
    }
    if (board != kBndk) throw std::out_of_range("Board id is invalid");
    // Brings a board that may be partly running to a known start: detector first, then the
    // interface and the clock. From TUSB322 on, nothing is wrapped in Try, so a failure stops the
    // power-on with an exception and later steps are not attempted.
    Try([&] { items_.SetState("DETECTOR_EN", 0, kTimeout); });
    Try([&] { items_.SetState("GPIF_EN", 0, kTimeout); });
    Try([&] { items_.SetState("MAIN_CLK", 0, kTimeout); });
    items_.InvokeCommand("TUSB322", kTimeout);
    items_.InvokeCommand("MAIN_PWR_RESET", kTimeout);
    Bndk_BoardPowerOnImpl_VoltageRegulator(items_);
    items_.SetState("DDR_PWR_EN", 1, kTimeout);
    // The FPGA is configured once its supplies and the DDR supply are on, and only then get the
    // clock and GPIF enabled. StartFpga comes last because it queries the configured design.
    items_.InvokeCommand("FPGA_CONF", kFpgaTimeout);
    items_.SetState("MAIN_CLK", 1, kTimeout);
    items_.SetState("GPIF_EN", 1, kTimeout);
    StartFpga();
}

// Reads the version again after every configuration, since the text kept from before may belong to
// another design, then initialises XSPI and XADC. Both families end their main board power-on
// here.
void v2_x::StartFpga() {
    ReloadFpgaBuildRev();
    items_.InvokeCommand("XSPI_INIT", kTimeout);
    items_.InvokeCommand("XADC_INIT", kTimeout);
}

// For the main board the states go to 0 in exactly the reverse of the order in which BoardPowerOn
// set them to 1.
void v2_x::BoardPowerOff(std::string_view board) {
    if (board == kMalquin) {
        items_.SetState("DETECTOR_EN", 0, kTimeout);
        return;
    }
    if (board != kBndk) throw std::out_of_range("Board id out of range");
    // The detector enable is left alone: the detector board has its own switch.
    for (std::string_view state : {"GPIF_EN", "MAIN_CLK", "DDR_PWR_EN", "DC_3V3", "DC_2V5", "DC_1V8", "DC_1V0"})
        items_.SetState(state, 0, kTimeout);
}

// DDR_PWR_EN is not part of the test. v3_0 sets that state to 0 when it powers up and still passes
// this check, which it shares.
bool v2_x::IsBoardPowered(std::string_view board) const {
    if (board == kMalquin) return items_.GetState("DETECTOR_EN", kTimeout) == 1;
    if (board != kBndk) throw std::out_of_range("Board id out of range");
    return AllOn(items_, {"DC_1V0", "DC_1V8", "DC_2V5", "DC_3V3", "MAIN_CLK", "GPIF_EN"});
}

// --- chips ---

void v2_x::RefreshChips() {
    // Must stay ahead of everything else: the steps below reset the chip and empty the data
    // endpoint, which would ruin a running acquisition.
    RefuseWhileAcquiring("Chips cannot be refreshed");
    // A shutter left open would keep the chip busy; the stop is best effort, with a short
    // time-out, since no shutter is the usual case.
    Try([&] { items_.InvokeCommand("TPX_SHUT_STOP", kShutterStopTimeoutMs); });
    {
        // BoardPowerOn reads the FPGA version, but a board that was already on may never have gone
        // through it. The lock is released before the reload because KeepVersion takes it again.
        bool known = false;
        {
            std::lock_guard lock(versions_mutex_);
            known = !fpga_versions_.empty();
        }
        if (!known) ReloadFpgaBuildRev();
    }
    // The old chip is forgotten before the hardware is touched. If a later step throws, no chip is
    // listed and LoadConfiguration refuses to run, instead of working with services that describe
    // the state before the reset.
    threshold_.Clear();
    dacs_.Clear();
    chip_ids_.clear();
    items_.InvokeCommand("TPX_RESET", kTimeout);
    items_.SetState("TPX_CHAN_EN", 255, kTimeout);
    items_.InvokeCommand("TPX_ALIGN_CLK", kTimeout);
    items_.InvokeCommand("TPX_DEFAULT_DAC", kTimeout);
    items_.InvokeCommand("TPX_RESET_SEQ", kTimeout);
    // Empties the data endpoint after the reset, so leftovers of an earlier run are not taken for
    // data of this chip.
    stream_.EnusureReceiveNotHalted();
    const int efuse = items_.GetState(state_name::TPX_EFUSE(0), kTimeout);
    std::string id = vexo_timepix3::ChipIdentification(static_cast<unsigned>(efuse));
    VEXO_LOG_INFO("Found Timepix3 chip \"{:s}\"", id);
    chip_ids_.push_back(std::move(id));
    // The services address the chip by its index.
    dacs_.Add("0");
    threshold_.Add("0");
    // Comes last because it needs the id, which names the configuration file, and the DAC and
    // threshold entries for chip 0. If it throws, the chip stays listed and a configuration can
    // still be loaded by hand.
    LoadChipDefaultConfiguration();
}

// A view into chip_ids_, valid until the next RefreshChips. An index past the end, including any
// index before the first refresh, throws std::out_of_range from at().
std::string_view v2_x::GetChipId(int index) const {
    if (index < 0) throw std::out_of_range("Chip index out of range");
    return chip_ids_.at(static_cast<std::size_t>(index));
}

// --- memories ---

void v2_x::ListMemories(vexo_impl::eeprom_24cs512* second) {
    // Starts from an empty list since v3_2 calls this a second time. The order fixes the indices
    // of GetFlashId: spi0-flash is 2 with one EEPROM and 4 with two, so callers should keep ids
    // rather than indices.
    memories_.clear();
    auto add_eeprom = [this](vexo_impl::eeprom_24cs512& e, const std::string& id) {
        // Capturing the reference refers to the EEPROM object itself, not to the parameter, so the
        // function stays usable after add_eeprom returns. The entries point into this model, which
        // therefore must not be moved while they are in use.
        memories_.push_back({id, "24CS512", [&e]() -> vexo_sdkcpp::IFlashRegions& { return e.GetMemoryRegions(); },
                             &e.GetMemoryReader(), &e.GetMemoryWriter()});
        memories_.push_back({id + "-security", "24CS512",
                             [&e]() -> vexo_sdkcpp::IFlashRegions& { return e.GetSecurityRegisterRegions(); },
                             &e.GetSecurityRegisterReader(), &e.GetSecurityRegisterWriter()});
    };
    add_eeprom(eeprom_, "i2c0-eeprom");
    if (second) add_eeprom(*second, "i2c0-eeprom-if");
    memories_.push_back({"spi0-flash", "S25FS128S",
                         [this]() -> vexo_sdkcpp::IFlashRegions& { return flash_.GetRegions(); }, &flash_.GetReader(),
                         &flash_.GetWriter()});
}

// The reference lies inside memories_ and lasts until the list is rebuilt. An unknown id throws,
// so the accessors below can dereference the result without a check.
const v2_x::Memory& v2_x::FindMemory(std::string_view id) const {
    for (const Memory& memory : memories_)
        if (memory.id == id) return memory;
    throw std::out_of_range("Unexpected flash id");
}

std::string_view v2_x::GetFlashId(int index) const {
    if (index < 0 || static_cast<std::size_t>(index) >= memories_.size())
        throw std::out_of_range("Flash index out of range");
    return memories_[static_cast<std::size_t>(index)].id;
}

std::string_view v2_x::GetFlashOrderPartNr(std::string_view flash) const { return FindMemory(flash).part; }
vexo_sdkcpp::IFlashRegions& v2_x::GetFlashRegions(std::string_view flash) const { return FindMemory(flash).regions(); }
vexo_sdkcpp::IMemoryReader& v2_x::GetFlashMemoryReader(std::string_view flash) { return *FindMemory(flash).reader; }
vexo_sdkcpp::IMemoryWriter& v2_x::GetFlashMemoryProgrammer(std::string_view flash) {
    return *FindMemory(flash).writer;
}

// --- bias ---

int v2_x::flashSpiTransfer(std::uint8_t* tx, std::uint8_t* rx, std::size_t length) {
    try {
        spi_.Transfer(BusNumber::bus0, SlaveSelect::ss2, tx, rx, static_cast<unsigned>(length));
        return 0;
    } catch (const std::exception& e) {
        VEXO_LOG_ERROR("Exception thrown while reading flash memory for bias parameters: {:s}", e.what());
        return -1;
    }
}

// Reads in chunks of at most kBiasChunk bytes, each a transfer of its own with read command 0x03
// and a 24-bit address, high byte first. If the chunk were 64 bytes, the second one from address 0
// would start with 03 00 00 40. On -1 the first part of data may already be filled and must not be
// used.
int v2_x::flashReadData(std::uint8_t* data, std::size_t length, std::size_t address) {
    constexpr std::size_t kCommand = 4;
    std::vector<std::uint8_t> tx(length + kCommand, 0);
    std::vector<std::uint8_t> rx(length + kCommand, 0);
    for (std::size_t done = 0; done < length;) {
        const std::size_t chunk = std::min(kBiasChunk, length - done);
        const std::size_t at = address + done;
        tx[0] = 0x03;
        tx[1] = static_cast<std::uint8_t>(at >> 16);
        tx[2] = static_cast<std::uint8_t>(at >> 8);
        tx[3] = static_cast<std::uint8_t>(at);
        // Every chunk counts: data from a failed one would be taken for parameters.
        if (flashSpiTransfer(tx.data(), rx.data(), chunk + kCommand) != 0) return -1;
        // SPI sends and receives at once: the first four received bytes were clocked in while the
        // command went out and carry no data.
        std::copy_n(rx.begin() + kCommand, chunk, data + done);
        done += chunk;
    }
    return 0;
}

// Returns 0 when all parameters were found and -1 otherwise. The members are written one by one,
// so after a failure partway those read earlier hold new values and the rest keep their old ones.
int v2_x::loadBiasParameters() {
    std::array<std::uint8_t, 1024> block{};
    if (flashReadData(block.data(), kBiasBlockRead, 0) != 0) return -1;
    // The four bytes at the start tell a programmed parameter block from other flash contents;
    // without them no member is touched.
    if (!std::equal(block.begin(), block.begin() + 4, "IBMD")) {
        VEXO_LOG_ERROR("Flash memory doesn't have the expected format for bias parameters.");
        return -1;
    }
    struct Record {
        const char* name;
        const char* log_name;
        float v2_x::*value;
    };
    static constexpr Record kFloats[] = {
        {"BiasMax", "BIAS_MAX", &v2_x::bias_max_},          {"BiasMin", "BIAS_MIN", &v2_x::bias_min_},
        {"BiasSetA", "BIAS_SET_A", &v2_x::bias_set_a_},     {"BiasSetB", "BIAS_SET_B", &v2_x::bias_set_b_},
        {"BiasVoltA", "BIAS_VOLT_A", &v2_x::bias_volt_a_},  {"BiasVoltB", "BIAS_VOLT_B", &v2_x::bias_volt_b_},
    };
    auto missing = [](const char* name) {
        VEXO_LOG_ERROR("Parameter {:s} not found in the SPI flash memory.", name);
        return -1;
    };
    for (const Record& record : kFloats) {
        const auto [value, size] = getBiasItem(block, record.name, 4, kBiasBlockRead);
        // The size is tested along with the pointer because getBiasItem can return a non-null
        // pointer for a record of size 0.
        if (!value || size == 0) return missing(record.name);
        // A value shorter than a float is kept as "not a number", not as a guess.
        this->*record.value = size < 4 ? std::nanf("") : LittleEndianFloat(value);
        VEXO_LOG_DEBUG("{:s} value read from flash memory: {:g}", record.log_name, this->*record.value);
    }
    const auto [channel, size] = getBiasItem(block, "BiasVoltChannel", 1, kBiasBlockRead);
    if (!channel || size == 0) return missing("BiasVoltChannel");
    bias_volt_channel_ = *channel;
    VEXO_LOG_DEBUG("ADC_VOLTAGE_CHANNEL value read from flash memory: {:d}", bias_volt_channel_);
    return 0;
}

// Splits the channel number over the two command bytes: bit 0 goes into the second, bits 1 to 3
// into the first. Channel 5 sends 1A 41 once and then 12 41 four times. Bits above the fourth are
// ignored.
std::uint16_t v2_x::readAdcChannel(std::uint8_t channel) {
    // The ADC answers each conversion during the next; the fifth answer is settled.
    const auto second = static_cast<std::uint8_t>(0x40 | (channel & 1));
    const auto select = static_cast<std::uint8_t>((channel >> 1) & 7);
    std::uint16_t value = 0;
    try {
        for (int i = 0; i < 5; ++i) {
            std::uint8_t tx[2] = {static_cast<std::uint8_t>((i == 0 ? 0x18 : 0x10) | select), second};
            std::uint8_t rx[2] = {};
            spi_.Transfer(BusNumber::bus0, SlaveSelect::ss1, tx, rx, 2);
            // The result is 12 bits wide, its upper four in the low half of the first byte: A8 00
            // gives 0x800, that is 2048. Earlier answers are overwritten, so the fifth is the one
            // returned.
            value = static_cast<std::uint16_t>((rx[0] & 0x0F) << 8 | rx[1]);
        }
    } catch (const std::exception& e) {
        VEXO_LOG_ERROR("Exception thrown while getting ADC: {:s}", e.what());
        throw;
    }
    VEXO_LOG_DEBUG("Successfully retrieved ADC value: {:d}", value);
    return value;
}

std::uint8_t v2_x::formatBiasValue(float volts) const {
    // The order of the arguments matters when a limit is NaN, as a short flash record leaves it:
    // std::max and std::min then return their first argument, so that limit simply does not apply.
    // If the limits cross, the maximum wins.
    const float clamped = std::min(std::max(volts, bias_min_), bias_max_);
    // Converts volts to a code by a straight line, and the 0.5 makes the cast below round to the
    // nearest. With A = 2.5 and B = 3, 41 V gives 105.5 + 0.5 and so code 106.
    const float code = bias_set_a_ * clamped + bias_set_b_ + 0.5f;
    // NaN coefficients end here. std::clamp would pass NaN through, and converting it to an
    // integer is undefined.
    if (std::isnan(code)) throw std::out_of_range("Bias parameters give no DAC code");
    // The DAC's code 0 is not used: the lowest setting is 1.
    return static_cast<std::uint8_t>(std::clamp(code, 1.0f, 255.0f));
}

std::string_view v2_x::GetBiasSupplyId(int index) const {
    if (index != 0) throw std::out_of_range("Bias id out of range");
    return "0";
}

float v2_x::GetDesiredBiasVoltage(std::string_view) {
    if (!BiasConfigured()) {
        VEXO_LOG_WARNING("{:s}", kBiasNotConfigured);
        return 0;
    }
    return bias_set_point_;
}

void v2_x::SetDesiredBiasVoltage(std::string_view, float volts) {
    // Stands before the configuration check, so a value that is not finite is refused even when
    // bias is not configured and the call would otherwise do nothing.
    if (!std::isfinite(volts)) throw std::out_of_range(fmt::format("Bias cannot be set to {}", volts));
    if (!BiasConfigured()) {
        VEXO_LOG_WARNING("{:s}", kBiasNotConfigured);
        return;
    }
    std::uint8_t code = formatBiasValue(volts);
    try {
        // One byte serves as both output and input, so code no longer holds the DAC code after the
        // transfer.
        spi_.Transfer(BusNumber::bus0, SlaveSelect::ss0, &code, &code, 1);
    } catch (const std::exception& e) {
        VEXO_LOG_ERROR("Exception thrown while setting bias: {:s}", e.what());
        throw;
    }
    // Kept only after the transfer succeeded, so a failed write leaves the previous set point. It
    // is the value as asked for, before formatBiasValue applied the limits.
    bias_set_point_ = volts;
}

float v2_x::GetActualBiasVoltage(std::string_view) {
    if ((bias_set_a_ == 0 && bias_set_b_ == 0) || bias_max_ == 0) {
        VEXO_LOG_WARNING("{:s}", kBiasNotConfigured);
        return 0;
    }
    std::uint16_t raw = 0;
    try {
        raw = readAdcChannel(bias_volt_channel_);
    } catch (const std::exception& e) {
        VEXO_LOG_ERROR("Exception thrown while getting bias: {:s}", e.what());
        throw;
    }
    // Counts become volts at the ADC first, then the line from the flash gives the bias: 2048
    // counts are 2.5 V, and with A = 100 and B = 0 the result is 250 V.
    return static_cast<float>(raw) * 5.0f / 4096.0f * bias_volt_a_ + bias_volt_b_;
}

std::pair<float, float> v2_x::GetBiasVoltageRange(std::string_view) { return {bias_min_, bias_max_}; }

// ---------------------------------------------------------------------------------------------
// v3_0

namespace {

// Clock set-up blocks of "MAIN_CLK_SETUP".
constexpr unsigned char kClockInternal200[] = {0x60, 0x00, 0x1E, 0x00, 0x08, 0x04, 0x19, 0x00, 0x02, 0x00, 0x02, 0x00};
constexpr unsigned char kClockExternal40[] = {0x78, 0x00, 0x1E, 0x00, 0x02, 0x04, 0x19, 0x00, 0x03, 0x00, 0x02, 0x00};
constexpr unsigned char kClockOutputOff[] = {0x80, 0x00, 0x04, 0x00};
constexpr unsigned char kClockOutputOn[] = {0x00, 0x00, 0x04, 0x00};

// Serves both as the cooling id callers pass and as the name of the firmware state behind it.
constexpr std::string_view kPeltier = "PELTIER";

// The position in this table is the case number in SelectPacerOption and the index of
// GetPacerOptionId. Inserting an entry in the middle shifts the ones after it, so the switch has
// to change with it.
constexpr std::string_view kPacerOptions[] = {
    "trigger-out:no",
    "trigger-out:level",
    "trigger-out:edge",
    "trigger-out:1pulse",
    "ready-in:no",
    "ready-in:yes",
    "ready-out:no",
    "ready-out:yes",
    "input-polarity:active-high",
    "input-polarity:active-low",
    "output-polarity:active-high",
    "output-polarity:active-low",
    "clock-output:no",
    "clock-output:yes",
    "clock-input:internal-200-mhz",
    "clock-input:external-40-mhz",
};

// Sends the value low byte first: 1 goes out as 01 00 00 00. Power-on passes 1 and power-off
// passes 0.
void ReloadFpga(IGenericCommandItems& commands, std::uint32_t value) {
    unsigned char data[4] = {static_cast<unsigned char>(value), static_cast<unsigned char>(value >> 8),
                             static_cast<unsigned char>(value >> 16), static_cast<unsigned char>(value >> 24)};
    commands.InvokeCommand("FPGA_RECONF", data, sizeof data, kFpgaTimeout);
}

// Sets or clears one bit of a state, writing only when the value changes.
void SetStateBit(IGenericStateItems& states, std::string_view state, int bit, bool on) {
    // Two options share each of these states, so the other bit has to survive: with READY_IO_EN at
    // 2, switching bit 0 on writes 3, and doing it again writes nothing. The read and the write
    // are separate calls, so two threads changing one state could lose a change.
    const int value = states.GetState(state, kTimeout);
    const int changed = on ? (value | (1 << bit)) : (value & ~(1 << bit));
    if (changed != value) states.SetState(state, changed, kTimeout);
}

// The bias methods of v3_0 call this before they reach the device; the only valid id is the one
// GetBiasSupplyId returns.
void CheckSupply(std::string_view supply) {
    if (supply != "0") throw std::out_of_range("Bias id out of range");
}

void CheckCooling(std::string_view cooling) {
    if (cooling != kPeltier) throw std::out_of_range("Cooling id is invalid");
}

}  // namespace

void BndkV3_SelectPacerOptionImpl_ReadyInEnable(IGenericStateItems& states, bool on) {
    SetStateBit(states, "READY_IO_EN", 0, on);
}
void BndkV3_SelectPacerOptionImpl_ReadyOutEnable(IGenericStateItems& states, bool on) {
    SetStateBit(states, "READY_IO_EN", 1, on);
}
// A set bit means active low, so the active-high options clear it. The input uses bit 0 and the
// output bit 1, as in READY_IO_EN.
void BndkV3_SelectPacerOptionImpl_SyncInActiveLow(IGenericStateItems& states, bool on) {
    SetStateBit(states, "SYNC_IO_ACT_LOW", 0, on);
}
void BndkV3_SelectPacerOptionImpl_SyncOutActiveLow(IGenericStateItems& states, bool on) {
    SetStateBit(states, "SYNC_IO_ACT_LOW", 1, on);
}

// Here the flash is on slave ss0, the line on which v2_x writes its bias DAC. v3_0 sets bias
// through a firmware state instead, so v2_x's bias methods must not be called on this model.
v3_0::v3_0(factory::LibraryGetters getters) : v2_x(getters, SlaveSelect::ss0, true) {}

// Asks for the interfaces v3_0 adds or answers itself, then hands any other type to v2_x, which
// returns null if it does not know it either.
vexo_sdkcpp::IServiceBase* v3_0::GetInterfaceImplementation(const std::type_info& type) {
    using namespace vexo_sdkcpp;
    if (type == typeid(IBiasManager)) return static_cast<IBiasManager*>(this);
    if (type == typeid(IExternalSyncOptionManager)) return static_cast<IExternalSyncOptionManager*>(this);
    if (type == typeid(ICoolingManager)) return static_cast<ICoolingManager*>(this);
    return v2_x::GetInterfaceImplementation(type);
}

// Loads no bias parameters: set point, reading and limits all come from firmware items on this
// model.
void v3_0::Initialise() { CommonInitialise(); }

void v3_0::InitialiseMonitors() {
    v2_x::InitialiseMonitors();
    struct Adc {
        const char* monitor;
        std::string_view adc;
    };
    // The firmware's "TPX_DAC_OUT" reading would be a second "U_TPX_DAC_OUT": an id is listed
    // once, and the board's own SPI reading above keeps that id.
    static constexpr Adc kAdcs[] = {
        {"I_BIAS", adc_name::I_BIAS}, {"U_BIAS", adc_name::U_BIAS},     {"I_PELT", adc_name::I_PELT},
        {"U_PELT", adc_name::U_PELT}, {"U_VMON", adc_name::MONITOR_5V}, {"T_SENS", adc_name::TSENS_TEMP},
    };
    for (const Adc& a : kAdcs)
        monitors_.Add(a.monitor, "float")
            .SetLookupIndex(items_.GetAdcIndex(a.adc))
            .SetFetchMonitoredValueFunction(MonitorHelpers::GetAdcValue(items_, std::string(a.adc)));
}

std::string_view v3_0::GetBoardId(int index) const {
    switch (index) {
    case 0: return kBndk;
    case 1: return kZuq;
    default: throw std::out_of_range("Board id out of range");
    }
}

// The block must not exceed the 12 bytes of data, which the clock input tables fill completely.
// The block's own length is sent, so an output table goes out as 4 bytes.
void v3_0::SetupClock(std::span<const unsigned char> block) {
    unsigned char data[12] = {};
    std::copy(block.begin(), block.end(), data);
    items_.InvokeCommand("MAIN_CLK_SETUP", data, static_cast<unsigned>(block.size()), kTimeout);
}

void v3_0::BoardPowerOn(std::string_view board) {
    if (board == kZuq) {
        for (std::string_view command : {"BIAS_DAC_RESET", "IO_EXP_INIT", "ADC_INIT", "TSENS_RESET"})
            items_.InvokeCommand(command, kTimeout);
        // Starts the cooler before the detector is enabled, with 35 as the set point
        // GetCoolingDesiredValue then reports. It has to be nonzero, since 0 means the cooler is
        // off.
        items_.SetState(kPeltier, 35, kTimeout);
        items_.SetState("DETECTOR_EN", 1, kTimeout);
        return;
    }
    if (board != kBndk) throw std::out_of_range("Board id out of range");
    for (std::string_view state : {"BIAS", "PELTIER", "DETECTOR_EN", "GPIF_EN", "MAIN_CLK"})
        Try([&] { items_.SetState(state, 0, kTimeout); });
    try {
        items_.InvokeCommand("TUSB322", kTimeout);
    } catch (const std::exception& e) {
        // A board fed by an external supply has no USB-C power negotiation to do.
        bool external = false;
        // The state is read in a try of its own so that a failure here cannot replace the
        // negotiation error. An unreadable state counts as no external supply.
        try {
            external = items_.GetState("EXTERNAL_SUPPLY", kTimeout) == 1;
        } catch (const std::exception& unreadable) {
            VEXO_LOG_WARNING("External supply unknown: {:s}", unreadable.what());
        }
        // Rethrows the TUSB322 failure: the inner handler has finished by now, so the outer
        // exception is the current one again.
        if (!external) throw;
        VEXO_LOG_INFO("Power negotiation failed ({:s}); the board runs on its external supply", e.what());
    }
    // BoardPowerOff leaves the regulators on, so a board switched off and on again takes this
    // branch and has only its FPGA reloaded. A single regulator that is off leads to the full
    // start below.
    if (AllOn(items_, {"DC_1V0", "DC_1V8", "DC_2V5", "DC_3V3"})) {
        ReloadFpga(items_, 1);
    } else {
        items_.InvokeCommand("MAIN_PWR_RESET", kTimeout);
        Bndk_BoardPowerOnImpl_VoltageRegulator(items_);
        items_.SetState("DDR_PWR_EN", 0, kTimeout);
        items_.InvokeCommand("FPGA_CONF", kFpgaTimeout);
    }
    items_.SetState("GPIF_EN", 1, kTimeout);
    // Every power-on returns to the internal 200 MHz clock with the clock output off, so a choice
    // made earlier with SelectPacerOption has to be made again. The clock runs only after both
    // blocks are in, and before StartFpga.
    SetupClock(kClockInternal200);
    SetupClock(kClockOutputOff);
    items_.SetState("MAIN_CLK", 1, kTimeout);
    StartFpga();
}

void v3_0::BoardPowerOff(std::string_view board) {
    if (board == kZuq) {
        // Bias goes off before the detector does. It is wrapped in Try so that a bias state that
        // cannot be written does not keep the detector powered.
        Try([&] { items_.SetState("BIAS", 0, kTimeout); });
        items_.SetState("DETECTOR_EN", 0, kTimeout);
        return;
    }
    if (board != kBndk) throw std::out_of_range("Board id out of range");
    Try([&] { items_.SetState("BIAS", 0, kTimeout); });
    Try([&] { items_.SetState("DETECTOR_EN", 0, kTimeout); });
    Try([&] { items_.SetState(kPeltier, 0, kTimeout); });
    // Unlike the steps above, these two must succeed: a failure reaches the caller, and the FPGA
    // is then not reset.
    items_.SetState("MAIN_CLK", 0, kTimeout);
    items_.SetState("GPIF_EN", 0, kTimeout);
    // The regulators stay on; the FPGA is reset to its idle design.
    Try([&] { ReloadFpga(items_, 0); });
}

bool v3_0::IsBoardPowered(std::string_view board) const {
    if (board == kZuq) {
        // A detector enable that cannot be read counts as off here, whereas v2_x lets the
        // exception through for its own detector board.
        try {
            return items_.GetState("DETECTOR_EN", kTimeout) == 1;
        } catch (const std::exception&) {
            return false;
        }
    }
    if (board != kBndk) throw std::out_of_range("Board id out of range");
    return v2_x::IsBoardPowered(board);
}

float v3_0::GetDesiredBiasVoltage(std::string_view supply) {
    CheckSupply(supply);
    return static_cast<float>(items_.GetState("BIAS", kTimeout));
}

void v3_0::SetDesiredBiasVoltage(std::string_view supply, float volts) {
    CheckSupply(supply);
    // The state holds whole volts, so the fraction is cut off: 99.9 sets 99, and that is also what
    // GetDesiredBiasVoltage reads back.
    items_.SetState("BIAS", TruncateToInt(volts, "Bias"), kTimeout);
}

float v3_0::GetActualBiasVoltage(std::string_view supply) {
    CheckSupply(supply);
    return items_.GetAdc(adc_name::U_BIAS, kTimeout);
}

std::pair<float, float> v3_0::GetBiasVoltageRange(std::string_view supply) {
    CheckSupply(supply);
    const auto [min, max] = items_.GetStateLimits("BIAS");
    return {static_cast<float>(min), static_cast<float>(max)};
}

int v3_0::GetPacerOptionCount() const { return static_cast<int>(std::size(kPacerOptions)); }

std::string_view v3_0::GetPacerOptionId(int index) const {
    if (index < 0 || index >= GetPacerOptionCount()) throw std::out_of_range("External sync option out of range");
    return kPacerOptions[index];
}

void v3_0::SelectPacerOption(std::string_view option) {
    // Compares whole strings, so the group and the value must both match exactly. From here on the
    // index is known to be 0 to 15.
    const auto found = std::find(std::begin(kPacerOptions), std::end(kPacerOptions), option);
    if (found == std::end(kPacerOptions)) throw std::out_of_range("External sync option out of range");
    const auto index = found - std::begin(kPacerOptions);
    auto change_clock_input = [&](std::span<const unsigned char> block) {
        // Switching the clock under a running detector would corrupt its state; a detector
        // enable that cannot be read does not stop the change.
        bool powered = false;
        try {
            powered = items_.GetState("DETECTOR_EN", kTimeout) == 1;
        } catch (const std::exception& e) {
            VEXO_LOG_WARNING("Detector state unknown ({:s}); changing the clock", e.what());
        }
        if (powered) throw std::runtime_error("Clock cannot be changed when detector is powered");
        // The clock is stopped while its source is changed and started again afterwards.
        items_.SetState("MAIN_CLK", 0, kTimeout);
        SetupClock(block);
        items_.SetState("MAIN_CLK", 1, kTimeout);
    };
    switch (index) {
    case 0: items_.InvokeCommand("TRIG_O_DISABLE", kTimeout); break;
    case 1: items_.InvokeCommand("TRIG_O_LEVEL", kTimeout); break;
    case 2: items_.InvokeCommand("TRIG_O_EDGE", kTimeout); break;
    case 3: items_.InvokeCommand("TRIG_O_1PULSE", kTimeout); break;
    // In these pairs the odd index is the "on" choice: "ready-in:yes" is entry 5, so index == 5
    // sets the bit, and "ready-in:no", entry 4, clears it.
    case 4:
    case 5: BndkV3_SelectPacerOptionImpl_ReadyInEnable(items_, index == 5); break;
    case 6:
    case 7: BndkV3_SelectPacerOptionImpl_ReadyOutEnable(items_, index == 7); break;
    case 8:
    case 9: BndkV3_SelectPacerOptionImpl_SyncInActiveLow(items_, index == 9); break;
    case 10:
    case 11: BndkV3_SelectPacerOptionImpl_SyncOutActiveLow(items_, index == 11); break;
    case 12:
    case 13:
        // Changes only the output, so there is no detector check and the clock is not stopped
        // first, unlike the clock input options.
        SetupClock(index == 13 ? std::span<const unsigned char>(kClockOutputOn) : kClockOutputOff);
        items_.SetState("MAIN_CLK", 1, kTimeout);
        break;
    case 14: change_clock_input(kClockInternal200); break;
    // Only index 15, the external clock, can get here, because an unknown option has already
    // thrown.
    default: change_clock_input(kClockExternal40); break;
    }
}

std::string_view v3_0::GetCoolingId(int index) const {
    if (index != 0) throw std::out_of_range("Cooling index is out of range");
    return kPeltier;
}

std::pair<float, float> v3_0::GetCoolingLimits(std::string_view cooling) {
    CheckCooling(cooling);
    const auto [min, max] = items_.GetStateLimits(kPeltier);
    return {static_cast<float>(min), static_cast<float>(max)};
}

std::string_view v3_0::GetCoolingValueUnit(std::string_view cooling) {
    CheckCooling(cooling);
    return "DegreeCelsius";
}

float v3_0::GetCoolingActualValue(std::string_view cooling) {
    CheckCooling(cooling);
    return items_.GetAdc(adc_name::TSENS_TEMP, kTimeout);
}

float v3_0::GetCoolingDesiredValue(std::string_view cooling) {
    CheckCooling(cooling);
    const int value = items_.GetState(kPeltier, kTimeout);
    // 0 is the cooler switched off: no set point.
    return value == 0 ? std::nanf("") : static_cast<float>(value);
}

void v3_0::SetCoolingDesiredValue(std::string_view cooling, float value) {
    CheckCooling(cooling);
    // Adding 0.5 rounds a value from zero up to the nearest degree: 20.6 sets 21. A value such as
    // 0.4 becomes 0 and switches the cooler off. NaN, which GetCoolingDesiredValue returns for a
    // cooler that is off, is refused rather than taken as off.
    items_.SetState(kPeltier, TruncateToInt(value + 0.5f, "Cooling"), kTimeout);
}

// ---------------------------------------------------------------------------------------------
// v3_2

v3_2::v3_2(const factory::LibraryGetters& getters)
    : v3_1(factory::LibraryGetters(getters)),
      eeprom_if_(getters.GetI2cTransfer(), peripherals::i2c_interface::BusNumber::bus0, 3) {
    // The base constructor listed the memories without this EEPROM, which did not exist yet, so
    // the list is rebuilt now. Both EEPROMs are on I2C bus 0 and are told apart by the last
    // constructor argument.
    ListMemories(&eeprom_if_);
}

v3_2::~v3_2() = default;

}  // namespace brindak

namespace factory::brindak {

// v2_x takes the getters by const reference, so there is nothing to move; v3_0 takes them by
// value, which is why its factory moves them.
std::unique_ptr<IDeviceBase> v2_x::Create(LibraryGetters&& getters) {
    return std::make_unique<vexo_usbdev::brindak::v2_x>(getters);
}
std::unique_ptr<IDeviceBase> v3_0::Create(LibraryGetters&& getters) {
    return std::make_unique<vexo_usbdev::brindak::v3_0>(std::move(getters));
}
std::unique_ptr<IDeviceBase> v3_1::Create(LibraryGetters&& getters) {
    return std::make_unique<vexo_usbdev::brindak::v3_1>(std::move(getters));
}
std::unique_ptr<IDeviceBase> v3_2::Create(LibraryGetters&& getters) {
    return std::make_unique<vexo_usbdev::brindak::v3_2>(getters);
}
std::unique_ptr<IDeviceBase> v3_3::Create(LibraryGetters&& getters) {
    return std::make_unique<vexo_usbdev::brindak::v3_3>(getters);
}

}  // namespace factory::brindak

}  // namespace vexo_usbdev
