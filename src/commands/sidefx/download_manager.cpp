/*
 * Keeps a mutex-guarded map from download id to cancel flag. The map and the flag's holder share
 * ownership, so erasing an entry leaves the holder's copy valid, and the atomic lets it be read
 * without the mutex.
 */
#include "commands/sidefx/download_manager.hpp"

namespace vo::commands::sidefx {

CancelFlag SideFxDownloadManager::register_download(std::string_view id) {
    auto flag = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard lock(mutex_);
    flags_.insert_or_assign(std::string(id), flag);
    return flag;
}

void SideFxDownloadManager::unregister_download(std::string_view id) {
    std::lock_guard lock(mutex_);
    flags_.erase(std::string(id));
}

void SideFxDownloadManager::cancel(std::string_view id) {
    std::lock_guard lock(mutex_);
    if (auto it = flags_.find(std::string(id)); it != flags_.end()) it->second->store(true);
}

bool SideFxDownloadManager::is_registered(std::string_view id) const {
    std::lock_guard lock(mutex_);
    return flags_.contains(std::string(id));
}

}  // namespace vo::commands::sidefx
