// The second family's configuration through the C interface against emulated detectors: YAML
// documents into the chips' register images and the pixel matrix, the matrix's length and
// read-back checks, the "CONF" delivery, the refused masks, and the configuration a chip refresh
// loads from the working directory.
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config_fixtures.hpp"
#include "kolp_fixture.hpp"
#include "test_kit/log_capture.hpp"
#include "vexo/acquisition.h"
#include "vexo/acquisition_tpx.h"
#include "vexo/chip.h"
#include "vexo/configuration.h"
#include "vexo_log/log.hpp"
#include "vexo_timepix/timepix.hpp"

namespace kolp_test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using vexo_config_test::YamlChip;
namespace dac = vexo_timepix::dac_codes;

constexpr std::size_t kChipPixels = 65536;
const std::vector<std::string> kIds = {"A08-W0100", "B08-W0101", "C08-W0102", "D08-W0103"};

// DAC values of chip c in the documents below (all within the 8-bit DACs' range).
unsigned DacValue(unsigned chip, std::size_t row) { return 10 * static_cast<unsigned>(row) + chip + 1; }

// A chip entry with every DAC (THL coarse 3 and fine 100) and the matrix of `seed`.
YamlChip Chip(unsigned chip, unsigned seed) {
    YamlChip entry;
    entry.id = kIds[chip];
    for (std::size_t k = 0; k < vexo_config_test::kYamlDacNames.size(); ++k) {
        const std::string& name = vexo_config_test::kYamlDacNames[k];
        // The two THL parts are picked out by name. Other rows take 10 * k + chip + 1, so a value
        // tells both its row and its chip: row 0 of chip 0 gets 1, row 13 of chip 3 gets 134.
        const unsigned value = name == "THLCoarse" ? 3u : name == "THLFine" ? 100u : DacValue(chip, k);
        entry.dacs.emplace_back(name, std::to_string(value));
    }
    // seed + chip gives neighbouring chips different matrices, so swapped chips would show. Sent
    // has to use the same sum.
    entry.matrix = vexo_config_test::MatrixText(vexo_config_test::GeneratedMatrix(seed + chip));
    return entry;
}

std::string Document(unsigned chips, unsigned seed, const std::function<void(YamlChip&)>& edit = {}) {
    std::vector<YamlChip> entries;
    for (unsigned c = 0; c < chips; ++c) {
        entries.push_back(Chip(c, seed));
        if (edit) edit(entries.back());
    }
    return vexo_config_test::YamlDocument(entries);
}

// What the device receives on 0x01 for these chips' matrices.
std::vector<std::uint8_t> Sent(unsigned chips, unsigned seed) {
    std::vector<std::uint8_t> out(chips * kChipPixels);
    for (unsigned c = 0; c < chips; ++c) {
        const auto m = vexo_config_test::GeneratedMatrix(seed + c);
        // Four chips travel interleaved in pixel pairs: bytes 0 and 1 are chip 0's first two
        // pixels, bytes 2 and 3 chip 1's, and so on in groups of 8 bytes. Pixel 5 of chip 2 lands
        // at 8 * 2 + 2 * 2 + 1 = 21. A single chip is sent in plain order, so its pixel 5 stays at
        // 5.
        for (std::size_t i = 0; i < kChipPixels; ++i)
            out[chips == 4 ? 8 * (i / 2) + 2 * c + i % 2 : c * kChipPixels + i] = m[i];
    }
    return out;
}

// The "CONF" deliveries: frame counts and threads.
struct ReadBacks {
    std::vector<unsigned long long> frames;
    std::vector<std::thread::id> threads;
    static void Callback(vexo_acq_t* acq, void* user) {
        auto& self = *static_cast<ReadBacks*>(user);
        unsigned long long count = 0;
        vexo_acq_tpx_get_frame_count(acq, &count);
        self.frames.push_back(count);
        self.threads.push_back(std::this_thread::get_id());
    }
};

