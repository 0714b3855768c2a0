#pragma once
// The web service's creator side on a FakeWebService: the paged package
// catalogue of the personal creator ("ada") and of organizations' creators,
// package registration, each package's versions (list, register, yank,
// delete), an organization's library, the storage entries, and the presigned
// upload whose URL points at a FakeObjectStore.
//
//   FakeWebService fake;
//   FakeObjectStore store;
//   FakeCreator creator(fake, store);
//   creator.add_packages("", 200);              // ada/pkg-1 … ada/pkg-200
//   creator.add_version("ada/pkg-1", {{"versionNumber", "1.0.0"}});
//   creator.add_storage("", {{"id", "s3-main"}, {"type", "S3"}, {"name", "Main"}});
//   creator.set_required_headers({{"x-amz-acl", "private"}});   // handed out, and checked by the store
//
// The listing sends "totalPages" unless `set_total_pages(false)`, and pages by
// the request's own "limit". Unknown packages and storage ids answer 404; a
// version number registered twice answers 409 with a text body.

#include "support/fake_object_store.hpp"
#include "support/fake_web_service.hpp"

#include <nlohmann/json.hpp>

#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace vo::test {

class FakeCreator {
public:
    FakeCreator(FakeWebService& fake, FakeObjectStore& store);

    // `organization` "" is the personal creator, whose packages are "ada/…".
    void add_package(const std::string& organization, nlohmann::ordered_json package);
    // `count` packages "<creator>/pkg-<n>" titled "Package <n>".
    void add_packages(const std::string& organization, int count);
    void set_total_pages(bool sent);
    // Returns the new version's id ("v-<n>"); "isActive" defaults to true.
    std::string add_version(const std::string& package_path, nlohmann::ordered_json version);
    [[nodiscard]] std::vector<nlohmann::ordered_json> versions(const std::string& package_path) const;
    void add_library_item(const std::string& organization, nlohmann::ordered_json item);
    void add_storage(const std::string& organization, nlohmann::ordered_json entry);
    void set_required_headers(std::map<std::string, std::string> headers);

private:
    Reply list_packages(const RecordedRequest& r) const;
    Reply create_package(const RecordedRequest& r);
    Reply list_versions(const RecordedRequest& r) const;
    Reply register_version(const RecordedRequest& r);
    Reply patch_version(const RecordedRequest& r);
    Reply delete_version(const RecordedRequest& r);
    Reply library(const RecordedRequest& r) const;
    Reply storage(const RecordedRequest& r) const;
    Reply presign(const RecordedRequest& r);
    std::string next_id();

    FakeObjectStore& store_;
    mutable std::mutex mutex_;
    std::map<std::string, std::vector<nlohmann::ordered_json>> packages_;  // by organization
    std::map<std::string, std::vector<nlohmann::ordered_json>> versions_;  // by package path
    std::map<std::string, std::vector<nlohmann::ordered_json>> library_;
    std::map<std::string, std::vector<nlohmann::ordered_json>> storage_;
    std::map<std::string, std::string> required_headers_;
    bool total_pages_ = true;
    int issued_ = 0;
};

}  // namespace vo::test
