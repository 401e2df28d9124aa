// The command table: every IPC command once, in registration order, with its
// argument keys and wire types (in decoding order), its result, whether it
// runs on the IPC thread or as a future, whether it needs the application
// state, whether it takes the application handle, and the body that decodes
// and answers it.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "quarrow/dispatch/call.hpp"

namespace qw::app::dispatch {

enum class Mode : std::uint8_t { Sync, Async };

// How an argument travels. `Record` and `RecordList` name their record.
enum class Wire : std::uint8_t {
  Text,
  Bool,
  Int32,
  Int64,
  UInt32,
  UInt64,
  Number,
  Bytes,
  TextMap,
  TextList,
  Record,
  RecordList,
};

struct ArgKey {
  std::string_view key;
  Wire wire;
  bool optional;
  std::string_view record;  // the record's name for Record and RecordList
};

// Decodes the call's arguments, runs the body and answers the call.
using Body = void (*)(const DispatchContext& ctx, CommandCall& call);

struct CommandEntry {
  std::string_view name;
  Mode mode;
  bool needs_state;
  bool takes_handle;
  std::string_view result;  // the result's wire form, as the interface reads it
  std::span<const ArgKey> keys;
  Body body;
};

inline constexpr std::size_t kCommandCount = 137;
inline constexpr std::size_t kAsyncCommandCount = 10;

// All commands in registration order.
std::span<const CommandEntry> command_table();

// The command named exactly `name` (bytes, case-sensitive), or nullptr.
// Allocates nothing.
const CommandEntry* find_command(std::string_view name) noexcept;

// The body of a command not yet wired to its implementation: it decodes the
// declared arguments (so argument failures read as they will), then fails
// with a "not built" error naming the command.
void not_built_body(const DispatchContext& ctx, CommandCall& call);

// The decoding conventions applied to a declared key without a typed body:
// the failure is the whole invalid-args text.
[[nodiscard]] std::expected<void, std::string> check_declared_arg(const CommandCall& call, const ArgKey& key);

}  // namespace qw::app::dispatch