// Holds the mismatches of the latest load, since assign replaces what an earlier one left, and
// counts the calls over several loads. A call without mismatches empties list but still raises
// calls.
struct Mismatches {
    std::vector<int> list;
    int calls = 0;
    static void Callback(const int* values, unsigned long long count, void* user) {
        auto& self = *static_cast<Mismatches*>(user);
        self.list.assign(values, values + count);
        ++self.calls;
    }
};

class KolpConfiguration : public KolpDevice {
protected:
    // The refresh makes the chips known, which loading requires, and also loads a matrix of its
    // own. Clearing the log afterwards leaves Steps() with the requests of the loads under test.
    // The function is void because ASSERT_EQ returns from the function around it.
    void Prepare(Board board) {
        Open(board);
        ASSERT_EQ(vexo_chip_refresh(ctx_), 0) << LastError();
        device_->ClearControlLog();
    }
    Outcome Load(const char* type, const std::string& document) {
        return Of(vexo_load_configuration(ctx_, type, document.c_str()));
    }
    // Decodes the register image held by the emulated chip, so it shows what reached the device
    // and not what the library believes it sent.
    int Dac(unsigned chip, dac::type code) { return vexo_timepix::DecodeDac(device_->Kolp().Fsr(chip).data(), code); }
    // The matrix must be in the device's order, as Sent builds it, unlike the per-chip text in a
    // document.
    Outcome LoadMatrix(const std::vector<std::uint8_t>& matrix, Mismatches& result) {
        return Of(vexo_load_configuration_matrix(ctx_, reinterpret_cast<const char*>(matrix.data()), matrix.size(),
                                                 &Mismatches::Callback, &result));
    }
};

TEST_F(KolpConfiguration, DocumentsSetTheDacsAndTheMatrixOfEveryChip) {
    for (const Board& board : {Board{3, 1}, Board{8, 4}}) {
        SCOPED_TRACE(::testing::Message() << board);
        Prepare(board);
        // A new seed for each type makes the expected matrix differ from the previous one, so a
        // load that sent nothing would fail the comparison.
        unsigned seed = 1;
        for (const char* type : {"yml", "yaml", "YAML"}) {
            SCOPED_TRACE(type);
            vexo_test::LogCapture log(vexo::log::kVerbosityInfo);
            ASSERT_EQ(Load(type, Document(board.chips, seed)), Outcome{});
            EXPECT_EQ(device_->Kolp().LastMatrix(), Sent(board.chips, seed));
            EXPECT_TRUE(log.Has(vexo::log::kVerbosityInfo, "Loading configuration from memory."));
            EXPECT_TRUE(log.Has(vexo::log::kVerbosityInfo, fmt::format("Digital pixel test: 0 bad out of {} total.",
                                                                       board.chips * kChipPixels)));
            for (unsigned c = 0; c < board.chips; ++c) {
                // The coarse part counts in steps of 1024: 3 * 1024 + 100 = 3172.
                EXPECT_EQ(Dac(c, dac::THL), 3172) << c;
                EXPECT_EQ(Dac(c, dac::IKrum), static_cast<int>(DacValue(c, 0))) << c;
                EXPECT_EQ(Dac(c, dac::RefLVDS), static_cast<int>(DacValue(c, 13))) << c;
            }
            ++seed;
        }
        // The document itself is valid, so the type alone causes the refusal. Case is not simply
        // ignored: "YAML" passes above while "YML" does not.
        for (const char* type : {"YML", "xml"})
            EXPECT_EQ(Load(type, Document(board.chips, 9)), (Outcome{-3, "Unknown configuration type"})) << type;
    }
}

