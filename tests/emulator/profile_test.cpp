// Device profiles, device-type tables and the generated placeholder firmware images; no umockdev
// needed.
#include <gtest/gtest.h>

#include "boot_image_sections.hpp"
#include "vexo_emu/emulator.hpp"
#include "vexo_firmware/images.hpp"
#include "vexo_firmware/placeholder.hpp"

namespace vexo_emu {
namespace {

// Puts all the basic keys in one text, so they must also work together. Numbers may be decimal or
// hexadecimal, and "1.4" becomes the port path {1, 4}.
TEST(DeviceProfileText, ParsesEveryKey) {
    const DeviceProfile profile = ParseDeviceProfile(
        "type=7,serial=K-1,rev=0x0211,speed=480,boot=1,openable=0,bus=3,ports=1.4,vid=0x1234,pid=0x5678,"
        "manufacturer=Acme,product=Probe,stream=0x81,reenum=1,reattach=1500,chips=4,items=1");
    EXPECT_EQ(profile.device_type, 7);
    EXPECT_EQ(profile.serial, "K-1");
    EXPECT_EQ(profile.board_revision, 0x0211);
    EXPECT_EQ(profile.speed, 480u);
    EXPECT_TRUE(profile.boot_loader);
    EXPECT_FALSE(profile.openable);
    EXPECT_EQ(profile.bus, 3);
    EXPECT_EQ(profile.ports, (std::vector<std::uint8_t>{1, 4}));
    EXPECT_EQ(profile.vendor_id, 0x1234);
    EXPECT_EQ(profile.product_id, 0x5678);
    EXPECT_EQ(profile.manufacturer, "Acme");
    EXPECT_EQ(profile.product, "Probe");
    EXPECT_EQ(profile.streams, (std::vector<std::uint8_t>{0x81}));
    EXPECT_TRUE(profile.reenumerate_after_download);
    EXPECT_EQ(profile.reattach_delay, std::chrono::milliseconds(1500));
    EXPECT_EQ(profile.chips, 4u);
    EXPECT_TRUE(profile.firmware_items);
    // Frame pacing by frames per second or by interval, and periodic monitor records.
    EXPECT_EQ(ParseDeviceProfile("fps=20").frame_interval, std::chrono::milliseconds(50));
    // Both keys set the same field: fps=20 above is converted to 1000 / 20 = 50 ms, while
    // frame_interval is already in milliseconds.
    EXPECT_EQ(ParseDeviceProfile("frame_interval=250").frame_interval, std::chrono::milliseconds(250));
    EXPECT_EQ(ParseDeviceProfile("monitor_period=100").monitor_period, std::chrono::milliseconds(100));

    // An empty text is valid and leaves every field at its default; an interval or period of zero
    // is what an unset key gives.
    const DeviceProfile defaults = ParseDeviceProfile("");
    EXPECT_EQ(defaults.device_type, 5);
    EXPECT_FALSE(defaults.serial.has_value());
    EXPECT_FALSE(defaults.firmware_items);
    EXPECT_EQ(defaults.frame_interval.count(), 0);
    EXPECT_EQ(defaults.monitor_period.count(), 0);
    // Differs from leaving the key out: the optional then holds an empty string instead of
    // nothing.
    EXPECT_EQ(ParseDeviceProfile("serial=").serial, "");  // a device without serial string
}

TEST(DeviceProfileText, RejectsBadItems) {
    // Covers a type beyond the eight known ones, values that are missing or not numbers, an
    // unknown key, a key without "=", an empty port between dots, and numbers out of range. fps=0
    // is refused because it has no finite interval, though an interval of zero is the default.
    for (const char* text : {"type=9", "type=x", "speed=", "colour=red", "boot", "ports=1..2", "rev=0x", "chips=0", "fps=0",
                             "fps=-5", "frame_interval=-1", "monitor_period=x"}) {
        SCOPED_TRACE(text);
        EXPECT_THROW(ParseDeviceProfile(text), std::invalid_argument);
    }
}

TEST(DeviceTypes, FamiliesAndBoardRevisions) {
    struct Row {
        int type;
        Family family;
        std::uint16_t revision;
    };
    // Neither column can be worked out from the type's order: type 3 has a lower revision than
    // type 1, and the kKolp types are 3, 7 and 8. A new type needs its own row.
    const Row rows[] = {{1, Family::kBrindak, 0x0202}, {2, Family::kBrindak, 0x0300}, {3, Family::kKolp, 0x0201},
                        {4, Family::kBrindak, 0x0301}, {5, Family::kBrindak, 0x0302}, {6, Family::kBrindak, 0x0303},
                        {7, Family::kKolp, 0x0210},    {8, Family::kKolp, 0x0211}};
    for (const Row& row : rows) {
        EXPECT_EQ(FamilyOf(row.type), row.family) << row.type;
        EXPECT_EQ(BoardRevisionOf(row.type), row.revision) << row.type;
    }
    EXPECT_THROW(FamilyOf(0), std::invalid_argument);
    EXPECT_EQ(DetectorVendorId(), VEXO_USB_VENDOR_ID);
    EXPECT_EQ(DetectorProductId(), VEXO_USB_PRODUCT_ID);
}

using test::Le32;

// Walks each embedded image the way a loader would: a four-byte header, then sections of word
// count, address and data, then a section with count zero, then the checksum. With a single
// section of 3 words that is 4 + 8 + 12 + 8 + 4 = 36 bytes.
TEST(PlaceholderImages, AreValidBootImagesCarryingTheirType) {
    // Ordered by device type, with type 1 at index 0.
    const char* names[] = {"cyfxbndk_v2.img",   "cyfxbndk_v3_0.img", "cyfxkolp_v2_0_1.img", "cyfxbndk_v3_1.img",
                           "cyfxbndk_v3_2.img", "cyfxbndk_v3_3.img", "cyfxkolp_v2_1_0.img", "cyfxkolp_v2_1_1.img"};
    for (int type = 1; type <= 8; ++type) {
        SCOPED_TRACE(type);
        EXPECT_EQ(vexo_firmware::ImageFileName(type), names[type - 1]);
        const auto image = vexo_firmware::EmbeddedImage(type);
        ASSERT_GT(image.size(), 16u);
        EXPECT_EQ(image[0], 'C');
        EXPECT_EQ(image[1], 'Y');
        EXPECT_EQ(image[2] & 1, 0);  // executable
        EXPECT_EQ(image[3], 0xB0);
        // Adds up the data words only, not the section headers, and wraps modulo 2^32 as unsigned
        // arithmetic does.
        std::uint32_t sum = 0;
        std::size_t at = 4;
        std::uint32_t entry = 0;
        std::optional<vexo_firmware::Identity> identity;
        for (;;) {
            // Checked before the two reads, so a damaged image fails here instead of being read
            // past its end.
            ASSERT_LE(at + 8, image.size());
            const std::uint32_t words = Le32(image, at);
            const std::uint32_t address = Le32(image, at + 4);
            at += 8;
            // A word count of zero ends the list, and the address field of that record holds the
            // entry point.
            if (words == 0) {
                entry = address;
                break;
            }
            ASSERT_LE(at + words * 4u, image.size());
            // The identity is looked for only in a section that starts exactly at the entry point.
            // `at` is already past the section header, so the parser sees the section's data from
            // its first byte.
            if (address == vexo_firmware::kEntryPoint) identity = vexo_firmware::ParseIdentity(image.subspan(at));
            for (std::uint32_t w = 0; w < words; ++w) sum += Le32(image, at + 4 * w);
            at += words * 4u;
        }
        // Exactly the four checksum bytes may remain; in the 36-byte example `at` is 32 here.
        ASSERT_EQ(at + 4, image.size());
        EXPECT_EQ(Le32(image, at), sum);
        EXPECT_EQ(entry, vexo_firmware::kEntryPoint);
        ASSERT_TRUE(identity.has_value());
        EXPECT_EQ(identity->device_type, type);
        EXPECT_EQ(identity->firmware_id, FamilyOf(type) == Family::kKolp ? "KOLP" : "BNDK");
    }
    // Types outside 1 to 8 give an empty result here, whereas FamilyOf throws for them.
    EXPECT_TRUE(vexo_firmware::EmbeddedImage(0).empty());
    EXPECT_TRUE(vexo_firmware::ImageFileName(9).empty());
}

}  // namespace
}  // namespace vexo_emu
