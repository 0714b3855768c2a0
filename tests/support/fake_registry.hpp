#pragma once
// A package registry that answers over HTTP, for tests: the three routes of
// an API registry served from a FakeWebService (cpp-httplib on 127.0.0.1,
// port 0), so requests, their headers and their encodings are recorded.
//
//   vo::test::FakeWebService web;                        // the product's service...
//   vo::test::FakeRegistry product(web);                 // ...with its registry at /v1/registry
//   product.publish({.name = "acme/tools", .vers = "1.0.0"});
//   // point a RegistrySet at product.url(); afterwards:
//   web.requests("GET", "/v1/registry/packages/{}/{}")   // what reached it, headers included
//
//   vo::test::FakeWebService other;                      // a third-party registry elsewhere
//   vo::test::FakeRegistry third(other, "/index");       // (note: every FakeWebService points
//                                                        //  VO_API_BASE_URL at itself while it lives)
//
// Routes (all GET; no token needed unless the registry is made with
// Auth::Bearer, when they answer 401 without a session's access token, like
// the product's own registry; the Authorization header is always recorded):
//   {prefix}/packages/{creator}/{slug}            {"versions": [...]} in publish order, 404 when unknown
//   {prefix}/packages/{creator}/{slug}/{version}  {"builds": [...]} with that exact `vers`, 404 when none
//   {prefix}/packages?q=text                      {"packages": [...], "total": n}: builds whose name or
//                                                 description holds the text (ASCII case ignored)
// Path segments and the query are form-decoded ("+" is a space, "%XX" a byte)
// before matching, the way the client encodes them, so a test can assert on
// the raw target in the recorded request and find the package all the same.
// To force an answer (a 500, a body without "builds", "builds": []), use
// `web.enqueue("GET", "/v1/registry/packages/{}/{}/{}", Reply::json(...))`.

#include "support/fake_web_service.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vo::test {

// One published build; `to_json` writes the registry's record for it.
struct FakeBuild {
    std::string name;  // "creator/slug"
    std::string vers;
    std::string dl;  // default: "https://downloads.invalid/<name>-<vers>.zip"
    std::optional<std::string> platform;
    std::optional<std::string> description;
    std::optional<std::string> cksum;
    bool yanked = false;
    std::optional<std::string> houdini_compat;  // the published Houdini range

    [[nodiscard]] std::string to_json() const;
};

class FakeRegistry {
public:
    explicit FakeRegistry(FakeWebService& service, std::string prefix = "/v1/registry", Auth auth = Auth::None);

    // The base URL a registry configuration names: service origin + prefix.
    [[nodiscard]] std::string url() const;

    void publish(const FakeBuild& build);
    // A raw JSON object, served exactly as given.
    void publish_json(std::string name, std::string vers, std::string entry_json);

private:
    struct State;
    FakeWebService& service_;
    std::string prefix_;
    std::shared_ptr<State> state_;
};

// Application/x-www-form-urlencoded decoding ("+" is a space, "%XX" a byte).
[[nodiscard]] std::string form_decode(std::string_view text);

}  // namespace vo::test
