// Every committed corpus file, fed to its fuzz target: the inputs the fuzzer
// found interesting (and the ones that once broke a property) stay checked by
// the normal test command, without any fuzzing.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/targets.hpp"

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
