/*
 * Table-driven checks of helpers that turn raw USB values into text, exceptions and packet sizes.
 * No device is opened: literal inputs go in, and the result or the thrown exception is compared
 * with the expected one. The expectations are non-fatal, so one bad row does not hide the rows
 * after it. ExpectThrows does the exception checks for the transfer status table.
 */
#include <gtest/gtest.h>

#include <libusb.h>

#include <string>
#include <typeinfo>

#include "cywrapper/device.hpp"
#include "cywrapper/endpoints.hpp"
#include "cywrapper/errors.hpp"

namespace {

using cywrapper::impl::cyusb::ErrorKind;

TEST(FormatBcd, BoardRevisionAndUsbVersionTexts) {
    struct Case {
        uint16_t bcd;
        const char* mmnn;
        const char* jjmn;
    };
    // Each nibble is printed as a decimal number and a leading zero is dropped, so 0x0202 gives
    // "2.02". Nibbles above 9 become two digits: 0x030A is 3, 0, 10 and reads "3.010".
    const Case cases[] = {
        {0x0202, "2.02", "2.02"}, {0x0300, "3.00", "3.00"}, {0x0211, "2.11", "2.11"},
        {0x0210, "2.10", "2.10"}, {0x0201, "2.01", "2.01"}, {0x0320, "3.20", "3.20"},
        {0x1234, "12.34", "12.34"}, {0x030A, "3.010", "3.010"}, {0x03A1, "3.101", "3.101"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bcd);
        EXPECT_EQ(cywrapper::impl::format_bcd::mmnn(c.bcd), c.mmnn);
        EXPECT_EQ(cywrapper::impl::format_bcd::jjmn(c.bcd), c.jjmn);
    }
}

// T is the exact exception class expected, not merely a base of it.
template <typename T>
void ExpectThrows(int status, int code, long long requested, long long transferred, bool has_counts) {
    try {
        cywrapper::impl::cyusb::ThrowForTransferStatus(status, requested, transferred);
        ADD_FAILURE() << "status " << status << " raised nothing";
    } catch (const cywrapper::cyusb::Error& e) {
        // typeid of a polymorphic reference yields the thrown object's own class, so an
        // XferStalled caught here as Error fails a row that expects plain Error.
        EXPECT_EQ(typeid(e), typeid(T)) << "status " << status;
        EXPECT_EQ(e.GetErrorCode(), code);
        EXPECT_EQ(std::string(e.what()), libusb_strerror(code));
        // The branch is discarded at compile time for other types, so only these two need the byte
        // count getters.
        if constexpr (std::is_same_v<T, cywrapper::cyusb::XferTimeout> ||
                      std::is_same_v<T, cywrapper::cyusb::XferCancelled>) {
            // A wrong class has only been recorded as a failure above, so this cast can still meet
            // it and then throws std::bad_cast.
            const auto& counted = dynamic_cast<const T&>(e);
            EXPECT_EQ(counted.BytesRequested(), requested);
            EXPECT_EQ(counted.BytesTransferred(), transferred);
        }
    }
}

TEST(ErrorMapping, TransferStatusTable) {
    EXPECT_NO_THROW(cywrapper::impl::cyusb::ThrowForTransferStatus(LIBUSB_TRANSFER_COMPLETED, 1, 1));
    ExpectThrows<cywrapper::cyusb::Error>(LIBUSB_TRANSFER_ERROR, LIBUSB_ERROR_IO, 8, 0, false);
    ExpectThrows<cywrapper::cyusb::XferTimeout>(LIBUSB_TRANSFER_TIMED_OUT, LIBUSB_ERROR_TIMEOUT, 10, 3, true);
    // Cancellation shares LIBUSB_ERROR_IO with a general transfer error, so only the class and its
    // counts tell them apart.
    ExpectThrows<cywrapper::cyusb::XferCancelled>(LIBUSB_TRANSFER_CANCELLED, LIBUSB_ERROR_IO, 4096, 1024, true);
    ExpectThrows<cywrapper::cyusb::XferStalled>(LIBUSB_TRANSFER_STALL, LIBUSB_ERROR_PIPE, 8, 0, false);
    ExpectThrows<cywrapper::cyusb::Error>(LIBUSB_TRANSFER_NO_DEVICE, LIBUSB_ERROR_NO_DEVICE, 8, 0, false);
    ExpectThrows<cywrapper::cyusb::Error>(LIBUSB_TRANSFER_OVERFLOW, LIBUSB_ERROR_OVERFLOW, 8, 0, false);
    // 7 and -3 lie outside libusb's transfer statuses, 0 to 6, and must still raise an error.
    ExpectThrows<cywrapper::cyusb::Error>(7, LIBUSB_ERROR_OTHER, 8, 0, false);
    ExpectThrows<cywrapper::cyusb::Error>(-3, LIBUSB_ERROR_OTHER, 8, 0, false);
}

TEST(ErrorMapping, LibUsbCodesOfSynchronousCalls) {
    struct Case {
        int code;
        ErrorKind kind;
    };
    // Zero and positive values are successes, since synchronous calls may return a byte count such
    // as 512. Pipe and timeout errors have kinds of their own; the other codes listed share Error.
    const Case cases[] = {
        {0, ErrorKind::None},
        {512, ErrorKind::None},
        {LIBUSB_ERROR_PIPE, ErrorKind::Stalled},
        {LIBUSB_ERROR_TIMEOUT, ErrorKind::Timeout},
        {LIBUSB_ERROR_NO_DEVICE, ErrorKind::Error},
        {LIBUSB_ERROR_IO, ErrorKind::Error},
        {LIBUSB_ERROR_NO_MEM, ErrorKind::Error},
    };
    for (const Case& c : cases) {
        const auto mapped = cywrapper::impl::cyusb::MapErrorCode(c.code);
        EXPECT_EQ(mapped.kind, c.kind) << c.code;
        // The mapped code is compared for failures only; success rows fix just the kind.
        if (c.kind != ErrorKind::None) {
            EXPECT_EQ(mapped.code, c.code);
        }
    }
    EXPECT_THROW(cywrapper::impl::cyusb::ThrowForErrorCode(LIBUSB_ERROR_PIPE, 0, 0), cywrapper::cyusb::XferStalled);
    EXPECT_EQ(cywrapper::cyusb::Error::GetErrorString(LIBUSB_ERROR_PIPE), libusb_strerror(LIBUSB_ERROR_PIPE));
}

TEST(DescriptorChecks, ControlEndpointPacketSize) {
    // From USB 3.00 on the field is an exponent, 1 << 9 = 512; in the 2.x rows it is the size
    // itself.
    EXPECT_EQ(cywrapper::impl::cyusb::ControlPacketSize(0x0320, 9), 512u);
    EXPECT_EQ(cywrapper::impl::cyusb::ControlPacketSize(0x0300, 6), 64u);
    EXPECT_EQ(cywrapper::impl::cyusb::ControlPacketSize(0x0200, 64), 64u);
    EXPECT_EQ(cywrapper::impl::cyusb::ControlPacketSize(0x0210, 64), 64u);
    // An exponent above 15 would shift out of range; a size of 0 divides by zero later.
    EXPECT_THROW(cywrapper::impl::cyusb::ControlPacketSize(0x0320, 16), std::runtime_error);
    EXPECT_THROW(cywrapper::impl::cyusb::ControlPacketSize(0x0320, 255), std::runtime_error);
    EXPECT_THROW(cywrapper::impl::cyusb::ControlPacketSize(0x0200, 0), std::runtime_error);
}

TEST(DescriptorChecks, BulkAndInterruptPacketSizes) {
    using cywrapper::impl::cyusb::BulkPacketSize;
    using cywrapper::impl::cyusb::InterruptPacketSize;
    // The last argument is the burst count minus one, so 15 gives 1024 * 16 = 16384; -1 means
    // there is no companion value.
    EXPECT_EQ(BulkPacketSize(0x81, 1024, 15), 16384);
    EXPECT_EQ(BulkPacketSize(0x81, 1024, 14), 15360);
    EXPECT_EQ(BulkPacketSize(0x01, 512, -1), 512);
    // Bits 11-12 count the extra transactions: 0x0800 adds one, giving 512 * 2 = 1024.
    EXPECT_EQ(BulkPacketSize(0x81, 0x0800 | 512, -1), 1024);  // two transactions per microframe
    // With a companion value present, that byte count is the result instead of the 1024 from the
    // endpoint.
    EXPECT_EQ(InterruptPacketSize(0x82, 1024, 10), 10);
    EXPECT_EQ(InterruptPacketSize(0x82, 64, -1), 64);

    struct Bad {
        const char* name;
        bool bulk;
        uint16_t w_max_packet_size;
        // Burst value for bulk rows, bytes per interval for interrupt rows, -1 for none.
        int companion;
    };
    const Bad bad[] = {
        {"bulk packet size 0", true, 0, 15},
        {"bulk packet size above 1024", true, 0x7FF, -1},
        {"bulk reserved transactions", true, 0x1800 | 512, -1},
        {"bulk burst above 15", true, 1024, 16},
        {"interrupt interval size 0", false, 64, 0},
        {"interrupt packet size 0", false, 0, -1},
    };
    for (const Bad& c : bad) {
        SCOPED_TRACE(c.name);
        try {
            if (c.bulk)
                BulkPacketSize(0x81, c.w_max_packet_size, c.companion);
            else
                InterruptPacketSize(0x82, c.w_max_packet_size, c.companion);
            // Reached only if the call returned without throwing.
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error& e) {
            // The message names the endpoint so the refused device can be told apart.
            EXPECT_NE(std::string(e.what()).find(c.bulk ? "0x81" : "0x82"), std::string::npos) << e.what();
        }
    }
}

}  // namespace
