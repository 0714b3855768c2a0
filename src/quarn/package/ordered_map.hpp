#pragma once
// A map that keeps entries in insertion order; inserting an existing key
// replaces its value in place. The manifest's name-keyed tables use it (a
// read fills them in ascending byte order of the keys, and the writers list
// them in that order whatever order they were filled in).
//
// Keys are indexed by hash, so filling a table of n entries costs O(n), not
// the O(n^2) of searching the entries on every insert. Iterators give the
// entries in order; a key must not be changed through them.

#include <algorithm>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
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
        index_.emplace(key, entries_.size());
        entries_.emplace_back(std::move(key), std::move(value));
    }
    [[nodiscard]] V* find(std::string_view key) {
        const auto it = index_.find(key);
        return it == index_.end() ? nullptr : &entries_[it->second].second;
    }
    [[nodiscard]] const V* find(std::string_view key) const {
        const auto it = index_.find(key);
        return it == index_.end() ? nullptr : &entries_[it->second].second;
    }

    [[nodiscard]] bool empty() const { return entries_.empty(); }
    [[nodiscard]] std::size_t size() const { return entries_.size(); }
    auto begin() const { return entries_.begin(); }
    auto end() const { return entries_.end(); }
    auto begin() { return entries_.begin(); }
    auto end() { return entries_.end(); }

    // The entries in ascending byte order of their keys, as a written
    // manifest lists them.
    [[nodiscard]] std::vector<const value_type*> by_key() const {
        std::vector<const value_type*> out;
        out.reserve(entries_.size());
        for (const auto& e : entries_) out.push_back(&e);
        std::sort(out.begin(), out.end(), [](const value_type* a, const value_type* b) { return a->first < b->first; });
        return out;
    }

    // The index follows from the entries, so they alone decide.
    friend bool operator==(const OrderedMap& a, const OrderedMap& b) { return a.entries_ == b.entries_; }

private:
    // Lets `find` look a std::string_view up without building a string.
    struct KeyHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
    };

    std::vector<value_type> entries_;
    std::unordered_map<std::string, std::size_t, KeyHash, std::equal_to<>> index_;
};

}  // namespace quarn::package
