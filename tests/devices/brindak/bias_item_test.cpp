// Records of the bias parameter block by position: a record counts only when its size byte and
// the value bytes a reader uses lie inside what was read, so no name near the end of the block
// sends the reader past it (the sanitizer run stops at any read outside the array).
#include <array>
#include <cstdint>
#include <cstring>

#include <gtest/gtest.h>

#include "vexo_usbdev/bndk_v2_x.hpp"

namespace {

struct Place {
    const char* name;
    std::size_t at;          // the name's start
    std::uint8_t size;       // written at at + 29 when that lies in the block
    std::size_t max_value;   // bytes the reader uses at most
    bool found;
};

const Place kPlaces[] = {
    {"start", 4, 4, 4, true},
    {"value_ends_at_the_last_byte_read", 986, 4, 4, true},
    {"value_one_past_what_was_read", 987, 4, 4, false},
    {"long_size_but_short_use", 986, 200, 4, true},
    {"byte_value_at_the_last_byte_read", 989, 1, 1, true},
    {"byte_value_past_what_was_read", 990, 1, 1, false},
    {"size_byte_past_what_was_read", 991, 1, 1, false},
    {"size_byte_past_the_buffer", 1005, 1, 1, false},
    {"name_at_the_very_end", 1017, 1, 4, false},
};

TEST(BiasBlockRecords, CountOnlyInsideWhatWasRead) {
    for (const Place& p : kPlaces) {
        SCOPED_TRACE(p.name);
        std::array<std::uint8_t, 1024> block{};
        const char name[] = "BiasMax";
        std::memcpy(block.data() + p.at, name, std::min<std::size_t>(7, block.size() - p.at));
        if (p.at + 29 < block.size()) block[p.at + 29] = p.size;
        const auto [value, size] = vexo_usbdev::getBiasItem(block, "BiasMax", p.max_value, 1020);
        if (p.found) {
            EXPECT_EQ(value, block.data() + p.at + 30);
            EXPECT_EQ(size, p.size);
        } else {
            EXPECT_EQ(value, nullptr);
        }
    }
}

TEST(BiasBlockRecords, AbsentNamesAndFirstOccurrence) {
    std::array<std::uint8_t, 1024> block{};
    EXPECT_EQ(vexo_usbdev::getBiasItem(block, "BiasMin", 4).first, nullptr);
    std::memcpy(block.data() + 100, "BiasMin", 7);
    block[129] = 4;
    std::memcpy(block.data() + 40, "BiasMin", 7);
    block[69] = 2;
    const auto [value, size] = vexo_usbdev::getBiasItem(block, "BiasMin", 4);
    EXPECT_EQ(value, block.data() + 70);
    EXPECT_EQ(size, 2);
}

}  // namespace
