/*
 * Checks how FX3 boot images are validated, downloaded and read from disk. Images are built in
 * memory, and a set of damaged ones goes through both the validator and the download driver, which
 * must refuse each with the same message. A recorder takes the place of the USB commands, so the
 * order, size and retry of the driver's writes, read-backs and jumps can be compared without a
 * device. The last tests read real files from a directory that is created and removed around each
 * test.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cywrapper/bootloader.hpp"
#include "cywrapper/fx3_boot_image.hpp"
#include "fx3_image_builder.hpp"
#include "test_kit/log_capture.hpp"
#include "vexo_log/log.hpp"

namespace {

using vexo_test::BuildFx3Image;
using vexo_test::Fx3Section;
using vexo_test::Words;
using Bytes = std::vector<unsigned char>;

// The damaged images and the download test rely on this layout: 4 header bytes, a section header
// at 4, 400 data bytes at 12, the second section header at 412 with its 12 data bytes at 420, the
// terminating zero count at 432, the entry point at 436 and the checksum at 440, 444 bytes in
// total.
Bytes ValidImage() { return BuildFx3Image({{0x40000000, Words(100)}, {0x40001000, Words(3, 7)}}, 0x40000100); }

// Records every request the boot download makes; read-back answers from a RAM model that
// can be corrupted for a number of reads.
struct RecordingCommand final : cybootimage::usb_boot_command {
    struct Write {
        uint32_t address;
        Bytes data;
    };
    std::vector<Write> writes;
    std::vector<std::pair<uint32_t, uint16_t>> reads;
    std::vector<uint32_t> jumps;
    // Number of coming read-backs to falsify; each one uses up a count, so a test can choose on
    // which attempt the download recovers.
    int corrupt_reads = 0;
    // Holds just the latest chunk, so the model works as long as each chunk is read back before
    // the next is written.
    Bytes last_written;

    void download_segment(uint32_t address, const unsigned char* data, uint16_t length) override {
        // Copies the bytes, because the pointer belongs to the driver and need not stay valid
        // after the call.
        writes.push_back({address, Bytes(data, data + length)});
        last_written.assign(data, data + length);
    }
    void verify_segment(uint32_t address, unsigned char* data, uint16_t length) override {
        reads.emplace_back(address, length);
        // The address is recorded but not used to find the data. The length must not exceed that
        // of the last write, or the copy would run past its end.
        std::copy(last_written.begin(), last_written.begin() + length, data);
        if (corrupt_reads > 0) {
            --corrupt_reads;
            // Inverting the whole byte guarantees a difference from what was written, whatever its
            // value.
            data[0] ^= 0xFF;
        }
    }
    void transfer_execution(uint32_t entry_point) override { jumps.push_back(entry_point); }
};

// The message is compared in full, so a change to the wording of an error has to be made here too.
struct BadImageCase {
    const char* name;
    Bytes image;
    const char* message;
};

// Where possible a case spoils one thing and leaves the rest valid, so the expected message can
// only come from the check it is meant for.
std::vector<BadImageCase> BadImages() {
    std::vector<BadImageCase> cases;
    Bytes bad_sig = ValidImage();
    bad_sig[0] = 'X';
    cases.push_back({"bad signature", bad_sig, "Image signature does not match"});
    // Differs from the default control byte 0x1C in the lowest bit alone; the section, entry point
    // and checksum are all correct.
    cases.push_back({"no executable code", BuildFx3Image({{0x100, Words(4)}}, 0x100, 0x1D),
                     "Image does not contain executable code"});
    cases.push_back({"new vid pid image", Bytes{'C', 'Y', 0x1C, 0xB2, 0x34, 0x12, 0x78, 0x56},
                     "Not a normal FW binary with checksum"});
    cases.push_back({"unknown type", BuildFx3Image({{0x100, Words(4)}}, 0x100, 0x1C, 0xB7),
                     "Not a normal FW binary with checksum"});
    const Bytes valid = ValidImage();
    // Byte 60 falls in the first section's data, which runs from 12 to 411, so the section
    // declares more words than are left.
    cases.push_back({"cut inside section data", Bytes(valid.begin(), valid.begin() + 60), "Corrupted firmware image"});
    // Leaves 442 bytes, so only two of the checksum's four are present.
    cases.push_back({"cut before checksum", Bytes(valid.begin(), valid.end() - 2), "Corrupted firmware image"});
    // Leaves 434 bytes, which ends the image halfway through the zero count that closes the
    // section list.
    cases.push_back({"cut before termination", Bytes(valid.begin(), valid.end() - 10), "Corrupted firmware image"});
    // The data pointer of an empty vector may be null, so the size has to be judged before any
    // byte is read.
    cases.push_back({"empty", Bytes{}, "Corrupted firmware image"});
    cases.push_back({"three bytes", Bytes{'C', 'Y', 0x1C}, "Corrupted firmware image"});
    Bytes trailing = valid;
    trailing.push_back(0);
    trailing.push_back(0);
    cases.push_back({"trailing bytes", trailing, "Corrupted firmware image"});
    Bytes flipped = valid;
    // Offset 20 is the low byte of the third data word, 0x03040506. Flipping its lowest bit makes
    // 06 into 07 and moves the sum by one, while the structure stays intact.
    flipped[20] ^= 0x01;  // inside the first section's data
    cases.push_back({"flipped data byte", flipped, "Checksum error in firmware binary"});
    // 0x40000001 words are 0x100000004 bytes: in 32-bit arithmetic that wraps to 4 bytes and
    // the section would appear to fit.
    Bytes wrapping{'C', 'Y', 0x1C, 0xB0};
    // With the length wrapped to 4 bytes the rest would be a consistent image: one word, a
    // terminator, an entry point and a matching checksum. Only a length check done in wider
    // arithmetic refuses it.
    vexo_test::PutU32(wrapping, 0x40000001);
    vexo_test::PutU32(wrapping, 0x100);
    vexo_test::PutU32(wrapping, 0xAABBCCDD);
    vexo_test::PutU32(wrapping, 0);
    vexo_test::PutU32(wrapping, 0x100);
    vexo_test::PutU32(wrapping, 0xAABBCCDD);
    cases.push_back({"section length wraps 32 bits", wrapping, "Corrupted firmware image"});
    Bytes two = valid;
    // The second image begins right where the first ends and is valid itself, which earns a
    // message of its own, unlike the stray bytes above.
    two.insert(two.end(), valid.begin(), valid.end());
    cases.push_back({"two images", two, "Firmware image must hold exactly one image"});
    // The data alone fills the limit, so the 24 bytes of header, section header and trailer take
    // the image over it.
    Bytes oversized = BuildFx3Image({{0x100, Words(cybootimage::kMaxFirmwareImageSize / 4)}}, 0x100);
    cases.push_back({"larger than 1 MiB", oversized, "File size exceeds maximum firmware image size"});
    return cases;
}

TEST(Fx3BootImage, ValidImageIsSummarised) {
    const Bytes image = ValidImage();
    const cybootimage::image_info info = cybootimage::validate_image(image.data(), image.size());
    EXPECT_EQ(info.entry_point, 0x40000100u);
    EXPECT_EQ(info.sections, 2u);
    // Counts section data only: 100 and 3 words of 4 bytes make 412, without headers or trailer.
    EXPECT_EQ(info.data_bytes, 412u);
}

TEST(Fx3BootImage, BadImagesAreRefusedBeforeAnyRequest) {
    for (const BadImageCase& c : BadImages()) {
        SCOPED_TRACE(c.name);
        try {
            cybootimage::validate_image(c.image.data(), c.image.size());
            ADD_FAILURE() << "validation accepted the image";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
        // The download driver must refuse the same image without writing or jumping.
        RecordingCommand command;
        cybootimage::usb_boot boot;
        boot.set_ep0_packet_size(64);
        try {
            // Both calls sit in one try block, so the test accepts a refusal from either, as long
            // as nothing has reached the recorder.
            boot.set_firmware_binary_image(c.image.data(), c.image.size());
            boot.perform(command);
            ADD_FAILURE() << "download accepted the image";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
        EXPECT_TRUE(command.writes.empty());
        EXPECT_TRUE(command.reads.empty());
        EXPECT_TRUE(command.jumps.empty());
    }
}

TEST(Fx3BootImage, ChecksumIsSumOfLittleEndianWordsModulo32Bits) {
    cybootimageimpl::checksum sum;
    const unsigned char data[] = {0xFF, 0xFF, 0xFF, 0xFF, 0x02, 0x00, 0x00, 0x00, 0xAA};
    sum.append_section(data, sizeof(data));  // the trailing partial word is not counted
    // 0xFFFFFFFF plus 2 wraps to 1. Counting the leftover 0xAA would give a different value.
    EXPECT_EQ(sum.value(), 1u);
}

TEST(Fx3BootImage, DownloadWritesChunksVerifiesAndJumps) {
    const Bytes image = ValidImage();
    RecordingCommand command;
    cybootimage::usb_boot boot;
    boot.set_ep0_packet_size(64);
    boot.set_firmware_binary_image(image.data(), image.size());
    boot.perform(command);

    // 100 words = 400 bytes = 6 chunks of 64 and one of 16; then 3 words in one chunk.
    ASSERT_EQ(command.writes.size(), 8u);
    ASSERT_EQ(command.reads.size(), 8u);
    EXPECT_EQ(command.writes[0].address, 0x40000000u);
    EXPECT_EQ(command.writes[1].address, 0x40000040u);
    // Six full chunks precede this one: 6 times 64 is 384, or 0x180.
    EXPECT_EQ(command.writes[6].address, 0x40000180u);
    EXPECT_EQ(command.writes[6].data.size(), 16u);
    EXPECT_EQ(command.writes[7].address, 0x40001000u);
    EXPECT_EQ(command.writes[7].data.size(), 12u);
    // Every written byte is the image's: first chunk starts right after the section header.
    EXPECT_EQ(command.writes[0].data, Bytes(image.begin() + 12, image.begin() + 12 + 64));
    // Pairs each read-back with the write of the same position, so every chunk must be verified at
    // its own address and over its full length.
    for (std::size_t i = 0; i < command.writes.size(); ++i) {
        EXPECT_EQ(command.reads[i].first, command.writes[i].address);
        EXPECT_EQ(command.reads[i].second, command.writes[i].data.size());
    }
    EXPECT_EQ(command.jumps, std::vector<uint32_t>{0x40000100u});
}

// The 16 data bytes fit in one chunk, so each recorded write is one attempt at the same chunk.
TEST(Fx3BootImage, ReadBackMismatchIsRetriedThenFails) {
    const Bytes image = BuildFx3Image({{0x200, Words(4)}}, 0x200);
    {
        RecordingCommand command;
        command.corrupt_reads = 2;
        cybootimage::usb_boot boot;
        boot.set_firmware_binary_image(image.data(), image.size());
        boot.perform(command);
        // Two falsified read-backs cost two attempts and the third succeeds: three writes, then
        // the jump.
        EXPECT_EQ(command.writes.size(), 3u);
        EXPECT_EQ(command.jumps.size(), 1u);
    }
    {
        RecordingCommand command;
        command.corrupt_reads = 3;
        cybootimage::usb_boot boot;
        boot.set_firmware_binary_image(image.data(), image.size());
        // The inner handler checks the message and throws again, because EXPECT_THROW itself looks
        // only at the type.
        EXPECT_THROW(
            {
                try {
                    boot.perform(command);
                } catch (const std::runtime_error& e) {
                    EXPECT_STREQ(e.what(), "Uploaded firmware data does not match downloaded data");
                    throw;
                }
            },
            std::runtime_error);
        // The third mismatch is final. No fourth write follows, and the device is not sent into
        // code that failed verification.
        EXPECT_EQ(command.writes.size(), 3u);
        EXPECT_TRUE(command.jumps.empty());
    }
}

TEST(Fx3BootImage, EntryPointZeroLoadsWithoutJump) {
    const Bytes image = BuildFx3Image({{0x300, Words(20)}}, 0);
    RecordingCommand command;
    cybootimage::usb_boot boot;
    boot.set_ep0_packet_size(512);
    boot.set_firmware_binary_image(image.data(), image.size());
    boot.perform(command);
    // 20 words are 80 bytes, which would take two chunks at a packet size of 64. The single write
    // shows that 512 is in effect.
    EXPECT_EQ(command.writes.size(), 1u);
    EXPECT_TRUE(command.jumps.empty());
}

TEST(Fx3BootImage, OnlyControlPacketSizes64And512AreAccepted) {
    cybootimage::usb_boot boot;
    EXPECT_NO_THROW(boot.set_ep0_packet_size(64));
    EXPECT_NO_THROW(boot.set_ep0_packet_size(512));
    for (unsigned short size : {0, 8, 100, 1024}) {
        try {
            boot.set_ep0_packet_size(size);
            ADD_FAILURE() << size;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "Invalid packet size " + std::to_string(size));
        }
    }
}

class FirmwareFile : public ::testing::Test {
protected:
    void SetUp() override {
        // The test name is part of the path, so tests of this fixture keep separate directories
        // even when they run side by side in different processes.
        dir_ = std::filesystem::temp_directory_path() /
               ("vexo-fx3-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir_);
    }
    // Runs after a failed expectation too, so files are not left behind.
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::string Write(const std::string& name, const Bytes& data) {
        const auto path = dir_ / name;
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before its path is returned. Binary mode keeps a 0x0A byte from being expanded on
        // Windows.
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data.data()),
                                                    static_cast<std::streamsize>(data.size()));
        return path.string();
    }
    std::filesystem::path dir_;
};

TEST_F(FirmwareFile, ValidFileIsReadValidatedAndLogged) {
    const Bytes image = ValidImage();
    const std::string path = Write("cyfxbndk_v3_2.img", image);
    // Must exist before the read, and at info verbosity, for the line naming the file to be
    // captured.
    vexo_test::LogCapture log(vexo::log::kVerbosityInfo);
    EXPECT_EQ(cywrapper::bootloader::ReadFirmwareFile(path), image);
    EXPECT_TRUE(log.Mentions(path)) << "the file used is not named in the log";
}

TEST_F(FirmwareFile, MissingOversizedAndCorruptFilesAreRefused) {
    EXPECT_THROW(cywrapper::bootloader::ReadFirmwareFile((dir_ / "absent.img").string()),
                 cywrapper::FirmwareDownloadError);

    // A sparse 64 MiB file: refused by its size alone, before anything is read.
    const auto big = dir_ / "big.img";
    // Writes one byte and closes the file, so that resize_file can extend it to 67108864 bytes
    // without the test supplying the data.
    std::ofstream(big, std::ios::binary).put('C');
    std::filesystem::resize_file(big, 64u << 20);
    try {
        cywrapper::bootloader::ReadFirmwareFile(big.string());
        ADD_FAILURE() << "oversized file accepted";
    } catch (const cywrapper::FirmwareDownloadError& e) {
        EXPECT_STREQ(e.what(), "File size exceeds maximum firmware image size");
    }

    Bytes corrupt = ValidImage();
    // Offset 30 lies in the fifth data word, 0x05060708, and turns its 06 into 16. The layout
    // still parses, so the checksum is what refuses it, and the same text must arrive as a
    // FirmwareDownloadError.
    corrupt[30] ^= 0x10;
    const std::string path = Write("corrupt.img", corrupt);
    try {
        cywrapper::bootloader::ReadFirmwareFile(path);
        ADD_FAILURE() << "corrupt file accepted";
    } catch (const cywrapper::FirmwareDownloadError& e) {
        EXPECT_STREQ(e.what(), "Checksum error in firmware binary");
    }
}

}  // namespace
