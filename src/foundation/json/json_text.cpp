#include "foundation/json/json_text.hpp"

#include "foundation/text/utf8.hpp"

#include <nlohmann/json.hpp>

namespace vo::foundation::json {

namespace {

// nlohmann's code for a string that is not UTF-8 when written.
constexpr int kInvalidUtf8 = 316;

template <class Json>
void make_valid(Json& value) {
    if (value.is_string()) {
        auto& text = value.template get_ref<std::string&>();
        if (!utf8::is_valid(text)) text = utf8::from_lossy(text);
    } else if (value.is_array()) {
        for (auto& item : value) make_valid(item);
    } else if (value.is_object()) {
        bool keys_valid = true;
        for (auto it = value.begin(); it != value.end(); ++it) keys_valid = keys_valid && utf8::is_valid(it.key());
        if (keys_valid) {
            for (auto& item : value) make_valid(item);
            return;
        }
        Json out = Json::object();
        for (auto it = value.begin(); it != value.end(); ++it) {
            make_valid(it.value());
            out[utf8::from_lossy(it.key())] = std::move(it.value());
        }
        value = std::move(out);
    }
}

template <class Json>
std::string text_of(const Json& value) {
    // The common case writes once; only a tree that holds broken text is
    // copied and mended.
    try {
        return value.dump();
    } catch (const nlohmann::json::type_error& e) {
        if (e.id != kInvalidUtf8) throw;
    }
    Json copy = value;
    make_valid(copy);
    return copy.dump();
}

}  // namespace

std::string to_text(const nlohmann::json& value) { return text_of(value); }
std::string to_text(const nlohmann::ordered_json& value) { return text_of(value); }

}  // namespace vo::foundation::json
