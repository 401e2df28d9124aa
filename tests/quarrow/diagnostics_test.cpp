// The diagnostics bundle, read back by an independent zip reader (Python's
// zipfile): entry order, what is left out, and the entry settings.
#include "quarrow/commands/diagnostics.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <algorithm>
#include <string>
#include <vector>

#include "tests/support/temp_dir.hpp"

// Builds diagnostics bundles from files laid out in a temporary folder and checks what comes out.
// For the archive tests the zip bytes are saved to disk, a spawned Python process prints a
// listing, and that text is compared whole with lines built here, so a wrong order, an extra entry
// or a changed setting all show up as one string mismatch. Helper failures travel in the same
// text. The remaining tests need no reader: they check error messages, the summary of a written
// bundle and the system information text. The reader needs POSIX spawning and a Python at
// /usr/bin/python3.
extern char** environ;

namespace qw::app::commands {
namespace {

namespace fs = std::filesystem;

// One line per entry: name|method|date|mode|system|utf8 flag|extra ids
// (central and local)|size|content hex; then the comment length and whether
// any zip64 record is present.
constexpr const char* kDiagZipListing = R"PY(
import struct, sys, zipfile
sys.stdout.reconfigure(encoding='utf-8', errors='surrogateescape')
path = sys.argv[1]
data = open(path, 'rb').read()
def ids(extra):
    out, i = [], 0
    while i + 4 <= len(extra):
        hid, n = struct.unpack('<HH', extra[i:i + 4])
        out.append('%04x' % hid)
        i += 4 + n
    return ','.join(out)
z = zipfile.ZipFile(path)
for info in z.infolist():
    off = info.header_offset
    n, e = struct.unpack('<HH', data[off + 26:off + 30])
    local = data[off + 30 + n:off + 30 + n + e]
    print('|'.join([info.filename, str(info.compress_type), '%04d-%02d-%02d %02d:%02d:%02d' % info.date_time,
                    oct(info.external_attr >> 16), str(info.create_system), str((info.flag_bits >> 11) & 1),
                    ids(info.extra) + '/' + ids(local), str(info.file_size), z.read(info).hex()]))
print('comment', len(z.comment))
print('zip64', b'PK\x06\x06' in data or b'PK\x06\x07' in data)
)PY";

// Returns the reader's standard output. Failures come back as words in that text rather than as a
// separate status, so they fail the caller's comparison and appear in its message.
std::string diag_run_python(const std::string& zip_path) {
  int out[2];
  if (::pipe(out) != 0) return "pipe failed";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  // argv takes pointers to mutable characters, so each argument needs a named string that outlives
  // the spawn call.
  std::string exe = "/usr/bin/python3", flag = "-c", script = kDiagZipListing, arg = zip_path;
  char* argv[] = {exe.data(), flag.data(), script.data(), arg.data(), nullptr};
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  // With the parent's write end closed, read returns 0 once the child exits; left open, the loop
  // would never end. Draining before waitpid matters too: a child whose listing overfills the pipe
  // blocks until someone reads, and would never exit.
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  // posix_spawn returns its error code directly. Checking it this late lets both pipe ends be
  // closed first; with no child the loop above has already met end of file. It must still come
  // before waitpid, where a pid of 0 would mean any child of the process group.
  if (rc != 0) return "spawn failed";
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) text += "python failed";
  return text;
}

// Lower-case digits, to match what Python's bytes.hex() prints.
std::string diag_hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  // Unsigned, so a byte such as 0xC3 gives the indexes 12 and 3; as a signed char its shift would
  // give a negative index.
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// The listing line the reader prints for a stored entry of `content`.
std::string diag_entry_line(const std::string& name, std::string_view content, bool utf8_flag = false) {
  // Method 8 is deflate, system 3 is Unix, and the lone slash means no extra fields in either
  // header. For logs/b.log holding "bee" and a line break, the line ends in |0|/|4|6265650a.
  return name + "|8|1980-01-01 00:00:00|0o100644|3|" + (utf8_flag ? "1" : "0") + "|/|" +
         std::to_string(content.size()) + "|" + diag_hex(content) + "\n";
}

