#pragma once
// A map that keeps entries in insertion order; inserting an existing key
// replaces its value in place. The manifest's name-keyed tables use it (a
// read fills them in ascending byte order of the keys).

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quarn::package {

template <class V>
class OrderedMap {
public:
    using value_type = std::pair<std::string, V>;

    void insert(std::string key, V value) {
        if (auto* existing = find(key)) {
            *existing = std::move(value);
            return;
        }
        entries_.emplace_back(std::move(key), std::move(value));
    }
    [[nodiscard]] V* find(std::string_view key) {
        for (auto& [k, v] : entries_) {
            if (k == key) return &v;
        }
        return nullptr;
    }
    [[nodiscard]] const V* find(std::string_view key) const { return const_cast<OrderedMap*>(this)->find(key); }

    [[nodiscard]] bool empty() const { return entries_.empty(); }
    [[nodiscard]] std::size_t size() const { return entries_.size(); }
    auto begin() const { return entries_.begin(); }
    auto end() const { return entries_.end(); }
    auto begin() { return entries_.begin(); }
    auto end() { return entries_.end(); }

    friend bool operator==(const OrderedMap&, const OrderedMap&) = default;

private:
    std::vector<value_type> entries_;
};

}  // namespace quarn::package
