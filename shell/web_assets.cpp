/*
 * Serves the web interface from compressed assets embedded in the program. serve_web_asset turns
 * the request path into an asset path, tries a few candidate names against the bundle and answers
 * with the first that unpacks. An HTML page also gets a fresh nonce, written both into its text
 * and into its Content-Security-Policy header, along with the hashes listed for that page. Other
 * files go out unchanged.
 */
#include "shell/web_assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <memory>

#include "base/ascii.hpp"
#include "base/crypto.hpp"

namespace qw::shell {
namespace {

struct AssetBrotliDecoderFree {
  void operator()(BrotliDecoderState* s) const { BrotliDecoderDestroyInstance(s); }
};

// Unpacks a complete stream held in memory; hint is the expected size and only sets the first
// buffer, so a wrong value costs time but not correctness.
std::optional<std::vector<std::uint8_t>> brotli_decode(std::span<const std::uint8_t> stored, std::size_t hint) {
  std::unique_ptr<BrotliDecoderState, AssetBrotliDecoderFree> state(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  if (!state) return std::nullopt;
  // The floor of 64 keeps the doubling below working when the hint is 0.
  std::vector<std::uint8_t> out(std::max<std::size_t>(hint, 64));
  std::size_t in_left = stored.size();
  const std::uint8_t* in = stored.data();
  std::size_t produced = 0;
  for (;;) {
    std::size_t out_left = out.size() - produced;
    // Worked out anew on each pass, because the resize may have moved the buffer.
    std::uint8_t* next = out.data() + produced;
    const BrotliDecoderResult r =
        BrotliDecoderDecompressStream(state.get(), &in_left, &in, &out_left, &next, nullptr);
    produced = out.size() - out_left;
    if (r == BROTLI_DECODER_RESULT_SUCCESS) {
      if (in_left != 0) return std::nullopt;  // bytes after the stream's end
      out.resize(produced);
      return out;
    }
    if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
      out.resize(out.size() * 2);
      continue;
    }
    return std::nullopt;  // an error, or the stream ends early
  }
}

int asset_hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Looks only at the last path segment, so "/v1.2/readme" has no extension, while "/a.min.js" gives
// "js".
std::string_view asset_extension(std::string_view path) {
  const auto slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
}

std::string asset_base64(std::span<const std::uint8_t> bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One leftover byte gives two characters and "==", two give three and "=". The 16 bytes of a
  // nonce therefore become 24 characters: five full groups, then one byte over.
  if (const std::size_t left = bytes.size() - i; left > 0) {
    const std::uint32_t v = (bytes[i] << 16) | (left == 2 ? bytes[i + 1] << 8 : 0);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += left == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// The directive's sources end before the next ";" (or the policy's end).
void policy_append(std::string& policy, std::string_view directive, std::string_view source) {
  // Walks the policy entry by entry and compares whole names, so a search for script-src does not
  // stop at script-src-elem. Adding X to "script-src 'self' ; img-src *" gives "script-src 'self'
  // X ; img-src *".
  std::size_t pos = 0;
  while (pos < policy.size()) {
    while (pos < policy.size() && (policy[pos] == ' ' || policy[pos] == ';')) ++pos;
    const std::size_t end = std::min(policy.find(';', pos), policy.size());
    const std::string_view entry = std::string_view(policy).substr(pos, end - pos);
    const std::string_view name = entry.substr(0, entry.find(' '));
    if (name == directive) {
      std::size_t at = end;
      while (at > pos && policy[at - 1] == ' ') --at;
      std::string added(1, ' ');
      added += source;
      policy.insert(at, added);
      return;
    }
    pos = end;
  }
  // The policy has no such directive yet, so a new one is added at the end with this source alone.
  if (!policy.empty()) policy += "; ";
  policy += directive;
  policy += ' ';
  policy += source;
}

void asset_replace_all(std::string& text, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a replacement that contains the searched text
  // is not replaced again.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

}  // namespace

std::optional<std::vector<std::uint8_t>> WebAssetBundle::lookup(std::string_view path) const {
  // The binary search needs files_ sorted by path in plain byte order; an entry out of place may
  // not be found.
  const auto it = std::lower_bound(files_.begin(), files_.end(), path,
                                   [](const EmbeddedAsset& a, std::string_view p) { return a.path < p; });
  if (it == files_.end() || it->path != path) return std::nullopt;
  // Content that fails to unpack gives the same empty result as an unknown path, so the caller
  // moves on to its next candidate.
  return brotli_decode(it->stored, it->content_size);
}

std::vector<PolicyHash> WebAssetBundle::policy_hashes(std::string_view document_path) const {
  std::vector<PolicyHash> out(shared_hashes_.begin(), shared_hashes_.end());
  for (const DocumentHashes& d : document_hashes_) {
    if (d.path == document_path) out.insert(out.end(), d.hashes.begin(), d.hashes.end());
  }
  return out;
}

// The query and fragment are cut before decoding, so an encoded "%3F" stays part of the path. Both
// "/" and an empty path become "/index.html", and "/about/?x=1" becomes "/about".
std::string asset_path_of(std::string_view request_path) {
  std::string_view p = request_path.substr(0, request_path.find_first_of("?#"));
  if (p.ends_with('/')) p.remove_suffix(1);
  std::string out;
  out.reserve(p.size() + 1);
  for (std::size_t i = 0; i < p.size(); ++i) {
    // Decoding is a single pass: "%2541" becomes "%41" and not "A". A "%" without two hex digits
    // after it is copied as it stands.
    if (p[i] == '%' && i + 2 < p.size() && asset_hex_value(p[i + 1]) >= 0 && asset_hex_value(p[i + 2]) >= 0) {
      out += static_cast<char>(asset_hex_value(p[i + 1]) * 16 + asset_hex_value(p[i + 2]));
      i += 2;
    } else {
      out += p[i];
    }
  }
  if (out.empty()) return "/index.html";
  if (out.front() != '/') out.insert(out.begin(), '/');
  return out;
}

std::string_view asset_content_type(std::string_view asset_path) {
  // The array size must match the number of rows: a spare slot would hold an empty extension and
  // match files that have none. The comparison is case-sensitive, so "PNG" falls through to the
  // default type.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 11> kTypes = {{
      {"html", "text/html"},
      {"js", "text/javascript"},
      {"mjs", "text/javascript"},
      {"css", "text/css"},
      {"wasm", "application/wasm"},
      {"json", "application/json"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"ico", "image/x-icon"},
      {"woff2", "font/woff2"},
      {"txt", "text/plain"},
  }};
  const std::string_view ext = asset_extension(asset_path);
  for (const auto& [e, type] : kTypes) {
    if (e == ext) return type;
  }
  return "application/octet-stream";
}

std::string make_style_nonce() {
  std::array<std::uint8_t, 16> bytes{};
  base::random_bytes(bytes);
  return asset_base64(bytes);
}

// Works on a copy, so the base policy can be reused for the next response. Hashes go in first,
// each under the directive of its kind, then the nonce under style-src.
std::string policy_with_sources(std::string_view policy, std::span<const PolicyHash> hashes, std::string_view nonce) {
  std::string out(policy);
  for (const PolicyHash& h : hashes) {
    policy_append(out, h.kind == PolicyHashKind::Script ? "script-src" : "style-src", h.source);
  }
  policy_append(out, "style-src", "'nonce-" + std::string(nonce) + "'");
  return out;
}

SchemeResponse serve_web_asset(const WebAssetBundle& bundle, std::string_view request_path, std::string_view policy) {
  const std::string path = asset_path_of(request_path);
  // For "/about" this tries "/about", "/about.html", "/about/index.html" and then the start page.
  // Because of that last entry an unknown path gets the start page, and the 404 below is reached
  // only when "/index.html" itself cannot be served.
  const std::string candidates[] = {path, path + ".html", path + "/index.html", "/index.html"};
  for (const std::string& candidate : candidates) {
    auto content = bundle.lookup(candidate);
    if (!content) continue;
    SchemeResponse r;
    // The type and the hashes follow the candidate that was found, not the request: "/about" has
    // no extension, but "/about.html" is HTML.
    const std::string_view type = asset_content_type(candidate);
    r.headers.emplace_back("Content-Type", type);
    if (type == "text/html") {
      // A new nonce for each response; the page text and the header must carry the same value, or
      // the browser refuses the styles marked with it.
      const std::string nonce = make_style_nonce();
      std::string text(content->begin(), content->end());
      asset_replace_all(text, kStyleNoncePlaceholder, nonce);
      const std::vector<PolicyHash> hashes = bundle.policy_hashes(candidate);
      r.headers.emplace_back("Content-Security-Policy", policy_with_sources(policy, hashes, nonce));
      r.body.assign(text.begin(), text.end());
    } else {
      r.body.assign(content->begin(), content->end());
    }
    return r;
  }
  SchemeResponse missing;
  missing.status = 404;
  missing.headers.emplace_back("Content-Type", "text/plain");
  missing.body = scheme_body("not found");
  return missing;
}

}  // namespace qw::shell
