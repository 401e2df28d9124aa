// Seeds of the request target: one well-formed socket request line for every
// command of the desktop table, its arguments made from the types the table
// declares for them (the same descriptions the typed bindings are written
// from), so a new command or a changed argument type gets its seed without a
// hand-kept list.
#pragma once

#include <string>
#include <vector>

#include "base/bindings/model.hpp"
#include "base/json/value.hpp"

namespace qw::fuzz {

struct RequestSeed {
  std::string command;
  std::string file;  // its file name in the corpus folder: "cmd-" + the name, [A-Za-z0-9_-] only
  std::string line;  // {"id":n,"cmd":name,"args":{...}}, no line feed
};

// A value of the described type: every field and optional filled down to a
// small depth (then optionals are null and lists empty), a union's first
// variant, an enum's first name.
base::json::Value sample_value(const base::bindings::TypeDesc& type, const base::bindings::TypeCollection& types);

// One seed per command, in table order.
std::vector<RequestSeed> request_seeds();

}  // namespace qw::fuzz
