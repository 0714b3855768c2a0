#pragma once
// The managed state objects that commands receive, one instance per type,
// registered at start-up before the first call.

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <typeindex>
#include <unordered_map>

namespace vo::commands::table {

class ManagedState {
public:
    // Registers `value` unless an object of this type is already managed; the
    // managed one stays. Returns whether `value` was taken.
    template <typename T>
    bool manage(std::shared_ptr<T> value) {
        std::lock_guard lock(mutex_);
        return objects_.try_emplace(std::type_index(typeid(T)), std::move(value)).second;
    }

    // The object of type T. Asking for one that start-up did not register is a
    // programming fault, not a handled case.
    template <typename T>
    T& get() const {
        if (T* p = try_get<T>()) return *p;
        std::fprintf(stderr, "managed state %s was never registered\n", typeid(T).name());
        std::abort();
    }

    template <typename T>
    T* try_get() const {
        std::lock_guard lock(mutex_);
        auto it = objects_.find(std::type_index(typeid(T)));
        return it == objects_.end() ? nullptr : static_cast<T*>(it->second.get());
    }

private:
    mutable std::mutex mutex_;
    std::unordered_map<std::type_index, std::shared_ptr<void>> objects_;
};

}  // namespace vo::commands::table
