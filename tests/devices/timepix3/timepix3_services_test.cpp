// The first family's Timepix3 services through the C interface against emulated detectors: the
// DAC and sense-DAC lists over the chip's state items, DAC values and limits, the raw and the
// calibrated threshold (including energies and calibrations that compute to no int), chip
// identification for every e-fuse selector, and two callers' threshold writes on one chip.
#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kit/service_model.hpp"
#include "vexo/chip.h"
#include "vexo/chip_dac.h"
#include "vexo/chip_sensedac.h"
#include "vexo/threshold.h"
#include "vexo_emu/timepix3_items.hpp"
#include "vexo_impl/timepix3/threshold_impl.hpp"
#include "vexo_timepix3/timepix3.hpp"
#include "vexo_usbdev/tpx3_dacs.hpp"

namespace devices_test {
namespace {

using ::testing::StartsWith;

// A first-family model cut down to its chip: the chip's DACs over the generic items, the
// threshold over those DACs, and the chip's identifier read from its e-fuse state.
class Tpx3Services final : public Services, public vexo_sdkcpp::IChipIdentifiable {
public:
    // The parameter has been moved from by the time items_ is initialised, so items_ is taken from
    // the member getters_. The threshold is built on dacs_, so a threshold write goes out through
    // the same DAC object that the DAC services use.
    explicit Tpx3Services(LibraryGetters getters)
        : getters_(std::move(getters)), items_(getters_.GetGenericItems()), dacs_(items_), threshold_(dacs_) {}

    // The pointers returned lead into this object, so they are good for as long as the model lives
    // and no ownership passes. dacs_ serves two interfaces; the cast picks the one asked for
    // before the conversion to IServiceBase. Null means that the model lacks the service.
    vexo_sdkcpp::IServiceBase* Answer(const std::type_info& type) override {
        if (type == typeid(vexo_sdkcpp::IChipDacs)) return static_cast<vexo_sdkcpp::IChipDacs*>(&dacs_);
        if (type == typeid(vexo_sdkcpp::IChipSenseDacs)) return static_cast<vexo_sdkcpp::IChipSenseDacs*>(&dacs_);
        if (type == typeid(vexo_sdkcpp::IThreshold)) return &threshold_;
        if (type == typeid(vexo_sdkcpp::IChipIdentifiable)) return static_cast<vexo_sdkcpp::IChipIdentifiable*>(this);
        return nullptr;
    }
    // The state list is queried before RefreshChips asks for a state by name, and RefreshChips
    // then fills the lists for the first time.
    void Initialise() override {
        items_.QueryStateList();
        RefreshChips();
    }

    std::string Identity() const override { return "test_tpx3_chip"; }
    // Rebuilds the identifier, the DAC lists and the threshold list together for the single chip
    // "0". The e-fuse is read before any list is touched, so an exception from that read would
    // leave the previous lists whole.
    void RefreshChips() override {
        // The state is a signed 32-bit value, and an e-fuse with bit 31 set arrives negative. The
        // cast to unsigned restores the bit pattern before the fields are taken out.
        const auto efuse = static_cast<unsigned>(items_.GetState("TPX_EFUSE_0", 10000));
        ids_ = {vexo_timepix3::ChipIdentification(efuse)};
        // Add throws for a name already listed, so without the two Clear calls a second refresh
        // would fail.
        dacs_.Clear();
        dacs_.Add("0");
        threshold_.Clear();
        threshold_.Add("0");
    }
    int GetChipCount() const override { return static_cast<int>(ids_.size()); }
    // The view points into ids_ and dangles once RefreshChips replaces the vector. A negative
    // index becomes a huge size_t, so at() throws std::out_of_range for it just as for one past
    // the end.
    std::string_view GetChipId(int index) const override { return ids_.at(static_cast<std::size_t>(index)); }

