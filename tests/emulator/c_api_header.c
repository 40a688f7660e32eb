/* The C interface must compile as C. */
#include "vexo_emu/emulator_c.h"

int vexo_emu_test_c_header_compiles(void) { return vexo_emu_last_error() == 0; }
