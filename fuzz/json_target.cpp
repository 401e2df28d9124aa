/*
 * Puts the input through several JSON readers and checks that whatever one accepts survives being
 * written and read again. The generic parser comes first, with the extra demands that a second
 * writing gives the same text and that single members can be cut out of the raw input. The typed
 * readers then get the same raw text, whether or not the generic parser took it. A refusal by a
 * reader is not a failure, and the first broken property ends the run.
 */
#include <cstdint>
#include <string>
#include <vector>

#include "base/json/codec.hpp"
#include "base/json/member_text.hpp"
#include "base/json/value.hpp"
#include "base/json/write.hpp"
#include "cascade/lang/types.hpp"
#include "cascade/record_ops/inverse.hpp"
#include "fuzz/targets.hpp"
#include "quarrow/types/changeset_inverse.hpp"

namespace qw::fuzz {

namespace json = base::json;
namespace lang = cascade::lang;
namespace record_ops = cascade::record_ops;

namespace {

// Reads `text` with `read`; what reads is written with `write` and must read
// back equal.
template <typename Read, typename Write>
Failure typed_round_trip(std::string_view what, std::string_view text, Read read, Write write) {
  // Only accepted text is held to the property; the second read works on our own output, so there
  // a refusal is a failure.
  auto value = read(text);
  if (!value) return std::nullopt;
  const std::string written = write(*value);
  auto again = read(written);
  if (!again) return std::string(what) + ": written text does not read: " + excerpt(written);
  if (!(*again == *value)) return std::string(what) + ": written text reads another value: " + excerpt(written);
  return std::nullopt;
}

// Turns write_json, which writes into a string it is given, into a function that returns the text,
// the form typed_round_trip calls.
template <typename T>
std::string json_of(const T& v) {
  std::string out;
  lang::write_json(out, v);
  return out;
}

}  // namespace

Failure json_target(std::span<const std::uint8_t> input) {
  const std::string_view text(reinterpret_cast<const char*>(input.data()), input.size());
  if (auto value = json::parse(text)) {
    const std::string written = json::to_string(*value);
    auto again = json::parse(written);
    if (!again) return "written JSON does not read: " + excerpt(written) + ": " + again.error().message;
    if (!(*again == *value)) return "written JSON reads another value: " + excerpt(written);
    // Equal values could still be written in different ways, so the texts are compared too.
    if (json::to_string(*again) != written) return "JSON writing is not stable: " + excerpt(written);
    // A member's text as written reads as the member the whole text read to;
    // the keys tried are the request id's and the least one.
    if (value->is_object()) {
      std::vector<std::string> keys = {"id"};
      // For {"b":1,"a":2} the keys tried are "id", which is absent, and "a". When "id" is itself
      // the least key it is simply tried twice.
      if (!value->as_object().empty()) keys.push_back(value->as_object().begin()->first);
      for (const std::string& key : keys) {
        const json::Value* member = value->find(key);
        const auto member_text = json::member_text(text, key);
        // Both lookups must agree on presence. Once they do, a found member means member_text
        // holds a value, so it can be dereferenced below.
        if (member_text.has_value() != (member != nullptr)) return "a member's text is missed or made up: " + key;
        if (!member) continue;
        auto read = json::parse(*member_text);
        if (!read || !(*read == *member)) return "a member's text reads another value: " + excerpt(*member_text);
      }
    }
  }
  if (auto f = typed_round_trip("column source", text, lang::column_source_from_text, lang::column_source_to_text)) {
    return f;
  }
  if (auto f = typed_round_trip("cell key", text, lang::cell_key_from_json, json_of<lang::CellKey>)) return f;
  if (auto f = typed_round_trip("row source", text, lang::row_source_from_json, json_of<lang::RowSource>)) return f;
  if (auto f = typed_round_trip("wrap mode", text, lang::wrap_mode_from_json, json_of<lang::WrapMode>)) return f;
  // The stored undo records and the change-set inverses an agent's revert reads.
  if (auto f = typed_round_trip("undo step", text, record_ops::inverse_op_from_json, record_ops::inverse_op_to_json)) {
    return f;
  }
  if (auto f = typed_round_trip("undo steps", text, record_ops::inverse_ops_from_json,
                                [](const std::vector<record_ops::InverseOp>& v) { return json::to_string(v); })) {
    return f;
  }
  if (auto f = typed_round_trip("change-set inverses", text, app::parse_changeset_inverses,
                                app::changeset_inverses_to_json)) {
    return f;
  }
  return std::nullopt;
}

}  // namespace qw::fuzz
