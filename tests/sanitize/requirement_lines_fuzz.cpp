// A fuzz target for the check of requirement lines handed to uv, with a
// property: a line the check accepts holds nothing uv's requirements-file
// reader acts on before it reads a requirement ("${" that it expands from its
// environment, a word starting with "-" that it reads as an option, a line
// break, a closing backslash that joins the next line, "#" after a blank that
// starts a comment), and it reads as exactly one requirement by the Python
// requirement grammar. That grammar is checked here by a small reader of its
// own, written from the grammar and not from the check.
//
// ctest builds it with the address and undefined-behaviour sanitizers and a
// mutation driver of its own (deterministic for a seed):
//
//   requirement_lines_fuzz [inputs] [seed]
//
// With clang it is a libFuzzer target as it stands (long rounds, by hand):
//
//   clang++ -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -DVO_LIBFUZZER -Isrc
//       tests/sanitize/requirement_lines_fuzz.cpp src/quarn/core/python/requirement_syntax.cpp
//       -lfmt -o /tmp/requirement_lines_fuzz
//   /tmp/requirement_lines_fuzz -max_total_time=600

#include "mutation_fuzz.hpp"
#include "quarn/core/python/requirement_syntax.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

// ---- the grammar of one requirement, read independently ---------------------
//
//   requirement   = wsp* ( url_req | name_req ) wsp*
//   name_req      = name wsp* extras? wsp* versionspec? wsp* quoted_marker?
//   url_req       = name wsp* extras? wsp* '@' wsp* URI_reference ( wsp+ quoted_marker )?
//   extras        = '[' wsp* ( identifier ( wsp* ',' wsp* identifier )* )? wsp* ']'
//   versionspec   = '(' version_many ')' | version_many
//   version_many  = version_one ( wsp* ',' version_one )*
//   version_one   = wsp* cmp wsp* ( letter | digit | '-' | '_' | '.' | '*' | '+' | '!' )+ wsp*
//   quoted_marker = ';' wsp* marker_or
//   marker_or     = marker_and ( wsp* 'or' marker_and )*
//   marker_and    = marker_expr ( wsp* 'and' marker_expr )*
//   marker_expr   = marker_var marker_op marker_var | wsp* '(' marker_or wsp* ')'
//   marker_op     = wsp* cmp | wsp* 'in' | wsp* 'not' wsp+ 'in'
//   marker_var    = wsp* ( env_var | python_str )
//
// env_var takes the grammar's names and the older ones Python's packaging
// tools still read ("os.name", "sys.platform", "platform.python_implementation",
// "python_implementation").
// The comparison operators are matched longest first ("===" before "==").
// URI_reference takes the characters of RFC 3986 with "%" and two hex digits.
class Grammar {
public:
    explicit Grammar(std::string_view text) : s_(text) {}

    bool one_requirement() {
        wsp();
        if (!identifier()) return false;
        wsp();
        if (at('[') && !extras()) return false;
        wsp();
        if (at('@')) {
            ++i_;
            wsp();
            if (!uri()) return false;
            const std::size_t before = i_;
            wsp();
            if (i_ == s_.size()) return true;
            if (i_ == before || !quoted_marker()) return false;
        } else {
            if (at('(') || cmp_ahead()) {
                if (!versionspec()) return false;
            }
            wsp();
            if (at(';') && !quoted_marker()) return false;
        }
        wsp();
        return i_ == s_.size();
    }

private:
    std::string_view s_;
    std::size_t i_ = 0;
    int depth_ = 0;

    static bool letter_or_digit(char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    }
    bool at(char c) const { return i_ < s_.size() && s_[i_] == c; }
    bool wsp() {
        const std::size_t from = i_;
        while (at(' ') || at('\t')) ++i_;
        return i_ > from;
    }
    bool literal(std::string_view w) {
        if (s_.substr(i_).substr(0, w.size()) != w) return false;
        i_ += w.size();
        return true;
    }

    bool identifier() {
        if (i_ >= s_.size() || !letter_or_digit(s_[i_])) return false;
        ++i_;
        for (;;) {
            std::size_t j = i_;
            while (j < s_.size() && (s_[j] == '-' || s_[j] == '_' || s_[j] == '.')) ++j;
            if (j < s_.size() && letter_or_digit(s_[j])) {
                i_ = j + 1;
            } else {
                return true;
            }
        }
    }

    bool extras() {
        ++i_;
        wsp();
        if (at(']')) {
            ++i_;
            return true;
        }
        if (!identifier()) return false;
        for (;;) {
            wsp();
            if (at(']')) {
                ++i_;
                return true;
            }
            if (!at(',')) return false;
            ++i_;
            wsp();
            if (!identifier()) return false;
        }
    }

    bool cmp() {
        for (std::string_view op : {"===", "<=", "!=", "==", ">=", "~=", "<", ">"})
            if (literal(op)) return true;
        return false;
    }
    bool cmp_ahead() {
        const std::size_t keep = i_;
        wsp();
        const bool found = cmp();
        i_ = keep;
        return found;
    }

