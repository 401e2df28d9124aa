#include "tests/quarrow/random_roads/shrink.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "tests/quarrow/random_roads/steps.hpp"

namespace qw::app::random_roads_test {

std::optional<Violation> World::run(const std::vector<Step>& steps, std::vector<std::string>* log) {
  for (std::size_t at = 0; at < steps.size(); ++at) {
    std::optional<Violation> found;
    std::string line;
    const StepKind* kind = find_kind(steps[at].kind);
    const bool moves = kind != nullptr && kind->moves;
    const bool keeps_all = kind != nullptr && kind->keeps_all;
    const auto defaults_before = moves ? default_trees() : std::map<std::string, DefaultTree>{};
    const auto formulas_before = moves || keeps_all ? shown_formulas() : std::map<std::string, DefaultTree>{};
    try {
      line = exec(steps[at], at, found);
    } catch (const std::exception& e) {
      found = Violation{"the step runs", e.what(), at};
    }
    if (!found && moves) found = check_defaults_name_the_same(defaults_before, at);
    if (!found && (moves || keeps_all)) {
      const auto formulas_after = shown_formulas();
      if (keeps_all) found = check_nothing_gone(formulas_before, formulas_after, at);
      if (!found) found = check_cells_name_the_same(formulas_before, formulas_after, at);
    }
    if (log != nullptr) log->push_back(fmt::format("{:>3}. {}", at + 1, line));
    // (Mixed, so that the sample does not follow the bits the step reads.)
    office_draw_ = (steps[at].c ^ (at * 0x9e3779b97f4a7c15ULL)) * 0xbf58476d1ce4e5b9ULL >> 40;
    const Model m = read_model();
    if (!found) found = check_after(m, at);
    if (!found) found = check_ids_kept(m, at);
    if (!found) found = check_roads_against_cold(m, steps[at], at);
    if (!found) found = check_stored_formulas(m, at);
    // A second desktop on the file now and then, and after the last step.
    if (!found && (at % kReopenEvery == kReopenEvery - 1 || at + 1 == steps.size())) found = check_reopen(m, at);
    if (!found && (at % kReopenEvery == kReopenEvery - 1 || at + 1 == steps.size())) found = check_exports(m, at);
    if (!found && (at % kReopenEvery == kReopenEvery - 1 || at + 1 == steps.size())) found = check_forms(m, at);
    const Lines now = file_state(true);
    if (now != last_state_) last_change_ = at;
    last_state_ = now;
    for (auto& [seq, made] : made_) {
      if (made.step == at && !made.after) made.after = now;
    }
    // The history the walk leaves, after its last step.
    if (!found && at + 1 == steps.size()) {
      found = check_history_after_reopen(at);
      if (log != nullptr && !history_note_.empty()) log->push_back("     " + history_note_);
    }
    if (found) {
      found->step = at;
      return found;
    }
  }
  return std::nullopt;
}

Outcome walk(const std::vector<Step>& steps, unsigned widen) {
  Outcome out;
  World world(widen);
  out.setup_error = world.set_up();
  if (!out.setup_error.empty()) return out;
  out.violation = world.run(steps, &out.log);
  return out;
}

// Drops steps while the same invariant still breaks (delta debugging), within
// a budget of walks.
std::vector<Step> shrink(std::vector<Step> steps, unsigned widen, const std::string& invariant, int budget) {
  auto fails = [&](const std::vector<Step>& s) {
    if (--budget < 0) return false;
    Outcome o = walk(s, widen);
    return o.violation && o.violation->invariant == invariant;
  };
  std::size_t chunk = std::max<std::size_t>(1, steps.size() / 2);
  while (chunk >= 1 && budget > 0) {
    bool dropped = false;
    for (std::size_t start = 0; start < steps.size() && budget > 0;) {
      std::vector<Step> candidate;
      for (std::size_t i = 0; i < steps.size(); ++i) {
        if (i < start || i >= start + chunk) candidate.push_back(steps[i]);
      }
      if (!candidate.empty() && fails(candidate)) {
        steps = std::move(candidate);
        dropped = true;
      } else {
        start += chunk;
      }
    }
    if (!dropped) {
      if (chunk == 1) break;
      chunk /= 2;
    }
  }
  return steps;
}

// QW_ROADS_KINDS: a comma-separated list of step kinds to draw from (all by default).
std::string kinds_of_env() {
  const char* only = std::getenv("QW_ROADS_KINDS");
  return only != nullptr ? std::string(only) : std::string();
}

// QW_ROADS_WIDEN: the widened walks' shapes, comma-separated
// (whole_column_defaults, past_float_range, single_cell_counts, long_chains,
// nested_shapes, targets_appear, taken_back, newest_gone), "all" or
// "none"; kWidenByDefault when unset.
unsigned widen_of_env() {
  const char* env = std::getenv("QW_ROADS_WIDEN");
  if (env == nullptr) return kWidenByDefault;
  const std::string list = "," + std::string(env) + ",";
  if (list == ",all,") return kWidenAll;
  unsigned out = kNarrow;
  const std::pair<const char*, unsigned> names[] = {{"whole_column_defaults", kWholeColumnDefaults},
                                                    {"past_float_range", kPastFloatRange},
                                                    {"single_cell_counts", kSingleCellCounts},
                                                    {"long_chains", kLongChains},
                                                    {"nested_shapes", kNestedShapes},
                                                    {"targets_appear", kTargetsAppear},
                                                    {"taken_back", kTakenBack},
                                                    {"newest_gone", kNewestGone}};
  for (const auto& [name, bit] : names) {
    if (list.find("," + std::string(name) + ",") != std::string::npos) out |= bit;
  }
  return out;
}

std::size_t walk_length() {
  const char* env = std::getenv("QW_ROADS_STEPS");
  return env != nullptr ? static_cast<std::size_t>(std::strtoul(env, nullptr, 10)) : 24;
}

namespace {

std::string widen_literal(unsigned widen) {
  // By its bits, never kWidenByDefault: a kept case must walk the shapes it
  // walked when the default draws more.
  std::string out;
  const std::pair<const char*, unsigned> names[] = {{"kWholeColumnDefaults", kWholeColumnDefaults},
                                                    {"kPastFloatRange", kPastFloatRange},
                                                    {"kSingleCellCounts", kSingleCellCounts},
                                                    {"kLongChains", kLongChains},
                                                    {"kNestedShapes", kNestedShapes},
                                                    {"kTargetsAppear", kTargetsAppear},
                                                    {"kTakenBack", kTakenBack},
                                                    {"kNewestGone", kNewestGone}};
  for (const auto& [name, bit] : names) {
    if ((widen & bit) != 0) out += (out.empty() ? "" : " | ") + std::string(name);
  }
  return out.empty() ? "kNarrow" : out;
}

std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (char ch : text) {
    if (ch == '"' || ch == '\\') out += '\\';
    out += ch;
  }
  return out + "\"";
}

}  // namespace