// Writes by length and in binary mode, so zip bytes containing zeros survive. The stream closes on
// return, so the file is complete before the reader opens it.
void diag_write(const fs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

constexpr std::string_view kDiagSystemInfo = "Quarrow diagnostics\n===================\n";

TEST(DiagnosticsZip, EntriesInOrderWithFixedSettingsAndOnlyLogFiles) {
  test_support::TempDir dir;
  const fs::path logs = dir.path() / "logs";
  fs::create_directory(logs);
  diag_write(logs / "b.log", "bee\n");
  diag_write(logs / "a.log", "lower a\n");
  // Differs from a.log only in case, so the temporary folder must be on a case-sensitive file
  // system.
  diag_write(logs / "A.log", std::string(5000, 'A'));
  diag_write(logs / "old.LOG", "upper-case extension\n");
  diag_write(logs / "notes.txt", "not a log\n");
  diag_write(logs / ".log", "no extension\n");
  // A folder is left out even though its name ends like a log's.
  fs::create_directory(logs / "archive.log");
  diag_write(dir.path() / "elsewhere.txt", "through a link\n");
  // A link to a regular file is followed: the target's content is stored under the link's name,
  // and the target's own .txt extension does not matter. The dead link below is skipped without
  // failing the bundle.
  fs::create_symlink(dir.path() / "elsewhere.txt", logs / "linked.log");
  fs::create_symlink(dir.path() / "nothing", logs / "dead.log");
  diag_write(logs / "\xC3\xA9t\xC3\xA9.log", "accented\n");
  // Two names that are not UTF-8, and a real file already holding the
  // second fallback name.
  diag_write(logs / "\xFF" "1.log", "first odd\n");
  // The literal is split because a hex escape takes every hex digit after it and would swallow the
  // 2.
  diag_write(logs / "\xFF" "2.log", "second odd\n");
  diag_write(logs / "unnamed-2.log", "real name\n");
  // The blank lines around the array must come back unchanged: the text is tested for being blank
  // but not trimmed.
  const std::string fe = "\n\n[\n  {\"message\": \"boom\"}\n]\n\n";

  auto zip = build_diagnostics_zip(kDiagSystemInfo, logs.string(), fe);
  ASSERT_TRUE(zip) << zip.error().message();
  // Five of the names above are not counted: old.LOG, notes.txt, .log, the archive.log folder and
  // the dead link.
  EXPECT_EQ(zip->log_count, 8u);
  const fs::path file = dir.path() / "bundle.zip";
  diag_write(file, zip->bytes);

  // Logs follow the byte order of their names on disk, so A precedes a, and the names starting
  // with 0xFF come last even though their replacements start with u. The second odd name skips
  // unnamed-2, which a real file holds, and becomes unnamed-3.
  const std::string expected = diag_entry_line("system-info.txt", kDiagSystemInfo) +
                               diag_entry_line("fe-errors.json", fe) +
                               diag_entry_line("logs/A.log", std::string(5000, 'A')) +
                               diag_entry_line("logs/a.log", "lower a\n") +
                               diag_entry_line("logs/b.log", "bee\n") +
                               diag_entry_line("logs/linked.log", "through a link\n") +
                               diag_entry_line("logs/unnamed-2.log", "real name\n") +
                               diag_entry_line("logs/\xC3\xA9t\xC3\xA9.log", "accented\n", true) +
                               diag_entry_line("logs/unnamed.log", "first odd\n") +
                               diag_entry_line("logs/unnamed-3.log", "second odd\n") + "comment 0\nzip64 False\n";
  EXPECT_EQ(diag_run_python(file.string()), expected);
}

TEST(DiagnosticsZip, BlankFrontEndLogsAndMissingLogFoldersAddNothing) {
  test_support::TempDir dir;
  // A regular file given as the log folder counts as no folder, not as an error.
  const fs::path not_a_folder = dir.path() / "file";
  diag_write(not_a_folder, "x");
  struct Case {
    const char* label;
    std::optional<std::string> fe;
    fs::path log_dir;
  } cases[] = {
      {"null", std::nullopt, dir.path() / "missing"},
      {"empty", std::string(), dir.path() / "missing"},
      {"spaces and breaks", std::string(" \r\n\t \n"), not_a_folder},
      // U+3000 ideographic space, U+2028 line separator, U+0085 next line.
      {"unicode white space", std::string("\xE3\x80\x80\xE2\x80\xA8\xC2\x85"), dir.path() / "missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto zip = build_diagnostics_zip(kDiagSystemInfo, c.log_dir.string(), c.fe);
    ASSERT_TRUE(zip) << zip.error().message();
    EXPECT_EQ(zip->log_count, 0u);
    const fs::path file = dir.path() / "bundle.zip";
    diag_write(file, zip->bytes);
    EXPECT_EQ(diag_run_python(file.string()),
              diag_entry_line("system-info.txt", kDiagSystemInfo) + "comment 0\nzip64 False\n");
  }
}

TEST(DiagnosticsZip, UnreadableFolderOrLogFailsTheWholeBundle) {
  // Permission bits do not stop root, so neither failure below could be produced.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads everything";
  test_support::TempDir dir;
  const fs::path logs = dir.path() / "logs";
  fs::create_directory(logs);
  diag_write(logs / "a.log", "x");
  fs::permissions(logs / "a.log", fs::perms::none);
  auto unreadable_file = build_diagnostics_zip(kDiagSystemInfo, logs.string(), std::nullopt);
  // Restored before the assertion, which returns from the test at once when it fails. It also
  // makes the log readable again, so the next failure can only come from the folder.
  fs::permissions(logs / "a.log", fs::perms::owner_all);
  ASSERT_FALSE(unreadable_file);
  EXPECT_EQ(unreadable_file.error().message(), "IO error: Permission denied (os error 13)");

  // Execute without read lets a known name be opened but not the folder be listed.
  fs::permissions(logs, fs::perms::owner_exec);
  auto unlistable = build_diagnostics_zip(kDiagSystemInfo, logs.string(), std::nullopt);
  fs::permissions(logs, fs::perms::owner_all);
  ASSERT_FALSE(unlistable);
  EXPECT_EQ(unlistable.error().message(), "IO error: Permission denied (os error 13)");
}

TEST(DiagnosticsBundle, SummaryNamesTheDestinationVerbatimAndItsSize) {
  test_support::TempDir dir;
  const fs::path logs = dir.path() / "logs";
  fs::create_directory(logs);
  diag_write(logs / "quarrow.log", "warn\n");
  fs::create_directory(dir.path() / "out");
  // The doubled slash and the dot-dot would vanish if the path were normalised, so the summary
  // must repeat them exactly.
  const std::string dest = dir.path().string() + "/out//../out/diag.zip";
  auto summary = write_diagnostics_bundle(dest, kDiagSystemInfo, logs.string(), std::string("[]"));
  ASSERT_TRUE(summary) << summary.error().message();
  EXPECT_EQ(summary->path, dest);
  EXPECT_EQ(summary->bytes, fs::file_size(dir.path() / "out" / "diag.zip"));
  EXPECT_EQ(summary->log_count, 1u);
  EXPECT_EQ(base::json::to_string(*summary),
            "{\"path\":\"" + dest + "\",\"bytes\":" + std::to_string(summary->bytes) + ",\"log_count\":1}");

  // The missing parent is not created, and the error names that parent, not the whole destination.
  auto refused = write_diagnostics_bundle(dir.path().string() + "/none/diag.zip", kDiagSystemInfo, logs.string(),
                                          std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Invalid argument: parent directory does not exist: " + dir.path().string() +
                                           "/none");
}

TEST(SystemInfo, ElevenLinesWithFallbacks) {
  const AppIdentity identity{"Quarrow", "0.1.13", "release", "QW_Shell", "2.10.3"};
  // Chosen when the test is compiled, so it describes the build target and not the machine's own
  // report.
  const std::string arch =
#if defined(__x86_64__)
      "x86_64";
#elif defined(__aarch64__)
      "aarch64";
#else
      "unknown";
#endif
  struct Case {
    SystemFacts facts;
    const char* cpus;
    const char* host;
    const char* epoch;
  } cases[] = {
      {{"builder-7", 16, 1767225600}, "16", "builder-7", "1767225600"},
      {{std::nullopt, 0, 0}, "0", "unknown", "0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(system_info_text(identity, c.facts),
              std::string("Quarrow diagnostics\n===================\napp_name: Quarrow\napp_version: 0.1.13\n"
                          "build: release\nqw_shell: 2.10.3\nos: linux\narch: ") +
                  arch + "\ncpus: " + c.cpus + "\nhostname: " + c.host + "\ncaptured_epoch_s: " + c.epoch + "\n");
  }
  // The live facts: a real count and a time after the tests were written.
  const SystemFacts live = read_system_facts();
  EXPECT_GT(live.cpus, 0);
  EXPECT_GT(live.epoch_seconds, 1700000000);
  // Without given facts the values vary by machine, so only the line count is checked: two heading
  // lines and nine fields, each ending in a line break.
  const std::string text = system_info_text(identity);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 11);
}

}  // namespace
}  // namespace qw::app::commands
