// A control endpoint that plays a script: each request must be the next expected one, and is
// answered with the scripted reply. Request templates reach it through argument-dependent
// lookup of ControlTransfer, exactly as they reach the wrapper's endpoint.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cywrapper/endpoints.hpp"
#include "cywrapper/errors.hpp"

namespace scripted {

// Stands in for a device in tests of request code, holding both the expected requests and their
// answers. A test builds Exchange entries with the helpers at the end, joins them in order and
// gives them to an Endpoint. The code under test calls ControlTransfer, which casts the typed
// setup fields to plain integers and passes them to Endpoint::Transfer; that compares them with
// the entry at next_, moves on and produces data, a result or an exception. An entry left over is
// reported when the Endpoint is destroyed.
struct Exchange {
    std::uint8_t request_type = 0;
    std::uint8_t request = 0;
    std::uint16_t value = 0;
    std::uint16_t index = 0;
    std::uint16_t length = 0;
    std::optional<std::vector<std::uint8_t>> out;  // expected data stage of an OUT request
    std::vector<std::uint8_t> reply;                // IN data written into the host buffer
    std::optional<int> result;                      // default: bytes moved (1 without data stage)
    bool timeout = false;                           // the transfer raises XferTimeout
};

// The same text serves for comparing and for the failure message, so a difference in any setup
// field counts. A four-byte status read gives "C0 00 0000 0000 4".
inline std::string Describe(std::uint8_t t, std::uint8_t r, std::uint16_t v, std::uint16_t i, std::uint16_t l) {
    return fmt::format("{:02X} {:02X} {:04X} {:04X} {:d}", t, r, v, i, l);
}

class Endpoint {
public:
    explicit Endpoint(std::vector<Exchange> script) : script_(std::move(script)) {}
    // Catches requests that were expected but not made, without the test having to ask.
    ~Endpoint() { EXPECT_EQ(next_, script_.size()) << "script not played to its end"; }

    int Transfer(std::uint8_t type, std::uint8_t request, std::uint16_t value, std::uint16_t index,
                 unsigned char* data, std::uint16_t length) {
        const std::string seen = Describe(type, request, value, index, length);
        if (next_ >= script_.size()) {
            ADD_FAILURE() << "unexpected request " << seen;
            // There is no reply to go on with, so the caller is stopped. A std::logic_error is not
            // one of the errors the tests expect from a request, so it cannot pass for one.
            throw std::logic_error("unexpected request");
        }
        // The entry is used up before it is compared, so a wrong request consumes it too.
        const Exchange& e = script_[next_++];
        const std::string want = Describe(e.request_type, e.request, e.value, e.index, e.length);
        if (seen != want) {
            ADD_FAILURE() << "request " << seen << ", expected " << want;
            throw std::logic_error("wrong request");
        }
        if (e.out) {
            EXPECT_EQ(std::vector<std::uint8_t>(data, data + length), *e.out) << "data of " << seen;
        }
        // Raised after the checks above, so a request that times out must still be the right one.
        if (e.timeout) throw cywrapper::cyusb::XferTimeout(-7, length, 0);
        // Bit 7 of the request type marks an IN transfer. The copy is capped at length, so a
        // longer scripted reply cannot overrun the caller's buffer.
        if ((type & 0x80) != 0 && !e.reply.empty())
            std::memcpy(data, e.reply.data(), std::min<std::size_t>(e.reply.size(), length));
        if (e.result) return *e.result;
        // A completed request without data must differ from a stall, which Stalled scripts as 0.
        if (length == 0) return 1;
        // A reply shorter than asked for returns its own size: two bytes for a length of 4 give 2,
        // which the caller must notice.
        return (type & 0x80) != 0 ? static_cast<int>(std::min<std::size_t>(e.reply.size(), length)) : length;
    }

    std::size_t Played() const { return next_; }

private:
    std::vector<Exchange> script_;
    std::size_t next_ = 0;
};

inline int ControlTransfer(Endpoint& ep, cywrapper::setup_packet::RequestType type, cywrapper::setup_packet::Request request,
                           cywrapper::setup_packet::Value value, cywrapper::setup_packet::Index index, unsigned char* data,
                           cywrapper::setup_packet::Length length, unsigned /*timeout*/) {
    // The time-out argument is ignored; a time-out is scripted through Exchange::timeout.
    return ep.Transfer(static_cast<std::uint8_t>(type), static_cast<std::uint8_t>(request),
                       static_cast<std::uint16_t>(value), static_cast<std::uint16_t>(index), data,
                       static_cast<std::uint16_t>(length));
}

// --- script helpers ---
inline std::vector<std::uint8_t> Le32(std::uint32_t v) {
    // Low byte first: 0x02000000 becomes 00 00 00 02.
    return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v >> 16),
            static_cast<std::uint8_t>(v >> 24)};
}
inline std::vector<std::uint8_t> Concat(std::vector<std::uint8_t> a, const std::vector<std::uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
inline Exchange In(std::uint8_t request, std::uint16_t value, std::uint16_t index, std::uint16_t length,
                   std::vector<std::uint8_t> reply) {
    Exchange e;
    e.request_type = 0xC0;
    e.request = request;
    e.value = value;
    e.index = index;
    // Kept apart from the reply's size, so that a script can give a short reply.
    e.length = length;
    e.reply = std::move(reply);
    return e;
}
inline Exchange Out(std::uint8_t request, std::uint16_t value, std::uint16_t index, std::vector<std::uint8_t> data) {
    Exchange e;
    e.request_type = 0x40;
    e.request = request;
    e.value = value;
    e.index = index;
    // The size is read before the move on the next line empties data.
    e.length = static_cast<std::uint16_t>(data.size());
    e.out = std::move(data);
    return e;
}
inline Exchange Stalled(Exchange e) {
    // The setup fields stay as they are, so a stalled request must still match; only its outcome
    // changes.
    e.result = 0;
    e.reply.clear();
    return e;
}
// First family's status read: the probe completes (no error) ...
inline Exchange ProbeOk() { return Out(0x00, 0, 0, {}); }
// ... or is stalled, and the word follows.
inline std::vector<Exchange> ProbeWord(std::uint32_t word) {
    return {Stalled(Out(0x00, 0, 0, {})), In(0x00, 0, 0, 4, Le32(word))};
}
inline std::vector<Exchange> Script(std::initializer_list<std::vector<Exchange>> parts) {
    std::vector<Exchange> all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

}  // namespace scripted
