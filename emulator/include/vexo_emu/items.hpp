// The firmware's named items as the emulated controller publishes them: commands, version
// texts, states (int32 with limits) and ADC readings (float with a range). The library reads
// the lists once (count, then each name) and afterwards addresses every item by its position.
//
// Requests (vendor, control endpoint): bRequest selects the kind (0x01 command, 0x02 version,
// 0x03 state, 0x05 ADC), wIndex the item's position, wValue the operation:
//   0 count (IN, int32)            1 name (IN, the name's bytes exactly, no padding)
//   2 get (IN) / invoke (command: OUT with up to 4096 bytes, or IN for a data-in command)
//   3 set a state (OUT, int32) or the range of an ADC (IN, float min, float max)
//   4 limits of a state (IN, int32 min, int32 max)
// A position past the list, a wrong direction or a wrong length stalls with FX3 error 64.
//
// Every table is per device (Device::Items()); the real tables come with the device models,
// tests may define synthetic ones. All members are thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <condition_variable>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vexo_emu {

enum class ItemKind : std::uint8_t { kCommand = 0x01, kVersion = 0x02, kState = 0x03, kAdc = 0x05 };

// One invocation of a command as the device saw it.
struct CommandCall {
    std::string name;
    std::uint16_t index = 0;
    bool data_in = false;               // IN request: the host reads `length` bytes
    std::vector<std::uint8_t> data;     // OUT data stage
    std::uint16_t length = 0;           // wLength
};

// What a command answers. `stall` refuses it (with `status_word`, or FX3 error 64 when 0);
// otherwise the request completes and `status_word`, when non-zero, is what the following
// status probe reports (a failure the firmware notices after taking the request).
struct CommandResult {
    std::vector<std::uint8_t> reply{};  // data-in commands: the bytes returned (cut to wLength)
    std::uint32_t status_word = 0;
    bool stall = false;
};

// Runs on the device's URB engine thread; must not block.
using CommandHandler = std::function<CommandResult(const CommandCall&)>;

struct CommandItem {
    std::string name{};
    CommandHandler handler{};           // empty: acknowledge; a data-in command returns `reply`
    std::vector<std::uint8_t> reply{};
};

struct VersionItem {
    std::string name;                   // at most 15 bytes are sent
    std::string text;                   // at most 15 bytes are sent
};

struct StateItem {
    std::string name;
    std::int32_t value = 0;
    std::int32_t min = 0;
    std::int32_t max = 0x7FFFFFFF;
    // A set outside [min, max] stalls with this word.
    std::uint32_t out_of_range_word = 0x00000040;
    // Non-zero: every get and set of this state stalls with it.
    std::uint32_t fail_word = 0;
    // Called after a set was taken (engine thread).
    std::function<void(std::int32_t)> on_set{};
};

struct AdcItem {
    std::string name;
    float value = 0.0f;
    float min = 0.0f;
    float max = 0.0f;
    std::uint32_t fail_word = 0;        // non-zero: every read stalls with it
};

class ItemTable {
public:
    // Replace one list (positions are the order given).
    void SetCommands(std::vector<CommandItem> items);
    void SetVersions(std::vector<VersionItem> items);
    void SetStates(std::vector<StateItem> items);
    void SetAdcs(std::vector<AdcItem> items);
    // Append one item; returns its position.
    std::uint16_t Add(CommandItem item);
    std::uint16_t Add(VersionItem item);
    std::uint16_t Add(StateItem item);
    std::uint16_t Add(AdcItem item);
    void Clear();

    // Current values; std::out_of_range for an unknown name (the first of equal names).
    std::int32_t State(const std::string& name) const;
    void SetStateValue(const std::string& name, std::int32_t value);
    void SetAdcValue(const std::string& name, float value);
    // The ADC list as it is now (a position is the index monitor records carry).
    std::vector<AdcItem> Adcs() const;
    // Position of the named ADC, which monitor records carry as their index.
    std::uint16_t AdcIndex(const std::string& name) const;
    // Non-zero: every request of that item stalls with the word (0 mends it).
    void SetStateFailWord(const std::string& name, std::uint32_t word);
    void SetAdcFailWord(const std::string& name, std::uint32_t word);
    // The name at a position of a list, "" past its end (to read a request log by name).
    std::string Name(ItemKind kind, std::uint16_t position) const;
    void SetVersionText(const std::string& name, std::string text);
    // The name at a position of one list and the position of a name (the first of equal names);
    // std::out_of_range when there is none. Tests read the request log by them.
    std::string NameAt(ItemKind kind, std::uint16_t position) const;
    std::uint16_t PositionOf(ItemKind kind, const std::string& name) const;
    // Replaces the handler of a command (for device models and tests that react to it).
    void SetCommandHandler(const std::string& name, CommandHandler handler);

    // Commands invoked so far, oldest first.
    std::vector<CommandCall> Invocations() const;
    // How often the named command was invoked.
    std::size_t InvocationCount(const std::string& name) const;
    // Waits until the named command was invoked at least `count` times; false after the time-out.
    bool WaitForInvocations(const std::string& name, std::size_t count, std::chrono::milliseconds timeout) const;
    void ClearInvocations();

    // The request handler (engine thread): nullopt when bRequest is no item kind. Internal.
    struct Answer {
        bool stall = false;
        std::vector<std::uint8_t> data;  // IN reply
        std::uint32_t status_word = 0;
    };
    std::optional<Answer> Handle(std::uint8_t request_type, std::uint8_t request, std::uint16_t value,
                                 std::uint16_t index, std::uint16_t length, std::span<const std::uint8_t> out);

private:
    mutable std::mutex mu_;
    mutable std::condition_variable invoked_cv_;
    std::vector<CommandItem> commands_;
    std::vector<VersionItem> versions_;
    std::vector<StateItem> states_;
    std::vector<AdcItem> adcs_;
    std::vector<CommandCall> calls_;
};

}  // namespace vexo_emu
