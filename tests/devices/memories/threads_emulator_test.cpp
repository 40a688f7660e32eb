// Two threads reading and programming one memory through vexo_flash_*: each programs its own
// sector (page, for the EEPROM) and reads it back, starting together so that the first calls
// also race for the lazily read layout. Without the driver's lock, commands composed in the
// S25FS128S's shared buffer mix, the generic flash's block configurations interleave, and an
// EEPROM page write lands in the other thread's write cycle.
#include <chrono>
#include <cstdint>
#include <future>
#include <latch>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "memory_fixture.hpp"

namespace memories_test {
namespace {

using namespace std::chrono_literals;

struct Shared {
    const char* name;
    int type;
    std::string id;
    std::uint32_t areas[2];
    std::size_t length;
};

class TwoThreads : public MemoryDevice, public ::testing::WithParamInterface<Shared> {};

TEST_P(TwoThreads, KeepEachOthersDataIntact) {
    const Shared& s = GetParam();
    Open(s.type, [](vexo_emu::Device& d) {
        d.Eeprom(0).SetWriteCycle(1ms);
        d.Flash(0, 0).SetLayout(4);
    });
    constexpr int kRounds = 4;
    std::latch start(2);
    auto worker = [&](int who) {
        std::vector<std::string> failures;
        start.arrive_and_wait();
        const Answer regions = RegionCount(s.id);
        if (regions.code != 0) failures.push_back("regions: " + regions.error);
        for (int round = 0; round < kRounds; ++round) {
            const auto data = Pattern(s.length, static_cast<unsigned>(who * 100 + round));
            const Outcome p = Program(s.id, s.areas[who], data);
            if (p.code != 0) failures.push_back("program: " + p.error);
            const Outcome r = Read(s.id, s.areas[who], s.length);
            if (r.code != 0) failures.push_back("read: " + r.error);
            else if (r.data != data) failures.push_back("read back differs in round " + std::to_string(round));
        }
        return failures;
    };
    auto a = std::async(std::launch::async, worker, 0);
    auto b = std::async(std::launch::async, worker, 1);
    ASSERT_EQ(a.wait_for(120s), std::future_status::ready);
    ASSERT_EQ(b.wait_for(120s), std::future_status::ready);
    EXPECT_EQ(a.get(), std::vector<std::string>{});
    EXPECT_EQ(b.get(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(OneMemory, TwoThreads,
                         ::testing::Values(Shared{"eeprom", 5, EepromId(0), {0x0000, 0x1000}, 300},
                                           Shared{"spi_flash", 5, SpiFlashId(0), {0x10000, 0x20000}, 600},
                                           Shared{"generic_flash", 8, kGenericId, {0x8000, 0x18000}, 1200}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace memories_test
