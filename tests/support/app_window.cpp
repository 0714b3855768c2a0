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

bool AppWindow::refresh_until(const std::string& condition, std::chrono::milliseconds limit) {
    return poll_until(
        [&] {
            (void)driver.click("[aria-label^='Refresh all data']");
            return driver.wait_until(condition, std::chrono::seconds(3));
        },
        limit);
}

std::string AppWindow::quoted(const std::string& text) { return json(text).dump(); }

bool AppWindow::click_button(const std::string& css, const std::string& text) {
    return driver.execute("const b = [...document.querySelectorAll(" + json(css + " button").dump() +
                          ")].find(e => e.textContent.trim() === " + json(text).dump() +
                          "); if (!b) return false; b.click(); return true;") == json(true);
}

bool AppWindow::menu_item(const std::string& menu, const std::string& item) {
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
    EXPECT_TRUE(driver.screenshot(shots_ / (name + ".png"))) << name;
}

std::string AppWindow::body() { return driver.execute("return document.body.innerText;").dump(); }

}  // namespace vo::test
