// The embedded web assets, made by the build step from a fixture folder:
// contents and hash sources checked against the files themselves, the
// serving fallbacks, and the policy with its per-response style nonce.
#include "shell/web_assets.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "shell/app_config.hpp"

namespace qw::shell {

const WebAssetBundle& fixture_web_assets();

namespace {

namespace fs = std::filesystem;

const fs::path kWebFixture = fs::path(QW_SHELL_FIXTURES) / "web";

std::string web_fixture_file(const std::string& asset_path) {
  std::ifstream in(kWebFixture / asset_path.substr(1), std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The nonce of the policy's "'nonce-…'" source, or "" when there is none.
std::string policy_nonce(const std::string& policy) {
  const auto at = policy.find("'nonce-");
  if (at == std::string::npos) return "";
  const auto end = policy.find('\'', at + 7);
  return policy.substr(at + 7, end - at - 7);
}

std::string asset_bytes_text(const std::vector<std::uint8_t>& b) { return {b.begin(), b.end()}; }

// The hash source computed with libcrypto's own digest and base64 encoder.
std::string independent_hash_source(const std::string& content) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(content.data()), content.size(), digest);
  unsigned char b64[64] = {};
  EVP_EncodeBlock(b64, digest, SHA256_DIGEST_LENGTH);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64)) + "'";
}

const std::vector<std::string> kFixturePaths = {
    "/about.html",          "/assets/Chunk-5e6f7a8b.js", "/assets/index-1a2b3c4d.css", "/assets/index-1a2b3c4d.js",
    "/engine/pdfium.wasm", "/engine/viewport.mjs",      "/index.html",                 "/settings/index.html",
};

TEST(WebAssets, BundleHoldsEveryFileCompressedWithItsScriptHashes) {
  const WebAssetBundle& bundle = fixture_web_assets();
  std::vector<std::string> paths;
  for (const EmbeddedAsset& e : bundle.entries()) {
    paths.emplace_back(e.path);
    const auto content = bundle.lookup(e.path);
    ASSERT_TRUE(content) << e.path;
    EXPECT_NE(std::string(e.stored.begin(), e.stored.end()), asset_bytes_text(*content)) << "stored form is compressed";
    if (e.path.ends_with(".html")) continue;
    EXPECT_EQ(asset_bytes_text(*content), web_fixture_file(std::string(e.path))) << e.path;
  }
  EXPECT_EQ(paths, kFixturePaths);

  // The entry document's style element carries the placeholder; one that
  // already had a nonce keeps it.
  EXPECT_NE(asset_bytes_text(*bundle.lookup("/index.html")).find("<style nonce=\"" + std::string(kStyleNoncePlaceholder) + "\">"),
            std::string::npos);
  EXPECT_EQ(asset_bytes_text(*bundle.lookup("/settings/index.html")), web_fixture_file("/settings/index.html"));

  std::set<std::string> expected;
  for (const char* script : {"/assets/Chunk-5e6f7a8b.js", "/assets/index-1a2b3c4d.js", "/engine/viewport.mjs"}) {
    expected.insert(independent_hash_source(web_fixture_file(script)));
  }
  for (const char* doc : {"/index.html", "/about.html"}) {
    SCOPED_TRACE(doc);
    std::set<std::string> got;
    for (const PolicyHash& h : bundle.policy_hashes(doc)) {
      EXPECT_EQ(h.kind, PolicyHashKind::Script);
      EXPECT_EQ(h.source.size(), 53u);
      got.emplace(h.source);
    }
    EXPECT_EQ(got, expected);
    EXPECT_EQ(bundle.policy_hashes(doc).size(), 3u);
  }
  EXPECT_FALSE(bundle.lookup("/Index.html"));
  EXPECT_FALSE(bundle.lookup("/missing.js"));
}

