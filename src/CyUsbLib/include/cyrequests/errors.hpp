// The device status word and the request errors it selects.
//
// After a failed request (and after every successful request that changes the device) the
// controller reports a 32-bit word: 0 no error, 0xFFFFFFFF "Pending", otherwise bits 24-31 (a
// signed byte) select the source and bits 0-23 are the code: 0 FX3 firmware, 1 FX3 I2C block,
// 2 FPGA AXI bus (code 0 is no error), 3 FPGA software. The second family adds its own codes
// in 0x04000000..0x04FFFFFF (kolprequests).
#pragma once

#include <functional>
#include <stdexcept>
#include <string>

namespace cyrequests {

class GenericError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
    ~GenericError() override = default;
};

// A device-reported error with its 24-bit code.
class CodedError : public GenericError {
public:
    CodedError(int code, const std::string& message) : GenericError(message), code_(code) {}
    int Code() const noexcept { return code_; }

private:
    int code_;
};

class FirmwareError : public CodedError {
public:
    using CodedError::CodedError;
};

class I2cError : public CodedError {
public:
    using CodedError::CodedError;
};

class AxiResponseError : public CodedError {
public:
    using CodedError::CodedError;
};

class XilError : public CodedError {
public:
    using CodedError::CodedError;
};

namespace impl {

// The code tables, one type each so that TranslateError picks its table.
enum class cypress_error_codes : int {};
enum class cypress_i2c_error_codes : int {};
enum class axi_response_code : int {};
enum class xilinx_status_code : int {};

// Text of a code; the table's "Unknown ..." text for a code it does not hold.
const char* TranslateError(cypress_error_codes code);
const char* TranslateError(cypress_i2c_error_codes code);
const char* TranslateError(axi_response_code code);
const char* TranslateError(xilinx_status_code code);

// Calls `read` for the status word and decodes it: returns for 0 and for AXI code 0, throws
// the error the word names otherwise. An empty `read` throws std::bad_function_call.
void CheckErrorStatus(std::function<int()> read);

}  // namespace impl
}  // namespace cyrequests
