// The named-item requests (0x01 commands, 0x02 versions, 0x03 states, 0x05 ADCs).
#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "vexo_emu/items.hpp"

namespace vexo_emu {
namespace {

constexpr std::uint32_t kInvalidParameter = 0x00000040;
constexpr std::size_t kNameBytes = 32;
constexpr std::size_t kVersionBytes = 15;
constexpr std::size_t kMaxCommandData = 4096;

// Copies the value in the machine's own byte order, so on a little-endian host the int32 3 becomes
// 03 00 00 00. T must be trivially copyable.
template <typename T>
std::vector<std::uint8_t> Bytes(const T& value) {
    std::vector<std::uint8_t> out(sizeof(T));
    std::memcpy(out.data(), &value, sizeof(T));
    return out;
}

// Joins the two byte strings rather than copying a struct, so no padding can slip in: two 4-byte
// values always give 8 bytes.
template <typename T, typename U>
std::vector<std::uint8_t> Pair(const T& a, const U& b) {
    std::vector<std::uint8_t> out = Bytes(a);
    const auto tail = Bytes(b);
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
}

// Cuts at the limit and adds no terminator, so an 18-character text with limit 15 gives exactly 15
// bytes and a shorter one gives just its own length.
std::vector<std::uint8_t> Text(const std::string& text, std::size_t limit) {
    return {text.begin(), text.begin() + static_cast<std::ptrdiff_t>(std::min(text.size(), limit))};
}

// Works on const and non-const tables alike, returning a matching reference. The first of several
// equal names wins and an unknown name throws. The reference points into the vector, so use it
// only under the lock.
template <typename Items>
auto& Find(Items& items, const std::string& name) {
    for (auto& item : items)
        if (item.name == name) return item;
    throw std::out_of_range("No emulated item \"" + name + "\"");
}

// Builds a refusal that carries a status word; Reply below is its counterpart, with data and a
// zero word.
ItemTable::Answer Refuse(std::uint32_t word = kInvalidParameter) { return {true, {}, word}; }
ItemTable::Answer Reply(std::vector<std::uint8_t> data) { return {false, std::move(data), 0}; }

}  // namespace

// Replaces the whole table, so positions handed out earlier by Add no longer apply. The other
// three setters work the same way.
void ItemTable::SetCommands(std::vector<CommandItem> items) {
    std::lock_guard lock(mu_);
    commands_ = std::move(items);
}
void ItemTable::SetVersions(std::vector<VersionItem> items) {
    std::lock_guard lock(mu_);
    versions_ = std::move(items);
}
void ItemTable::SetStates(std::vector<StateItem> items) {
    std::lock_guard lock(mu_);
    states_ = std::move(items);
}
void ItemTable::SetAdcs(std::vector<AdcItem> items) {
    std::lock_guard lock(mu_);
    adcs_ = std::move(items);
}

// Returns the position that the host later sends as the index. Appending leaves earlier positions
// unchanged. The result has 16 bits, so a table can number at most 65536 items.
std::uint16_t ItemTable::Add(CommandItem item) {
    std::lock_guard lock(mu_);
    commands_.push_back(std::move(item));
    return static_cast<std::uint16_t>(commands_.size() - 1);
}
std::uint16_t ItemTable::Add(VersionItem item) {
    std::lock_guard lock(mu_);
    versions_.push_back(std::move(item));
    return static_cast<std::uint16_t>(versions_.size() - 1);
}
std::uint16_t ItemTable::Add(StateItem item) {
    std::lock_guard lock(mu_);
    states_.push_back(std::move(item));
    return static_cast<std::uint16_t>(states_.size() - 1);
}
std::uint16_t ItemTable::Add(AdcItem item) {
    std::lock_guard lock(mu_);
    adcs_.push_back(std::move(item));
    return static_cast<std::uint16_t>(adcs_.size() - 1);
}

// Also forgets the recorded calls, while the handlers disappear together with their commands.
void ItemTable::Clear() {
    std::lock_guard lock(mu_);
    commands_.clear();
    versions_.clear();
    states_.clear();
    adcs_.clear();
    calls_.clear();
}

std::int32_t ItemTable::State(const std::string& name) const {
    std::lock_guard lock(mu_);
    return Find(states_, name).value;
}
// Stores the value directly: neither the range check nor the on_set callback of a host write
// applies here.
void ItemTable::SetStateValue(const std::string& name, std::int32_t value) {
    std::lock_guard lock(mu_);
    Find(states_, name).value = value;
}
// A non-zero word makes reads and writes of the value fail with it, while the name and the range
// can still be read. Zero switches the failure off.
void ItemTable::SetStateFailWord(const std::string& name, std::uint32_t word) {
    std::lock_guard lock(mu_);
    Find(states_, name).fail_word = word;
}
// Unlike for a state, a non-zero word blocks the range of the ADC as well as its value.
void ItemTable::SetAdcFailWord(const std::string& name, std::uint32_t word) {
    std::lock_guard lock(mu_);
    Find(adcs_, name).fail_word = word;
}
// Gives an empty string for a position past the end, where NameAt throws.
std::string ItemTable::Name(ItemKind kind, std::uint16_t position) const {
    std::lock_guard lock(mu_);
    auto at = [position](const auto& items) {
        return position < items.size() ? items[position].name : std::string();
    };
    switch (kind) {
    case ItemKind::kCommand: return at(commands_);
    case ItemKind::kVersion: return at(versions_);
    case ItemKind::kState: return at(states_);
    case ItemKind::kAdc: return at(adcs_);
    }
    return {};
}
void ItemTable::SetAdcValue(const std::string& name, float value) {
    std::lock_guard lock(mu_);
    Find(adcs_, name).value = value;
}
std::vector<AdcItem> ItemTable::Adcs() const {
    std::lock_guard lock(mu_);
    return adcs_;
}
std::uint16_t ItemTable::AdcIndex(const std::string& name) const {
    std::lock_guard lock(mu_);
    const AdcItem& adc = Find(adcs_, name);
    // The distance from the start of the vector is the position, which holds because Find returns
    // a reference to the element and not a copy.
    return static_cast<std::uint16_t>(&adc - adcs_.data());
}
void ItemTable::SetVersionText(const std::string& name, std::string text) {
    std::lock_guard lock(mu_);
    Find(versions_, name).text = std::move(text);
}
std::string ItemTable::NameAt(ItemKind kind, std::uint16_t position) const {
    std::lock_guard lock(mu_);
    auto name = [position](const auto& list) -> std::string {
        if (position >= list.size()) throw std::out_of_range("No emulated item at that position");
        return list[position].name;
    };
    switch (kind) {
    case ItemKind::kCommand: return name(commands_);
    case ItemKind::kVersion: return name(versions_);
    case ItemKind::kState: return name(states_);
    case ItemKind::kAdc: return name(adcs_);
    }
    throw std::out_of_range("No such item kind");
}

// The inverse of NameAt; with duplicate names it gives the first position.
std::uint16_t ItemTable::PositionOf(ItemKind kind, const std::string& name) const {
    std::lock_guard lock(mu_);
    auto position = [&name](const auto& list) {
        for (std::size_t i = 0; i < list.size(); ++i)
            if (list[i].name == name) return static_cast<std::uint16_t>(i);
        throw std::out_of_range("No emulated item \"" + name + "\"");
    };
    switch (kind) {
    case ItemKind::kCommand: return position(commands_);
    case ItemKind::kVersion: return position(versions_);
    case ItemKind::kState: return position(states_);
    case ItemKind::kAdc: return position(adcs_);
    }
    throw std::out_of_range("No such item kind");
}

void ItemTable::SetCommandHandler(const std::string& name, CommandHandler handler) {
    std::lock_guard lock(mu_);
    // A call already under way keeps the handler it copied; the new one serves later calls. An
    // empty handler brings back the item's fixed reply.
    Find(commands_, name).handler = std::move(handler);
}

std::vector<CommandCall> ItemTable::Invocations() const {
    std::lock_guard lock(mu_);
    return calls_;
}
std::size_t ItemTable::InvocationCount(const std::string& name) const {
    std::lock_guard lock(mu_);
    return static_cast<std::size_t>(
        std::count_if(calls_.begin(), calls_.end(), [&](const CommandCall& c) { return c.name == name; }));
}
// Counts every call since the last clearing, not since this wait began, so with one old call on
// record a count of 1 returns at once. Calls are recorded before their handler runs, so a true
// result does not mean the handler has finished.
bool ItemTable::WaitForInvocations(const std::string& name, std::size_t count,
                                   std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mu_);
    return invoked_cv_.wait_for(lock, timeout, [&] {
        return static_cast<std::size_t>(std::count_if(calls_.begin(), calls_.end(),
                                                       [&](const CommandCall& c) { return c.name == name; })) >= count;
    });
}
void ItemTable::ClearInvocations() {
    std::lock_guard lock(mu_);
    calls_.clear();
}