    // Gives tests the calibration: they call Set on this object directly, then look at the effect
    // through the C interface.
    vexo_impl::timepix3::ThresholdImpl& Threshold() { return threshold_; }
    vexo_usbdev::Tpx3Dacs& Dacs() { return dacs_; }

private:
    // Members are initialised in the order declared here: items_ comes from getters_, dacs_ uses
    // items_, and threshold_ uses dacs_. Moving one above what it depends on would hand it an
    // object not yet constructed.
    LibraryGetters getters_;
    vexo_usbdev::IGenericItems& items_;
    vexo_usbdev::Tpx3Dacs dacs_;
    vexo_impl::timepix3::ThresholdImpl threshold_;
    // Empty until the first refresh, so the chip count is 0 until then; one entry afterwards. The
    // entry may itself be an empty string, for an e-fuse of 0, and still counts as a chip.
    std::vector<std::string> ids_;
};

// Runs Tpx3Services against an emulated detector. Tests act through the C interface and then
// compare with the item states held by the emulator, so a value has to reach the device and not
// just a cache in the library.
class Timepix3Services : public ServiceModelTest {
protected:
    void SetUp() override {
        // The device type is ignored: whichever type is opened gets the same model, so differences
        // between types can come only from the layers around it.
        Start([](DeviceType, LibraryGetters getters) { return std::make_unique<Tpx3Services>(std::move(getters)); });
    }
    // Attaches a detector, swaps in the chip items and opens it. The swap comes before Open
    // because tests use the lists straight afterwards without a refresh of their own. Open is
    // checked with EXPECT because gtest's ASSERT macros cannot be used in a function that returns
    // a value.
    vexo_emu::Device& OpenChip(int type = 5, std::uint32_t efuse = 0x555) {
        const std::string serial = "T3_" + std::to_string(type);
        vexo_emu::Device& device = Attach(type, serial);
        // The board's own lists would shadow the chip items under test with its default e-fuse.
        device.Items().Clear();
        vexo_emu::AddTimepix3ChipItems(device.Items(), efuse);
        EXPECT_TRUE(Open(serial));
        return device;
    }
    Tpx3Services& Model() { return Current<Tpx3Services>(); }

