// Decoding of the device status word, and the code tables of the controller's firmware, its
// I2C block, the FPGA's AXI bus, the FPGA software and the second family.
#include "cyrequests/errors.hpp"

#include <algorithm>
#include <iterator>

#include <fmt/format.h>

#include "kolprequests/requests.hpp"

namespace cyrequests::impl {
namespace {

// One row of a code table. Find hands out the text pointer itself without a copy, so a row's text
// has to live as long as the program, as string literals do.
struct CodeText {
    int code;
    const char* text;
};

// Searches the rows one after another, so a table may have gaps and needs no particular order; if
// a code appeared twice, the first row would win. The array is taken by reference to let the
// compiler deduce its length. A code without a row gives the caller's text for unknown codes: 25
// is missing from the Xilinx table, for example, and comes back as "Unknown Xilinx software status
// code".
template <std::size_t N>
const char* Find(const CodeText (&table)[N], int code, const char* unknown) {
    const auto it = std::find_if(std::begin(table), std::end(table), [code](const CodeText& row) { return row.code == code; });
    // The end position is tested before it is read, as there is no row behind it.
    return it == std::end(table) ? unknown : it->text;
}

// The FX3 SDK's CyU3PErrorCode_t with the SDK's description of each code.
constexpr CodeText kCypressErrorCodes[] = {
    {0, "Success code"},
    {1, "The OS object being accessed has been deleted."},
    {2, "Bad memory pool passed to a function."},
    {3, "Bad (NULL or unaligned) pointer passed to a function."},
    {4, "Non-zero wait requested from interrupt context."},
    {5, "Invalid size value passed into a function."},
    {6, "Invalid event group passed into a function."},
    {7, "Failed to set/get the event flags specified."},
    {8, "Invalid task option value specified for the function."},
    {9, "Invalid message queue passed to a function."},
    {10, "The message queue being read is empty."},
    {11, "The message queue being written to is full."},
    {12, "Invalid semaphore pointer passed to a function."},
    {13, "The semaphore get operation failed."},
    {14, "Invalid thread pointer passed to a function."},
    {15, "Invalid thread priority value passed to a function."},
    {16, "Failed to allocate memory."},
    {17, "Failed to delete an object because it is not idle."},
    {18, "Failed to resume a thread."},
    {19, "OS function failed because the current caller is not allowed."},
    {20, "Failed to suspend a thread."},
    {21, "Invalid timer pointer passed to a function."},
    {22, "Invalid (0) tick value passed to a timer function."},
    {23, "Failed to activate a timer."},
    {24, "Invalid thread pre-emption threshold specified."},
    {25, "Thread suspension was cancelled."},
    {26, "Wait operation was aborted."},
    {27, "Failed to abort a wait operation."},
    {28, "Invalid mutex pointer passed to a function."},
    {29, "Failed to get a mutex."},
    {30, "Failed to put a mutex because it is not currently owned."},
    {31, "Invalid priority inheritance option specified."},
    {32, "Operation was not completed."},
    {64, "One or more parameters to a function are invalid."},
    {65, "A null pointer has been passed in unexpectedly."},
    {66, "The object/module being referred to has not been started."},
    {67, "An object/module that is already active is being started."},
    {68, "Object/module being referred to has not been configured."},
    {69, "Timeout on relevant operation."},
    {70, "Operation requested is not supported in current mode."},
    {71, "Invalid function call sequence."},
    {72, "Function call failed as it was aborted by another thread/isr."},
    {73, "DMA engine failure."},
    {74, "Failure due to a non-specific system error."},
    {75, "Bad index value."},
    {76, "Invalid enumeration method specified."},
    {77, "Invalid configuration specified."},
    {78, "Internal DMA channel creation failed."},
    {79, "Internal DMA channel destroy failed."},
    {80, "Invalid descriptor type specified."},
    {81, "USB transfer was cancelled."},
    {82, "When a USB feature like remote wakeup is not enabled."},
    {83, "When a USB request / data transfer is stalled by the host."},
    {84, "When a block accessed for read/write is failed."},
    {85, "Loss of bus arbitration, typically I2C."},
    {86, "Failed to enter standby mode because one or more wakeup events are active."},
    {96, "Card voltage range not supported."},
    {97, "Card sent wrong response to a command."},
    {98, "Unsupported card type."},
    {99, "Card is in wrong state to process the command."},
    {100, "Command not supported by card."},
    {101, "CRC error detected on card data."},
    {102, "Out of range address provided by card."},
    {103, "Invalid partition specified."},
    {104, "Invalid storage device specified."},
    {105, "Device is already partitioned."},
    {106, "Device is not partitioned."},
    {107, "Invalid partition operation requested."},
    {108, "Read/write operation was aborted."},
    {109, "Write protected device."},
    {110, "Storage module initialization failed."},
    {111, "Card is locked."},
    {112, "Card lock/unlock operation failed."},
    {113, "Card force erase operation failed."},
    {114, "Invalid block size requested."},
    {115, "Invalid clock frequency setting."},
    {116, "Card is not active."},
    {117, "Card is not present."},
    {118, "Card command did not complete in time."},
    {119, "Card data transfer did not complete in time."},
    {120, "Card read failed."},
    {121, "Card write failed."},
    {122, "Card erase failed."},
    {123, "Card or partition is busy."},
    {124, "Card initialization failed."},
    {125, "Card is in a deep sleep state."},
    {126, "Card was removed during the operation."},
    {127, "Storage driver is busy."},
    {254, "No re-enumeration is required."},
    {255, "Operation is disabled."},
};

// The FX3 SDK's CyU3PI2cError_t.
constexpr CodeText kCypressI2cErrorCodes[] = {
    {0, "Slave NACK-ed the zeroth byte of the preamble."},
    {1, "Slave NACK-ed the first byte of the preamble."},
    {2, "Slave NACK-ed the second byte of the preamble."},
    {3, "Slave NACK-ed the third byte of the preamble."},
    {4, "Slave NACK-ed the fourth byte of the preamble."},
    {5, "Slave NACK-ed the fifth byte of the preamble."},
    {6, "Slave NACK-ed the sixth byte of the preamble."},
    {7, "Slave NACK-ed the seventh byte of the preamble."},
    {8, "Slave sent a NACK during the data phase of a transfer."},
    {9, "Poll operation has exited due to the slave returning an ACK or a NACK handshake."},
    {10, "Poll operation with address repetition timed out."},
    {11, "Underflow in buffer during transmit/write operation."},
    {12, "Overflow of buffer during transmit operation."},
    {13, "Underflow in buffer during receive/read operation."},
    {14, "Overflow of buffer during receive operation."},
};

// These are the four values of the AXI bus's two-bit response, so the table has no gaps; a larger
// number can only come from a damaged or unexpected status word and gets the unknown text.
constexpr CodeText kAxiResponseCodes[] = {
    {0, "Normal access success"},
    {1, "Exclusive access okay"},
    {2, "Slave error"},
    {3, "Decode error"},
};

// Xilinx's standalone driver library status list (XST_*): the name for 0-31, the library's
// description for the others.
constexpr CodeText kXilinxStatusCodes[] = {
    {0, "XST_SUCCESS"},
    {1, "XST_FAILURE"},
    {2, "XST_DEVICE_NOT_FOUND"},
    {3, "XST_DEVICE_BLOCK_NOT_FOUND"},
    {4, "XST_INVALID_VERSION"},
    {5, "XST_DEVICE_IS_STARTED"},
    {6, "XST_DEVICE_IS_STOPPED"},
    {7, "XST_FIFO_ERROR"},
    {8, "XST_RESET_ERROR"},
    {9, "XST_DMA_ERROR"},
    {10, "XST_NOT_POLLED"},
    {11, "XST_FIFO_NO_ROOM"},
    {12, "XST_BUFFER_TOO_SMALL"},
    {13, "XST_NO_DATA"},
    {14, "XST_REGISTER_ERROR"},
    {15, "XST_INVALID_PARAM"},
    {16, "XST_NOT_SGDMA"},
    {17, "XST_LOOPBACK_ERROR"},
    {18, "XST_NO_CALLBACK"},
    {19, "XST_NO_FEATURE"},
    {20, "XST_NOT_INTERRUPT"},
    {21, "XST_DEVICE_BUSY"},
    {22, "XST_ERROR_COUNT_MAX"},
    {23, "XST_IS_STARTED"},
    {24, "XST_IS_STOPPED"},
    {26, "XST_DATA_LOST"},
    {27, "XST_RECV_ERROR"},
    {28, "XST_SEND_ERROR"},
    {29, "XST_NOT_ENABLED"},
    {30, "XST_NO_ACCESS"},
    {31, "XST_TIMEOUT"},
    {401, "Memory test failed"},
    {501, "Not enough data in FIFO"},
    {502, "Not enough room in FIFO"},
    {503, "Self test, a register value was invalid after reset"},
    {504, "Generic packet FIFO error"},
    {505, "Packet FIFO is reporting empty and full simultaneously"},
    {511, "Self test, DMA transfer failed"},
    {512, "Self test, a register value was not valid after reset"},
    {513, "Scatter gather list contains no buffer descriptors ready to be processed"},
    {514, "Scatter gather not stopped"},
    {515, "Scatter gather not running"},
    {517, "All the buffer descriptors of the scatter gather list are being used"},
    {518, "The scatter gather buffer descriptor which is to be copied over in the scatter list is locked"},
    {519, "No buffer descriptors have been put into the scatter gather list to be committed"},
    {521, "The packet count threshold specified was larger than the total number of buffer descriptors in the scatter gather list"},
    {522, "The scatter gather list has already been created"},
    {523, "No scatter gather list has been created"},
    {524, "The buffer descriptor which was being started was not committed to the list"},
    {525, "The buffer descriptor to start has already been used by the hardware so it can't be reused"},
    {526, "General purpose list access error"},
    {527, "General buffer descriptor error"},
    {531, "An invalid register width was passed into the function"},
    {532, "The value of a register at reset was not valid"},
    {533, "A write to the device interrupt status register did not read back correctly"},
    {534, "The device interrupt status register did not reset when acked"},
    {535, "The device interrupt enable register was not updated when other registers changed"},
    {536, "A write to the IP interrupt status register did not read back correctly"},
    {537, "The IP interrupt status register did not reset when acked"},
    {538, "IP interrupt enable register was not updated correctly when other registers changed"},
    {539, "Device pending register did not indicate the expected value"},
    {540, "Device ID register did not indicate the expected value"},
    {541, "Generic IPIF error"},
    {1001, "Memory space is not big enough to hold the minimum number of buffers or descriptors"},
    {1002, "Memory allocation failed"},
    {1003, "MII read error"},
    {1004, "An MII operation is in progress"},
    {1005, "Driver is out of buffers"},
    {1006, "Invalid driver init string"},
    {1007, "Excess deferral or late collision on polled send"},
    {1051, "Error during UART initialization"},
    {1052, "Error during UART start"},
    {1053, "Error during UART configuration"},
    {1054, "UART test failed"},
    {1055, "Baud rate not supported"},
    {1056, "Baud rate out of range"},
    {1076, "Self test failed"},
    {1077, "Bus found busy"},
    {1078, "Mastersend attempted with general call address"},
    {1079, "A reset of the status register did not read back correctly"},
    {1080, "A reset of the transmit FIFO register did not read back correctly"},
    {1081, "A reset of the receive FIFO register did not read back correctly"},
    {1082, "A reset of the ten bit address register did not read back correctly"},
    {1083, "Read of the control register didn't return the value written"},
    {1084, "Read of the data transmit register didn't return the value written"},
    {1085, "Read of the data receive register didn't return the value written"},
    {1086, "Read of the address register didn't return the value written"},
    {1087, "Read of the ten bit address register didn't return the written value"},
    {1088, "The device isn't a slave"},
    {1089, "Arbitration lost for master"},
    {1101, "The error counters in the ATM controller hit the max value which requires the statistics to be cleared"},
    {1126, "Flash is erasing or programming"},
    {1127, "Flash is ready for commands"},
    {1128, "Flash had detected an internal error. Use XFlash_DeviceControl to retrieve device specific codes"},
    {1129, "Flash is in suspended erase state"},
    {1130, "Flash is in suspended write state"},
    {1131, "Flash type not supported by driver"},
    {1132, "Operation not supported"},
    {1133, "Too many erase regions"},
    {1134, "Programming or erase operation aborted due to a timeout"},
    {1135, "Accessed flash outside its addressable range"},
    {1136, "Write alignment error"},
    {1137, "Couldn't return immediately from write/erase function with XFL_NON_BLOCKING_WRITE/ERASE option cleared"},
    {1138, "Failed to query the device"},
    {1151, "Device configured as slave while another master drove the slave select"},
    {1152, "Data transfer is complete"},
    {1153, "Slave underruns transmit register"},
    {1154, "Device overruns receive register"},
    {1155, "No slave has been selected yet"},
    {1156, "More than one slave is being selected"},
    {1157, "Operation is valid only as master"},
    {1158, "Device is configured as slave-only"},
    {1159, "Slave selected while disabled"},
    {1160, "Device has been addressed as slave"},
    {1161, "Device received data in slave mode"},
    {1162, "Unrecognised command - qspi only"},
    {1163, "Controller completed polling the device for status"},
    {1176, "A priority level was specified that is not valid"},
    {1177, "The arbiter is not suspended"},
    {1178, "Parking was not enabled"},
    {1179, "The arbiter is not in fixed priority mode"},
    {1201, "Self test failed"},
    {1202, "Interrupt already in use"},
    {1226, "Self test failed"},
    {1251, "Self test failed"},
    {1276, "Self test failed"},
    {1301, "Self test failed"},
    {1326, "Self test failed"},
    {1351, "A lock could not be acquired"},
    {1361, "Invalid address"},
    {1400, "Transmit error"},
    {1401, "Transmit busy"},
    {1402, "Buffer is locked"},
    {1403, "No buffer available"},
    {1410, "USB device is already configured"},
    {1411, "Buffer is not aligned"},
    {1412, "No descriptor available"},
    {1413, "Buffer is too big"},
    {1414, "No buffer available"},
    {1421, "Write done"},
    {1430, "DMA access is not allowed"},
    {1441, "Flash is erasing or programming"},
    {1442, "Flash is ready for commands"},
    {1443, "Flash had detected an internal error"},
    {1444, "Flash type not supported by driver"},
    {1445, "Operation not supported"},
    {1446, "Programming or erase operation aborted due to a timeout"},
    {1447, "Accessed flash outside its addressable range"},
    {1448, "Write alignment error"},
    {1449, "Failed to read the parameter page of the device"},
    {1450, "Flash page buffer error"},
    {1451, "Flash is write protected"},
};

// Stops the build when a row is lost or added by accident in these long tables. Only the number of
// rows is compared, so a wrong code or text still passes, and so does one row dropped while
// another is doubled. Whoever adds a row on purpose has to raise the number here.
static_assert(std::size(kCypressErrorCodes) == 90);
static_assert(std::size(kCypressI2cErrorCodes) == 15);
static_assert(std::size(kXilinxStatusCodes) == 152);

}  // namespace

// The four overloads differ only in the enum type, which selects the table. That type matters
// because the same number means different things: 2 is a bad memory pool for the controller's
// firmware, a refused second preamble byte for I2C, a slave error for AXI and XST_DEVICE_NOT_FOUND
// for Xilinx. None of them returns null, so the result can go straight into a format string.
const char* TranslateError(cypress_error_codes code) {
    return Find(kCypressErrorCodes, static_cast<int>(code), "Unknown CyU3PErrorCode_t");
}
const char* TranslateError(cypress_i2c_error_codes code) {
    return Find(kCypressI2cErrorCodes, static_cast<int>(code), "Unknown CyU3PI2cError_t");
}
const char* TranslateError(axi_response_code code) {
    return Find(kAxiResponseCodes, static_cast<int>(code), "Unknown AXI response code");
}
const char* TranslateError(xilinx_status_code code) {
    return Find(kXilinxStatusCodes, static_cast<int>(code), "Unknown Xilinx software status code");
}

// Turns a status word into nothing or an exception. The top byte tells which part of the device
// reported, the lower 24 bits hold that part's own code, and each category has its own exception
// type so that callers can tell them apart. The reader is called exactly once, so every decision
// below is about the same word even if the device's status changes meanwhile. Whatever the reader
// itself throws passes through unchanged.
void CheckErrorStatus(std::function<int()> read) {
    const int word = read();
    // Has to come before the switch: an all-zero word would otherwise land in category 0 and be
    // thrown as "Firmware error 0: Success code".
    if (word == 0) return;
    // All bits set is a marker of its own, not a category with a code. Taken apart like other
    // words, it would read as category -1 with code 16777215 and be reported as an unknown error.
    if (word == -1) throw GenericError("Pending");
    // The category is a signed byte: 0x81000005 is category -127.
    const int category = word >> 24;
    // The mask drops the category and with it the sign, so the code is between 0 and 16777215. The
    // word 0x02000003 splits into category 2 and code 3, which is thrown as "AXI response code 3:
    // Decode error".
    const int code = word & 0xFFFFFF;
    switch (category) {
        case 0:
            // The code goes into the exception as a number beside the text, so a handler can act
            // on it without parsing the message. The word 0x00000045 has code 69 and gives
            // "Firmware error 69: Timeout on relevant operation."
            throw FirmwareError(code, fmt::format("Firmware error {0:d}: {1:s}", code,
                                                  TranslateError(cypress_error_codes{code})));
        case 1:
            // Code 0 is a real failure here, unlike in the AXI category: 0x01000000 means that the
            // slave refused the zeroth byte of the preamble. A test for zero as in the next case
            // would hide that error.
            throw I2cError(code, fmt::format("I2c error {0:d}: {1:s}", code,
                                             TranslateError(cypress_i2c_error_codes{code})));
        case 2:
            // Success in this category is not an all-zero word: 0x02000000 still carries the
            // category in its top byte, so it gets past the first test and has to be let through
            // here.
            if (code == 0) return;
            throw AxiResponseError(code, fmt::format("AXI response code {0:d}: {1:s}", code,
                                                     TranslateError(axi_response_code{code})));
        case 3:
            // For codes up to 31 the text is the status name, above that a description: 0x0300000F
            // gives "Xilinx status 15: XST_INVALID_PARAM", while 0x03000191, code 401, gives
            // "Xilinx status 401: Memory test failed".
            throw XilError(code, fmt::format("Xilinx status {0:d}: {1:s}", code,
                                             TranslateError(xilinx_status_code{code})));
        default:
            // Both numbers are kept in the message because no table covers them: 0x81000005 gives
            // "Unknown error -127:5". Words of category 4 end up here too, since their texts
            // belong to the second family; RaiseByError has to see such a word first if its own
            // exception type is wanted.
            throw GenericError(fmt::format("Unknown error {0:d}:{1:d}", category, code));
    }
}

}  // namespace cyrequests::impl

