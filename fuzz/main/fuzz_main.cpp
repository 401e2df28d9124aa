// The libFuzzer entry of one target, chosen at build time by QW_FUZZ_TARGET
// (its index in kTargets). A broken property aborts, so the fuzzer keeps
// the input that broke it.
#include <cstdio>
#include <cstdlib>

#include "fuzz/targets.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const qw::fuzz::TargetInfo& target = qw::fuzz::kTargets[QW_FUZZ_TARGET];
  if (const qw::fuzz::Failure failure = target.run({data, size})) {
    std::fprintf(stderr, "%s: %s\n", std::string(target.name).c_str(), failure->c_str());
    std::abort();
  }
  return 0;
}
