#include "vexo_sdkcpp/last_error.hpp"

#include <algorithm>
#include <unordered_map>

#include "vexo_sdkcpp/call_frame.hpp"

namespace vexo {
namespace detail {

// One thread's texts, by handle. The mutex is contended only by a handle that ends while the
// thread runs.
struct ThreadTexts {
    struct Entry {
        std::string text;
        std::string read;  // what the thread's last Read handed out
    };
    std::mutex mutex;
    std::unordered_map<const LastError*, Entry> entries;
};

namespace {

const std::shared_ptr<ThreadTexts>& CallingThreadTexts() {
    thread_local const std::shared_ptr<ThreadTexts> texts = std::make_shared<ThreadTexts>();
    return texts;
}

}  // namespace
}  // namespace detail

LastError::~LastError() {
    std::vector<std::weak_ptr<detail::ThreadTexts>> threads;
    {
        std::lock_guard lock(mutex_);
        threads.swap(threads_);
    }
    for (const auto& weak : threads) {
        if (const auto texts = weak.lock()) {
            std::lock_guard lock(texts->mutex);
            texts->entries.erase(this);
        }
    }
}

void LastError::Register(const std::shared_ptr<detail::ThreadTexts>& texts) {
    std::lock_guard lock(mutex_);
    std::erase_if(threads_, [](const auto& weak) { return weak.expired(); });
    threads_.push_back(texts);
}

void LastError::Store(std::exception_ptr e) noexcept {
    try {
        std::string text;
        detail::StoreExceptionMessage(e, text);
        const auto& texts = detail::CallingThreadTexts();
        bool added = false;
        {
            std::lock_guard lock(texts->mutex);
            auto [entry, inserted] = texts->entries.try_emplace(this);
            entry->second.text.swap(text);
            added = inserted;
        }
        if (added) Register(texts);
    } catch (...) {
        // No memory for the text (or the entry): whatever this thread kept is cleared.
        try {
            const auto& texts = detail::CallingThreadTexts();
            std::lock_guard lock(texts->mutex);
            const auto entry = texts->entries.find(this);
            if (entry != texts->entries.end()) entry->second.text.clear();
        } catch (...) {
        }
    }
}

const char* LastError::Read() {
    const auto& texts = detail::CallingThreadTexts();
    std::lock_guard lock(texts->mutex);
    const auto entry = texts->entries.find(this);
    // A thread that made no call on the handle has no entry, and its text is empty.
    if (entry == texts->entries.end()) return "";
    entry->second.read = entry->second.text;
    return entry->second.read.c_str();
}

std::string LastError::Text() const {
    const auto& texts = detail::CallingThreadTexts();
    std::lock_guard lock(texts->mutex);
    const auto entry = texts->entries.find(this);
    return entry == texts->entries.end() ? std::string() : entry->second.text;
}

std::size_t LastError::ThreadsHolding() const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(
        std::count_if(threads_.begin(), threads_.end(), [](const auto& weak) { return !weak.expired(); }));
}

}  // namespace vexo
