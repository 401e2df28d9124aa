// The diagnostics bundle: one zip with facts about the program and the
// machine, the front end's error log and the application's log files, packed
// in memory and handed whole to the export writer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/declare.hpp"
#include "quarrow/commands/blocking_work.hpp"
#include "quarrow/error.hpp"

namespace qw::app::commands {

class AppHandle;

// What the program says about itself; the shell fills it from its constants.
struct AppIdentity {
  std::string_view product_name;
  std::string_view version;
  std::string_view build;  // "release" or "debug"
  std::string_view framework_name;
  std::string_view framework_version;
};

// The machine's facts as read at one moment; each may be missing.
struct SystemFacts {
  std::optional<std::string> hostname;  // none: unreadable or not UTF-8
  long cpus = 0;                        // 0: the system cannot tell
  std::int64_t epoch_seconds = 0;       // 0 before 1970
};
SystemFacts read_system_facts();

// The text of "system-info.txt": eleven lines, each ending in "\n". Values
// that cannot be read fall back ("unknown" host name, 0 cpus). Cannot fail.
std::string system_info_text(const AppIdentity& identity, const SystemFacts& facts);
std::string system_info_text(const AppIdentity& identity);

struct DiagnosticsZip {
  std::string bytes;
  std::uint32_t log_count = 0;
};

// Entries in order: "system-info.txt"; "fe-errors.json" when the front-end
// log holds anything but white space (stored as given); then "logs/" + name
// for each regular file (links followed) in `log_dir` whose extension is
// exactly "log", in byte order of the names. A name that is not UTF-8 is
// stored as "unnamed.log", then "unnamed-2.log" ..., never repeating a name.
// A missing log folder gives no log entries. Every failure is Io.
[[nodiscard]] QwResult<DiagnosticsZip> build_diagnostics_zip(std::string_view system_info, const std::string& log_dir,
                                                             const std::optional<std::string>& fe_error_log);

// The diagnostics command's answer.
struct DiagnosticsSummary {
  std::string path;  // the destination exactly as given
  std::uint64_t bytes = 0;
  std::uint32_t log_count = 0;
};
constexpr auto json_record(base::json::tag_t<DiagnosticsSummary>) {
  namespace json = base::json;
  return json::record("DiagnosticsSummary", json::field("path", &DiagnosticsSummary::path),
                      json::field("bytes", &DiagnosticsSummary::bytes),
                      json::field("log_count", &DiagnosticsSummary::log_count));
}

// The bundle's work off the event loop: the zip, written to `dest` through
// the atomic export writer (its failures as it reports them), and the
// summary with `dest` exactly as given.
[[nodiscard]] QwResult<DiagnosticsSummary> write_diagnostics_bundle(const std::string& dest,
                                                                    std::string_view system_info,
                                                                    const std::string& log_dir,
                                                                    const std::optional<std::string>& fe_error_log);

// diagnostics_bundle: the log folder and the system's facts are read now,
// the bundle is written as one task on the blocking pool. Without a log
// folder the call is refused before anything starts, with Io "app_log_dir
// unresolved: <resolver's text>", and the refusal is not logged.
[[nodiscard]] std::expected<BlockingWork<DiagnosticsSummary>, CommandError> diagnostics_bundle(
    AppHandle& handle, std::string dest, std::optional<std::string> fe_error_log);

}  // namespace qw::app::commands

// The writers are built once, in diagnostics.cpp.
namespace qw::base::json {
extern template void write(std::string&, const app::commands::DiagnosticsSummary&);
}  // namespace qw::base::json
