// Every committed corpus file, fed to its fuzz target: the inputs the fuzzer
// found interesting (and the ones that once broke a property) stay checked by
// the normal test command, without any fuzzing.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "base/json/value.hpp"
#include "fuzz/request_seeds.hpp"
#include "fuzz/targets.hpp"
#include "quarrow/dispatch/call.hpp"
#include "quarrow/dispatch/table.hpp"
#include "shell/bridge.hpp"

namespace qw::fuzz {
namespace {

namespace fs = std::filesystem;

std::vector<std::uint8_t> read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class CorpusReplay : public ::testing::TestWithParam<TargetInfo> {};

TEST_P(CorpusReplay, EveryFilePasses) {
  const TargetInfo target = GetParam();
  const fs::path dir = fs::path(QW_FUZZ_CORPUS_DIR) / std::string(target.name);
  ASSERT_TRUE(fs::is_directory(dir)) << dir;
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  EXPECT_GE(files.size(), 10u) << "a corpus of a few seeds at least";
  for (const fs::path& file : files) {
    const std::vector<std::uint8_t> bytes = read_file(file);
    const Failure failure = target.run(bytes);
    EXPECT_FALSE(failure.has_value()) << file.filename() << ": " << failure.value_or("");
  }
}

INSTANTIATE_TEST_SUITE_P(Targets, CorpusReplay, ::testing::ValuesIn(kTargets),
                         [](const ::testing::TestParamInfo<TargetInfo>& info) { return std::string(info.param.name); });

// Why a line is no request of `command` that the bridge routes to it and the
// command's body decodes; none when it is one.
Failure no_request_of(std::string_view command, std::string_view line) {
  const shell::BridgeLine read = shell::read_bridge_line(line);
  if (read.route != shell::BridgeLine::Route::Command) return "not routed as a command";
  const base::json::Value* cmd = read.request.message.find("cmd");
  if (cmd == nullptr || !cmd->is_string() || cmd->as_string() != command) return "names another command";
  const app::dispatch::CommandEntry* entry = app::dispatch::find_command(command);
  if (entry == nullptr) return "no such command";
  const base::json::Value* args = read.request.message.find("args");
  if (args == nullptr) return "no arguments";
  if (entry->decode_args == nullptr) return std::nullopt;
  const auto decoded = entry->decode_args(app::dispatch::CommandCall{std::string(command), *args, nullptr});
  if (!decoded) return "does not decode: " + decoded.error();
  return std::nullopt;
}

// The request corpus holds a seed of every desktop command that reaches the
// command and passes its argument decoding, so the fuzzer starts inside
// every command's decoders. qw_fuzz_request_seeds writes the missing ones.
TEST(FuzzTargets, EveryCommandHasARequestSeedThatDecodes) {
  const fs::path dir = fs::path(QW_FUZZ_CORPUS_DIR) / "request";
  const std::vector<RequestSeed> seeds = request_seeds();
  ASSERT_EQ(seeds.size(), app::dispatch::command_table().size());
  for (const RequestSeed& seed : seeds) {
    EXPECT_EQ(no_request_of(seed.command, seed.line), std::nullopt) << "generated: " << seed.line;
    const fs::path file = dir / seed.file;
    if (!fs::is_regular_file(file)) {
      ADD_FAILURE() << seed.command << " has no seed " << file
                    << "; run qw_fuzz_request_seeds " << dir.string();
      continue;
    }
    const std::vector<std::uint8_t> bytes = read_file(file);
    const std::string line(bytes.begin(), bytes.end());
    EXPECT_EQ(no_request_of(seed.command, line), std::nullopt)
        << file.filename() << ": " << line << "; run qw_fuzz_request_seeds " << dir.string();
  }
}

// Inputs that parse (or fail to) pass every property.
TEST(FuzzTargets, WellFormedInputsPass) {
  for (const std::string_view text : {"SUM(A1:B2)&\"x\"", "Sheet2![:rate]", "[\"bad\"", ""}) {
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    EXPECT_FALSE(formula_target(bytes).has_value()) << text;
    EXPECT_FALSE(eval_target(bytes).has_value()) << text;
  }
  EXPECT_EQ(excerpt("a\nb", 10), "a\\x0ab");
  EXPECT_EQ(excerpt("abcdef", 3), "abc…");
}

}  // namespace
}  // namespace qw::fuzz