std::string step_list_literal(const std::vector<Step>& steps, unsigned widen, std::string_view fault) {
  std::string out = fmt::format("    {{{},\n     {},\n     {{\n", quoted(fault), widen_literal(widen));
  for (const Step& s : steps) {
    out += fmt::format("         {{{}, {}u, {}u, {}u, {}}},\n", quoted(s.kind), s.a, s.b, s.c, s.tick);
  }
  return out + "     }},\n";
}

std::string run_steps(const std::string& label, std::vector<Step> steps, unsigned widen, int shrink_budget) {
  if (const char* budget = std::getenv("QW_ROADS_SHRINK")) shrink_budget = std::atoi(budget);
  Outcome o = walk(steps, widen);
  if (!o.setup_error.empty()) return fmt::format("{}: the project could not be built: {}", label, o.setup_error);
  if (std::getenv("QW_ROADS_VERBOSE") != nullptr) {
    for (const std::string& line : o.log) std::printf("%s %s\n", label.c_str(), line.c_str());
  }
  if (!o.violation) return {};
  const std::size_t length = steps.size();
  steps.resize(o.violation->step + 1);
  const std::string invariant = o.violation->invariant;
  std::vector<Step> small = shrink(steps, widen, invariant, shrink_budget);
  Outcome again = walk(small, widen);
  const bool shrunk = again.violation && again.violation->invariant == invariant;
  const Outcome& shown = shrunk ? again : o;
  std::string report = fmt::format("{} ({} steps{}): broken: {}\n  {}\n  shrunk to {} steps:\n", label, length,
                                   widen != kNarrow ? fmt::format(", widened {}", widen) : std::string(),
                                   shown.violation->invariant, shown.violation->detail, shown.log.size());
  for (const std::string& line : shown.log) report += "    " + line + "\n";
  report += "  as a found case:\n" + step_list_literal(shrunk ? small : steps, widen, invariant);
  return report;
}

std::string run_seed(std::uint64_t seed, std::size_t length, std::string_view kinds, unsigned widen,
                     int shrink_budget) {
  return run_steps(fmt::format("seed {}", seed), draw_steps(seed, length, kinds, widen), widen, shrink_budget);
}

}  // namespace qw::app::random_roads_test
