#pragma once
// The application's main window in an end-to-end test: the real binary on a
// private X server, driven through WebKitWebDriver, with the waits every
// window test makes and a picture of each step for a reviewer, saved in the
// build's test-output/<shots>/.
//
//   vo::test::AppWindow w(home, "ui_trust_e2e");
//   ASSERT_TRUE(w.shows("[data-testid=user-name]", "ada", 30s)) << w.body();
//   ASSERT_TRUE(w.click_button("[data-view=projects]", "New")) << w.body();
//   w.shot("01-new-project");

#include "support/desktop_session.hpp"

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace vo::test {

class TempHome;

class AppWindow {
public:
    // Starts the application with `home` as its home; `extra` (NAME=value)
    // goes into its environment last (see app_env).
    AppWindow(const TempHome& home, const std::string& shots, const std::vector<std::string>& extra = {});

    Xvfb x;
    WebDriver driver;

    // The waits below end as soon as the page shows what they wait for; by
    // default they give up only after a time no load on the machine should
    // reach. A test that shows something does NOT appear passes a short limit.
    static constexpr std::chrono::seconds kPatience{120};

    // Waits (at most `limit`) until an element matching `css` holds `text`.
    bool shows(const std::string& css, const std::string& text, std::chrono::milliseconds limit = kPatience);
    // Waits until an element matches `css`.
    bool present(const std::string& css, std::chrono::milliseconds limit = kPatience);
    // Waits until no element matches `css`.
    bool gone(const std::string& css, std::chrono::milliseconds limit = kPatience);
    // Refreshes every list, as the status line's button does, until the
    // script `condition` ("return …;") answers true (at most `limit`).
    bool refresh_until(const std::string& condition, std::chrono::milliseconds limit = kPatience);
    // refresh_until an element matches `css`.
    bool present_after_refresh(const std::string& css) {
        return refresh_until("return !!document.querySelector(" + quoted(css) + ");");
    }
    // Clicks the first button under `css` whose text is exactly `text`.
    bool click_button(const std::string& css, const std::string& text);
    // Opens the menu behind the button labelled `menu` and clicks its item
    // whose text is exactly `item`.
    bool menu_item(const std::string& menu, const std::string& item);
    // A picture of the page, named `name`.png, once its transitions have
    // settled; one that does not come back fails the test.
    void shot(const std::string& name);
    // The page's text, quoted, for the message of a step that failed.
    std::string body();

private:
    static std::string quoted(const std::string& text);
    std::filesystem::path shots_;
};

// Whether a viewable top-level window titled `title` is on the X server `display`.
bool x_window_viewable(const std::string& display, const std::string& title);

// The system's file chooser titled `title` on the X server `display`, answered
// at the keyboard as a user would (XTEST, through x-type-into): waits for it
// to open, as long as no load on the machine should need, then types `path`
// and Return once. False, with why as a test failure, when it never opened.
bool type_into_chooser(const std::string& display, const std::string& title, const std::string& path);

// The same, typing again for as long as the chooser stays open: a chooser
// still filling its list when the typing starts rewrites its location field
// and loses what went in before, and nothing outside it tells when it is
// ready. True once the chooser closed on the path.
bool choose_in_chooser(const std::string& display, const std::string& title, const std::string& path);

}  // namespace vo::test
