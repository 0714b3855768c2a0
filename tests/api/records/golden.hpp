#pragma once
// Golden rendering of records for table tests: a reply or UI argument goes in,
// the written JSON text (or the reader's message) comes out.

#include "foundation/json/json_reader.hpp"

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace vo::test::records {

struct GoldenCase {
    std::string_view input;
    std::string_view want;
};

// A web-service reply read as T and written in T's UI form; a failed read
// renders as "error: " and the reader's message.
template <typename T>
std::string ui_form(std::string_view reply) {
    auto r = foundation::json::read_text<T>(reply);
    if (!r) return "error: " + r.error().message;
    return to_json(*r).dump();
}

// A UI argument (already parsed, as IPC hands it over) read as T and written
// as the body sent to the service.
template <typename T>
std::string body_form(std::string_view argument) {
    auto r = foundation::json::read_nlohmann<T>(nlohmann::json::parse(argument));
    if (!r) return "error: " + r.error().message;
    return to_body(*r).dump();
}

}  // namespace vo::test::records