    bool version_one() {
        wsp();
        if (!cmp()) return false;
        wsp();
        const std::size_t from = i_;
        while (i_ < s_.size() &&
               (letter_or_digit(s_[i_]) || std::string_view("-_.*+!").find(s_[i_]) != std::string_view::npos))
            ++i_;
        if (i_ == from) return false;
        wsp();
        return true;
    }
    bool version_many() {
        if (!version_one()) return false;
        for (;;) {
            const std::size_t keep = i_;
            wsp();
            if (!at(',')) {
                i_ = keep;
                return true;
            }
            ++i_;
            if (!version_one()) return false;
        }
    }
    bool versionspec() {
        if (at('(')) {
            ++i_;
            if (!version_many()) return false;
            if (!at(')')) return false;
            ++i_;
            return true;
        }
        return version_many();
    }

    static bool hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
    bool uri() {
        // A scheme, then the characters RFC 3986 allows in a reference.
        if (i_ >= s_.size() || !((s_[i_] >= 'a' && s_[i_] <= 'z') || (s_[i_] >= 'A' && s_[i_] <= 'Z'))) return false;
        while (i_ < s_.size() && (letter_or_digit(s_[i_]) || s_[i_] == '+' || s_[i_] == '-' || s_[i_] == '.')) ++i_;
        if (!at(':')) return false;
        while (i_ < s_.size()) {
            const char c = s_[i_];
            if (c == '%') {
                if (i_ + 2 >= s_.size() || !hex(s_[i_ + 1]) || !hex(s_[i_ + 2])) return false;
                i_ += 3;
            } else if (letter_or_digit(c) ||
                       std::string_view("-._~!$&'()*+,;=:@/?#[]").find(c) != std::string_view::npos) {
                ++i_;
            } else {
                break;
            }
        }
        return true;
    }

    bool python_str() {
        const char quote = s_[i_];
        ++i_;
        while (i_ < s_.size() && s_[i_] != quote) {
            const char c = s_[i_];
            const bool ok = c == ' ' || c == '\t' || letter_or_digit(c) || c == (quote == '"' ? '\'' : '"') ||
                            std::string_view("().{}-_*#:;,/?[]!~`@$%^&=+|<>").find(c) != std::string_view::npos;
            if (!ok) return false;
            ++i_;
        }
        if (!at(quote)) return false;
        ++i_;
        return true;
    }
    bool marker_var() {
        wsp();
        if (at('\'') || at('"')) return python_str();
        for (std::string_view v :
             {"python_version", "python_full_version", "os_name", "sys_platform", "platform_release", "platform_system",
              "platform_version", "platform_machine", "platform_python_implementation", "implementation_name",
              "implementation_version", "extra", "os.name", "sys.platform", "platform.python_implementation",
              "python_implementation"})
            if (literal(v)) return true;
        return false;
    }
    bool marker_op() {
        const std::size_t keep = i_;
        wsp();
        if (literal("in")) return true;
        if (literal("not") && wsp() && literal("in")) return true;
        i_ = keep;
        wsp();
        return cmp();
    }
    bool marker_expr() {
        const std::size_t keep = i_;
        wsp();
        if (at('(')) {
            if (++depth_ > 64) return false;
            ++i_;
            if (!marker_or()) return false;
            wsp();
            if (!at(')')) return false;
            ++i_;
            --depth_;
            return true;
        }
        i_ = keep;
        return marker_var() && marker_op() && marker_var();
    }
    bool marker_and() {
        if (!marker_expr()) return false;
        for (;;) {
            const std::size_t keep = i_;
            wsp();
            if (!literal("and")) {
                i_ = keep;
                return true;
            }
            if (!marker_expr()) return false;
        }
    }
    bool marker_or() {
        if (!marker_and()) return false;
        for (;;) {
            const std::size_t keep = i_;
            wsp();
            if (!literal("or")) {
                i_ = keep;
                return true;
            }
            if (!marker_and()) return false;
        }
    }
    bool quoted_marker() {
        if (!at(';')) return false;
        ++i_;
        wsp();
        return marker_or();
    }
};

// What uv's reader would act on in an accepted line, or empty.
std::string_view reader_action(std::string_view line) {
    if (line.find("${") != std::string_view::npos) return "\"${\" (environment expansion)";
    if (line.find('\n') != std::string_view::npos || line.find('\r') != std::string_view::npos) return "a line break";
    if (line.ends_with('\\')) return "a closing backslash (line continuation)";
    for (std::size_t i = 0; i < line.size(); ++i) {
        const bool word_start = i == 0 || line[i - 1] == ' ' || line[i - 1] == '\t';
        if (word_start && line[i] == '-') return "a word starting with \"-\" (an option)";
        if (word_start && line[i] == '#') return "\"#\" after a blank (a comment)";
    }
    return {};
}

std::string_view trimmed(std::string_view s) {
    constexpr std::string_view kBlank = " \t\n\v\f\r";
    const auto first = s.find_first_not_of(kBlank);
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(kBlank) - first + 1);
}

