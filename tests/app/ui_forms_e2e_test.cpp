// A form or dialog of the window starts afresh at each opening, through the
// real application and its embedded web UI: the New project form opens empty
// after a discarded form and after a created project, and a spec typed in a
// later form asks the registry as a first form does; Publish… opened again
// shows no earlier folder or archive, and offers no Publish it cannot do;
// where there is no storage, Publish says whose storage it asked for, and a
// listing that failed says why and is tried again; a failed pack leaves
// nothing to publish. A picture of each state is saved under the test's
// output folder.

#include "support/app_calls.hpp"
#include "support/app_window.hpp"
#include "support/desktop_session.hpp"
#include "support/fake_creator.hpp"
#include "support/fake_object_store.hpp"
#include "support/fake_web_service.hpp"
#include "support/files.hpp"
#include "support/package_window_fixture.hpp"
#include "support/signed_in.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

using vo::test::embeds_web_ui;

class UiFormsE2E : public vo::test::PackageWindowTest {};

TEST_F(UiFormsE2E, NewProjectOpensEmptyAfterADiscardAndAfterACreateAndAsksTheRegistryAsAFirstFormDoes) {
    if (!embeds_web_ui()) GTEST_SKIP() << "ui/dist is not built; the application embeds the test pages";
    publish("acme/yearly", "2024.10");
    ASSERT_NO_FATAL_FAILURE(open_window("ui_forms_e2e/new_project", 10s));
    auto& w = *window;
    ASSERT_TRUE(w.driver.click("#tab-projects"));
    const auto open_new = [&] {
        return w.click_button("[data-view=projects]", "New") && w.shows("[role=dialog]", "New project") &&
               w.present("#project-name");
    };
    const auto form_state = [&] {
        return w.driver.execute(
            "const submit = document.querySelector('[role=dialog] button[type=submit]');"
            "return {name: document.querySelector('#project-name').value,"
            " houdini: document.querySelector('#project-houdini').value,"
            " packages: document.querySelectorAll('[role=dialog] [aria-label^=\"Package \"]').length,"
            " create: submit.textContent, disabled: submit.disabled};");
    };
    const json empty = {
        {"name", ""}, {"houdini", ""}, {"packages", 0}, {"create", "Create project"}, {"disabled", true}};

    // Typed in, then discarded.
    ASSERT_TRUE(open_new()) << w.body();
    ASSERT_TRUE(w.driver.type("#project-name", "Scratch idea"));
    ASSERT_TRUE(
        w.driver.wait_until("return !document.querySelector('[role=dialog] button[type=submit]').disabled;", 10s));
    ASSERT_TRUE(w.click_button("[role=dialog]", "Cancel"));
    ASSERT_TRUE(w.shows("[role=alertdialog]", "Discard your changes?", 10s)) << w.body();
    ASSERT_TRUE(w.click_button("[role=alertdialog]", "Discard"));
    ASSERT_TRUE(w.gone("[role=dialog]", 10s)) << w.body();
    ASSERT_TRUE(open_new()) << w.body();
    EXPECT_EQ(form_state(), empty);
    w.shot("01-new-after-discard");
    ASSERT_TRUE(w.click_button("[role=dialog]", "Cancel"));
    ASSERT_TRUE(w.gone("[role=dialog]", 10s)) << w.body();

    // Filled in and created.
    ASSERT_TRUE(open_new()) << w.body();
    ASSERT_TRUE(w.driver.type("#project-name", "Shot"));
    ASSERT_TRUE(w.driver.type("#project-houdini", "20.5.332"));
    ASSERT_TRUE(w.driver.click("[role=dialog] button[type=submit]"));
    ASSERT_TRUE(w.gone("[role=dialog]", 20s)) << w.body();
    ASSERT_TRUE(w.present("article[aria-label='Shot']")) << w.body();
    ASSERT_TRUE(open_new()) << w.body();
    EXPECT_EQ(form_state(), empty);
    w.shot("02-new-after-create");

    // A spec typed straight through is asked about once the typing rests, as in a first form. Only the
    // asks about its package count: the form also looks up the default package's variables once it opened.
    const auto asks = [&] {
        return std::ranges::count_if(web.requests("GET", "/v1/registry/packages/{}/{}"), [](const auto& r) {
            return r.captures == std::vector<std::string>{"acme", "yearly"};
        });
    };
    ASSERT_EQ(asks(), 0);
    ASSERT_TRUE(w.click_button("[role=dialog]", "+ Type a spec"));
    ASSERT_TRUE(w.present("[aria-label='Package 1']"));
    ASSERT_TRUE(w.driver.type("[aria-label='Package 1']", "acme/yearly@2024.10"));
    // The check's answer shows nothing for a published version: the ask itself is what is waited for.
    ASSERT_TRUE(vo::test::poll_until([&] { return asks() > 0; }, 20s));
    std::this_thread::sleep_for(2s);  // room for any further ask to arrive; none is expected
    EXPECT_EQ(asks(), 1) << [&] {
        std::string all;
        for (const auto& r : web.requests()) all += r.method + " " + r.target + "\n";
        return all;
    }();
    w.shot("03-spec-typed-in-a-later-form");
}

