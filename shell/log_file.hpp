// The program's one log file, <data>/logs/Quarrow.log: warnings and errors,
// one line each, "[YYYY-MM-DD][HH:MM:SS][target][LEVEL] message" in UTC,
// flushed per record. When a record would push the file past the size limit
// the file is deleted and begun anew; nothing older is kept.
//
// The panic report: an exception that nothing catches is logged (once the
// file sink is installed) as "panic: panicked at FILE:LINE:COL", with ":" and
// the message on the next line when there is one, then reported on standard
// error with the thread's name; the process ends with code 101.
#pragma once

#include <cstdint>
#include <ctime>
#include <exception>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/log.hpp"

namespace qw::shell {

inline constexpr std::uint64_t kLogFileMaxBytes = 4'194'304;
inline constexpr std::string_view kLogFileName = "Quarrow.log";
inline constexpr std::string_view kPanicLogTarget = "quarrow_lib::logging";

// One formatted line, line feed included.
std::string log_line(std::time_t utc_seconds, std::string_view target, base::log::Level level,
                     std::string_view message);

class FileLogSink final : public base::log::Sink {
 public:
  // Creates the folder, opens the file for appending and starts afresh when
  // it already holds `max_bytes` or more.
  [[nodiscard]] static std::expected<std::shared_ptr<FileLogSink>, std::string> open(
      const std::filesystem::path& folder, std::uint64_t max_bytes = kLogFileMaxBytes);
  ~FileLogSink() override;

  void write(const base::log::Record& r) override;
  const std::filesystem::path& path() const { return path_; }

 private:
  FileLogSink(std::filesystem::path path, std::uint64_t max_bytes) : path_(std::move(path)), max_bytes_(max_bytes) {}
  bool reopen_empty();

  std::mutex mu_;
  std::filesystem::path path_;
  std::uint64_t max_bytes_;
  std::FILE* file_ = nullptr;
  std::uint64_t size_ = 0;
};

// Opens the sink in `folder` and installs it with the level at warning.
[[nodiscard]] std::expected<void, std::string> install_file_log(const std::filesystem::path& folder);

// "panicked at FILE:LINE:COL", then ":\n" and the message when there is one.
std::string panic_description(std::string_view file, std::uint32_t line, std::uint32_t column,
                              const std::optional<std::string>& message);
inline constexpr int kPanicExitCode = 101;

// The panic record (when a log is installed), then the report on standard
// error. Also used where a thread's fatal error is caught to be passed on.
void report_panic(std::exception_ptr ex);
// Installs the panic report as the terminate handler; it ends the process
// with kPanicExitCode.
void install_panic_hook();

}  // namespace qw::shell