TEST(WebAssets, RequestsResolveWithFallbacks) {
  const WebAssetBundle& bundle = fixture_web_assets();
  struct Case {
    const char* request;
    const char* served;  // the asset whose content answers
    const char* type;
  } cases[] = {
      {"/", "/index.html", "text/html"},
      {"", "/index.html", "text/html"},
      {"/assets/index-1a2b3c4d.js/", "/assets/index-1a2b3c4d.js", "text/javascript"},
      {"/assets/index%2D1a2b3c4d%2ejs", "/assets/index-1a2b3c4d.js", "text/javascript"},
      {"/assets/index-1a2b3c4d.css?v=2", "/assets/index-1a2b3c4d.css", "text/css"},
      {"/engine/pdfium.wasm", "/engine/pdfium.wasm", "application/wasm"},
      {"/engine/viewport.mjs", "/engine/viewport.mjs", "text/javascript"},
      {"/about", "/about.html", "text/html"},
      {"/settings", "/settings/index.html", "text/html"},
      {"/settings/", "/settings/index.html", "text/html"},
      {"/settings/profile", "/index.html", "text/html"},
      {"/ASSETS/index-1a2b3c4d.js", "/index.html", "text/html"},
      {"/Index.html", "/index.html", "text/html"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    const SchemeResponse r = serve_web_asset(bundle, c.request, kDevelopmentPolicy);
    EXPECT_EQ(r.status, 200);
    ASSERT_NE(r.header("Content-Type"), nullptr);
    EXPECT_EQ(*r.header("Content-Type"), c.type);
    const bool html = std::string_view(c.type) == "text/html";
    EXPECT_EQ(r.header("Content-Security-Policy") != nullptr, html);
    std::string expected = asset_bytes_text(*bundle.lookup(c.served));
    if (html) {
      // Compare with the nonce put back to the placeholder.
      std::string body(r.body_text());
      const std::string policy = *r.header("Content-Security-Policy");
      const std::string nonce = policy_nonce(policy);
      ASSERT_EQ(nonce.size(), 24u);
      for (auto at = body.find(nonce); at != std::string::npos; at = body.find(nonce)) {
        body.replace(at, nonce.size(), kStyleNoncePlaceholder);
      }
      EXPECT_EQ(body, expected);
    } else {
      EXPECT_EQ(r.body_text(), expected);
    }
  }
}

TEST(WebAssets, EachDocumentGetsAFreshNonceInHeaderAndBody) {
  const WebAssetBundle& bundle = fixture_web_assets();
  std::set<std::string> nonces;
  for (int i = 0; i < 3; ++i) {
    const SchemeResponse r = serve_web_asset(bundle, "/index.html", kReleasePolicy);
    const std::string policy = *r.header("Content-Security-Policy");
    const std::string nonce = policy_nonce(policy);
    // 16 bytes in standard base64.
    ASSERT_EQ(nonce.size(), 24u);
    EXPECT_TRUE(nonce.ends_with("==")) << nonce;
    EXPECT_EQ(nonce.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
              std::string::npos);
    nonces.insert(nonce);
    const std::string body(r.body_text());
    EXPECT_NE(body.find("<style nonce=\"" + nonce + "\">"), std::string::npos);
    EXPECT_EQ(body.find(kStyleNoncePlaceholder), std::string::npos);

    // The policy is the configured one with the script sources and the nonce added.
    std::string expected(kReleasePolicy);
    std::string scripts;
    for (const PolicyHash& h : bundle.policy_hashes("/index.html")) scripts += " " + std::string(h.source);
    expected.insert(expected.find("; style-src"), scripts);
    expected.insert(expected.find("; img-src"), " 'nonce-" + nonce + "'");
    EXPECT_EQ(policy, expected);
    EXPECT_EQ(policy.find("script-src 'self' 'wasm-unsafe-eval' 'sha256-"), policy.find("script-src"));
  }
  EXPECT_EQ(nonces.size(), 3u);
}

TEST(WebAssets, PolicySourcesGoToTheirDirectives) {
  const PolicyHash hashes[] = {{PolicyHashKind::Script, "'sha256-s1'"},
                               {PolicyHashKind::Style, "'sha256-t1'"},
                               {PolicyHashKind::Script, "'sha256-s2'"}};
  EXPECT_EQ(policy_with_sources("default-src 'self'; script-src 'self'; style-src 'self'; img-src data:", hashes, "N"),
            "default-src 'self'; script-src 'self' 'sha256-s1' 'sha256-s2'; style-src 'self' 'sha256-t1' 'nonce-N'; "
            "img-src data:");
  // A policy without the directives gains them.
  EXPECT_EQ(policy_with_sources("default-src 'self'", hashes, "N"),
            "default-src 'self'; script-src 'sha256-s1' 'sha256-s2'; style-src 'sha256-t1' 'nonce-N'");
}

TEST(WebAssets, UndecodableStreamsCountAsAbsent) {
  const WebAssetBundle& fixture = fixture_web_assets();
  const EmbeddedAsset* index = nullptr;
  for (const EmbeddedAsset& e : fixture.entries()) {
    if (e.path == "/index.html") index = &e;
  }
  ASSERT_NE(index, nullptr);
  static const std::uint8_t garbage[] = {0xFF, 0xFF, 0xFF, 0x00, 0x12};
  const std::vector<std::uint8_t> truncated(index->stored.begin(), index->stored.begin() + index->stored.size() / 2);
  const EmbeddedAsset files[] = {
      {"/bad.js", garbage, 10},
      {"/cut.html", truncated, index->content_size},
      *index,
  };
  const WebAssetBundle bundle(files, {}, {});
  EXPECT_FALSE(bundle.lookup("/bad.js"));
  EXPECT_FALSE(bundle.lookup("/cut.html"));
  ASSERT_TRUE(bundle.lookup("/index.html"));
  for (const char* request : {"/bad.js", "/cut"}) {
    const SchemeResponse r = serve_web_asset(bundle, request, kReleasePolicy);
    EXPECT_EQ(*r.header("Content-Type"), "text/html") << request;
  }
  EXPECT_TRUE(bundle.policy_hashes("/index.html").empty());
}

TEST(WebAssets, TheProgramCarriesAnEntryDocument) {
  const WebAssetBundle& bundle = embedded_web_assets();
  const SchemeResponse r = serve_web_asset(bundle, "/", content_security_policy());
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(*r.header("Content-Type"), "text/html");
  const std::string body(r.body_text());
  EXPECT_NE(body.find("<title>Quarrow</title>"), std::string::npos);
  EXPECT_NE(body.find("<div id=\"root\"></div>"), std::string::npos);
  EXPECT_EQ(body.find(kStyleNoncePlaceholder), std::string::npos);
  const std::string nonce = policy_nonce(*r.header("Content-Security-Policy"));
  EXPECT_NE(body.find("<style nonce=\"" + nonce + "\">"), std::string::npos);
}

}  // namespace
}  // namespace qw::shell
