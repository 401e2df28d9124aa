// Saved stamps and signatures: the records of `saved_stamps` and
// `saved_signatures` (images kept in the media store by content hash), newest
// first. Every column is read as text; a stamp's `config` is its stored JSON
// text, handed on unparsed. A list fails as a whole on the first row whose
// columns are not all text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/json/declare.hpp"
#include "quarrow/error.hpp"

namespace qw::base::sql {
class Connection;
class Statement;
}

namespace qw::app::db {

class WriteTx;  // quarrow/db/write_tx.hpp

struct SavedStamp {
  std::string id;
  std::string content_hash;
  std::string label;
  std::string config;
  std::string created_at;
  friend bool operator==(const SavedStamp&, const SavedStamp&) = default;
};

// Read (every field a required string) and written.
constexpr auto json_record(base::json::tag_t<SavedStamp>) {
  namespace json = base::json;
  using S = SavedStamp;
  return json::record(
      "SavedStamp", json::field("id", &S::id), json::field("contentHash", &S::content_hash),
      json::field("label", &S::label),
      json::field("config", &S::config,
                  "Free-form JSON text (text overlays, colour, border settings) whose schema belongs to the "
                  "interface's drawing engine; stored and returned unchanged as a string."),
      json::field("createdAt", &S::created_at));
}

struct SavedSignature {
  std::string id;
  std::string content_hash;
  std::string label;
  std::string created_at;
  friend bool operator==(const SavedSignature&, const SavedSignature&) = default;
};

// Read (every field a required string) and written.
constexpr auto json_record(base::json::tag_t<SavedSignature>) {
  namespace json = base::json;
  using S = SavedSignature;
  return json::record("SavedSignature", json::field("id", &S::id), json::field("contentHash", &S::content_hash),
                      json::field("label", &S::label), json::field("createdAt", &S::created_at));
}

// Newest first by the created_at text; a NULL or non-text column fails the list.
[[nodiscard]] QwResult<std::vector<SavedStamp>> list_saved_stamps(base::sql::Connection& conn);
[[nodiscard]] QwResult<std::vector<SavedSignature>> list_saved_signatures(base::sql::Connection& conn);

// A save replaces the row of the same id; a delete of an unknown id changes
// nothing. The content hash must name a stored blob (the foreign key).
[[nodiscard]] QwResult<void> save_stamp(WriteTx& tx, const SavedStamp& stamp);
[[nodiscard]] QwResult<void> delete_stamp(WriteTx& tx, std::string_view id);
[[nodiscard]] QwResult<void> save_signature(WriteTx& tx, const SavedSignature& signature);
[[nodiscard]] QwResult<void> delete_signature(WriteTx& tx, std::string_view id);

}  // namespace qw::app::db

// The writers are built once, in saved_media.cpp.
namespace qw::base::json {
extern template void write(std::string&, const app::db::SavedSignature&);
extern template void write(std::string&, const app::db::SavedStamp&);
}  // namespace qw::base::json
