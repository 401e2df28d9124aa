// Inputs a client or the file system can make hostile, sent as socket lines to
// the running shell: paths holding NUL, export destinations that are not
// regular files, files that are not projects, names that are not UTF-8.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/core.h>

#include "base/json/value.hpp"
#include "base/json/write.hpp"
#include "tests/shell/support/running_shell.hpp"

namespace qw::shell {
namespace {

namespace fs = std::filesystem;
using test_support::json_at;
using test_support::LineClient;
using test_support::RunningShell;

// Drives a running shell through its socket with awkward input and checks both the answer and what
// is left on disk. Each test starts its own shell and client, builds argument objects as JSON
// text, and searches the serialised answer for an error code or message. Paths go through the JSON
// string writer first, so that NUL bytes, quotes and backslashes arrive as part of the value and
// do not break the request. Tests that need a project create one before the call under test.
std::string json_text(std::string_view s) {
  std::string out;
  base::json::write_string(out, s);
  return out;
}

// The temporary stream is closed at the end of the statement, so the bytes are in the file before
// the next line runs. Opening errors are not reported here.
void write_file(const fs::path& p, std::string_view bytes) { std::ofstream(p, std::ios::binary) << bytes; }

// The whole answer as text, which lets a test search it for a code or compare it exactly with a
// literal.
std::string answer_text(const base::json::Value& v) { return base::json::to_string(v); }

TEST(ShellHostileInputs, APathHoldingNulIsRefusedOnEveryRoad) {
  RunningShell shell;
  LineClient client(shell.socket_path());
  const fs::path dir = shell.dir() / "picks";
  fs::create_directories(dir / "pdfs");
  write_file(dir / "ok.csv", "a,b\n1,2\n");
  write_file(dir / "ok.png", "\x89PNG");
  // The explicit length is needed: built from the literal alone, the string would end at the NUL
  // and be empty.
  const std::string nul("\0", 1);
  const std::string project = (shell.dir() / "job.qw").string();
  ASSERT_TRUE(json_at(client.call(1, "project_create", fmt::format(R"({{"filePath":{},"name":"Job"}})", json_text(project))),
                      "resolved"));
  struct Case {
    std::string cmd;
    std::string args;
  };
  // In each path the part before the NUL names something usable: an existing file or folder, or a
  // file that could be created. A path cut short at the NUL would therefore succeed, and the case
  // would show it.
  const Case cases[] = {
      {"csv_import_preview", fmt::format(R"({{"path":{}}})", json_text((dir / "ok.csv").string() + nul + ".txt"))},
      {"bpx_import_preview", fmt::format(R"({{"path":{}}})", json_text((dir / "ok.csv").string() + nul + ".bpx"))},
      {"image_import", fmt::format(R"({{"path":{}}})", json_text((dir / "ok.png").string() + nul + "x"))},
      {"export_write_file",
       fmt::format(R"({{"path":{},"bytes":[49,50]}})", json_text((dir / "out.csv").string() + nul + "zzz"))},
      {"export_open_path", fmt::format(R"({{"path":{}}})", json_text((dir / "ok.csv").string() + nul + "x"))},
      {"sources_add",
       fmt::format(R"({{"path":{},"kind":"folder"}})", json_text((dir / "pdfs").string() + nul + "/etc"))},
  };
  int id = 10;
  for (const Case& c : cases) {
    auto answer = client.call(id++, c.cmd, c.args);
    const std::string text = answer_text(answer);
    ASSERT_TRUE(json_at(answer, "rejected") != nullptr) << c.cmd << ": " << text;
    EXPECT_NE(text.find("INVALID_ARGUMENT"), std::string::npos) << c.cmd << ": " << text;
    EXPECT_NE(text.find("path holds a NUL byte"), std::string::npos) << c.cmd << ": " << text;
  }
  // Had the export path been cut at its NUL, this file would now exist.
  EXPECT_FALSE(fs::exists(dir / "out.csv"));
  // The six cases used ids 10 to 15, so this call goes out as 16 and the expected text repeats
  // that id. The empty list shows that the folder before the NUL was not added as a source.
  EXPECT_EQ(answer_text(client.call(id, "sources_list")), fmt::format(R"({{"id":{},"resolved":[]}})", id));
}

// Creating or opening a project at a path holding NUL would reach the file
// named by the part before it: refused as an argument, nothing is created and
// no project is left open.
TEST(ShellHostileInputs, AProjectPathHoldingNulIsRefused) {
  RunningShell shell;
  LineClient client(shell.socket_path());
  const std::string nul("\0", 1);
  const fs::path made = shell.dir() / "made.qw";
  const fs::path existing = shell.dir() / "existing.qw";
  ASSERT_TRUE(json_at(client.call(1, "project_create",
                                  fmt::format(R"({{"filePath":{},"name":"Job"}})", json_text(existing.string()))),
                      "resolved"));
  // The project is closed again so that the later project_current calls can answer null; only the
  // file is needed for the project_open cases.
  ASSERT_TRUE(json_at(client.call(2, "project_close"), "resolved"));
  struct Case {
    std::string cmd;
    std::string path;
  };
  // The NUL stands in the middle, at the end, at the start or alone, so a check that looks at only
  // one position would miss a case.
  const Case cases[] = {
      {"project_create", made.string() + nul + ".evil"},
      {"project_create", made.string() + nul},
      {"project_create", nul + made.string()},
      {"project_open", existing.string() + nul + "x.qw"},
      {"project_open", existing.string() + nul},
      {"project_open", nul},
  };
  int id = 10;
  for (const Case& c : cases) {
    // Only project_create takes a name; for project_open the second placeholder is left empty.
    const std::string name = c.cmd == "project_create" ? R"(,"name":"Evil")" : "";
    const std::string shown =
        answer_text(client.call(id++, c.cmd, fmt::format(R"({{"filePath":{}{}}})", json_text(c.path), name)));
    EXPECT_NE(shown.find("INVALID_ARGUMENT"), std::string::npos) << c.cmd << ": " << shown;
    EXPECT_NE(shown.find("path holds a NUL byte"), std::string::npos) << c.cmd << ": " << shown;
    // Each round uses three ids. The first case sends its command as 10, this query as 11 and the
    // close as 12, and the next case begins at 13. The id must not be raised inside this
    // statement, because the expected text uses it too.
    EXPECT_EQ(answer_text(client.call(id, "project_current")), fmt::format(R"({{"id":{},"resolved":null}})", id))
        << c.cmd << " left a project open";
    // Each case on its own: one that slipped through is closed again.
    (void)client.call(++id, "project_close");
    ++id;
  }
  EXPECT_FALSE(fs::exists(made));
}

TEST(ShellHostileInputs, AnExportNeverReplacesWhatIsNotARegularFile) {
  RunningShell shell;
  LineClient client(shell.socket_path());
  const fs::path dir = shell.dir() / "out";
  fs::create_directories(dir / "folder.csv");
  // A FIFO without a reader blocks an ordinary open for writing, so an export that opened it
  // before looking at its type could hang.
  ASSERT_EQ(::mkfifo((dir / "pipe.csv").c_str(), 0600), 0);
  fs::create_symlink("/dev/null", dir / "null.csv");
  // The two links name each other, so following either one never reaches a file.
  fs::create_symlink(dir / "loop_b.csv", dir / "loop_a.csv");
  fs::create_symlink(dir / "loop_a.csv", dir / "loop_b.csv");
  write_file(dir / "old.csv", "old");
  fs::create_symlink(dir / "old.csv", dir / "to_old.csv");
  struct Case {
    std::string name;
    bool written;
    bool stays_link;
  };
  // The columns are the entry's name, whether the export succeeds, and whether the entry is a
  // symbolic link afterwards. For instance, null.csv is refused and stays a link to a device,
  // while to_old.csv is written and stays a link as well.
  const Case cases[] = {
      {"pipe.csv", false, false}, {"null.csv", false, true}, {"loop_a.csv", false, true},
      {"folder.csv", false, false}, {"new.csv", true, false}, {"to_old.csv", true, true},
      {"dangling.csv", true, true},
  };
  // The target gone.csv does not exist at this point. The table above holds only names, so it is
  // enough that the link is there before the loop starts.
  fs::create_symlink(dir / "gone.csv", dir / "dangling.csv");
  int id = 1;
  for (const Case& c : cases) {
    const fs::path path = dir / c.name;
    // symlink_status describes the entry itself and does not follow it, so it also works for the
    // looping links, and a link replaced by a plain file would show up as a changed type.
    const auto before = fs::symlink_status(path).type();
    // The bytes 110, 101, 119 spell "new", the content looked for after the loop.
    auto answer = client.call(id++, "export_write_file", fmt::format(R"({{"path":{},"bytes":[110,101,119]}})",
                                                                     json_text(path.string())));
    const std::string text = answer_text(answer);
    EXPECT_EQ(json_at(answer, "resolved") != nullptr, c.written) << c.name << ": " << text;
    EXPECT_EQ(fs::is_symlink(path), c.stays_link) << c.name;
    // The remaining checks concern refusals only: the message must name the path as it was sent,
    // and the entry must keep its type.
    if (c.written) continue;
    EXPECT_NE(text.find("export path is not a regular file: " + path.string()), std::string::npos) << c.name << ": " << text;
    EXPECT_EQ(fs::symlink_status(path).type(), before) << c.name << " was replaced";
  }
  // A link is written through: the file it names holds the export, a
  // dangling one's target is created.
  for (const char* target : {"old.csv", "gone.csv"}) {
    std::ifstream in(dir / target);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content, "new") << target;
  }
}

TEST(ShellHostileInputs, OpeningAFileThatIsNoProjectSaysSo) {
  RunningShell shell;
  LineClient client(shell.socket_path());
  const fs::path empty = shell.dir() / "empty.qw";
  write_file(empty, "");
  const fs::path text = shell.dir() / "notes.qw";
  write_file(text, std::string(4096, 'z'));
  int id = 1;
  // An empty file, 4096 bytes of plain text, and a device that yields bytes without end, so a
  // check that read its input to the end would never answer.
  for (const std::string& path : {empty.string(), text.string(), std::string("/dev/zero")}) {
    auto answer = client.call(id++, "project_open", fmt::format(R"({{"filePath":{}}})", json_text(path)));
    const std::string shown = answer_text(answer);
    EXPECT_NE(shown.find("not a project file"), std::string::npos) << path << ": " << shown;
  }
  // The refused open must not have written anything into the empty file.
  EXPECT_EQ(fs::file_size(empty), 0u);
}

TEST(ShellHostileInputs, JsonMinusZeroIsTheIntegerZero) {
  RunningShell shell;
  LineClient client(shell.socket_path());
  const std::string project = (shell.dir() / "job.qw").string();
  ASSERT_TRUE(json_at(client.call(1, "project_create", fmt::format(R"({{"filePath":{},"name":"Job"}})", json_text(project))),
                      "resolved"));
  // The number is pasted in as raw JSON text, so the minus sign really reaches the parser. Both
  // spellings must pass argument decoding and fail only at the lookup, with the same error code.
  for (const char* zero : {"-0", "0"}) {
    const std::string shown =
        answer_text(client.call(2, "sources_ignore_remove", fmt::format(R"({{"ignoredPathId":{}}})", zero)));
    EXPECT_EQ(shown.find("invalid args"), std::string::npos) << zero << ": " << shown;
    EXPECT_NE(shown.find("IGNORE_NOT_FOUND"), std::string::npos) << zero << ": " << shown;
  }
  // The counterpart: a number with a fraction is refused while the arguments are decoded, before
  // any lookup.
  const std::string fraction = answer_text(client.call(3, "sources_ignore_remove", R"({"ignoredPathId":0.5})"));
  EXPECT_NE(fraction.find("invalid args `ignoredPathId`"), std::string::npos) << fraction;
}

TEST(ShellHostileInputs, APdfWhoseNameIsNotUtf8FailsAsAFileOfTheImport) {
  RunningShell shell;
  LineClient client(shell.socket_path());
  const std::string project = (shell.dir() / "job.qw").string();
  ASSERT_TRUE(json_at(client.call(1, "project_create", fmt::format(R"({{"filePath":{},"name":"Job"}})", json_text(project))),
                      "resolved"));
  const fs::path folder = shell.dir() / "plans";
  fs::create_directories(folder);
  write_file(folder / "good.pdf", "%PDF-1.7 good");
  // The name holds the single byte 0xFF followed by a real backslash, so it tests both the invalid
  // byte and how a backslash already in a name is shown.
  write_file(folder / "bad\xff\\x.pdf", "%PDF-1.7 bad");
  // Both subscriptions are made before the folder is added, so that no event of the import can be
  // missed.
  ASSERT_TRUE(json_at(client.call(2, "plugin:event|listen", R"({"event":"file-ingested"})"), "resolved"));
  ASSERT_TRUE(json_at(client.call(3, "plugin:event|listen", R"({"event":"import-finished"})"), "resolved"));
  auto added = client.call(4, "sources_add", fmt::format(R"({{"path":{},"kind":"folder"}})", json_text(folder.string())));
  ASSERT_TRUE(json_at(added, "resolved")) << answer_text(added);
  std::vector<std::string> events;
  // Events that arrived while a call was waiting for its answer are held by the client; they are
  // taken first, and the rest is read from the socket.
  for (const auto& e : client.events) events.push_back(answer_text(e));
  // Three events are due: one for each of the two files and one for the end of the import. A
  // failed read ends the loop early, and the count below then reports it.
  while (events.size() < 3) {
    auto line = client.read_line();
    if (!line) break;
    events.push_back(*line);
  }
  ASSERT_EQ(events.size(), 3u);
  // The invalid byte is shown as \xFF and a real backslash is doubled, which keeps the two apart.
  // JSON then doubles every backslash once more, so the event text holds bad\\xFF\\\\x.pdf.
  const std::string escaped = json_text(folder.string() + "/bad\\xFF\\\\x.pdf");
  int failed = 0;
  for (const std::string& e : events) {
    if (e.find(escaped) == std::string::npos) continue;
    ++failed;
    EXPECT_NE(e.find(R"("ok":false)"), std::string::npos) << e;
    EXPECT_NE(e.find(R"("SOURCE_PATH_INACCESSIBLE")"), std::string::npos) << e;
  }
  EXPECT_EQ(failed, 1) << escaped;
  // The closing event must come last and count both files: the bad name fails alone and does not
  // stop the good one.
  EXPECT_NE(events.back().find(R"("failCount":1,"okCount":1)"), std::string::npos) << events.back();
}

}  // namespace
}  // namespace qw::shell
