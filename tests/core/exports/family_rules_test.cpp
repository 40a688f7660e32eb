// Rules of single families beyond the call frame: the AXI result codes, non-finite settings,
// the TDC lists, the exact types of monitor values, the pixel-mask buffers, and the last-error
// texts of the data handles.
#include <any>
#include <array>
#include <cstdint>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "context_fixture.hpp"
#include "fake_services.hpp"
#include "test_factory.hpp"
#include "vexo/acquisition.h"
#include "vexo/acquisition_metadata.h"
#include "vexo/acquisition_tpx3.h"
#include "vexo/axi.h"
#include "vexo/bias.h"
#include "vexo/cooling.h"
#include "vexo/configuration.h"
#include "vexo/enumeration.h"
#include "vexo/monitor.h"
#include "vexo/monitor_events.h"
#include "vexo/chip.h"
#include "vexo/trigger.h"
#include "vexo_sdkcpp/acquisition.hpp"
#include "vexo_sdkcpp/handles.hpp"

namespace {

using kit::ContextTest;
using testing::ElementsAre;
using testing::IsEmpty;

// Seed for outputs that a call must leave alone. No answer scripted here equals it, so an
// untouched output can be told from one that was written, even one written as zero.
constexpr uint32_t kStale = 0xDEADBEEF;

// ---- AXI: 100 plus the bus response; only OKAY carries a value ----------------------------

struct AxiCase {
    const char* name;
    bool read;
    int response;
    // For responses 0 to 3 this is 100 plus the response, so 2 gives 102. Responses outside that
    // range give -1, and so does a read answered with 1.
    int code;
    // False in the write rows as well: the write export gets no pointer to the local value, which
    // must then still hold kStale.
    bool value_written;
    // The expected last-error text. A code of -1 does not imply one: an undefined response leaves
    // the text empty, and only the EXOKAY read explains itself.
    const char* text;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case name instead of
// the raw bytes of the struct.
void PrintTo(const AxiCase& c, std::ostream* os) { *os << c.name; }

class AxiCodes : public ContextTest, public testing::WithParamInterface<AxiCase> {};

INSTANTIATE_TEST_SUITE_P(
    Responses, AxiCodes,
    testing::Values(AxiCase{"WriteOkay", false, 0, 100, false, ""},
                    AxiCase{"WriteExOkay", false, 1, 101, false, ""},
                    AxiCase{"WriteSlvErr", false, 2, 102, false, ""},
                    AxiCase{"WriteDecErr", false, 3, 103, false, ""},
                    AxiCase{"WriteUndefinedResponse", false, 4, -1, false, ""},
                    AxiCase{"WriteNegativeResponse", false, -1, -1, false, ""},
                    AxiCase{"ReadOkay", true, 0, 100, true, ""},
                    // The transfer writes the register only with OKAY; a 101 would hand the
                    // caller (who counts it as success) whatever its variable held.
                    AxiCase{"ReadExOkayWithoutData", true, 1, -1, false,
                            "AXI read 0x00001000 answered EXOKAY without data"},
                    AxiCase{"ReadSlvErr", true, 2, 102, false, ""},
                    AxiCase{"ReadDecErr", true, 3, 103, false, ""},
                    AxiCase{"ReadUndefinedResponse", true, 4, -1, false, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_P(AxiCodes, CodeTextAndValue) {
    const AxiCase& c = GetParam();
    kit::FakeDevice& device = OpenDevice();
    // An ASSERT, because the rows that expect an empty text would prove nothing if no earlier text
    // had been left behind.
    ASSERT_EQ(vexo_axi_read(ctx, 0, nullptr), -5);  // a stale text that every result replaces
    device.script.Returns(c.read ? "AxiReadTransaction" : "AxiWriteTransaction", c.response);
    // Scripted for the failing responses too, so a read that copied the register value without
    // looking at the response would show up in the last check.
    device.script.Returns("AxiReadTransaction:value", uint32_t{0x0BADF00D});

    uint32_t value = kStale;
    const int code = c.read ? vexo_axi_read(ctx, 0x1000, &value) : vexo_axi_write(ctx, 0x1000, 7);
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(LastError(), c.text);
    EXPECT_EQ(value, c.value_written ? 0x0BADF00Du : kStale);
}

// ---- TDC lists: the index reaches the provider unchanged -----------------------------------

// A data-driven delivery with three TDC lists; like the pipeline's providers it refuses an
// index outside 0..2 with std::out_of_range.
class TdcDelivery final : public vexo_sdkcpp::IAcquisitionData, public vexo_sdkcpp::ITdcMetaData {
public:
    std::pair<const void*, std::size_t> GetRawContent() override { return {nullptr, 0}; }
    // One object plays both the delivery and its TDC view, so the view lives exactly as long as
    // the delivery.
    vexo_sdkcpp::ITdcMetaData& GetTdcMdImpl() override { return *this; }
    const uint64_t* GetTdcToas(int tdc) const override { return lists_.at(Index(tdc)).data(); }
    uint64_t GetTdcToasCount(int tdc) const override { return lists_.at(Index(tdc)).size(); }

private:
    // Refuses negative indexes before the cast would turn them into huge unsigned numbers; at()
    // refuses those above 2. Both ends thus raise std::out_of_range: -1 throws here, while 3
    // passes through and at(3) throws on the array of three.
    static std::size_t Index(int tdc) {
        if (tdc < 0) throw std::out_of_range("TDC index is out of range");
        return static_cast<std::size_t>(tdc);
    }
    // List i holds i + 1 entries and starts with 10 * (i + 1), so both the length and the first
    // entry identify it. Index 1 gives a count of 2 and a first value of 20; a mixed-up index
    // fails both checks.
    std::array<std::vector<uint64_t>, 3> lists_{std::vector<uint64_t>{10}, {20, 21}, {30, 31, 32}};
};

TEST(TdcLists, EachIndexReachesItsListAndOthersAreRefused) {
    TdcDelivery delivery;
    // The handle only points at the delivery on the stack and has no context, which these getters
    // do not need.
    VexoAcquisition acq{&delivery, nullptr, {}};
    for (int tdc = 0; tdc < 3; ++tdc) {
        uint64_t count = kStale;
        const uint64_t* toas = nullptr;
        ASSERT_EQ(vexo_acq_meta_get_tdc_toas_count(&acq, tdc, &count), 0) << tdc;
        ASSERT_EQ(vexo_acq_meta_get_tdc_toas(&acq, tdc, &toas), 0) << tdc;
        // An ASSERT, because the next line reads the first element and needs a list that is not
        // empty.
        ASSERT_EQ(count, static_cast<uint64_t>(tdc + 1));
        EXPECT_EQ(toas[0], static_cast<uint64_t>(10 * (tdc + 1)));
    }
    for (int tdc : {-1, 3}) {
        uint64_t count = kStale;
        // Any address that is neither null nor one of the lists will do as a seed. It shows that a
        // refused call writes nothing, not even a null pointer.
        const uint64_t* toas = reinterpret_cast<const uint64_t*>(&count);
        EXPECT_EQ(vexo_acq_meta_get_tdc_toas_count(&acq, tdc, &count), -3) << tdc;
        EXPECT_EQ(vexo_acq_meta_get_tdc_toas(&acq, tdc, &toas), -3) << tdc;
        EXPECT_EQ(count, kStale);
        EXPECT_EQ(toas, reinterpret_cast<const uint64_t*>(&count));
    }
}

TEST_F(ContextTest, TdcInfoNeedsADeviceAndWritesThree) {
    int lists = -7;
    EXPECT_EQ(vexo_acq_meta_get_tdc_info(ctx, &lists), -2);
    EXPECT_EQ(lists, -7);
    kit::FakeDevice& device = OpenDevice();
    // Taken after the device is open, so queries made while opening do not count and only the next
    // call is measured.
    const int queries = device.queries;
    EXPECT_EQ(vexo_acq_meta_get_tdc_info(ctx, &lists), 0);
    EXPECT_EQ(lists, 3);
    EXPECT_EQ(device.queries.load(), queries) << "no service is asked";
}

TEST(AcquisitionGetters, AColumnTheModeLacksIsANullAddressWithSuccess) {
    kit::FakeAcquisitionData delivery;
    // The cast gives the answer the pointer type const void*; a bare nullptr would have the type
    // std::nullptr_t.
    delivery.script.Returns("GetTpx3ItotVector", static_cast<const void*>(nullptr));
    VexoAcquisition acq{&delivery, nullptr, {}};
    // Starts as a valid address, so the null found afterwards must have been written by the
    // getter.
    const void* column = &delivery;
    EXPECT_EQ(vexo_acq_tpx3_get_itot_vec(&acq, &column), 0);
    EXPECT_EQ(column, nullptr);
}

// ---- Monitor values: exactly float or int, never converted ---------------------------------

struct ValueCase {
    const char* name;
    // The type held matters here, not the number: 2.5f is held as float, 2.5 as double and 3 as
    // int.
    std::any answer;
    bool as_float;  // the getter asked for: float or int
};

void PrintTo(const ValueCase& c, std::ostream* os) { *os << c.name; }

class MonitorValueTypes : public ContextTest, public testing::WithParamInterface<ValueCase> {};

// std::any_cast needs the exact type held and does not convert, so an int 3 read as float fails
// just as a double 2.5 does. An empty std::any holds no type and fails for both getters.
INSTANTIATE_TEST_SUITE_P(Mismatches, MonitorValueTypes,
                         testing::Values(ValueCase{"FloatReadAsInt", std::any(2.5f), false},
                                         ValueCase{"IntReadAsFloat", std::any(3), true},
                                         ValueCase{"DoubleReadAsFloat", std::any(2.5), true},
                                         ValueCase{"EmptyReadAsInt", std::any(), false},
                                         ValueCase{"EmptyReadAsFloat", std::any(), true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(MonitorValueTypes, ContextFetchFailsWithBadAnyCast) {
    const ValueCase& c = GetParam();
    kit::FakeDevice& device = OpenDevice();
    device.script.Returns("FetchMonitoredValue", c.answer);
    float f = -1.0f;
    int i = -1;
    const int code = c.as_float ? vexo_mon_fetch_value_float(ctx, "VDD", &f) : vexo_mon_fetch_value_int(ctx, "VDD", &i);
    EXPECT_EQ(code, -2);
    // This equals the what() text of std::bad_any_cast. The standard leaves its wording to the
    // library, so another standard library may need another text here.
    EXPECT_EQ(LastError(), "bad any_cast");
    EXPECT_EQ(f, -1.0f);
    EXPECT_EQ(i, -1);
}

TEST_P(MonitorValueTypes, EventValueFailsWithBadAnyCastOnTheEventHandle) {
    const ValueCase& c = GetParam();
    kit::FakeMonitorData event;
    event.script.Returns("GetValue", c.answer);
    // The handle is tied to the context on purpose: a text stored in the wrong place would then
    // appear in the context and fail the last check.
    VexoMonitor mon{&event, ctx, {}};
    float f = -1.0f;
    int i = -1;
    const int code = c.as_float ? vexo_mon_event_get_value_as_float(&mon, &f) : vexo_mon_event_get_value_as_int(&mon, &i);
    EXPECT_EQ(code, -2);
    const char* text = nullptr;
    ASSERT_EQ(vexo_mon_get_last_error(&mon, &text), 0);
    EXPECT_STREQ(text, "bad any_cast");
    EXPECT_EQ(f, -1.0f);
    EXPECT_EQ(i, -1);
    EXPECT_EQ(LastError(), "") << "the context's text is not the event's";
}

TEST(MonitorEvents, AvailabilityEventReportsUnavailableAndHasNoValue) {
    kit::FakeMonitorData event;
    // Takes away the view that holds the value, so the value getter below fails with -2, while
    // availability is still answered from the event itself.
    event.missing.insert("GetValueChangedEventArgs");
    event.script.Returns("IsAvailable", false);
    VexoMonitor mon{&event, nullptr, {}};
    // Neither 0 nor 1, so the 0 expected below proves that the getter wrote its output.
    int available = 7;
    float value = -1.0f;
    EXPECT_EQ(vexo_mon_event_is_available(&mon, &available), 0);
    EXPECT_EQ(available, 0);
    EXPECT_EQ(vexo_mon_event_get_value_as_float(&mon, &value), -2);
    EXPECT_EQ(value, -1.0f);
}

// ---- Pixel mask buffers ---------------------------------------------------------------------

class PixelMask : public ContextTest {
protected:
    // The base fixture goes first because the device is opened on the context it provides. The
    // scripted mask has four bytes, and its mix of ones and zeros differs from a buffer filled
    // with a single value.
    void SetUp() override {
        ContextTest::SetUp();
        device = &OpenDevice();
        device->script.Returns("GetPixelMask", std::vector<uint8_t>{1, 0, 1, 1});
    }
    kit::FakeDevice* device = nullptr;
};

TEST_F(PixelMask, BufferOneByteShortFailsAndWritesNothing) {
    std::array<uint8_t, 4> bytes{9, 9, 9, 9};
    // The array really has four bytes although the length says 3. A copy that ignored the length
    // would stay inside the array and be caught by the check on the nines, instead of damaging
    // other memory.
    pixel_mask mask{bytes.data(), 3};
    size_t length = 77;
    EXPECT_EQ(vexo_get_pixel_mask(ctx, &mask, &length), -1);
    EXPECT_EQ(LastError(), "Buffer pixel_mask_->data_ is too short.");
    EXPECT_EQ(length, 77u);
    EXPECT_THAT(bytes, ElementsAre(9, 9, 9, 9));
}

TEST_F(PixelMask, BufferOfExactSizeReceivesTheMask) {
    std::array<uint8_t, 4> bytes{9, 9, 9, 9};
    pixel_mask mask{bytes.data(), 4};
    size_t length = 77;
    EXPECT_EQ(vexo_get_pixel_mask(ctx, &mask, &length), 0);
    // The length output reports the size of the mask in bytes, not just success.
    EXPECT_EQ(length, 4u);
    EXPECT_THAT(bytes, ElementsAre(1, 0, 1, 1));
}

TEST_F(PixelMask, NullDataWithALengthIsRefusedBeforeTheModel) {
    // Null data is refused only together with a length above zero; the same pointer with length 0
    // is a valid empty mask, as the next test shows.
    pixel_mask mask{nullptr, 4};
    size_t length = 77;
    const int queries = device->queries;
    EXPECT_EQ(vexo_get_pixel_mask(ctx, &mask, &length), -5);
    EXPECT_EQ(LastError(), "Argument \"pixel_mask_->data\" is null pointer");
    EXPECT_EQ(vexo_set_pixel_mask(ctx, &mask), -5);
    EXPECT_EQ(LastError(), "Argument \"pixel_mask_->data\" is null pointer");
    EXPECT_EQ(length, 77u);
    EXPECT_THAT(device->script.Calls(), IsEmpty());
    // Neither call even asked for an interface, so the pointer check runs ahead of the device work
    // in both the getter and the setter.
    EXPECT_EQ(device->queries.load(), queries);
}

TEST_F(PixelMask, EmptyBufferWithoutDataIsAnEmptyMask) {
    pixel_mask none{nullptr, 0};
    EXPECT_EQ(vexo_set_pixel_mask(ctx, &none), 0);
    // Checked before the getter runs, while the setter's call is still the only one recorded.
    EXPECT_THAT(device->script.Calls(), ElementsAre("SetPixelMask([0 items])"));

    size_t length = 77;
    EXPECT_EQ(vexo_get_pixel_mask(ctx, &none, &length), -1) << "a non-empty mask does not fit";
    EXPECT_EQ(length, 77u);
    // Replaces the four-byte answer from SetUp. A mask of zero bytes fits a buffer of zero bytes,
    // so the same arguments that just failed now succeed.
    device->script.Returns("GetPixelMask", std::vector<uint8_t>{});
    EXPECT_EQ(vexo_get_pixel_mask(ctx, &none, &length), 0);
    EXPECT_EQ(length, 0u);
}

// ---- Configuration matrix -----------------------------------------------------------------

TEST_F(ContextTest, MatrixWithoutResultFunctionNeverReachesTheModel) {
    kit::FakeDevice& device = OpenDevice();
    EXPECT_EQ(vexo_load_configuration_matrix(ctx, "m", 1, nullptr, nullptr), -5);
    EXPECT_EQ(LastError(), "Argument \"func\" is null pointer");
    EXPECT_THAT(device.script.Calls(), IsEmpty());
}

// ---- Floats that a model turns into integer settings --------------------------------------

TEST_F(ContextTest, NonFiniteSettingsAndNegativeDurationsNeverReachTheModel) {
    kit::FakeDevice& device = OpenDevice();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        // Each lambda fixes the other arguments of its export, so three functions with different
        // parameter lists can share one loop.
        std::function<int(float)> call;
        const char* what;
    };
    const Case cases[] = {
        {[&](float v) { return vexo_bias_set(ctx, "0", v); }, "Bias voltage"},
        {[&](float v) { return vexo_cooling_set_desired(ctx, "PELT1", v); }, "Cooling set point"},
        {[&](float v) { return vexo_trigger_set_shutter_duration(ctx, v); }, "Shutter duration"},
    };
    for (const Case& c : cases) {
        // NaN compares false with everything, so a plain range check could let it through. Both
        // infinities are tried because a check on one side would miss the other.
        for (const float value : {nan, inf, -inf}) {
            EXPECT_EQ(c.call(value), -3) << c.what << " " << value;
            // Only the start of the message is fixed; the rest of its wording is left open.
            EXPECT_THAT(LastError(), testing::StartsWith(std::string(c.what) + " is not a finite number"));
        }
    }
    // All three are finite, so the sign check has to refuse them. -1e-9f is the delicate one: cut
    // to a whole number it becomes 0 and would pass as a valid duration if the check came after
    // the conversion.
    for (const float seconds : {-1.0f, -1e-9f, -std::numeric_limits<float>::max()}) {
        EXPECT_EQ(vexo_trigger_set_shutter_duration(ctx, seconds), -3) << seconds;
        EXPECT_THAT(LastError(), testing::StartsWith("Shutter duration is negative"));
    }
    // Twelve calls have been refused by now, nine non-finite and three negative, and none left a
    // trace in the model.
    EXPECT_THAT(device.script.Calls(), IsEmpty());
    // Finite values, negative ones too where they mean something, reach the model unchanged.
    EXPECT_EQ(vexo_bias_set(ctx, "0", -3.5f), 0);
    // The largest float is still finite, so the check must not mistake it for infinity.
    EXPECT_EQ(vexo_cooling_set_desired(ctx, "PELT1", std::numeric_limits<float>::max()), 0);
    // Zero is the boundary: not negative, so it is accepted.
    EXPECT_EQ(vexo_trigger_set_shutter_duration(ctx, 0.0f), 0);
    EXPECT_EQ(device.script.Calls().size(), 3u);
}

// ---- Polarity passes unchanged ----------------------------------------------------------

TEST_F(ContextTest, PolarityValueIsHandedOverUnchanged) {
    kit::FakeDevice& device = OpenDevice();
    device.script.Returns("GetChipPolarity", 5);
    // A plain integer takes the result, so the number can be compared as it is, whatever
    // enumerators the type defines.
    uint32_t stored = 0;
    // Guards the cast below: if the enum were wider than this variable, the getter would write
    // past its end.
    static_assert(sizeof stored == sizeof(vexo_chip_polarity_t));
    EXPECT_EQ(vexo_chip_get_polarity(ctx, 0, reinterpret_cast<vexo_chip_polarity_t*>(&stored)), 0);
    EXPECT_EQ(stored, 5u);
    EXPECT_EQ(vexo_chip_set_polarity(ctx, 3, positive_polarity), 0);
    EXPECT_THAT(device.script.Calls(), ElementsAre("GetChipPolarity()", "SetChipPolarity(0)"));
}

// ---- Last-error texts of the data handles -------------------------------------------------

struct HandleCase {
    const char* name;
    // Makes one getter fail with "view failed" on a handle, then reads the handle's text.
    std::function<void(vexo_ctx_t*)> run;
};

void PrintTo(const HandleCase& c, std::ostream* os) { *os << c.name; }

// Handle must be named at each call, because a lambda cannot be deduced against
// std::function<int(Handle*)>. Once it is named, the lambda converts and only Fake is deduced.
template <class Handle, class Fake>
void FailThenRead(vexo_ctx_t* ctx, Fake& fake, const char* op, std::function<int(Handle*)> getter,
                  int (*last_error)(Handle*, const char**)) {
    Handle handle{};
    handle.data = &fake;
    // The seed shows that the empty text was really written, not merely left alone.
    const char* message = "untouched";
    EXPECT_EQ(last_error(&handle, &message), 0);
    EXPECT_STREQ(message, "") << "a new handle starts without a text";

    // A std::runtime_error gives -1, unlike the std::out_of_range of the TDC lists, which gives
    // -3.
    fake.script.Throws(op, std::runtime_error("view failed"));
    EXPECT_EQ(getter(&handle), -1);
    const char* first = nullptr;
    const char* second = nullptr;
    EXPECT_EQ(last_error(&handle, &first), 0);
    EXPECT_EQ(last_error(&handle, &second), 0);
    EXPECT_STREQ(first, "view failed");
    EXPECT_STREQ(second, "view failed") << "reading keeps the text";
    EXPECT_EQ(last_error(&handle, nullptr), -5);
    // A null handle counts as a null argument here and gives -5, not the -2 of an invalid context.
    EXPECT_EQ(last_error(nullptr, &first), -5);
    EXPECT_EQ(kit::LastErrorOf(ctx), "") << "the context's text is not the handle's";
}

class HandleLastError : public ContextTest, public testing::WithParamInterface<HandleCase> {};

INSTANTIATE_TEST_SUITE_P(
    Handles, HandleLastError,
    testing::Values(
        HandleCase{"Enumeration",
                   [](vexo_ctx_t* ctx) {
                       // Lives until the lambda ends and so outlasts the handle in FailThenRead
                       // that points at it.
                       kit::FakeEnumerationData fake;
                       FailThenRead<VexoEnumeration>(
                           ctx, fake, "GetSerial",
                           [](VexoEnumeration* e) {
                               const char* serial = nullptr;
                               return vexo_enum_get_serial_number(e, &serial);
                           },
                           vexo_enum_get_last_error);
                   }},
        HandleCase{"Acquisition",
                   [](vexo_ctx_t* ctx) {
                       kit::FakeAcquisitionData fake;
                       FailThenRead<VexoAcquisition>(
                           ctx, fake, "GetTpx3PacketCount",
                           [](VexoAcquisition* a) {
                               unsigned long long count = 0;
                               return vexo_acq_tpx3_get_packet_count(a, &count);
                           },
                           vexo_acq_get_last_error);
                   }},
        HandleCase{"Monitor",
                   [](vexo_ctx_t* ctx) {
                       kit::FakeMonitorData fake;
                       FailThenRead<VexoMonitor>(
                           ctx, fake, "GetMonitorId",
                           [](VexoMonitor* m) {
                               const char* id = nullptr;
                               return vexo_mon_event_id(m, &id);
                           },
                           vexo_mon_get_last_error);
                   }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_P(HandleLastError, FailureTextStaysOnTheHandle) { GetParam().run(ctx); }

// Inside vexo_dev_enumerate: each listed device gets its own handle and text.
struct Seen {
    std::vector<std::string> serials;
    std::vector<std::string> texts_before;
    std::vector<std::string> texts_after;
    // Filled only when the USB getter succeeds, so it can be shorter than the other lists, and its
    // positions need not match theirs.
    std::vector<unsigned short> vendor_ids;
};

// Runs once per listed device and copies every text into a std::string at once, so nothing in Seen
// depends on a handle after the callback returns.
void OnListed(vexo_enum_t* e, void* user_data) {
    auto& seen = *static_cast<Seen*>(user_data);
    const char* text = nullptr;
    vexo_enum_get_last_error(e, &text);
    seen.texts_before.emplace_back(text);
    const char* serial = nullptr;
    // The serial is read only after a result of 0. On failure the pointer may still be null, and
    // building a std::string from null is undefined.
    seen.serials.emplace_back(vexo_enum_get_serial_number(e, &serial) == 0 ? serial : "<failed>");
    unsigned short vid = 0;
    unsigned short pid = 0;
    // The order matters for texts_after: this getter runs last, so its result decides the text
    // that is left on the handle.
    if (vexo_enum_usb_get_vid_pid(e, &vid, &pid) == 0) seen.vendor_ids.push_back(vid);
    vexo_enum_get_last_error(e, &text);
    seen.texts_after.emplace_back(text);
}

TEST_F(ContextTest, EnumerationGettersWorkOnTheHandlesOfTheEnumerationFunction) {
    auto first = std::make_shared<kit::FakeEnumerationData>();
    first->script.Throws("GetSerial", std::runtime_error("descriptor unreadable"));
    // Makes the second getter fail as well, with a different text from the serial's failure.
    first->without_usb = true;
    auto second = std::make_shared<kit::FakeEnumerationData>();
    second->script.Returns("GetSerial", "SN0002");
    second->script.Returns("GetVendorId", uint16_t{0x2a4c});
    kit::Factory().enum_devices = {first, second};

    Seen seen;
    int count = 0;
    ASSERT_EQ(vexo_dev_enumerate(ctx, OnListed, &seen, &count), 0);
    EXPECT_EQ(count, 2);
    EXPECT_THAT(seen.serials, ElementsAre("<failed>", "SN0002"));
    EXPECT_THAT(seen.vendor_ids, ElementsAre(0x2a4c));
    EXPECT_THAT(seen.texts_before, ElementsAre("", "")) << "each handle starts without a text";
    // For the first device the serial's "descriptor unreadable" has already been replaced by the
    // later USB failure. The second device had no failure, so its text stays empty.
    EXPECT_THAT(seen.texts_after, ElementsAre("Cannot query interface", ""));
    EXPECT_EQ(LastError(), "");
}

}  // namespace