TEST_F(KolpConfiguration, AMissingDacIsLoggedAndTheOthersApply) {
    Prepare({8, 1});
    ASSERT_EQ(Load("yml", Document(1, 1)), Outcome{});
    const int hist_before = Dac(0, dac::Hist);
    vexo_test::LogCapture log(vexo::log::kVerbosityError);
    ASSERT_EQ(Load("yml", Document(1, 2,
                                   [](YamlChip& chip) {
                                       // The Hist row disappears and Ikrum becomes 77 instead of
                                       // the usual 1, so the changed value proves that the
                                       // remaining DACs are still written. The document's new seed
                                       // proves the same for the matrix.
                                       std::erase_if(chip.dacs, [](const auto& d) { return d.first == "Hist"; });
                                       for (auto& d : chip.dacs)
                                           if (d.first == "Ikrum") d.second = "77";
                                   })),
              Outcome{});
    EXPECT_EQ(log.CountAt(vexo::log::kVerbosityError), 1u);
    EXPECT_TRUE(log.Mentions("Failed to obtain configuration data: "));
    EXPECT_EQ(Dac(0, dac::Hist), hist_before);
    EXPECT_EQ(Dac(0, dac::IKrum), 77);
    EXPECT_EQ(device_->Kolp().LastMatrix(), Sent(1, 2));
}

TEST_F(KolpConfiguration, RefusedDocumentsSendNothing) {
    Prepare({7, 4});
    const int writes = device_->Kolp().FsrWrites();
    // Builds an edit that overwrites one DAC. The returned lambda copies the two pointers and not
    // the text, so the arguments must outlive it, as string literals do.
    auto set = [](const char* name, const char* value) {
        return [=](YamlChip& chip) {
            for (auto& d : chip.dacs)
                if (d.first == name) d.second = value;
        };
    };
    struct Case {
        std::string name;
        std::function<void(YamlChip&)> edit;
        Outcome expected;
    };
    // The edit reaches all four entries, and the error names the first chip. 1024 and 16 are one
    // past the largest values of a 10-bit fine part and a 4-bit coarse part.
    const Case cases[] = {
        {"short pixel list", [](YamlChip& chip) { chip.matrix = "1 2 3"; },
         {-1, "Pixel configuration is invalid for chip A08-W0100"}},
        {"THL fine above its field", set("THLFine", "1024"),
         {-3, "THL of chip A08-W0100 out of range: coarse 3, fine 1024"}},
        {"THL coarse above its field", set("THLCoarse", "16"),
         {-3, "THL of chip A08-W0100 out of range: coarse 16, fine 100"}},
    };
    for (const Case& c : cases) EXPECT_EQ(Load("yml", Document(4, 1, c.edit)), c.expected) << c.name;
    {
        vexo_test::LogCapture log(vexo::log::kVerbosityError);
        EXPECT_EQ(Load("yml", "chip: [").code, -1);
        EXPECT_TRUE(log.Mentions("Failed to load configuration: "));
    }
    EXPECT_EQ(device_->Kolp().FsrWrites(), writes);
    EXPECT_THAT(Steps(), IsEmpty());
}

TEST_F(KolpConfiguration, NothingIsLoadedBeforeTheChipsAreKnown) {
    // Open is used without Prepare, so no refresh has happened. Both inputs below would fit this
    // one chip, which leaves the unknown chips as the reason for the refusal.
    Open({3, 1});
    Mismatches result;
    const Outcome refused{-1, "No chips are known: refresh the chips first"};
    EXPECT_EQ(Load("yml", Document(1, 1)), refused);
    EXPECT_EQ(LoadMatrix(Sent(1, 1), result), refused);
    EXPECT_EQ(result.calls, 0);
    EXPECT_THAT(Steps(), IsEmpty());
}

