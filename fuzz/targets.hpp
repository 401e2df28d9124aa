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
// same again); its AST blob decodes to it and re-encodes to the same bytes;
// copies compare equal; shifted references print to a text that, when it parses, prints the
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

// CSV bytes: the decoders (detected or confirmed encoding, whole or cut)
// always give UTF-8; records written back with every field quoted read back
// the same for each delimiter; a normalised number stays as it is; the
// preview of the bytes as a file succeeds with UTF-8 texts, at most 50 sample
// rows and an answer that is JSON.
Failure csv_target(std::span<const std::uint8_t> input);

// Profile (.bpx) bytes: the XML pull reader stays within the text, repeats
// its error and its end, and its unescaped texts escape back; the profile
// reads the same (or fails the same) behind a byte-order mark; a profile
// that reads previews to an answer that is JSON.
Failure bpx_target(std::span<const std::uint8_t> input);

// Lines to the MCP server over a fresh empty project: every response is
// JSON-RPC 2.0 with exactly one of result and error, no more responses than
// lines, every request with an id answered; a change-set command that parses
// has the kind written.
Failure mcp_target(std::span<const std::uint8_t> input);

// A desktop socket request line: for every command of the table, each
// declared argument checks the same on the re-read arguments, and without it
// passes exactly when optional. On the hand-over socket a hand-over goes
// through unchanged and anything else is rejected under its id; a refusal
// with the bytes as its reason reads back the same at a second launch. The
// same bytes as a render request: what reads writes back to the same request.
Failure request_target(std::span<const std::uint8_t> input);

// A qwfile URI (accepted targets are content hashes that parse back) and
// Origin header (taken only from the allow-list); media bytes (the kind
// depends on the sniff window only; a pdf and an svg have no pixel size).
Failure media_target(std::span<const std::uint8_t> input);

// Bytes a client sends the render server before it hangs up, read frame
// after frame: each matches the format read by hand (a length past the cap
// refused before its body is read, a cut length or body refused as such),
// and each body read, sent back as a reply, reads back the same.
Failure render_frame_target(std::span<const std::uint8_t> input);

// One MCP tool's arguments (the first byte picks the tool, the rest is the
// arguments object) on a project with one small worksheet: a refusal has a
// message and never a code that blames the machine, and the arguments
// written and read again get the same answer.
Failure mcp_tool_target(std::span<const std::uint8_t> input);

struct TargetInfo {
  std::string_view name;  // also the corpus folder's name
  Target run;
};

inline constexpr TargetInfo kTargets[] = {
    {"formula", formula_target},
    {"json", json_target},
    {"ast_blob", ast_blob_target},
    {"eval", eval_target},
    {"csv", csv_target},
    {"bpx", bpx_target},
    {"mcp", mcp_target},
    {"request", request_target},
    {"media", media_target},
    {"render_frame", render_frame_target},
    {"mcp_tool", mcp_tool_target},
};

// Text for messages: at most `max` bytes of `s`, control bytes escaped.
std::string excerpt(std::string_view s, std::size_t max = 200);

}  // namespace qw::fuzz
