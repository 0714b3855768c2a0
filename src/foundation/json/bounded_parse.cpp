/*
 * Builds an nlohmann tree from text while counting how deeply its arrays and objects nest.
 * nlohmann's SAX parser sends its tokens to the builder, which forwards them to nlohmann's own
 * tree builder, after a depth check where a container opens. A false from one of these calls ends
 * the parse, and the reason waits in the builder until parse_bounded hands it out as the error.
 */
#include "foundation/json/bounded_parse.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace vo::foundation::json {

namespace {

// nlohmann's own tree builder, with the depth counted on the way in: the
// first array or object past the bound stops the parse.
template <class Json>
class DepthBoundBuilder {
public:
    using number_integer_t = typename Json::number_integer_t;
    using number_unsigned_t = typename Json::number_unsigned_t;
    using number_float_t = typename Json::number_float_t;
    using string_t = typename Json::string_t;
    using binary_t = typename Json::binary_t;

    DepthBoundBuilder(Json& root, std::size_t max_depth) : dom_(root, /*allow_exceptions=*/false), max_(max_depth) {}

    bool null() { return dom_.null(); }
    bool boolean(bool b) { return dom_.boolean(b); }
    bool number_integer(number_integer_t n) { return dom_.number_integer(n); }
    bool number_unsigned(number_unsigned_t n) { return dom_.number_unsigned(n); }
    bool number_float(number_float_t x, const string_t& text) { return dom_.number_float(x, text); }
    bool string(string_t& s) { return dom_.string(s); }
    bool binary(binary_t& b) { return dom_.binary(b); }
    bool key(string_t& k) { return dom_.key(k); }
    bool start_object(std::size_t n) { return enter() && dom_.start_object(n); }
    bool end_object() {
        // Takes back what enter() added for this container, so siblings do not add up: `[[],[]]`
        // reaches depth 2, not 3.
        --depth_;
        return dom_.end_object();
    }
    bool start_array(std::size_t n) { return enter() && dom_.start_array(n); }
    bool end_array() {
        --depth_;
        return dom_.end_array();
    }

    template <class Exception>
    bool parse_error(std::size_t, const std::string&, const Exception& e) {
        // Kept as text here, so that a syntax error reaches the caller in the result and not as an
        // exception.
        error_ = e.what();
        return false;
    }

    [[nodiscard]] const std::string& error() const { return error_; }

private:
    bool enter() {
        // Checked before counting: with a bound of 2, `[[` brings depth_ to 2 and a third `[` is
        // refused before the tree builder sees it. The parser adds no error of its own when a call
        // returns false, so the text must be set here.
        if (depth_ == max_) {
            error_ = fmt::format("nesting is deeper than {} levels of arrays and objects", max_);
            return false;
        }
        ++depth_;
        return true;
    }

    nlohmann::detail::json_sax_dom_parser<Json> dom_;
    std::size_t max_;
    std::size_t depth_ = 0;
    std::string error_;
};

}  // namespace

template <class Json>
std::expected<Json, std::string> parse_bounded(std::string_view text, JsonComments comments, std::size_t max_depth) {
    // The builder writes into root by reference, so root has to be declared first. After a failure
    // it may be half built and is dropped.
    Json root;
    DepthBoundBuilder<Json> builder(root, max_depth);
    // The parser nlohmann::json::parse uses for text in memory (its
    // instances are compiled once, nlohmann_instances.hpp), fed to the builder.
    using Input = nlohmann::detail::iterator_input_adapter<const char*>;
    nlohmann::detail::parser<Json, Input> parser(Input(text.data(), text.data() + text.size()), nullptr,
                                                 /*allow_exceptions_=*/false, comments == JsonComments::Skip);
    if (!parser.sax_parse(&builder, /*strict=*/true)) return std::unexpected(builder.error());
    return root;
}

// The template's body is in this source file, so other files link against these two instances; a
// further tree type needs its own line here.
template std::expected<nlohmann::json, std::string> parse_bounded<nlohmann::json>(std::string_view, JsonComments,
                                                                                  std::size_t);
template std::expected<nlohmann::ordered_json, std::string> parse_bounded<nlohmann::ordered_json>(std::string_view,
                                                                                                  JsonComments,
                                                                                                  std::size_t);

}  // namespace vo::foundation::json
