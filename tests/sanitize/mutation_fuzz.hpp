#pragma once
// What the mutation fuzzers here share: a small seeded generator, so a round
// is the same every time for its seed, the command line that names a round's
// size and seed, and the driver that feeds the target edited inputs and grows
// its corpus from the inputs the target accepts. The edits themselves belong
// to each fuzzer, which knows the grammar it aims at.
//
//   auto round = vo::test::fuzz::round_from(argc, argv, 20000);   // program [inputs] [seed]
//   const auto accepted = vo::test::fuzz::run(corpus, round, 2000, mutate,
//                                             [](std::uint64_t n, const std::string& text) { return reads(text); });

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace vo::test::fuzz {

// xorshift64: fast, and the same sequence on every machine for a seed.
struct Random {
    std::uint64_t state;
    std::uint64_t next() {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    }
    std::size_t below(std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(next() % n); }
};

struct Round {
    std::uint64_t inputs;
    Random rng;
};

// `program [inputs] [seed]`: `default_inputs` and a fixed seed where not given.
// The seed is made odd, as xorshift never leaves a state of 0.
inline Round round_from(int argc, char** argv, std::uint64_t default_inputs) {
    return {argc > 1 ? std::strtoull(argv[1], nullptr, 10) : default_inputs,
            Random{argc > 2 ? std::strtoull(argv[2], nullptr, 10) | 1 : 0x9E3779B97F4A7C15ull}};
}

// Runs the round: each input is `mutate(text, corpus, rng)` of a text picked
// from `corpus`, and `accepts(n, input)` tries the n-th one on the target.
// An accepted input is a good starting point for more edits, so it joins the
// corpus, up to `kept` of them beyond the texts it started with and then in
// place of one of those at random. Returns how many inputs were accepted.
template <typename Mutate, typename Accepts>
std::uint64_t run(std::vector<std::string>& corpus, Round& round, std::size_t kept, Mutate&& mutate,
                  Accepts&& accepts) {
    const std::size_t seeds = corpus.size();
    std::uint64_t accepted = 0;
    for (std::uint64_t n = 0; n < round.inputs; ++n) {
        std::string text = mutate(corpus[round.rng.below(corpus.size())], corpus, round.rng);
        if (!accepts(n, text)) continue;
        ++accepted;
        if (corpus.size() < seeds + kept) {
            corpus.push_back(std::move(text));
        } else {
            corpus[seeds + round.rng.below(kept)] = std::move(text);
        }
    }
    return accepted;
}

}  // namespace vo::test::fuzz
