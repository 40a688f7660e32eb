// The last-error text of one C handle, kept per calling thread.
//
// Calls on one handle may run on several threads at once. Each thread reads the result of its
// own last call on the handle, so another thread's failure or success never replaces the text
// between a thread's failing call and its read. A single-threaded caller sees one text, as
// before.
//
// Storage: each thread owns a table (handle -> its text and its read copy), freed when the
// thread ends; each handle remembers, weakly, the threads that wrote to it and erases its
// entries from their tables when it goes. Many short-lived threads therefore do not grow
// memory: a handle forgets threads that have ended whenever a new thread registers.
#pragma once

#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vexo {

namespace detail {
struct ThreadTexts;
}  // namespace detail

class LastError {
public:
    LastError() = default;
    ~LastError();
    LastError(const LastError&) = delete;
    LastError& operator=(const LastError&) = delete;

    // The frame's store step for the calling thread: an empty pointer or a
    // non-std::exception clears its text, a std::exception sets it to what(). Never throws (a
    // text that cannot be kept is cleared).
    void Store(std::exception_ptr e) noexcept;

    // The calling thread's text ("" when it made no call on the handle), copied; the pointer
    // stays valid until this thread's next Read on this handle (or the handle ends). Throws
    // std::bad_alloc when the copy cannot be made.
    const char* Read();

    // A copy of the calling thread's text.
    std::string Text() const;

    // How many live threads hold a text of this handle.
    std::size_t ThreadsHolding() const;

private:
    // Adds the calling thread's table to threads_, forgetting tables of threads that ended.
    void Register(const std::shared_ptr<detail::ThreadTexts>& texts);

    // Guards threads_.
    mutable std::mutex mutex_;
    std::vector<std::weak_ptr<detail::ThreadTexts>> threads_;
};

}  // namespace vexo
