/*
 * Writes warnings and errors to a size-limited file and reports uncaught exceptions. FileLogSink
 * counts the file's bytes in size_, so it need not ask the file system at each record; mu_ guards
 * that count and the file handle once the sink is shared. report_panic writes to the log first and
 * then to standard error, and serves both the terminate handler and threads that catch their own
 * failures.
 */
#include "shell/log_file.hpp"

#include <pthread.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <system_error>

#include <fmt/core.h>

#include "base/fatal.hpp"
#include "base/try.hpp"

namespace qw::shell {

std::string log_line(std::time_t utc_seconds, std::string_view target, base::log::Level level,
                     std::string_view message) {
  std::tm tm{};
  gmtime_r(&utc_seconds, &tm);
  // tm_year counts from 1900 and tm_mon from 0, so second 0 prints as [1970-01-01][00:00:00].
  return fmt::format("[{:04}-{:02}-{:02}][{:02}:{:02}:{:02}][{}][{}] {}\n", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, target, base::log::level_name(level), message);
}

std::expected<std::shared_ptr<FileLogSink>, std::string> FileLogSink::open(const std::filesystem::path& folder,
                                                                           std::uint64_t max_bytes) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return std::unexpected(fmt::format("create {}: {} (os error {})", folder.string(), ec.message(), ec.value()));
  // The constructor is private, which rules out make_shared. From here on the destructor closes
  // the file on an early return.
  std::shared_ptr<FileLogSink> sink(new FileLogSink(folder / std::string(kLogFileName), max_bytes));
  sink->file_ = std::fopen(sink->path_.c_str(), "ab");
  if (sink->file_ == nullptr) {
    // Saved first, as building the message may change errno.
    int e = errno;
    return std::unexpected(fmt::format("open {}: {} (os error {})", sink->path_.string(), std::strerror(e), e));
  }
  auto size = std::filesystem::file_size(sink->path_, ec);
  sink->size_ = ec ? 0 : size;
  if (sink->size_ >= max_bytes && !sink->reopen_empty()) {
    int e = errno;
    return std::unexpected(fmt::format("restart {}: {} (os error {})", sink->path_.string(), std::strerror(e), e));
  }
  return sink;
}

FileLogSink::~FileLogSink() {
  if (file_ != nullptr) std::fclose(file_);
}

// Callers hold mu_, except open, whose sink nobody else has yet. On failure file_ is left null and
// errno comes from fopen.
bool FileLogSink::reopen_empty() {
  if (file_ != nullptr) std::fclose(file_);
  std::remove(path_.c_str());
  file_ = std::fopen(path_.c_str(), "ab");
  size_ = 0;
  return file_ != nullptr;
}

void FileLogSink::write(const base::log::Record& r) {
  if (r.level != base::log::Level::Error && r.level != base::log::Level::Warn) return;
  std::string line = log_line(std::time(nullptr), r.target, r.level, r.message);
  std::lock_guard lock(mu_);
  // With a limit of 100, size 95 and a 10-byte line, 105 exceeds it and the file restarts. An
  // empty file takes a line of any length, since restarting would gain nothing.
  if (size_ > 0 && size_ + line.size() > max_bytes_ && !reopen_empty()) return;
  if (file_ == nullptr) return;
  if (std::fwrite(line.data(), 1, line.size(), file_) != line.size()) return;
  std::fflush(file_);
  size_ += line.size();
}

// If opening fails, the previous sink and level stay in place.
std::expected<void, std::string> install_file_log(const std::filesystem::path& folder) {
  QW_ASSIGN_OR_RETURN(auto sink, FileLogSink::open(folder));
  base::log::set_sink(std::move(sink));
  base::log::set_max_level(base::log::Level::Warn);
  return {};
}

std::string panic_description(std::string_view file, std::uint32_t line, std::uint32_t column,
                              const std::optional<std::string>& message) {
  std::string text = fmt::format("panicked at {}:{}:{}", file, line, column);
  if (message) {
    text += ":\n";
    text += *message;
  }
  return text;
}

void report_panic(std::exception_ptr ex) {
  std::string description = panic_description("<unknown>", 0, 0, std::nullopt);
  // Rethrowing is the way to learn the type behind an exception_ptr. FatalError is tried first
  // because it carries a source location; an unknown type keeps the bare description.
  if (ex) {
    try {
      std::rethrow_exception(ex);
    } catch (const base::FatalError& e) {
      description =
          panic_description(e.where().file_name(), e.where().line(), e.where().column(), std::string(e.what()));
    } catch (const std::exception& e) {
      description = panic_description("<unknown>", 0, 0, std::string(e.what()));
    } catch (...) {
    }
  }
  if (base::log::enabled(base::log::Level::Error)) {
    base::log::write(base::log::Level::Error, kPanicLogTarget, "panic: " + description);
  }
  // Starts with the fallback name; Linux needs room for 16 bytes.
  char name[32] = "<unnamed>";
  pthread_getname_np(pthread_self(), name, sizeof name);
  std::string report = fmt::format("\nthread '{}' {}\n", name, description);
  std::fwrite(report.data(), 1, report.size(), stderr);
  std::fflush(stderr);
}

namespace {

// The exception is null when terminate was called without one. _Exit runs no destructors or exit
// handlers.
[[noreturn]] void panic_terminate() {
  report_panic(std::current_exception());
  std::_Exit(kPanicExitCode);
}

}  // namespace

void install_panic_hook() { std::set_terminate(panic_terminate); }

}  // namespace qw::shell
