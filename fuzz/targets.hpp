// The project's fuzz targets: one function per input format, each taking an
// arbitrary byte string and checking the properties that must hold for every
// input (no crash, no abort, and the identities named below).
//
// The same functions serve two drivers: the libFuzzer programs of the fuzz
// build (fuzz_main.cpp, which aborts on a reported failure so the fuzzer
// keeps the input), and the corpus replay test of the normal test command,
// which feeds every committed corpus file to its target.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qw::fuzz {

// A broken property, described; none when the input passed.
using Failure = std::optional<std::string>;
using Target = Failure (*)(std::span<const std::uint8_t> input);

// Formula text: lex and parse against a small set of sheets; a tree that
// parses prints to a text that parses back to the same tree (and prints the
// same again); its AST blob decodes to it and re-encodes to the same bytes,
// and a blob that does not decode is a failure unless the tree nests deeper
// than the blob reader's bound (kAstJsonMaxDepth) or holds a literal past the
// double range (written as null, which no reader takes back); copies compare
// equal; shifted references print to a text that, when it parses, prints the
// same again.
Failure formula_target(std::span<const std::uint8_t> input);

// JSON text: the generic reader's value writes to a text that reads back to
// the same value and writes the same again; the stored-text and typed
// readers (column source, cell key, row source, wrap mode, one undo step, a
// list of undo steps, a change set's inverses) read back what their writers
// write.
Failure json_target(std::span<const std::uint8_t> input);

// AST blob bytes: a blob that decodes re-encodes to a blob that decodes to
// the same tree and encodes to the same bytes again; the tree prints.
Failure ast_blob_target(std::span<const std::uint8_t> input);

// Formula text evaluated over a small sheet through both cell views (the
// solver's memo by cell id and the map by id texts): they must agree.
Failure eval_target(std::span<const std::uint8_t> input);

struct TargetInfo {
  std::string_view name;  // also the corpus folder's name
  Target run;
};

inline constexpr TargetInfo kTargets[] = {
    {"formula", formula_target},
    {"json", json_target},
    {"ast_blob", ast_blob_target},
    {"eval", eval_target},
};

// Text for messages: at most `max` bytes of `s`, control bytes escaped.
std::string excerpt(std::string_view s, std::size_t max = 200);

}  // namespace qw::fuzz