// The request number selects the table, the index the item, and the value the operation: 0 is the
// count, 1 the name, and higher values depend on the kind. An empty optional means the request is
// not an item request at all, while a refusal means it is one but cannot be served.
std::optional<ItemTable::Answer> ItemTable::Handle(std::uint8_t request_type, std::uint8_t request,
                                                   std::uint16_t value, std::uint16_t index,
                                                   std::uint16_t length, std::span<const std::uint8_t> out) {
    const bool in = (request_type & 0x80) != 0;
    const auto kind = static_cast<ItemKind>(request);
    if (kind != ItemKind::kCommand && kind != ItemKind::kVersion && kind != ItemKind::kState &&
        kind != ItemKind::kAdc)
        return std::nullopt;

    // A unique_lock, because the state and command branches must unlock before they call out.
    std::unique_lock lock(mu_);
    auto count_of = [&]() -> std::size_t {
        switch (kind) {
        case ItemKind::kCommand: return commands_.size();
        case ItemKind::kVersion: return versions_.size();
        case ItemKind::kState: return states_.size();
        default: return adcs_.size();
        }
    };
    // The count comes before the index check, since an empty table has no valid index but must
    // still report 0.
    if (value == 0) {
        if (!in || length < 4) return Refuse();
        return Reply(Bytes(static_cast<std::int32_t>(count_of())));
    }
    // From here on the index is valid for the chosen table: with three items, index 2 passes and 3
    // is refused.
    if (index >= count_of()) return Refuse();
    if (value == 1) {
        if (!in) return Refuse();
        switch (kind) {
        case ItemKind::kCommand: return Reply(Text(commands_[index].name, kNameBytes));
        case ItemKind::kVersion: return Reply(Text(versions_[index].name, kVersionBytes));
        case ItemKind::kState: return Reply(Text(states_[index].name, kNameBytes));
        default: return Reply(Text(adcs_[index].name, kNameBytes));
        }
    }

    switch (kind) {
    case ItemKind::kVersion:
        if (value != 2 || !in) return Refuse();
        return Reply(Text(versions_[index].text, kVersionBytes));
    case ItemKind::kAdc: {
        const AdcItem& adc = adcs_[index];
        if (!in) return Refuse();
        // Checked before the operation, so a failing ADC reports its own word even for an unknown
        // value.
        if (adc.fail_word != 0) return Refuse(adc.fail_word);
        if (value == 2 && length >= 4) return Reply(Bytes(adc.value));
        if (value == 3 && length >= 8) return Reply(Pair(adc.min, adc.max));
        return Refuse();
    }
    case ItemKind::kState: {
        StateItem& state = states_[index];
        if (state.fail_word != 0 && (value == 2 || value == 3)) return Refuse(state.fail_word);
        if (value == 2 && in && length >= 4) return Reply(Bytes(state.value));
        if (value == 4 && in && length >= 8) return Reply(Pair(state.min, state.max));
        // The payload must be exactly 4 bytes; memcpy is used because the buffer may not be
        // aligned for an int32.
        if (value == 3 && !in && out.size() == 4) {
            std::int32_t v = 0;
            std::memcpy(&v, out.data(), 4);
            // Both limits are allowed: with a range of 0 to 10, writing 10 is stored, while 11 is
            // refused with the item's own word and the old value stays.
            if (v < state.min || v > state.max) return Refuse(state.out_of_range_word);
            state.value = v;
            // The callback is copied and the lock released first, so it may use the table itself
            // without deadlock. After the unlock the state reference must not be touched, because
            // another thread may replace the table. The new value is already stored when the
            // callback runs.
            auto on_set = state.on_set;
            lock.unlock();
            if (on_set) on_set(v);
            return Reply({});
        }
        return Refuse();
    }
    case ItemKind::kCommand: {
        if (value != 2 || length > kMaxCommandData) return Refuse();
        CommandCall call;
        call.name = commands_[index].name;
        call.index = index;
        call.data_in = in;
        call.length = length;
        if (!in) call.data.assign(out.begin(), out.end());
        // Handler and reply are copied for the same reason: the command may be gone once the lock
        // is released.
        CommandHandler handler = commands_[index].handler;
        std::vector<std::uint8_t> reply = commands_[index].reply;
        // Recorded before the handler runs, so calls that end in a stall are counted too.
        calls_.push_back(call);
        invoked_cv_.notify_all();
        lock.unlock();
        CommandResult result;
        // With a handler set, the item's fixed reply is not used, even if the handler returns no
        // data.
        if (handler)
            result = handler(call);
        else
            result.reply = std::move(reply);
        // A stall without a word of its own is reported as an invalid parameter, so the host never
        // reads zero after it.
        if (result.stall) return Refuse(result.status_word != 0 ? result.status_word : kInvalidParameter);
        Answer answer;
        // Reply bytes are dropped for an OUT command, which has no way to return them. The status
        // word is passed on in both directions and may be non-zero although the command succeeded.
        if (in) answer.data = std::move(result.reply);
        answer.status_word = result.status_word;
        return answer;
    }
    }
    return Refuse();
}

}  // namespace vexo_emu
