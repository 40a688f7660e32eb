/*
 * Keeps the C callbacks that users register by channel or monitor id and wraps them as
 * std::function objects for the device model. Installing, removing and looking up go through
 * shared templates that lock the context's mutex. A lookup copies the function and its user data,
 * and the wrapper later builds a handle on the stack and calls the user function without that
 * mutex. During the call the thread is marked with the context, which is what InCallbackOf reads.
 */
#include "vexo_sdkcpp/callback_tables.hpp"

#include <algorithm>
#include <mutex>
#include <stdexcept>

#include <fmt/format.h>

#include "vexo_sdkcpp/handles.hpp"

namespace vexo {
namespace {

// The contexts whose user callbacks the calling thread is inside, innermost last (a callback may
// raise another context's).
thread_local std::vector<const VexoContext*> t_callbacks_running;

// Marks the thread for the length of one user function call.
class CallbackMark {
public:
    // The list is thread-local, so marking needs no lock.
    explicit CallbackMark(const VexoContext* context) { t_callbacks_running.push_back(context); }
    // Runs also when the user function throws. Popping the last element is right because marks are
    // scoped objects and end in the reverse order of their creation.
    ~CallbackMark() { t_callbacks_running.pop_back(); }
    // A copy would pop a second time for a single push.
    CallbackMark(const CallbackMark&) = delete;
    CallbackMark& operator=(const CallbackMark&) = delete;
};

// A linear search that returns end() when nothing matches. "Ch1" and "ch1" are two different
// entries. The caller must hold the mutex.
template <class Entries>
auto FindEntry(Entries& entries, std::string_view id) {
    // Same length and same bytes: no case folding, no trimming.
    return std::find_if(entries.begin(), entries.end(),
                        [id](const auto& entry) { return std::get<0>(entry) == id; });
}

template <class Entries, class Function>
void InstallEntry(std::mutex& mutex, Entries& entries, std::string_view id, Function function,
                  void* user_data) {
    std::lock_guard lock(mutex);
    auto it = FindEntry(entries, id);
    // An existing entry is overwritten in place, which keeps ids unique within a list. Function
    // and user data change under the same lock, so a lookup cannot pair the new function with the
    // old data.
    if (it != entries.end()) {
        std::get<1>(*it) = function;
        std::get<2>(*it) = user_data;
    } else {
        // The id is copied into a string, so the caller's text may go away after the call.
        entries.emplace_back(std::string(id), function, user_data);
    }
}

// The entry of `id`, looked up with `lock` held; a missing one throws after the lock is gone.
template <class Entries>
auto FindEntryOrThrow(std::unique_lock<std::mutex>& lock, Entries& entries, std::string_view id,
                      const char* not_found) {
    auto it = FindEntry(entries, id);
    if (it == entries.end()) {
        // The message is formatted and thrown without the mutex, so other threads do not wait for
        // it; the iterator is not used after this point.
        lock.unlock();
        throw std::out_of_range(fmt::format("{:s} \"{:s}\"", not_found, id));
    }
    // The lock is still held here, and the iterator is good only as long as it stays so.
    return it;
}

template <class Entries>
void RemoveEntry(std::mutex& mutex, Entries& entries, std::string_view id,
                 const char* not_found) {
    std::unique_lock lock(mutex);
    // Search and erase happen under one lock, so no other thread can change the list between them.
    // When the id is missing, the throw comes before erase is reached.
    entries.erase(FindEntryOrThrow(lock, entries, id, not_found));
}

// Copies the entry's function and user data under the mutex; the caller calls them after the
// lock is gone.
template <class Entries>
auto CopyEntry(std::mutex& mutex, Entries& entries, std::string_view id,
               const char* not_found) {
    std::unique_lock lock(mutex);
    auto it = FindEntryOrThrow(lock, entries, id, not_found);
    // The pair is built before the lock is released on return. Removing or replacing the entry
    // later does not affect a copy already taken.
    return std::make_pair(std::get<1>(*it), std::get<2>(*it));
}

// Each followed by the id in double quotes.
constexpr const char kAcqNotFound[] = "Acquisition data callback not found for channel";
constexpr const char kValueChangedNotFound[] = "On value changed callback not found for monitor";
constexpr const char kAvailabilityChangedNotFound[] =
    "On availability changed callback not found for monitor";

// Shared by both monitor events, which differ only in the list searched. The wrapper captures raw
// pointers, so the context and the user data must outlive it.
std::function<void(vexo_sdkcpp::IMonitorData&)> MonitorCall(C_MonitorEventCallbacks::Function function,
                                                            void* user_data, VexoContext* context) {
    return [function, user_data, context](vexo_sdkcpp::IMonitorData& event) {
        // The handle lives on this stack frame and points at the model's event, so the user
        // function must not keep it after returning.
        VexoMonitor handle{&event, context, {}};
        CallbackMark mark(context);
        function(&handle, user_data);
    };
}

}  // namespace

bool InCallbackOf(const VexoContext& context) {
    // The whole list is searched, not just its last element: when a callback of A raises one of B,
    // the thread holds A, B and the answer is true for both. Callbacks running on other threads do
    // not count.
    return std::find(t_callbacks_running.begin(), t_callbacks_running.end(), &context) != t_callbacks_running.end();
}

void C_AcqDataCallbacks::Install(std::string_view channel, Function function, void* user_data) {
    InstallEntry(GetMutexRef(context_), entries_, channel, function, user_data);
}

void C_AcqDataCallbacks::Remove(std::string_view channel) {
    RemoveEntry(GetMutexRef(context_), entries_, channel, kAcqNotFound);
}

std::function<void(vexo_sdkcpp::IAcquisitionData&)> C_AcqDataCallbacks::GetAcqCallbackForChannel(
    std::string_view channel) {
    // A channel without an entry throws here, when the wrapper is requested, and not when data
    // arrives.
    auto [function, user_data] = CopyEntry(GetMutexRef(context_), entries_, channel, kAcqNotFound);
    // The lambda captures this plain pointer rather than the table, so calling it does not search
    // the list again.
    VexoContext* context = &context_;
    return [function, user_data, context](vexo_sdkcpp::IAcquisitionData& data) {
        VexoAcquisition handle{&data, context, {}};
        CallbackMark mark(context);
        // The mutex is not held here, so a user function that installs or removes callbacks does
        // not wait on its own thread.
        function(&handle, user_data);
    };
}

void C_MonitorEventCallbacks::InstallValueChanged(std::string_view id, Function function,
                                                  void* user_data) {
    InstallEntry(GetMutexRef(context_), value_changed_, id, function, user_data);
}

void C_MonitorEventCallbacks::RemoveValueChanged(std::string_view id) {
    RemoveEntry(GetMutexRef(context_), value_changed_, id, kValueChangedNotFound);
}

void C_MonitorEventCallbacks::InstallAvailabilityChanged(std::string_view id, Function function,
                                                         void* user_data) {
    InstallEntry(GetMutexRef(context_), availability_changed_, id, function, user_data);
}

void C_MonitorEventCallbacks::RemoveAvailabilityChanged(std::string_view id) {
    RemoveEntry(GetMutexRef(context_), availability_changed_, id, kAvailabilityChangedNotFound);
}

std::function<void(vexo_sdkcpp::IMonitorData&)>
C_MonitorEventCallbacks::GetMonitorCallbackForValueChangedEvent(std::string_view id) {
    // Only the value-changed list is searched; an availability callback under the same id does not
    // satisfy the lookup.
    auto [function, user_data] = CopyEntry(GetMutexRef(context_), value_changed_, id, kValueChangedNotFound);
    return MonitorCall(function, user_data, &context_);
}

std::function<void(vexo_sdkcpp::IMonitorData&)>
C_MonitorEventCallbacks::GetMonitorCallbackForAvailabilityChangedEvent(std::string_view id) {
    auto [function, user_data] =
        CopyEntry(GetMutexRef(context_), availability_changed_, id, kAvailabilityChangedNotFound);
    return MonitorCall(function, user_data, &context_);
}

}  // namespace vexo