void report(std::string_view line, std::string_view what) {
    std::fprintf(stderr, "requirement_lines_fuzz: accepted a line with %.*s:\n", static_cast<int>(what.size()),
                 what.data());
    for (const char c : line) {
        const auto b = static_cast<unsigned char>(c);
        if (b >= 0x20 && b < 0x7F) std::fputc(c, stderr);
        else std::fprintf(stderr, "\\x%02X", b);
    }
    std::fputc('\n', stderr);
    std::abort();
}

}  // namespace

// The line as the requirements file's writer has it: trimmed, never empty.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto line = trimmed(std::string_view(reinterpret_cast<const char*>(data), size));
    if (line.empty() || quarn::core::python::requirement_syntax_error(line)) return 0;
    if (const auto action = reader_action(line); !action.empty()) report(line, action);
    if (!Grammar(line).one_requirement()) report(line, "no reading as exactly one requirement");
    return 0;
}

#ifndef VO_LIBFUZZER

namespace {

using vo::test::fuzz::Random;

const std::vector<std::string> kSeeds = {
    "numpy",
    "numpy>=1.20.0",
    "scipy[sparse]>=1.7.0",
    "PySide6>=6.6,<7",
    "requests[socks, security] (>=2.0)",
    "a.b-c_d[x,y]===1.0+local",
    "n~=1.4.*",
    "pkg @ https://example.invalid/pkg-1.0.whl ; sys_platform == 'linux'",
    "pkg @ file:///tmp/pkg-1.0.tar.gz#sha256=00",
    "tomli; python_version < \"3.11\" and (os_name == 'posix' or extra not in 'x')",
    "n ; platform_machine in 'x86_64 aarch64'",
    "n ; 'linux'in sys_platform and 'x'not in\"y\"",
    "n ; os.name == 'posix' or sys.platform != 'win32' or python_implementation == 'CPython'",
    "dep==1.0 --hash=sha256:00",
    "pkg @ https://h.invalid/${TOKEN}/pkg.whl",
    "-r other.txt",
    "numpy # pinned",
};

// Pieces of the requirement grammar and of what uv's reader acts on.
const std::vector<std::string> kTokens = {"${HOME}",  "${",
                                          "$",        "{",
                                          "}",        " --hash=sha256:00",
                                          " -",       "-",
                                          "--",       "\\",
                                          "\\\n",     "\n",
                                          "\r",       "#",
                                          " #",       ";",
                                          " ; ",      "@",
                                          " @ ",      "https://",
                                          "file:///", "%2F",
                                          "%",        "==",
                                          "===",      ">=",
                                          "<=",       "~=",
                                          "!=",       "<",
                                          ">",        ",",
                                          "(",        ")",
                                          "[",        "]",
                                          "'",        "\"",
                                          " and ",    " or ",
                                          " in ",     " not in ",
                                          "and",      "or",
                                          "in",       "not",
                                          "os_name",  "python_version",
                                          "extra",    "sys_platform",
                                          "os.name",  "sys.platform",
                                          "'x'in",    "'x'not in",
                                          "'x'",      "\"y\"",
                                          "\t",       " ",
                                          "*",        "+",
                                          "!",        ".",
                                          "_",        "1",
                                          "a",        "Z",
                                          "\xC3\xA9", "\x7F",
                                          "\x01",     std::string(1, '\0'),
                                          "\xFF"};

std::string mutate(std::string text, const std::vector<std::string>& corpus, Random& rng) {
    const std::size_t edits = 1 + rng.below(4);
    for (std::size_t e = 0; e < edits; ++e) {
        const std::size_t at = rng.below(text.size() + 1);
        switch (rng.below(6)) {
            case 0:
                if (!text.empty()) text[rng.below(text.size())] = static_cast<char>(rng.next());
                break;
            case 1:
            case 2: text.insert(at, kTokens[rng.below(kTokens.size())]); break;
            case 3:
                if (at < text.size()) text.erase(at, 1 + rng.below(6));
                break;
            case 4: {
                const auto& other = corpus[rng.below(corpus.size())];
                if (other.empty()) break;
                const std::size_t from = rng.below(other.size());
                text.insert(at, other.substr(from, 1 + rng.below(24)));
                break;
            }
            default:
                if (!text.empty()) text[rng.below(text.size())] = " -$#\\;@'\"[](),"[rng.below(14)];
                break;
        }
    }
    if (text.size() > 512) text.resize(512);
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    auto round = vo::test::fuzz::round_from(argc, argv, 100000);
    std::vector<std::string> corpus = kSeeds;
    const std::uint64_t accepted =
        vo::test::fuzz::run(corpus, round, 4000, mutate, [](std::uint64_t, const std::string& text) {
            LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
            const auto line = trimmed(text);
            return !line.empty() && !quarn::core::python::requirement_syntax_error(line);
        });
    std::printf("requirement lines fuzz: %llu inputs (%llu accepted), every accepted one a single requirement\n",
                static_cast<unsigned long long>(round.inputs), static_cast<unsigned long long>(accepted));
    return 0;
}

#endif
