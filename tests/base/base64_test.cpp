#include "base/base64.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace {

TEST(StrictBase64, AcceptsOnlyCanonicalPaddedStandardText) {
  struct Case {
    std::string_view text;
    bool valid;
  } cases[] = {
      {"", true},
      {"Zg==", true},      // "f"
      {"Zm8=", true},      // "fo"
      {"Zm9v", true},      // "foo"
      {"Zm9vYmFy", true},  // "foobar"
      {"+/+/", true},
      {"iVBORw0KGgo=", true},
      {"Zg", false},        // padding left out
      {"Zg=", false},       // short group
      {"Zg===", false},     // three pad characters
      {"=Zg=", false},      // pad before data
      {"Zg==Zg==", false},  // pad inside the text
      {"Z===", false},      // a lone symbol cannot stand for a byte
      {"Zh==", false},      // unused bits set
      {"Zm9=", false},      // unused bits set
      {"-_-_", false},      // URL-safe alphabet
      {"Zm9v\n", false},
      {"Zm 9", false},
      {"Zm9v Zm9v", false},
      {"====", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(qw::base::is_strict_base64(c.text), c.valid) << '"' << c.text << '"';
  }
}

}  // namespace