namespace kolprequests {
namespace impl {
namespace {
// The position of a text is its code, starting at 0, so a new text belongs at the end; one
// inserted in the middle would shift the meaning of all codes after it. The chip layout parser
// below takes its overflow text from here as well.
constexpr const char* kKolpErrorTexts[] = {
    "Requested bias value is above valid range.",
    "Requested bias value is below valid range.",
    "Requested temperature value is above valid range.",
    "Requested temperature value is below valid range.",
    "Specified chip index is out of range.",
    "Chip config buffer overflow.",
    "Specified dac index is out of range.",
    "Specified dac value is out of range.",
};
}  // namespace

// Indexes the table directly instead of searching it, which works only because the codes have no
// gaps.
const char* TranslateError(kolp_error_code code) {
    const int c = static_cast<int>(code);
    // Both ends are tested before the access, since the enum can hold a number that came from a
    // device. With eight texts the last valid code is 7; 8 and negative values give the unknown
    // text.
    return c >= 0 && c < static_cast<int>(std::size(kKolpErrorTexts)) ? kKolpErrorTexts[c] : "Unknown KOLPError_t";
}
}  // namespace impl

namespace error::impl {
// Handles only the second family's category and returns silently for every other word, errors
// included. A return therefore does not mean success: the word still needs the general check in
// CheckErrorStatus.
void RaiseByError(int word) {
    // The bounds are those of top byte 4 with any code. A word with its highest bit set is
    // negative as an int and fails the first comparison. Code 0 is inside the range on purpose of
    // the table: 0x04000000 is the error for a bias value above the valid range.
    if (word >= 0x04000000 && word <= 0x04FFFFFF) {
        // For 0x04000006 this leaves 6, and the message becomes "KOLPRequests error 6: Specified
        // dac index is out of range."
        const int code = word & 0xFFFFFF;
        throw KOLPRequestsError(code, fmt::format("KOLPRequests error {0:d}: {1:s}", code,
                                                  kolprequests::impl::TranslateError(kolprequests::impl::kolp_error_code{code})));
    }
}
}  // namespace error::impl

namespace chip::detail {
// Reads a chip layout: the row count, the column count, then one byte for each position, row after
// row. The counts come from the buffer, so they are checked against the limits and against the
// size before anything is allocated or read by them. The result holds copies, so the buffer may be
// reused after the return.
ChipConfig parseChipConfigBuffer(const unsigned char* buffer, std::size_t size) {
    // Must precede the two loads, which would otherwise read past the end of a short buffer.
    if (size < kChipLayoutHeader)
        throw cyrequests::GenericError(
            fmt::format("Incomplete chip layout: {:d} of at least {:d} bytes", size, kChipLayoutHeader));
    ChipConfig config;
    config.rowCount = cyrequests::detail::LoadU32(buffer);
    config.columnCount = cyrequests::detail::LoadU32(buffer + 4);
    // 64-bit product: two 32-bit counts cannot wrap it. A layout of 0 columns and 2^32 - 1
    // rows holds no chip but would still make as many rows, so each count is bounded too.
    const std::uint64_t positions = std::uint64_t{config.rowCount} * config.columnCount;
    // In 32 bits, 65536 rows of 65536 columns would multiply to 0 and pass as an empty layout; the
    // wide product is 4294967296. This is reported as the device's own overflow error, so callers
    // handle both alike.
    if (positions > kMaxChipPositions || config.rowCount > kMaxChipPositions ||
        config.columnCount > kMaxChipPositions)
        throw KOLPRequestsError(kChipConfigOverflow,
                                fmt::format("KOLPRequests error {0:d}: {1:s}", kChipConfigOverflow,
                                            kolprequests::impl::TranslateError(
                                                kolprequests::impl::kolp_error_code{kChipConfigOverflow})));
    // Comes after the limit, so the sum is small and cannot wrap. A layout of 2 rows and 3 columns
    // needs six bytes behind the header. A longer buffer is accepted and its remaining bytes are
    // ignored.
    if (kChipLayoutHeader + positions > size)
        throw cyrequests::GenericError(fmt::format("Incomplete chip layout: {:d} bytes for {:d} chip positions",
                                                   size, positions));
    // The count is within the limit by now, so a corrupt buffer cannot ask for a huge allocation
    // here.
    config.rows.reserve(config.rowCount);
    for (std::uint32_t r = 0; r < config.rowCount; ++r) {
        // The row index is widened before the multiplication so that the offset is computed in the
        // size type. With 3 columns, row 0 starts right behind the header and row 1 three bytes
        // later.
        const unsigned char* row = buffer + kChipLayoutHeader + std::size_t{r} * config.columnCount;
        // Copies one row from the half-open range. With 0 columns both pointers are equal and the
        // row is empty, but it is still added, so the number of rows always matches rowCount.
        config.rows.emplace_back(row, row + config.columnCount);
    }
    return config;
}
}  // namespace chip::detail
}  // namespace kolprequests
