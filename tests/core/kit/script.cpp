/*
 * Stores and removes configured answers and searches the call record under the script's mutex, and
 * reports a mistyped answer as a test failure.
 */
#include "script.hpp"

#include <algorithm>

#include <gtest/gtest.h>

namespace kit {

void Script::ThrowsWith(std::string op, std::function<void()> thrower) {
    std::lock_guard lock(mutex_);
    // An earlier value stays stored behind the thrower; a later Returns clears the thrower.
    entries_[std::move(op)].thrower = std::move(thrower);
}

void Script::Reset(const std::string& op) {
    std::lock_guard lock(mutex_);
    entries_.erase(op);
}

std::vector<std::string> Script::Calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

std::size_t Script::CallCount(std::string_view op) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count_if(calls_.begin(), calls_.end(), [op](const std::string& c) {
        // Requiring '(' right after the name keeps "GetDac" from counting "GetDacName(0)".
        return c.size() > op.size() && c.compare(0, op.size(), op) == 0 && c[op.size()] == '(';
    }));
}

void Script::ClearCalls() {
    std::lock_guard lock(mutex_);
    calls_.clear();
}

void Script::WrongType(std::string_view op, const char* stored) {
    ADD_FAILURE() << "script: \"" << op << "\" is configured with a value of type " << stored
                  << ", not the operation's result type";
}

}  // namespace kit
