/*
 * Reports a fatal fault to the log and then ends the process. panic() logs its message with the
 * caller's file and line and aborts directly, while the installed terminate handler turns the
 * current exception into text, logs it without a place and hands over to the handler it replaced.
 */
#include "foundation/log/panic.hpp"

#include "foundation/log/log.hpp"
#include "foundation/log/log_file.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace vo::foundation {
namespace {

constexpr std::string_view kPanicTarget = "vostrelle_desktop_lib";
constexpr std::string_view kNoPlace = "<unknown>";

std::atomic<std::terminate_handler> previous_handler{nullptr};

void log_panic(std::string_view place, std::string_view payload) {
    if (log::enabled(log::Level::Error, kPanicTarget)) log::error(kPanicTarget, "PANIC at {}: {}", place, payload);
    // std::abort need not flush stdio buffers, so the line is pushed out before either path ends.
    log::flush();
}

[[noreturn]] void on_terminate() {
    // Only the first fault is reported; a second one while logging aborts.
    static std::atomic<bool> entered{false};
    if (!entered.exchange(true)) {
        std::exception_ptr current = std::current_exception();
        log_panic(kNoPlace,
                  current ? panic_payload(current) : std::string("terminate called without an active exception"));
    }
    // The abort below covers a missing earlier handler and one that returns.
    if (auto previous = previous_handler.load()) previous();
    std::abort();
}

}  // namespace

std::string panic_payload(std::exception_ptr payload) {
    if (!payload) return "<non-string panic payload>";
    try {
        std::rethrow_exception(payload);
    } catch (const std::exception& e) {
        return e.what();
    } catch (const std::string& s) {
        return s;
    } catch (const char* s) {
        // A std::string cannot be built from a null pointer, so a thrown null gets the fallback
        // text.
        return s ? std::string(s) : std::string("<non-string panic payload>");
    } catch (...) {
    }
    return "<non-string panic payload>";
}

void install_panic_logger() {
    std::terminate_handler previous = std::set_terminate(on_terminate);
    // On a second install `previous` is on_terminate itself; storing that would make the handler
    // call itself endlessly.
    if (previous != on_terminate) previous_handler.store(previous);
}

void panic(std::string_view message, std::source_location where) {
    std::string place = fmt::format("{}:{}", where.file_name(), where.line());
    log_panic(place, message);
    std::fprintf(stderr, "panicked at %s:\n%.*s\n", place.c_str(), static_cast<int>(message.size()), message.data());
    std::abort();
}

}  // namespace vo::foundation
