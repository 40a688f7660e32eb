#include "Tpx3Pipeline/parallel/data_entry_step.hpp"

namespace Tpx3Pipeline {

oneapi::tbb::filter<void, Token<Common::DataEntryOutput>> DataEntryStep::CreateFilter() {
    return oneapi::tbb::make_filter<void, Token<Common::DataEntryOutput>>(
        oneapi::tbb::filter_mode::serial_in_order, [this](oneapi::tbb::flow_control& control) {
            [[maybe_unused]] FilterHandOff handOff;
            try {
                return Token<Common::DataEntryOutput>{Next(control).release()};
            } catch (...) {
                // Never let an exception cancel the pipeline: records in flight would leak.
                if (guard_) guard_->Fail(std::current_exception());
                control.stop();
                return Token<Common::DataEntryOutput>{};
            }
        });
}

std::unique_ptr<Common::DataEntryOutput> DataEntryStep::Next(oneapi::tbb::flow_control& control) {
    // The stop entry went down the chain on the previous call; the end entry behind it is
    // never taken out, it is released with the queue.
    if (stopped_ || (guard_ && guard_->Halted())) {
        control.stop();
        return nullptr;
    }
    auto entry = queue_.Pop();
    if (!entry) {
        // Closed: the pipeline was halted and nobody will read its results.
        control.stop();
        return nullptr;
    }
    if (entry->kind == kEntryStop) stopped_ = true;
    return std::make_unique<Common::DataEntryOutput>(
        Common::DataEntryOutput{entry->kind, std::move(entry->data), entry->size});
}

}  // namespace Tpx3Pipeline