    // The start value -100 is no valid raw code, so if the call fails and leaves it alone, the
    // caller's comparison fails as well.
    int Raw() {
        int raw = -100;
        EXPECT_EQ(vexo_chip_threshold_raw_get(ctx_, "0", &raw), 0) << LastError();
        return raw;
    }
    // Reads both halves from the emulator, bypassing the library's own decoding, so that encoding
    // and decoding errors cannot cancel out.
    static std::pair<int, int> CoarseFine(vexo_emu::Device& device) {
        return {device.Items().State("DAC_THLCoarse_0"), device.Items().State("DAC_THLFine_0")};
    }
    // State sets (item request 0x03, operation 3) the device received.
    static std::size_t StateSets(vexo_emu::Device& device) {
        // One local copy supplies both begin and end, so the iterators belong to the same
        // container. The count covers everything since the last ClearControlLog, which callers
        // therefore run just before the calls they measure.
        const auto log = device.ControlLog();
        return static_cast<std::size_t>(std::count_if(log.begin(), log.end(), [](const vexo_emu::ControlRecord& r) {
            return r.setup.request == 0x03 && r.setup.value == 3;
        }));
    }
};

TEST_F(Timepix3Services, EveryFirstFamilyTypeListsTheChipsDacsInTableOrder) {
    for (int type : {1, 2, 4, 5, 6}) {
        SCOPED_TRACE(type);
        OpenChip(type);
        int dacs = 0, senses = 0, thresholds = 0, chips = 0;
        ASSERT_EQ(vexo_chip_dac_count(ctx_, &dacs), 0) << LastError();
        ASSERT_EQ(vexo_chip_sense_dac_count(ctx_, &senses), 0);
        ASSERT_EQ(vexo_chip_threshold_count(ctx_, &thresholds), 0);
        ASSERT_EQ(vexo_chip_count(ctx_, &chips), 0);
        EXPECT_EQ(dacs, 18);
        EXPECT_EQ(senses, 23);
        EXPECT_EQ(thresholds, 1);
        EXPECT_EQ(chips, 1);
        const std::pair<int, const char*> dac_names[] = {
            {0, "0:PreampOn"}, {5, "0:THLFine"}, {6, "0:THLCoarse"}, {17, "0:PllVCntrl"},
            {18, "<DAC index is out of range>"}, {-1, "<DAC index is out of range>"}};
        for (const auto& [index, name] : dac_names) EXPECT_EQ(DacName(index), name) << index;
        // The sense list is "SenseOff", the 18 DACs in their own order, then four more sources: 1
        // + 18 + 4 = 23. A DAC thus sits one place later here than in the DAC list, as PllVCntrl
        // does at 18 against 17.
        const std::pair<int, const char*> sense_names[] = {
            {0, "0:SenseOff"}, {18, "0:PllVCntrl"}, {19, "0:BandGapOutput"}, {21, "0:BiasDac"}, {22, "0:BiasDacCas"},
            {23, "<Sense DAC index is out of range>"}, {-1, "<Sense DAC index is out of range>"}};
        for (const auto& [index, name] : sense_names) EXPECT_EQ(SenseName(index), name) << index;
        const char* id = nullptr;
        EXPECT_EQ(vexo_chip_threshold_id(ctx_, 0, &id), 0);
        EXPECT_STREQ(id, "0");
        EXPECT_EQ(OutcomeOf(ctx_, vexo_chip_threshold_id(ctx_, 1, &id)), (Outcome{-3, "Threshold index is out of range"}));
        // A refresh rebuilds the lists rather than adding to them.
        ASSERT_EQ(vexo_chip_refresh(ctx_), 0) << LastError();
        ASSERT_EQ(vexo_chip_dac_count(ctx_, &dacs), 0);
        ASSERT_EQ(vexo_chip_threshold_count(ctx_, &thresholds), 0);
        EXPECT_EQ(dacs, 18);
        EXPECT_EQ(thresholds, 1);
        // The next type is opened through the same ctx_, so this detector is closed first.
        Close();
    }
}

// Lists looked up by name hold each name once: a second entry could never be reached.
TEST_F(Timepix3Services, AChipOrThresholdIsListedOnce) {
    OpenChip();
    // OpenChip has already listed "0". The counts below show that the refused Add threw without
    // leaving part of a second set of entries behind.
    EXPECT_THROW(Model().Dacs().Add("0"), std::logic_error);
    EXPECT_THROW(Model().Threshold().Add("0"), std::logic_error);
    int dacs = 0, thresholds = 0;
    ASSERT_EQ(vexo_chip_dac_count(ctx_, &dacs), 0);
    ASSERT_EQ(vexo_chip_threshold_count(ctx_, &thresholds), 0);
    EXPECT_EQ(dacs, 18);
    EXPECT_EQ(thresholds, 1);
}

TEST_F(Timepix3Services, SenseSelectionWritesTheCodeToTheChipsSelector) {
    vexo_emu::Device& device = OpenChip();
    // The code written is not the position in the list: BiasDac is entry 21 but has code 30, and
    // BandGapOutput is entry 19 with code 28. SenseOff comes last so that its 0 has to replace a
    // non-zero code.
    const std::pair<const char*, int> cases[] = {
        {"0:BiasDac", 30}, {"0:THLFine", 6}, {"0:BandGapOutput", 28}, {"0:BiasDacCas", 31}, {"0:SenseOff", 0}};
    for (const auto& [name, code] : cases) {
        SCOPED_TRACE(name);
        ASSERT_EQ(vexo_chip_sense_dac_sel(ctx_, name), 0) << LastError();
        EXPECT_EQ(device.Items().State("SenseDACsel_0"), code);
    }
    // Names are matched with case, so the lower-case spelling is unknown.
    EXPECT_EQ(OutcomeOf(ctx_, vexo_chip_sense_dac_sel(ctx_, "0:senseoff")), (Outcome{-3, "DAC \"0:senseoff\" is invalid"}));
}

TEST_F(Timepix3Services, DacValuesAndLimitsTravelThroughTheDacsItems) {
    vexo_emu::Device& device = OpenChip();
    struct Case {
        const char* dac;
        const char* state;
        int min, max;
        int value;
    };
    const Case cases[] = {{"0:Ikrum", "DAC_Ikrum_0", 0, 255, 200},
                          {"0:THLFine", "DAC_THLFine_0", 0, 511, 511},
                          {"0:PreampOff", "DAC_PreampOff_0", 0, 15, 3},
                          {"0:TpFine", "DAC_TpFine_0", 0, 511, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dac);
        int min = -9, max = -9, value = -9;
        ASSERT_EQ(vexo_chip_dac_limits(ctx_, c.dac, &min, &max), 0) << LastError();
        EXPECT_EQ(std::make_pair(min, max), std::make_pair(c.min, c.max));
        ASSERT_EQ(vexo_chip_dac_value_set(ctx_, c.dac, c.value), 0) << LastError();
        EXPECT_EQ(device.Items().State(c.state), c.value);
        ASSERT_EQ(vexo_chip_dac_value_get(ctx_, c.dac, &value), 0) << LastError();
        EXPECT_EQ(value, c.value);
        // The device refuses a value beyond the DAC's bits; nothing changes.
        EXPECT_EQ(vexo_chip_dac_value_set(ctx_, c.dac, c.max + 1), -1);
        EXPECT_EQ(device.Items().State(c.state), c.value);
    }
    // A name without its chip prefix is refused by the library with -3, unlike the -1 above, where
    // the request failed at the device. The output variable keeps its 77.
    int value = 77;
    EXPECT_EQ(OutcomeOf(ctx_, vexo_chip_dac_value_get(ctx_, "THLFine", &value)),
              (Outcome{-3, "DAC \"THLFine\" is invalid"}));
    EXPECT_EQ(value, 77);
}

TEST_F(Timepix3Services, RawThresholdSplitsIntoCoarseAndFine) {
    vexo_emu::Device& device = OpenChip();
    // The raw code is coarse * 160 + fine. Up to 511 coarse stays 0; beyond that the smallest
    // coarse that fits is used, which keeps fine within 352...511. So 671 is 160 + 511, while 672
    // needs coarse 2 and becomes 320 + 352. The top is 15 * 160 + 511 = 2911.
    const std::pair<int, std::pair<int, int>> cases[] = {
        {0, {0, 0}},   {511, {0, 511}},  {512, {1, 352}},    {671, {1, 511}},
        {672, {2, 352}}, {1350, {6, 390}}, {2911, {15, 511}},
    };
    for (const auto& [raw, split] : cases) {
        SCOPED_TRACE(raw);
        ASSERT_EQ(vexo_chip_threshold_raw_set(ctx_, "0", raw), 0) << LastError();
        EXPECT_EQ(CoarseFine(device), split);
        EXPECT_EQ(Raw(), raw);
    }
    int min = -9, max = -9;
    ASSERT_EQ(vexo_chip_threshold_raw_range(ctx_, "0", &min, &max), 0);
    EXPECT_EQ(std::make_pair(min, max), std::make_pair(0, 2911));

    // Cleared here so that the count of state sets below covers the two refused calls and not the
    // writes of the loop.
    device.ClearControlLog();
    EXPECT_EQ(OutcomeOf(ctx_, vexo_chip_threshold_raw_set(ctx_, "0", 2912)),
              (Outcome{-3, "Vthreshold 2912 is out of range"}));
    EXPECT_EQ(OutcomeOf(ctx_, vexo_chip_threshold_raw_set(ctx_, "0", -1)),
              (Outcome{-3, "Vthreshold -1 is out of range"}));
    EXPECT_EQ(StateSets(device), 0u);
    EXPECT_EQ(CoarseFine(device), std::make_pair(15, 511));

    // DAC values read back beyond the threshold DACs' ranges.
    int raw = -9;
    device.Items().SetStateValue("DAC_THLCoarse_0", 16);
    EXPECT_EQ(OutcomeOf(ctx_, vexo_chip_threshold_raw_get(ctx_, "0", &raw)),
              (Outcome{-3, "Vthreshold_coarse 16 is out of range"}));
    // Coarse goes back to a valid value first; otherwise its own range error would hide the one
    // expected for fine.
    device.Items().SetStateValue("DAC_THLCoarse_0", 1);
    device.Items().SetStateValue("DAC_THLFine_0", 512);
    EXPECT_EQ(OutcomeOf(ctx_, vexo_chip_threshold_raw_get(ctx_, "0", &raw)),
              (Outcome{-3, "Vthreshold_fine 512 is out of range"}));
    EXPECT_EQ(raw, -9);
    EXPECT_EQ(OutcomeOf(ctx_, vexo_chip_threshold_raw_get(ctx_, "1", &raw)),
              (Outcome{-3, "Threshold \"1\" is invalid"}));
}

TEST_F(Timepix3Services, CalibratedThresholdIsALinearMapOfTheRawCode) {
    vexo_emu::Device& device = OpenChip();
    int calibrated = -1;
    float energy = -9;
    ASSERT_EQ(vexo_chip_threshold_is_calibrated(ctx_, "0", &calibrated), 0);
    EXPECT_EQ(calibrated, 0);
    EXPECT_EQ(OutcomeOf(ctx_, vexo_chip_threshold_get(ctx_, "0", &energy)), (Outcome{-2, "Threshold is not calibrated"}));
    EXPECT_EQ(OutcomeOf(ctx_, vexo_chip_threshold_set(ctx_, "0", 10.0f)), (Outcome{-2, "Threshold is not calibrated"}));
    EXPECT_EQ(energy, -9);
    Raw();  // the raw code needs no calibration

    // The arguments are slope, offset and noise, with raw = slope * energy + offset. An energy of
    // 100 gives -150 + 1500 = 1350, which splits into (6, 390).
    Model().Threshold().Set("0", -1.5f, 1500.0f, 4.5f);
    ASSERT_EQ(vexo_chip_threshold_is_calibrated(ctx_, "0", &calibrated), 0);
    EXPECT_EQ(calibrated, 1);
    float min = -9, max = -9, noise = -9;
    // Raw 0 corresponds to energy 1000, the upper end. Raw 2911 would correspond to about -940.7,
    // but the lower end is reported as 0.
    ASSERT_EQ(vexo_chip_threshold_range(ctx_, "0", &min, &max, &noise), 0) << LastError();
    EXPECT_EQ(min, 0.0f);
    EXPECT_EQ(max, 1000.0f);
    EXPECT_EQ(noise, 4.5f);

    ASSERT_EQ(vexo_chip_threshold_set(ctx_, "0", 100.0f), 0) << LastError();
    EXPECT_EQ(CoarseFine(device), std::make_pair(6, 390));
    ASSERT_EQ(vexo_chip_threshold_get(ctx_, "0", &energy), 0) << LastError();
    EXPECT_EQ(energy, 100.0f);
    // Truncation toward zero: just below 0 is 0, just below 2912 is 2911.
    ASSERT_EQ(vexo_chip_threshold_set(ctx_, "0", 1000.3f), 0) << LastError();
    // -1.5 * 1000.3 + 1500 is about -0.45, which truncates to 0 and is accepted although the
    // energy lies above the reported maximum.
    EXPECT_EQ(Raw(), 0);
    // -1.5 * -941 + 1500 = 2911.5, which truncates to 2911. The energy is far below the reported
    // minimum of 0: a set is judged by its raw code, not by the energy range.
    ASSERT_EQ(vexo_chip_threshold_set(ctx_, "0", -941.0f), 0) << LastError();
    EXPECT_EQ(Raw(), 2911);
}

// Energies and calibrations whose raw value is no int in range: refused with the Vthreshold
// message before any request; in the sanitizer run any float-to-int conversion out of range
// stops the test.
TEST_F(Timepix3Services, EnergiesThatComputeToNoRawCodeAreRefusedBeforeAnyRequest) {
    vexo_emu::Device& device = OpenChip();
    // A known code that is in range, which the refused sets below must leave in place.
    ASSERT_EQ(vexo_chip_threshold_raw_set(ctx_, "0", 1000), 0);
    constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
    constexpr float kInf = std::numeric_limits<float>::infinity();
    struct Case {
        const char* name;
        float a, b, energy;
        const char* message;
    };
    // A result that fits an int is reported truncated: 1001 gives -1.5, shown as -1. One that does
    // not fit is reported as a float. The negative slope turns +inf into -inf, and for 3e9 the
    // offset of 1 is lost, as neighbouring floats there are 256 apart.
    const Case cases[] = {
        {"NaN energy", -1.5f, 1500.0f, kNaN, "Vthreshold nan is out of range"},
        {"+inf energy", -1.5f, 1500.0f, kInf, "Vthreshold -inf is out of range"},
        {"-inf energy", -1.5f, 1500.0f, -kInf, "Vthreshold inf is out of range"},
        {"1e30 energy", -1.5f, 1500.0f, 1e30f, "Vthreshold -1.5e+30 is out of range"},
        {"energy beyond int", 1.0f, 1.0f, 3e9f, "Vthreshold 3000000000 is out of range"},
        {"raw 2912", 1.0f, 2.0f, 2910.0f, "Vthreshold 2912 is out of range"},
        {"raw -1", -1.5f, 1500.0f, 1001.0f, "Vthreshold -1 is out of range"},
        {"NaN slope", kNaN, 1500.0f, 100.0f, "Vthreshold nan is out of range"},
        {"NaN offset", -1.5f, kNaN, 100.0f, "Vthreshold nan is out of range"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Model().Threshold().Set("0", c.a, c.b, 0.0f);
        int calibrated = 0;
        ASSERT_EQ(vexo_chip_threshold_is_calibrated(ctx_, "0", &calibrated), 0);
        EXPECT_EQ(calibrated, 1);  // a NaN coefficient is no zero
        // Cleared just before the set, so a single state set counted afterwards would mean that a
        // refused energy reached the device.
        device.ClearControlLog();
        EXPECT_EQ(OutcomeOf(ctx_, vexo_chip_threshold_set(ctx_, "0", c.energy)), (Outcome{-3, c.message}));
        EXPECT_EQ(StateSets(device), 0u);
        EXPECT_EQ(Raw(), 1000);
    }
}

TEST_F(Timepix3Services, ChipIdentifierForEveryEfuseSelector) {
    // The id is x as a letter (1 is A), y in at least two digits, and w in four: 0x321 has x 1, y
    // 2, w 3 and gives A02-W0003. With a non-zero selector, m replaces one of the three. As a
    // column, m is added to 64, so 3 gives C and 62 gives character 126, '~'.
    struct Case {
        std::uint32_t efuse;
        const char* id;
    };
    // Fields: x bits 0-3, y 4-7, w 8-19, selector 20-21, corrected value m 22-31.
    const Case cases[] = {
        {0, ""},
        {0x00000555, "E05-W0005"},
        {0x00000321, "A02-W0003"},
        {0x000FFFFF, "O15-W4095"},
        {(3u << 22) | (1u << 20) | 0x555, "C05-W0005"},     // column corrected
        {(62u << 22) | (1u << 20) | 0x555, "~05-W0005"},    // the last printable column
        {(63u << 22) | (1u << 20) | 0x555, "?05-W0005"},    // 127 is no printable character
        {(192u << 22) | (1u << 20) | 0x555, "?05-W0005"},   // 256 would be a NUL cutting the id
        {(1023u << 22) | (1u << 20) | 0x555, "?05-W0005"},
        {(42u << 22) | (2u << 20) | 0x555, "E42-W0005"},    // row corrected
        {(1023u << 22) | (2u << 20) | 0x555, "E1023-W0005"},
        {(1023u << 22) | (3u << 20) | 0x555, "E05-W1023"},  // wafer corrected
        {(7u << 22) | (3u << 20) | 0x555, "E05-W0007"},
    };
    // Starts from e-fuse 0; the loop then rewrites the state on the same open device for each
    // case.
    vexo_emu::Device& device = OpenChip(5, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        // With m at 1023 the e-fuse has bit 31 set and is stored as a negative number, so these
        // cases also cover the conversion back in RefreshChips.
        device.Items().SetStateValue("TPX_EFUSE_0", static_cast<std::int32_t>(c.efuse));
        // The identifier is computed at refresh and kept, so without this call the previous case's
        // text would come back.
        ASSERT_EQ(vexo_chip_refresh(ctx_), 0) << LastError();
        const char* id = nullptr;
        ASSERT_EQ(vexo_chip_id(ctx_, 0, &id), 0) << LastError();
        EXPECT_STREQ(id, c.id);
    }
}

// Two callers set the raw threshold of one chip at once; each write is coarse then fine, and
// every read back must pair the coarse and fine of one of them.
TEST_F(Timepix3Services, ConcurrentThresholdWritesNeverMixCoarseAndFine) {
    vexo_emu::Device& device = OpenChip();
    // The pairs differ in both halves, so a mixture shows as a third value: (1, 400) reads as 560
    // and (10, 440) as 2040.
    constexpr int kValues[2] = {600, 2000};  // (1, 440) and (10, 400)
    std::vector<int> bad[2];
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t)
        threads.emplace_back([&, t] {
            // A thread may read the other's value, since the other can write between its set and
            // its get; both values are therefore accepted. A failed call is recorded too, as -1 if
            // raw was not written. Each thread appends to its own vector, so the vectors need no
            // lock.
            for (int i = 0; i < 60; ++i) {
                int raw = -1;
                if (vexo_chip_threshold_raw_set(ctx_, "0", kValues[t]) != 0 ||
                    vexo_chip_threshold_raw_get(ctx_, "0", &raw) != 0 || (raw != kValues[0] && raw != kValues[1]))
                    bad[t].push_back(raw);
            }
        });
    // Joined before the vectors are read, and before the locals captured by reference go out of
    // scope.
    for (auto& thread : threads) thread.join();
    EXPECT_THAT(bad[0], ::testing::IsEmpty());
    EXPECT_THAT(bad[1], ::testing::IsEmpty());
    // Either caller may have written last, so either pair is right, but the two halves must belong
    // together on the device itself.
    const auto split = CoarseFine(device);
    EXPECT_TRUE(split == std::make_pair(1, 440) || split == std::make_pair(10, 400))
        << split.first << ", " << split.second;
}

}  // namespace
}  // namespace devices_test