TEST_F(KolpConfiguration, MatrixLengthReadBackChecksAndTheirLists) {
    for (const Board& board : {Board{3, 1}, Board{8, 4}}) {
        SCOPED_TRACE(::testing::Message() << board);
        Prepare(board);
        const bool one = board.chips == 1;
        Mismatches result;
        const std::vector<std::uint8_t> wrong(one ? 4 * kChipPixels : kChipPixels, 0x10);
        // The counts in the message are hexadecimal: 10000 stands for 65536 pixels and 40000 for
        // 262144. Each board was given the other board's length.
        EXPECT_EQ(LoadMatrix(wrong, result),
                  (Outcome{-1, one ? "SZUQ configuration matrix must have 10000 pixels, provided pixel count == 40000"
                                   : "QZUQ configuration matrix must have 40000 pixels, provided pixel count == 10000"}));
        EXPECT_EQ(result.calls, 0);
        EXPECT_THAT(Steps(), IsEmpty());

        const std::vector<std::uint8_t> matrix = Sent(board.chips, 5);
        {
            vexo_test::LogCapture log(vexo::log::kVerbosityInfo);
            ASSERT_EQ(LoadMatrix(matrix, result), Outcome{});
            // The callback runs once even when there is nothing to list.
            EXPECT_EQ(result.calls, 1);
            EXPECT_THAT(result.list, IsEmpty());
            EXPECT_EQ(device_->Kolp().LastMatrix(), matrix);
            EXPECT_EQ(log.CountAt(vexo::log::kVerbosityWarning), 0u);
        }
        {
            vexo_test::LogCapture log(vexo::log::kVerbosityWarning);
            // The corruption hits a single read-back, as the loads further down get an empty list
            // again. A differing pixel is reported as a warning, so the load still returns
            // success.
            device_->Kolp().CorruptReadBackPixel(5);
            ASSERT_EQ(LoadMatrix(matrix, result), Outcome{});
            // Four chips' pixels are checked but not listed.
            if (one) {
                EXPECT_THAT(result.list, ElementsAre(5));
            } else {
                EXPECT_THAT(result.list, IsEmpty());
            }
            EXPECT_TRUE(log.Has(vexo::log::kVerbosityWarning,
                                fmt::format("Digital pixel test: 1 bad out of {} total.", matrix.size())));
        }
        // A read-back cut short, or a matrix the device refuses with a halt, fails; the next load
        // is not confused by what the failed one left.
        device_->Kolp().ShortenNextReadBack(100);
        EXPECT_EQ(LoadMatrix(matrix, result), (Outcome{-1, "Pixel configuration readback failed"}));
        ASSERT_EQ(LoadMatrix(matrix, result), Outcome{});
        EXPECT_THAT(result.list, IsEmpty());
        device_->Kolp().HaltNextMatrixWrite();
        // Read before the load, so an equal count afterwards means that the device took no matrix.
        const int writes = device_->Kolp().MatrixWrites();
        EXPECT_EQ(LoadMatrix(matrix, result).code, -1);
        EXPECT_EQ(device_->Kolp().MatrixWrites(), writes);
        // Seed 6 instead of 5, so the matrix checked next cannot be one left by an earlier load.
        ASSERT_EQ(LoadMatrix(Sent(board.chips, 6), result), Outcome{});
        EXPECT_EQ(device_->Kolp().LastMatrix(), Sent(board.chips, 6));
    }
}

TEST_F(KolpConfiguration, TheReadBackReachesTheConfCallbackOncePerLoadOnTheLoadingThread) {
    for (const Board& board : {Board{3, 1}, Board{8, 4}}) {
        SCOPED_TRACE(::testing::Message() << board);
        Prepare(board);
        ReadBacks read_backs;
        // Registered after Prepare, so the matrix that the refresh loads is not counted.
        ASSERT_EQ(vexo_acq_set_data_callback(ctx_, "CONF", &ReadBacks::Callback, &read_backs), 0);
        ASSERT_EQ(Load("yml", Document(board.chips, 3)), Outcome{});
        Mismatches result;
        ASSERT_EQ(LoadMatrix(Sent(board.chips, 4), result), Outcome{});
        // Parentheses select the count-and-value constructor: two entries, one for the document
        // and one for the matrix, each with the number of chips as its frame count. Braces would
        // make a list of the two numbers instead.
        EXPECT_EQ(read_backs.frames, (std::vector<unsigned long long>(2, board.chips)));
        EXPECT_EQ(read_backs.threads, (std::vector<std::thread::id>(2, std::this_thread::get_id())));
        // read_backs ends with this round while the context stays open until the next Open or
        // TearDown, so its address has to be withdrawn first.
        ASSERT_EQ(vexo_acq_set_data_callback(ctx_, "CONF", nullptr, nullptr), 0);
    }
}

