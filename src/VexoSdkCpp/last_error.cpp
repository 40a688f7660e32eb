#include "vexo_sdkcpp/last_error.hpp"

#include "vexo_sdkcpp/call_frame.hpp"

namespace vexo {

void LastError::Store(std::exception_ptr e) noexcept {
    std::lock_guard lock(mutex_);
    try {
        detail::StoreExceptionMessage(e, text_);
    } catch (...) {
        text_.clear();
    }
}

const char* LastError::Read() {
    std::lock_guard lock(mutex_);
    const std::thread::id self = std::this_thread::get_id();
    for (auto& [thread, copy] : reads_) {
        if (thread == self) {
            copy = text_;
            return copy.c_str();
        }
    }
    reads_.emplace_back(self, text_);
    return reads_.back().second.c_str();
}

std::string LastError::Text() const {
    std::lock_guard lock(mutex_);
    return text_;
}

}  // namespace vexo
