// A script of configured answers for fake services: per operation name, a value to return or
// an exception to throw, and a record of every call with its arguments. One script can drive
// any exported function from a table of cases.
//
//   script.Returns("GetBoardCount", 2);
//   script.Returns("GetBoardId", std::string("BNDK"));          // string views stay valid
//   script.Throws("BoardPowerOn", std::out_of_range("Board id out of range"));
//   script.Calls()  ->  {"GetBoardId(0)", "BoardPowerOn(\"BNDK\")"}
//
// An operation without configuration returns a value-initialised result; a configured
// exception wins over a configured value. A value of a type other than the operation's result
// type is a test failure, never a silent default.
#pragma once

#include <any>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace kit {

class Script {
public:
    template <class T>
    void Returns(std::string op, T value) {
        std::lock_guard lock(mutex_);
        Entry& e = entries_[std::move(op)];
        if constexpr (std::is_same_v<std::decay_t<T>, const char*> || std::is_same_v<std::decay_t<T>, char*>)
            e.value = std::string(value);
        else
            e.value = std::any(std::move(value));
        e.thrower = nullptr;
    }

    // `thrower` is called instead of answering; whatever it throws reaches the caller.
    void ThrowsWith(std::string op, std::function<void()> thrower);

    template <class E>
    void Throws(std::string op, E exception) {
        ThrowsWith(std::move(op), [exception] { throw exception; });
    }

    // The configured value of `op` without recording a call (a side answer of an operation,
    // such as the register value of an AXI read); T{} when none is configured.
    template <class T>
    T Peek(std::string_view op) const {
        std::lock_guard lock(mutex_);
        auto it = entries_.find(op);
        if (it == entries_.end() || !it->second.value.has_value()) return T{};
        if (const T* v = std::any_cast<T>(&it->second.value)) return *v;
        WrongType(op, it->second.value.type().name());
        return T{};
    }

    // Back to the default answer.
    void Reset(const std::string& op);

    std::vector<std::string> Calls() const;
    std::size_t CallCount(std::string_view op) const;
    void ClearCalls();

    // Records the call, then throws or answers as configured.
    template <class R, class... A>
    R Call(std::string_view op, const A&... args) {
        std::function<void()> thrower;
        std::any value;
        const std::string* text = nullptr;
        {
            std::lock_guard lock(mutex_);
            calls_.push_back(Describe(op, args...));
            auto it = entries_.find(op);
            if (it != entries_.end()) {
                thrower = it->second.thrower;
                if constexpr (std::is_same_v<R, std::string_view>) {
                    // A view into the stored text, which stays until the entry is changed.
                    text = std::any_cast<std::string>(&it->second.value);
                    if (text == nullptr && it->second.value.has_value()) WrongType(op, it->second.value.type().name());
                } else if constexpr (!std::is_void_v<R>) {
                    value = it->second.value;
                }
            }
        }
        // A configured exception wins over a configured answer.
        if (thrower) thrower();
        if constexpr (std::is_void_v<R>) {
            return;
        } else if constexpr (std::is_same_v<R, std::string_view>) {
            return text != nullptr ? std::string_view(*text) : std::string_view();
        } else if constexpr (std::is_same_v<R, std::any>) {
            return value;
        } else {
            if (!value.has_value()) return R{};
            if (const R* v = std::any_cast<R>(&value)) return *v;
            WrongType(op, value.type().name());
            return R{};
        }
    }

private:
    struct Entry {
        std::any value;
        std::function<void()> thrower;
    };

    static void WrongType(std::string_view op, const char* stored);

    template <class T>
    static std::string Arg(const T& a) {
        if constexpr (std::is_convertible_v<const T&, std::string_view> && !std::is_same_v<T, std::nullptr_t>) {
            if constexpr (std::is_pointer_v<T>)
                if (a == nullptr) return "null";
            return fmt::format("\"{}\"", std::string_view(a));
        } else if constexpr (std::is_arithmetic_v<T>) {
            return fmt::format("{}", a);
        } else if constexpr (std::is_pointer_v<T> || std::is_same_v<T, std::nullptr_t>) {
            return a == nullptr ? "null" : "ptr";
        } else if constexpr (requires { a.size(); }) {
            return fmt::format("[{} items]", a.size());
        } else {
            return "<?>";
        }
    }

    template <class... A>
    static std::string Describe(std::string_view op, const A&... args) {
        std::string text(op);
        text += '(';
        std::size_t n = 0;
        ((text += (n++ ? ", " : "") + Arg(args)), ...);
        text += ')';
        return text;
    }

    // Guards entries_ and calls_: fakes are called from several threads in concurrency tests.
    mutable std::mutex mutex_;
    std::map<std::string, Entry, std::less<>> entries_;
    std::vector<std::string> calls_;
};

}  // namespace kit
