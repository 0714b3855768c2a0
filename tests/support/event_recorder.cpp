/*
 * Keeps events in arrival order behind one mutex, so code under test can deliver on one thread
 * while a test reads on another. Readers get copies, which later deliveries leave unchanged.
 */
#include "support/event_recorder.hpp"

namespace vo::test {

std::expected<void, std::string> EventRecorder::deliver(std::string_view event_name, std::string_view payload_json) {
    std::lock_guard lock(mutex_);
    if (failure_) return std::unexpected(*failure_);
    deliveries_.push_back(Delivery{std::string(event_name), std::string(payload_json)});
    return {};
}

std::vector<EventRecorder::Delivery> EventRecorder::deliveries() const {
    std::lock_guard lock(mutex_);
    return deliveries_;
}

std::vector<std::string> EventRecorder::payloads(std::string_view name) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& d : deliveries_)
        if (d.name == name) out.push_back(d.payload);
    return out;
}

// Nothing clears the failure again; events recorded before it stay readable.
void EventRecorder::fail_with(std::string message) {
    std::lock_guard lock(mutex_);
    failure_ = std::move(message);
}

}  // namespace vo::test
