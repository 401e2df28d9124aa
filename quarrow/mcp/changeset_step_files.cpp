/*
 * Does the file work for steps that bring documents in, and later stores the result.
 * prepare_step_files checks the step's path, lists and hashes its files with no database handle,
 * and returns them with the failures of single files, or with a refusal when the whole step can't
 * go ahead. ingest_hashed_files then puts the hashed files into the database through the caller's
 * write transaction.
 */
#include <algorithm>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "base/ascii.hpp"
#include "base/try.hpp"
#include "quarrow/commands/sources.hpp"
#include "quarrow/db/documents/ingest.hpp"
#include "quarrow/mcp/changeset_steps.hpp"

namespace qw::app::mcp {

namespace {

StepFiles hashed(std::vector<std::string> paths, const HashFileFn& hash) {
  StepFiles out;
  for (std::string& p : paths) {
    // A file that can't be hashed doesn't stop the rest: it lands in failed with its error code.
    auto h = hash(std::filesystem::path(p));
    if (h) out.files.push_back({std::move(p), std::move(*h)});
    else out.failed.push_back({std::move(p), std::string(h.error().code())});
  }
  return out;
}

}  // namespace

StepFiles prepare_step_files(const StepKind& kind, const HashFileFn& hash) {
  if (const auto* ingest = std::get_if<step::IngestDocument>(&kind)) {
    StepFiles out;
    auto h = hash(std::filesystem::path(ingest->path));
    // With a single document there is nothing else to go on with, so a failed hash refuses the
    // step.
    if (!h) {
      out.refusal = std::move(h.error());
    } else {
      out.files.push_back({ingest->path, std::move(*h)});
    }
    return out;
  }
  const auto* add = std::get_if<step::AddSource>(&kind);
  if (add == nullptr) return {};
  StepFiles out;
  std::error_code ec;
  const std::filesystem::path path(add->path);
  if (add->source_kind == "folder") {
    // The error_code overload doesn't throw, so a path that can't be examined is refused as not
    // found too.
    if (!std::filesystem::is_directory(path, ec)) {
      out.refusal = QwError::SourceNotFound(add->path);
      return out;
    }
    commands::SourceListing listing = commands::list_source_pdfs(add->path, true, nullptr);
    StepFiles walked = hashed(std::move(listing.files), hash);
    for (const std::string& raw : listing.undecodable) walked.failed.push_back(db::undecodable_path_failure(raw));
    return walked;
  }
  if (add->source_kind == "file") {
    if (!std::filesystem::is_regular_file(path, ec)) {
      out.refusal = QwError::SourceNotFound(add->path);
      return out;
    }
    if (!base::ascii_iequals(path.extension().string(), ".pdf")) {
      out.refusal = QwError::SourceNotPdf(add->path);
      return out;
    }
    return hashed({add->path}, hash);
  }
  out.refusal =
      QwError::InvalidArgument("sources.add: invalid kind " + add->source_kind + " (expected 'folder' or 'file')");
  return out;
}

QwResult<void> ingest_hashed_files(db::WriteTx& write, std::vector<HashedFile> files) {
  // Files are stored in path order, whatever order the listing gave; equal paths keep their order.
  std::stable_sort(files.begin(), files.end(), [](const HashedFile& a, const HashedFile& b) {
    return commands::path_components_less(a.path, b.path);
  });
  db::IngestLookup lookup;
  for (const HashedFile& f : files) {
    QW_TRY(db::ingest_version(write, f.path, f.content_hash, &lookup));
  }
  return {};
}

}  // namespace qw::app::mcp
