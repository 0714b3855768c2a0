/*
 * Drives the application under test in two ways: page content through WebDriver scripts, and file
 * choosers, which are separate X windows, through a helper program that types into them. The page
 * methods put selectors and texts into their scripts as JSON strings, so quotes inside them
 * survive. Those that wait poll up to a limit and return a bool for the caller to check, while a
 * button click looks once. The chooser functions wait for a window by its title before typing, and
 * record a test failure when it does not open.
 */
#include "support/app_window.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <thread>

namespace vo::test {

using nlohmann::json;

AppWindow::AppWindow(const TempHome& home, const std::string& shots, const std::vector<std::string>& extra)
    : driver(VO_APP_EXE, {"--automation"}, app_env(home, x, extra)),
      shots_(std::filesystem::path(VO_BINARY_DIR) / "test-output" / shots) {
    std::filesystem::create_directories(shots_);
}

// Matches part of the text of any element the selector finds. textContent includes hidden text, so
// a match does not prove that the user can see it.
bool AppWindow::shows(const std::string& css, const std::string& text, std::chrono::milliseconds limit) {
    return driver.wait_until("return [...document.querySelectorAll(" + json(css).dump() +
                                 ")].some(e => e.textContent.includes(" + json(text).dump() + "));",
                             limit);
}

bool AppWindow::present(const std::string& css, std::chrono::milliseconds limit) {
    return driver.wait_until("return !!document.querySelector(" + json(css).dump() + ");", limit);
}

bool AppWindow::gone(const std::string& css, std::chrono::milliseconds limit) {
    return driver.wait_until("return !document.querySelector(" + json(css).dump() + ");", limit);
}

// Each round clicks refresh and gives the page 3 s to meet the condition. A click that fails is
// ignored, as the next round clicks again.
bool AppWindow::refresh_until(const std::string& condition, std::chrono::milliseconds limit) {
    return poll_until(
        [&] {
            (void)driver.click("[aria-label^='Refresh all data']");
            return driver.wait_until(condition, std::chrono::seconds(3));
        },
        limit);
}

std::string AppWindow::quoted(const std::string& text) { return json(text).dump(); }

// The ending is appended to the selector as text, so css should be a single selector: ".a, .b"
// would become ".a, .b button" and match .a itself. The label must be equal after trimming, and an
// answer other than true counts as not clicked.
bool AppWindow::click_button(const std::string& css, const std::string& text) {
    return driver.execute("const b = [...document.querySelectorAll(" + json(css + " button").dump() +
                          ")].find(e => e.textContent.trim() === " + json(text).dump() +
                          "); if (!b) return false; b.click(); return true;") == json(true);
}

bool AppWindow::menu_item(const std::string& menu, const std::string& item) {
    // The items are waited for after the click, since the lookup below runs once and would miss a
    // menu that is still opening.
    if (!driver.click("[aria-label=" + json(menu).dump() + "]") || !present("[role=menu] [role=menuitem]"))
        return false;
    return driver.execute(
               "const i = [...document.querySelectorAll('[role=menu] [role=menuitem]')]"
               ".find(e => e.textContent.trim() === arguments[0]); if (!i) return false; i.click();"
               " return true;",
               json::array({item})) == json(true);
}

void AppWindow::shot(const std::string& name) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // let transitions settle
    // WebKit answers a capture with an error now and then while the page is
    // repainting on a busy machine, at times for seconds on end; a picture
    // that never comes within the limit fails the test, with WebKit's answer.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    std::string why;
    bool taken = driver.screenshot(shots_ / (name + ".png"), &why);
    // The first try happens whatever the limit; with pauses of 500 ms at most 30 more fit into the
    // 15 s.
    while (!taken && std::chrono::steady_clock::now() < limit) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        taken = driver.screenshot(shots_ / (name + ".png"), &why);
    }
    EXPECT_TRUE(taken) << name << ": " << why;
}

// Returns JSON text, not the bare page text: lines A and B come back in quotes with a backslash
// and an n between them. Search it for single-line pieces.
std::string AppWindow::body() { return driver.execute("return document.body.innerText;").dump(); }

bool x_window_viewable(const std::string& display, const std::string& title) {
    for (const auto& window : list_x_windows(display))
        if (window.title == title && window.viewable) return true;
    return false;
}

namespace {

bool wait_for_chooser(const std::string& display, const std::string& title) {
    if (poll_until([&] { return x_window_viewable(display, title); }, AppWindow::kPatience)) return true;
    ADD_FAILURE() << "the chooser \"" << title << "\" did not open";
    return false;
}

bool type_once(const std::string& display, const std::string& title, const std::string& path) {
    return run_to_end({std::string(VO_TOOLS_DIR) + "/x-type-into", title, path}, {"DISPLAY=" + display},
                      AppWindow::kPatience) == 0;
}

}  // namespace

// Types once and does not check that the chooser took the path; choose_in_chooser also waits for
// it to close.
bool type_into_chooser(const std::string& display, const std::string& title, const std::string& path) {
    if (!wait_for_chooser(display, title)) return false;
    if (type_once(display, title, path)) return true;
    ADD_FAILURE() << "the chooser \"" << title << "\" closed before " << path << " was typed into it";
    return false;
}

bool choose_in_chooser(const std::string& display, const std::string& title, const std::string& path) {
    if (!wait_for_chooser(display, title)) return false;
    const auto until = std::chrono::steady_clock::now() + AppWindow::kPatience;
    while (std::chrono::steady_clock::now() < until) {
        // The helper can also fail because the chooser closed under it. A chooser that is gone
        // counts as done, one still open as a failure.
        if (!type_once(display, title, path)) return !x_window_viewable(display, title);
        // A chooser that took the path closes; typing again into one still
        // working through the keys would land in the window behind it.
        if (poll_until([&] { return !x_window_viewable(display, title); }, std::chrono::seconds(20))) return true;
    }
    std::string shown;
    for (const auto& window : list_x_windows(display))
        if (window.viewable) shown += (shown.empty() ? "\"" : ", \"") + window.title + "\"";
    ADD_FAILURE() << "the chooser \"" << title << "\" never took " << path << "; windows shown: " << shown;
    return false;
}

}  // namespace vo::test
