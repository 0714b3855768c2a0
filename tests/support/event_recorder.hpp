#pragma once
// An event sink that keeps every delivered event, for tests of code that emits
// UI events. It can be told to fail deliveries.

#include "foundation/events.hpp"

#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vo::test {

class EventRecorder : public foundation::events::EventSink {
public:
    struct Delivery {
        std::string name;
        std::string payload;  // compact JSON text
        friend bool operator==(const Delivery&, const Delivery&) = default;
    };

    std::expected<void, std::string> deliver(std::string_view event_name, std::string_view payload_json) override;

    // Deliveries so far, in order.
    [[nodiscard]] std::vector<Delivery> deliveries() const;
    // Payloads delivered under `name`, in order.
    [[nodiscard]] std::vector<std::string> payloads(std::string_view name) const;
    // From now on every delivery fails with `message` (and is not recorded).
    void fail_with(std::string message);

private:
    mutable std::mutex mutex_;
    std::vector<Delivery> deliveries_;
    std::optional<std::string> failure_;
};

}  // namespace vo::test
