// The last-error text of one C handle.
//
// Calls on one context may run on several threads at once, so the text is guarded, and a
// reader never receives a pointer into the shared text: each reading thread gets its own copy,
// owned by the handle, that stays valid until that thread reads again on the same handle (or
// the handle ends). A later failure on another thread therefore cannot free the text under a
// reader.
#pragma once

#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <list>
#include <utility>

namespace vexo {

class LastError {
public:
    LastError() = default;
    LastError(const LastError&) = delete;
    LastError& operator=(const LastError&) = delete;

    // The frame's store step: an empty pointer or a non-std::exception clears the text, a
    // std::exception sets it to what(). Never throws (a text that cannot be copied is
    // cleared).
    void Store(std::exception_ptr e) noexcept;

    // The text, copied for the calling thread; the pointer stays valid until this thread's
    // next Read on this handle. Throws std::bad_alloc when the copy cannot be made.
    const char* Read();

    // A copy of the current text.
    std::string Text() const;

private:
    // Guards text_ and reads_.
    mutable std::mutex mutex_;
    std::string text_;
    // One copy per thread that has read the text, searched linearly (a handle is read by few
    // threads). A list, because a reader holds a pointer into its copy while other threads add
    // theirs: a growing vector would move short texts, which live inside the element. Entries
    // of threads that ended stay until the handle ends.
    std::list<std::pair<std::thread::id, std::string>> reads_;
};

}  // namespace vexo
