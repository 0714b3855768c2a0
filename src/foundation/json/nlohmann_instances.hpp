#pragma once
// nlohmann/json with its heaviest inner templates compiled once, in
// nlohmann_instances.cpp, instead of in every unit that reads or writes JSON
// text: the serializer (with its number printer), the text parser and lexer
// for the inputs this program parses, and the builders they fill. Each unit
// of a layer or a test that calls dump() or parse() used to compile and
// optimise its own copies of them.
//
// The layers' and the tests' precompiled headers include this file; a unit
// compiled without one instantiates the same code itself, so including
// <nlohmann/json.hpp> directly stays correct either way.

#include <nlohmann/json.hpp>

#include <string>

// The instantiations, once as `extern template` here and once as `template`
// in the .cpp, so that the two lists cannot drift apart.
#define VO_NLOHMANN_INSTANCES(how)                                                                                 \
    VO_NLOHMANN_INSTANCES_OF(how, nlohmann::json)                                                                  \
    VO_NLOHMANN_INSTANCES_OF(how, nlohmann::ordered_json)                                                          \
    how class nlohmann::detail::parser<nlohmann::json, nlohmann::detail::input_stream_adapter>;                    \
    how class nlohmann::detail::lexer<nlohmann::json, nlohmann::detail::input_stream_adapter>;                     \
    how bool nlohmann::detail::parser<nlohmann::json, nlohmann::detail::input_stream_adapter>::sax_parse_internal( \
        nlohmann::detail::json_sax_dom_parser<nlohmann::json>*);                                                   \
    how bool nlohmann::detail::parser<nlohmann::json, nlohmann::detail::input_stream_adapter>::sax_parse_internal( \
        nlohmann::detail::json_sax_dom_callback_parser<nlohmann::json>*);                                          \
    how void nlohmann::detail::dtoa_impl::grisu2<double>(char*, int&, int&, double);

#define VO_NLOHMANN_INSTANCES_OF(how, Json)                                                                 \
    how class nlohmann::detail::serializer<Json>;                                                           \
    how class nlohmann::detail::json_sax_dom_parser<Json>;                                                  \
    how class nlohmann::detail::json_sax_dom_callback_parser<Json>;                                         \
    VO_NLOHMANN_PARSER_OF(how, Json, nlohmann::detail::iterator_input_adapter<std::string::const_iterator>) \
    VO_NLOHMANN_PARSER_OF(how, Json, nlohmann::detail::iterator_input_adapter<const char*>)

#define VO_NLOHMANN_PARSER_OF(how, Json, Input)                                                                       \
    how class nlohmann::detail::parser<Json, Input>;                                                                  \
    how class nlohmann::detail::lexer<Json, Input>;                                                                   \
    how bool nlohmann::detail::parser<Json, Input>::sax_parse_internal(nlohmann::detail::json_sax_dom_parser<Json>*); \
    how bool nlohmann::detail::parser<Json, Input>::sax_parse_internal(                                               \
        nlohmann::detail::json_sax_dom_callback_parser<Json>*);

VO_NLOHMANN_INSTANCES(extern template)
