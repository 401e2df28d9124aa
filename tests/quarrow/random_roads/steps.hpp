// The steps of a random-roads walk: one table, a row per kind of step, with
// its name, how often it is drawn, how it is drawn and how it runs. A new
// kind of step is one row and its exec function (steps.cpp).
#pragma once

#include <cstdint>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tests/quarrow/random_roads/model.hpp"

namespace qw::app::random_roads_test {

// What one step runs against, read from the file just before it.
struct StepRun {
  World& world;
  const Step& step;
  std::size_t at;
  std::optional<Violation>& found;
  const Model& m;
  const Sheet& sheet;    // a custom sheet, picked by step.a
  const Markup* markup;  // a markup, picked by step.b; none when there is none
  std::string n;         // a serial for the names the step makes
  // A desktop step whose undo and redo are checked names the sheet here.
  std::string undo_sheet;
  // An agent step's one command.
  json::Object command;
  // Or its change set of several commands, when not empty.
  json::Array commands;
  // A step that found nothing to do: nothing is checked around it.
  bool skipped = false;
  std::string skip(std::string why) {
    skipped = true;
    return why;
  }
};

// Who runs a step, and so what is checked around it.
enum class Road : std::uint8_t {
  // A desktop command: never refused busy while the desktop is in step; its
  // undo and redo are checked when it names `StepRun::undo_sheet`.
  Desktop,
  // The agent's change set of `StepRun::command`, kept for the revert checks.
  Agent,
  // A step that runs and checks itself (the refresh-window races).
  Own,
};

struct StepKind;
// The usual draw: the kind and four random numbers.
Step draw_targets(const StepKind& kind, std::mt19937_64& rng);

struct StepKind {
  const char* name;
  int weight;  // how often it is drawn, beside the others
  Road road;
  std::string (*exec)(StepRun&);
  // The widened shapes it needs (see Widen): drawn only in walks widened so.
  unsigned needs = kNarrow;
  // It inserts, deletes or moves rows or columns of the custom sheets: every
  // column default is checked to name what it named.
  bool moves = false;
  // An agent rename: its revert rewrites the formulas naming what it renamed.
  bool renames = false;
  // It only adds, moves or renames rows, columns and sheets, taking none
  // away: no formula may gain a "#REF!" by it, and every cell formula names
  // what it named.
  bool keeps_all = false;
  Step (*draw)(const StepKind&, std::mt19937_64&) = draw_targets;
};

std::span<const StepKind> step_kinds();
// The row of `name`; none for a name no row has.
const StepKind* find_kind(std::string_view name);

// The steps of `seed`: `n` of them, of the kinds `only` names
// (comma-separated; all when empty) that `widen` allows.
std::vector<Step> draw_steps(std::uint64_t seed, std::size_t n, std::string_view only, unsigned widen);

}  // namespace qw::app::random_roads_test