class UiPublishE2E : public ::testing::Test {
protected:
    void SetUp() override {
        if (!embeds_web_ui()) GTEST_SKIP() << "ui/dist is not built; the application embeds the test pages";
        ASSERT_TRUE(vo::test::sign_in(web_, {"u1", "ada@example.com", "ada", std::nullopt}));
        // A creator, so the window offers publishing, and a member of Acme.
        web_.route_json("GET", "/v1/user/profile", 200,
                        R"({"id":"u1","email":"ada@example.com","username":"ada","avatarUrl":null,"isCreator":true})");
        web_.route_json("GET", "/v1/organizations", 200,
                        R"({"organizations":[{"name":"Acme","slug":"acme","isPersonal":false,"role":"admin"}]})");
        w_.emplace(home_, "ui_forms_e2e/publish",
                   std::vector<std::string>{"GTK_USE_PORTAL=0", "GSETTINGS_BACKEND=memory"});
        ASSERT_TRUE(w_->shows("[data-testid=user-name]", "ada", 30s)) << w_->body();
    }

    bool click_text(const std::string& css, const std::string& text) {
        if (!w_->shows(css, text)) return false;
        return w_->driver.execute(
                   "const e = [...document.querySelectorAll(arguments[0])]"
                   ".find(e => e.textContent.trim() === arguments[1]);"
                   "if (!e) return false; e.click(); return true;",
                   json::array({css, text})) == json(true);
    }

    // Publish… from My packages, its folder chosen in the folder chooser, then packed.
    void open_and_pack(const fs::path& folder) {
        ASSERT_TRUE(click_text("[data-view=packages] button", "Publish…")) << w_->body();
        ASSERT_TRUE(w_->shows("[data-testid=publish]", "No folder chosen")) << w_->body();
        ASSERT_TRUE(click_text("[data-testid=publish] button", "Choose folder…"));
        ASSERT_TRUE(vo::test::choose_in_chooser(w_->x.display(), "Choose the package's folder", folder.string() + "/"));
        ASSERT_TRUE(w_->shows("[data-testid=publish]", "ada/newpkg", 30s)) << w_->body();
        ASSERT_TRUE(click_text("[data-testid=publish] button", "Pack"));
        ASSERT_TRUE(w_->shows("[data-testid=publish] dl", "SHA-256", 30s)) << w_->body();
    }

    // Whether the dialog's Publish button is there, and whether it can be pressed.
    json publish_button() {
        return w_->driver.execute(
            "const b = [...document.querySelectorAll('[data-testid=publish] button')]"
            ".find(e => e.textContent.trim() === 'Publish');"
            "return b ? {disabled: b.disabled} : null;");
    }

    vo::test::TempHome home_;
    vo::test::FakeWebService web_;
    std::optional<vo::test::AppWindow> w_;
};

TEST_F(UiPublishE2E, PublishOpenedAgainStartsCleanAndNamesWhoseStorageItAskedFor) {
    vo::test::FakeObjectStore store;
    vo::test::FakeCreator creator(web_, store);
    creator.add_storage("", {{"id", "s3-main"}, {"type", "S3"}, {"name", "Main"}, {"bucket", "vo-releases"}});
    // Alone in its parent: the folder chooser's completion has nothing else to offer.
    const fs::path folder = home_.root() / "work" / "newpkg";
    fs::create_directories(folder);
    const auto made =
        vo::test::ipc_call(w_->driver, "quarn_init_package",
                           {{"path", folder.string()}, {"packagePath", "ada/newpkg"}, {"name", "newpkg"}});
    ASSERT_TRUE(made.contains("ok")) << made;

    ASSERT_TRUE(w_->driver.click("#tab-packages"));
    ASSERT_NO_FATAL_FAILURE(open_and_pack(folder));
    ASSERT_TRUE(w_->present("#publish-storage")) << w_->body();
    EXPECT_EQ(publish_button(), json({{"disabled", false}}));
    w_->shot("01-packed");

    // Closed and opened again: nothing of the last opening is shown or offered.
    ASSERT_TRUE(w_->driver.click("[role=dialog] button[aria-label='Close']"));
    ASSERT_TRUE(w_->gone("[data-testid=publish]", 10s)) << w_->body();
    ASSERT_TRUE(click_text("[data-view=packages] button", "Publish…")) << w_->body();
    ASSERT_TRUE(w_->shows("[data-testid=publish]", "No folder chosen")) << w_->body();
    EXPECT_EQ(w_->driver.execute("return document.querySelector('[data-testid=publish]').textContent;")
                  .get<std::string>()
                  .find("SHA-256"),
              std::string::npos)
        << w_->body();
    EXPECT_EQ(publish_button(), nullptr);
    w_->shot("02-opened-again");
    ASSERT_TRUE(w_->driver.click("[role=dialog] button[aria-label='Close']"));
    ASSERT_TRUE(w_->gone("[data-testid=publish]", 10s)) << w_->body();

    // In Acme's scope, Publish asks for the organization's storage, which has none, and says so.
    ASSERT_TRUE(w_->driver.click("[aria-label^='Switch organization scope']"));
    ASSERT_TRUE(click_text("[role=menuitem]", "Acme")) << w_->body();
    ASSERT_TRUE(w_->shows("[aria-label^='Switch organization scope']", "Acme"));
    ASSERT_NO_FATAL_FAILURE(open_and_pack(folder));
    ASSERT_TRUE(
        w_->shows("[data-testid=publish]",
                  "The organization Acme has no storage yet. Add one on the Vostrelle website, then try again."))
        << w_->body();
    bool asked_acme = false;
    for (const auto& r : web_.requests("GET", "/v1/storage"))
        asked_acme = asked_acme || r.target == "/v1/storage?organization=acme";
    EXPECT_TRUE(asked_acme);
    EXPECT_EQ(publish_button(), json({{"disabled", true}}));
    w_->shot("03-organization-without-storage");
}

