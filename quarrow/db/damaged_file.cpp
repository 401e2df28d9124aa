#include "quarrow/db/damaged_file.hpp"

#include <cstdint>
#include <mutex>
#include <set>
#include <utility>

#include "base/sqlite_malformed.hpp"

namespace qw::app::db {

namespace {

struct DamagedFiles {
  std::mutex mu;
  std::set<std::string, std::less<>> paths;  // under mu
};

DamagedFiles& damaged_files() {
  static DamagedFiles files;
  return files;
}

}  // namespace

bool names_malformed_file(std::string_view database_text) {
  return database_text.find(kMalformedFileText) != std::string_view::npos;
}

DamageWatch::DamageWatch(std::string path)
    : path_(std::move(path)), reports_seen_(base::sql::malformed_reports()) {}

bool DamageWatch::note_found_damage() {
  const std::uint64_t reports = base::sql::malformed_reports();
  if (reports == reports_seen_) return false;
  reports_seen_ = reports;
  DamagedFiles& files = damaged_files();
  std::lock_guard lock(files.mu);
  return files.paths.insert(path_).second;
}

bool damaged_file_known(const std::string& path) {
  DamagedFiles& files = damaged_files();
  std::lock_guard lock(files.mu);
  return files.paths.contains(path);
}

}  // namespace qw::app::db
