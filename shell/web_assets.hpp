// The web user interface carried inside the program: every file of the front
// end's build output, Brotli-compressed under its URL path, with the policy
// hash sources of its scripts. A build tool generates the bundle's data; the
// program serves the application's own origin from it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shell/scheme.hpp"

namespace qw::shell {

enum class PolicyHashKind : std::uint8_t { Script, Style };

// One hash source, written as it stands in the policy: "'sha256-<base64>'".
struct PolicyHash {
  PolicyHashKind kind;
  std::string_view source;
};

struct EmbeddedAsset {
  std::string_view path;                // "/index.html", "/engine/pdfium.wasm"
  std::span<const std::uint8_t> stored;  // one Brotli stream
  std::size_t content_size;             // what the stream decodes to
};

struct DocumentHashes {
  std::string_view path;
  std::span<const PolicyHash> hashes;
};

// Immutable; the generated data lives for the whole process.
class WebAssetBundle {
 public:
  // `files` sorted by path (byte order), paths unique.
  constexpr WebAssetBundle(std::span<const EmbeddedAsset> files, std::span<const PolicyHash> shared_hashes,
                           std::span<const DocumentHashes> document_hashes)
      : files_(files), shared_hashes_(shared_hashes), document_hashes_(document_hashes) {}

  // The file's content, decompressed afresh; none when no file has exactly
  // this path or its stream does not decode.
  std::optional<std::vector<std::uint8_t>> lookup(std::string_view path) const;
  // Every file in its stored (compressed) form, in path order.
  std::span<const EmbeddedAsset> entries() const { return files_; }
  // The shared hash sources, then the document's own.
  std::vector<PolicyHash> policy_hashes(std::string_view document_path) const;

 private:
  std::span<const EmbeddedAsset> files_;
  std::span<const PolicyHash> shared_hashes_;
  std::span<const DocumentHashes> document_hashes_;
};

// The program's own front end (generated at build time).
const WebAssetBundle& embedded_web_assets();

// What the build writes into the nonce attribute of an HTML document's
// inline style elements; each response puts a fresh nonce in its place.
inline constexpr std::string_view kStyleNoncePlaceholder = "__QW_STYLE_NONCE__";

// A request path as an asset path: trailing "/" dropped, percent-escapes
// decoded, query and fragment cut off; empty means "/index.html".
std::string asset_path_of(std::string_view request_path);
// "text/html", "text/javascript", "text/css", "application/wasm" ...
std::string_view asset_content_type(std::string_view asset_path);
// 16 bytes of the system's CSPRNG in standard base64.
std::string make_style_nonce();
// `policy` with the script hash sources added to script-src and the style
// hash sources and "'nonce-<nonce>'" to style-src.
std::string policy_with_sources(std::string_view policy, std::span<const PolicyHash> hashes, std::string_view nonce);

// The answer to a request for the application's own origin: the file, else
// path + ".html", path + "/index.html", "/index.html". An HTML document
// carries "Content-Security-Policy" (`policy` with the bundle's sources and a
// fresh style nonce, written into the document too); nothing else does.
SchemeResponse serve_web_asset(const WebAssetBundle& bundle, std::string_view request_path, std::string_view policy);

}  // namespace qw::shell