TEST_F(KolpConfiguration, PixelMasksAreRefused) {
    Prepare({3, 1});
    pixel_mask_size size{};
    std::vector<std::uint8_t> bytes(16);
    pixel_mask mask{bytes.data(), bytes.size()};
    std::size_t length = 0;
    EXPECT_EQ(Of(vexo_get_pixel_mask_size(ctx_, &size)),
              (Outcome{-2, "GetPixelMasksCount function is not implemented on KOLP!"}));
    EXPECT_EQ(Of(vexo_get_pixel_mask(ctx_, &mask, &length)),
              (Outcome{-2, "Get masks function is not implemented on KOLP!"}));
    EXPECT_EQ(Of(vexo_set_pixel_mask(ctx_, &mask)), (Outcome{-2, "Set masks function is not implemented on KOLP!"}));
}

// Runs in a directory of its own, where the first chip's configuration may lie.
class KolpDefaultConfiguration : public KolpConfiguration {
protected:
    // The working directory belongs to the whole process, so the old one is kept for TearDown. The
    // change comes before the test body opens a device.
    void SetUp() override {
        previous_ = std::filesystem::current_path();
        std::filesystem::current_path(dir_.path());
    }
    // Closes the device first, then leaves the directory before dir_ is destroyed.
    void TearDown() override {
        KolpConfiguration::TearDown();
        std::filesystem::current_path(previous_);
    }
    vexo_config_test::TempDir dir_;
    std::filesystem::path previous_;
};

TEST_F(KolpDefaultConfiguration, RefreshLoadsTheFirstChipsFileOrTheDefaultMatrix) {
    for (const Board& board : {Board{3, 1}, Board{8, 4}}) {
        SCOPED_TRACE(::testing::Message() << board);
        {
            vexo_test::LogCapture log(vexo::log::kVerbosityWarning);
            // No file exists yet, so the refresh inside Prepare falls back to a matrix with 0x82
            // in every pixel. The log capture has to be in place before this call to see the
            // warning.
            Prepare(board);
            EXPECT_TRUE(log.Has(vexo::log::kVerbosityWarning, "No default configuration was found."));
            EXPECT_EQ(device_->Kolp().LastMatrix(), std::vector<std::uint8_t>(board.chips * kChipPixels, 0x82));
        }
        // One file, named after the first chip, carries the entries of all the board's chips. The
        // last chip's THL is checked below for that reason.
        vexo_config_test::WriteFile(dir_.path() / (kIds[0] + ".yml"), Document(board.chips, 6));
        vexo_test::LogCapture log(vexo::log::kVerbosityInfo);
        ASSERT_EQ(vexo_chip_refresh(ctx_), 0) << LastError();
        EXPECT_TRUE(log.Has(vexo::log::kVerbosityInfo, "Found default configuration file \"" + kIds[0] + ".yml\""));
        EXPECT_EQ(device_->Kolp().LastMatrix(), Sent(board.chips, 6));
        EXPECT_EQ(Dac(board.chips - 1, dac::THL), 3172);
        // The next board has the same first id, so a file left here would spoil its check that
        // none was found.
        std::filesystem::remove(dir_.path() / (kIds[0] + ".yml"));
    }
}

}  // namespace
}  // namespace kolp_test
