#pragma once
// The running SideFX transfers that can be cancelled: one cancel flag per
// download id. One instance lives for the whole run as managed state.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace vo::commands::sidefx {

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

class SideFxDownloadManager {
public:
    // A fresh flag (false) for `id`; an id already present gets a new flag, and
    // its earlier holder keeps the old one, which no cancel reaches any more.
    CancelFlag register_download(std::string_view id);
    // Removes the id's entry, if any.
    void unregister_download(std::string_view id);
    // Sets the id's flag; an id that is not registered is not an error.
    void cancel(std::string_view id);
    [[nodiscard]] bool is_registered(std::string_view id) const;

private:
    // Held only to insert, look up or remove one entry, never across a transfer.
    mutable std::mutex mutex_;
    std::unordered_map<std::string, CancelFlag> flags_;
};

// Registers on construction and unregisters on every way out of a scope.
class DownloadRegistration {
public:
    DownloadRegistration(SideFxDownloadManager& manager, std::string id)
        : manager_(manager), id_(std::move(id)), flag_(manager_.register_download(id_)) {}
    ~DownloadRegistration() { manager_.unregister_download(id_); }
    DownloadRegistration(const DownloadRegistration&) = delete;
    DownloadRegistration& operator=(const DownloadRegistration&) = delete;

    [[nodiscard]] const CancelFlag& flag() const { return flag_; }

private:
    SideFxDownloadManager& manager_;
    std::string id_;
    CancelFlag flag_;
};

}  // namespace vo::commands::sidefx
