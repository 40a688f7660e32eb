/*
 * Checks that the spec text "type=3" parses to device type 3.
 */
#include <gtest/gtest.h>
#include "vexo_emu/emulator.hpp"
TEST(Spec, Placeholder) { EXPECT_EQ(vexo_emu::ParseDeviceSpec("type=3").device_type, 3); }