// A storage listing the service answers with 500 says so in a sentence, with
// the status and the service's own message, and is asked again on Try again.
// A pack that fails leaves nothing of the one before it: with the manifest
// broken after a pack, Pack again shows why, Publish is not offered, and
// nothing reaches the service's upload or registration.
TEST_F(UiPublishE2E, AFailedStorageListingIsTriedAgainAndAFailedPackLeavesNothingToPublish) {
    vo::test::FakeObjectStore store;
    vo::test::FakeCreator creator(web_, store);
    // Shared with the route, which the service keeps after this test's body ends.
    const auto storage_down = std::make_shared<std::atomic<bool>>(true);
    web_.route("GET", "/v1/storage", [storage_down](const vo::test::RecordedRequest&) {
        return *storage_down
                   ? vo::test::Reply::json(500, R"({"error":"storage backend down"})")
                   : vo::test::Reply::json(200, R"({"storage":[{"id":"s3-main","type":"S3","name":"Main"}]})");
    });
    const fs::path folder = home_.root() / "work" / "newpkg";
    fs::create_directories(folder);
    const auto made =
        vo::test::ipc_call(w_->driver, "quarn_init_package",
                           {{"path", folder.string()}, {"packagePath", "ada/newpkg"}, {"name", "newpkg"}});
    ASSERT_TRUE(made.contains("ok")) << made;
    const auto dialog_text = [&] {
        return w_->driver.execute("return document.querySelector('[data-testid=publish]').textContent;")
            .get<std::string>();
    };

    ASSERT_TRUE(w_->driver.click("#tab-packages"));
    ASSERT_NO_FATAL_FAILURE(open_and_pack(folder));
    ASSERT_TRUE(w_->shows("[data-testid=publish] [role=alert]",
                          "Could not list your storage (HTTP 500): Storage backend down.", 30s))
        << w_->body();
    EXPECT_EQ(dialog_text().find('{'), std::string::npos) << w_->body();
    // Nothing is labelled "Upload to" while there is nothing to choose.
    EXPECT_EQ(dialog_text().find("Upload to"), std::string::npos) << w_->body();
    EXPECT_EQ(publish_button(), json({{"disabled", true}}));
    w_->shot("04-storage-listing-failed");

    *storage_down = false;
    const auto listings = web_.count("GET", "/v1/storage");
    ASSERT_TRUE(click_text("[data-testid=publish] button", "Try again"));
    ASSERT_TRUE(w_->present("#publish-storage")) << w_->body();
    EXPECT_EQ(web_.count("GET", "/v1/storage"), listings + 1);
    EXPECT_EQ(publish_button(), json({{"disabled", false}}));

    // The manifest broken after that pack: packing again fails, and nothing of that pack, nor of the
    // manifest it read, is left to publish.
    vo::test::write_file(folder / "quarn.toml", "[package\npath = \"ada/newpkg\"\n");
    ASSERT_TRUE(click_text("[data-testid=publish] button", "Pack again"));
    ASSERT_TRUE(w_->shows("[data-testid=publish] [role=alert]", "Failed to parse quarn.toml", 30s)) << w_->body();
    EXPECT_EQ(publish_button(), nullptr);
    EXPECT_EQ(dialog_text().find("SHA-256"), std::string::npos) << w_->body();
    EXPECT_EQ(dialog_text().find("ada/newpkg"), std::string::npos) << w_->body();
    w_->shot("05-pack-failed");
    EXPECT_EQ(web_.count("POST", "/v1/storage/{}/upload"), 0u);
    EXPECT_EQ(web_.count("POST", "/v1/creator/packages"), 0u);
    EXPECT_EQ(web_.count("POST", "/v1/creator/packages/{}/{}/versions"), 0u);
    EXPECT_TRUE(store.puts().empty());
}

}  // namespace
