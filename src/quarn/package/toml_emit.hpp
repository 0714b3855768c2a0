#pragma once
// A small TOML writer for the exact layouts of the package manager's files.
//
// A document is a list of tables in the order they were begun; each holds its
// own `key = value` lines, which may be added at any time, so a section writer
// can add a line to a parent after it began the parent's sub-tables. Output:
// the root's lines first, then every table as its header ("[a.b]" or
// "[[a.b]]") and its lines, tables separated by one empty line. A table that
// has no line of its own but has sub-tables gets no header.
//
//   TomlEmitter doc;
//   auto pkg = doc.begin_table({"package"});
//   doc.add_line(pkg, "path", toml_string("acme/tools"));
//   doc.add_line(pkg, "keywords", toml_array({toml_string("a"), toml_string("b")}));
//   std::string text = doc.finish();
//
// Every key goes through `toml_key` and every string through `toml_string`, so
// no value can open a table or add a key of its own.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quarn::package {

class TomlEmitter {
public:
    using TableId = std::size_t;
    static constexpr TableId kRoot = 0;

    TomlEmitter();

    // A `[path]` table, begun now.
    TableId begin_table(std::vector<std::string> path);
    // One `[[path]]` element, begun now.
    TableId begin_array_table(std::vector<std::string> path);
    // Adds `key = value_text` (the key is quoted here as needed).
    void add_line(TableId table, std::string_view key, std::string value_text);
    [[nodiscard]] const std::vector<std::string>& path(TableId table) const { return tables_[table].path; }

    [[nodiscard]] std::string finish() const;

private:
    struct Table {
        std::vector<std::string> path;
        bool array_element = false;
        std::vector<std::string> lines;
    };
    std::vector<Table> tables_;
};

// A key, bare when it is made only of A-Z a-z 0-9 '-' '_', quoted otherwise.
[[nodiscard]] std::string toml_key(std::string_view key);
// A basic string with every character TOML requires escaped; invalid UTF-8 is
// replaced by U+FFFD so the document always parses.
[[nodiscard]] std::string toml_string(std::string_view text);
[[nodiscard]] std::string toml_bool(bool value);
// An array on one line when it has fewer than two values, otherwise one value
// per line indented by four blanks, each followed by a comma.
[[nodiscard]] std::string toml_array(const std::vector<std::string>& value_texts);
// "[a, b]" on one line, for arrays inside inline values.
[[nodiscard]] std::string toml_inline_array(const std::vector<std::string>& value_texts);
// "{ a = 1, b = 2 }", or "{}" when empty; keys quoted as needed.
[[nodiscard]] std::string toml_inline_table(const std::vector<std::pair<std::string, std::string>>& entries);
// Strings for each element, through `toml_string`.
[[nodiscard]] std::vector<std::string> toml_strings(const std::vector<std::string>& texts);

}  // namespace quarn::package
