// The qwfile scheme: refusals answered on the calling thread before any
// lookup, the workers' answers from a real project, header order, and the
// fixed pool.
#include "shell/qwfile_scheme.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto.hpp"
#include "base/json/declare.hpp"
#include "quarrow/db/documents/media.hpp"
#include "quarrow/state/app_state.hpp"
#include "tests/quarrow/support/written.hpp"
#include "tests/quarrow/support/project_db.hpp"

namespace qw::shell {
namespace {

// Sixty-four lowercase hex digits, the text form of a SHA-256 digest. The refused targets below
// bend one property of it at a time, such as length 63 or 65, upper case or a trailing 'g'.
const std::string kQwHashA(64, 'a');

// Responses as they arrive, from whatever thread.
class QwfileInbox {
 public:
  // The responder keeps a pointer to this inbox, so the inbox must outlive any worker that may
  // still answer. Most tests get that by declaring the inbox before the scheme, so that the scheme
  // is destroyed first.
  SchemeResponder responder() {
    return SchemeResponder([this](SchemeResponse r) {
      std::lock_guard lock(mutex_);
      responses_.push_back(std::move(r));
      arrived_.notify_all();
    });
  }
  // Blocks until n responses are in or 30 seconds have passed. A timeout is not reported: the
  // returned copy is then merely shorter than n, so check its size or use at() before reading an
  // element.
  std::vector<SchemeResponse> wait_for(std::size_t n) {
    std::unique_lock lock(mutex_);
    arrived_.wait_for(lock, std::chrono::seconds(30), [&] { return responses_.size() >= n; });
    return responses_;
  }
  // Does not wait. Called straight after handle, it shows whether the answer was given before
  // handle returned.
  std::size_t count() {
    std::lock_guard lock(mutex_);
    return responses_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<SchemeResponse> responses_;
};

// A lookup that serves every hash as a small PNG blob and counts its calls.
struct QwfileCountingLookup {
  // Atomic because the lookup runs on the pool's workers while the test thread reads the count.
  // The function from fn() points back at this struct, which therefore has to outlive the scheme.
  std::atomic<int> calls{0};
  QwfileLookup fn() {
    return [this](std::string_view) -> app::QwResult<app::state::ResolvedMedia> {
      ++calls;
      return app::state::ResolvedMedia(app::state::MediaInMemory{{1, 2, 3}, app::db::MediaKind::Png});
    };
  }
};

SchemeRequest qwfile_request(std::string uri, std::vector<SchemeHeader> headers = {}, std::string method = "GET") {
  SchemeRequest r;
  r.method = std::move(method);
  r.uri = std::move(uri);
  r.headers = std::move(headers);
  return r;
}

// Keeps the order of the headers, so comparing the result with a list checks their sequence as
// well as their presence.
std::vector<std::string> qwfile_header_names(const SchemeResponse& r) {
  std::vector<std::string> out;
  for (const auto& h : r.headers) out.push_back(h.first);
  return out;
}

// The accepted rows cover the forms a target may take, and the refused ones mostly break a single
// rule each: a port, user info, a foreign host, a query or fragment, an extra or empty segment, or
// a malformed hash. Even a bare "?" with nothing after it is refused, and "%61" is not decoded
// into the 'a' it stands for.
TEST(QwfileTarget, AcceptsOnlyOneHashSegmentOnOurHosts) {
  struct Case {
    std::string uri;
    bool accepted;
  } cases[] = {
      {"http://qwfile.localhost/" + kQwHashA, true},
      {"qwfile://localhost/" + kQwHashA, true},
      {"/" + kQwHashA, true},
      {"qwfile:///" + kQwHashA, true},  // an empty host passes
      {"qwfile://localhost:/" + kQwHashA, true},  // no number, no port
      {"http://qwfile.localhost:8080/" + kQwHashA, false},
      {"http://qwfile.localhost:+80/" + kQwHashA, false},
      {"qwfile://localhost:0/" + kQwHashA, false},
      {"http://user@qwfile.localhost/" + kQwHashA, false},
      {"http://user@/" + kQwHashA, false},
      {"http://other.localhost/" + kQwHashA, false},
      {"http://[::1]/" + kQwHashA, false},
      {"http://qwfile.localhost/" + kQwHashA + "?v=1", false},
      {"http://qwfile.localhost/" + kQwHashA + "?", false},
      {"http://qwfile.localhost/" + kQwHashA + "/", false},
      {"http://qwfile.localhost/a/" + kQwHashA, false},
      {"http://qwfile.localhost/" + kQwHashA + "#x", false},
      {"http://qwfile.localhost/", false},
      {"http://qwfile.localhost", false},
      {"http://qwfile.localhost/" + std::string(64, 'A'), false},  // upper case
      {"http://qwfile.localhost/%61" + std::string(63, 'a'), false},
      {"http://qwfile.localhost/" + std::string(63, 'a'), false},
      {"http://qwfile.localhost/" + std::string(65, 'a'), false},
      {"http://qwfile.localhost/" + std::string(63, 'a') + "g", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    const auto target = parse_qwfile_target(c.uri);
    // An ASSERT, because the dereference below needs a value whenever the row says accepted.
    ASSERT_EQ(target.has_value(), c.accepted);
    if (c.accepted) {
      EXPECT_EQ(*target, kQwHashA);
    }
  }
}

// Three outcomes are told apart. A known origin gets 200 and is echoed back, and an unknown one
// gets 403. A value with a control byte or non-ASCII bytes counts as no origin at all, so it gets
// 200 without the allow header. A tab does not fall in that last group: it is compared like any
// other text and refused.
TEST(QwfileProtocol, OriginsAreCheckedByteForByteBeforeAnyLookup) {
  struct Case {
    const char* label;
    std::vector<SchemeHeader> headers;
    int status;
    const char* allow;  // nullptr: no Access-Control-Allow-Origin
  } cases[] = {
      {"none", {}, 200, nullptr},
      {"dev server", {{"Origin", "http://localhost:1420"}}, 200, "http://localhost:1420"},
      {"app scheme", {{"origin", std::string(kAppOrigins[0])}}, 200, kAppOrigins[0].data()},
      {"app http", {{"ORIGIN", std::string(kAppOrigins[1])}}, 200, kAppOrigins[1].data()},
      {"first header counts", {{"Origin", "http://localhost:1420"}, {"Origin", "null"}}, 200, "http://localhost:1420"},
      {"other port", {{"Origin", "http://localhost:1421"}}, 403, nullptr},
      {"null", {{"Origin", "null"}}, 403, nullptr},
      {"letter case", {{"Origin", "HTTP://LOCALHOST:1420"}}, 403, nullptr},
      {"trailing slash", {{"Origin", "http://localhost:1420/"}}, 403, nullptr},
      {"empty", {{"Origin", ""}}, 403, nullptr},
      {"tab is printable", {{"Origin", "\thttp://localhost:1420"}}, 403, nullptr},
      {"control byte", {{"Origin", "http://localhost:1420\x01"}}, 200, nullptr},
      {"non-ascii", {{"Origin", "http://caf\xC3\xA9"}}, 200, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A fresh counter for each row, so the zero calls expected of a 403 cannot be blurred by an
    // earlier row that did look up.
    QwfileCountingLookup lookup;
    QwfileInbox inbox;
    {
      // The scheme lives in an inner scope, after the lookup and the inbox, so it is gone before
      // either of them and has answered its queue by the time the responses are read.
      QwfileScheme scheme(lookup.fn(), 2);
      scheme.handle(qwfile_request("http://qwfile.localhost/" + kQwHashA, c.headers), inbox.responder());
      if (c.status == 403) {
        // Answered on this thread, before handle returned.
        ASSERT_EQ(inbox.count(), 1u);
      }
    }
    const auto got = inbox.wait_for(1);
    ASSERT_EQ(got.size(), 1u);
    const SchemeResponse& r = got[0];
    EXPECT_EQ(r.status, c.status);
    if (c.status == 403) {
      // A refused origin must not reach the lookup, so the answer cannot reveal whether the hash
      // exists.
      EXPECT_EQ(lookup.calls, 0);
      // This refusal carries the content type alone. The 404 answers in the next test also have a
      // length and the nosniff header.
      EXPECT_EQ(r.headers, (std::vector<SchemeHeader>{{"Content-Type", "text/plain"}}));
      EXPECT_EQ(r.body_text(), "forbidden");
      continue;
    }
    const std::string* allow = r.header("Access-Control-Allow-Origin");
    // Presence is settled first, so a null on either side never reaches the string comparison
    // below.
    ASSERT_EQ(allow != nullptr, c.allow != nullptr);
    if (allow) {
      EXPECT_EQ(*allow, c.allow);
    }
  }
}

// Here the origin is fine but the target is not. The refusal still names the allowed origin, so a
// page on that origin can read the 404 instead of seeing a CORS failure.
TEST(QwfileProtocol, RefusedTargetsAre404AtOnceWithTheAllowedOrigin) {
  QwfileCountingLookup lookup;
  QwfileScheme scheme(lookup.fn(), 2);
  const std::string uris[] = {
      "http://qwfile.localhost:8080/" + kQwHashA,
      "http://me@qwfile.localhost/" + kQwHashA,
      "http://other.localhost/" + kQwHashA,
      "http://qwfile.localhost/" + kQwHashA + "?",
      "http://qwfile.localhost/" + kQwHashA + "/",
      "http://qwfile.localhost/a/" + kQwHashA,
      "http://qwfile.localhost/" + std::string(64, 'A'),
  };
  for (const std::string& uri : uris) {
    SCOPED_TRACE(uri);
    for (bool with_origin : {false, true}) {
      // This inbox dies before the scheme does, against the usual order. That works only because
      // these requests are answered before handle returns, which the count right after the call
      // confirms.
      QwfileInbox inbox;
      std::vector<SchemeHeader> headers;
      if (with_origin) headers.emplace_back("Origin", "http://localhost:1420");
      scheme.handle(qwfile_request(uri, headers), inbox.responder());
      ASSERT_EQ(inbox.count(), 1u);  // no worker involved
      const SchemeResponse r = inbox.wait_for(1)[0];
      EXPECT_EQ(r.status, 404);
      EXPECT_EQ(r.body_text(), "not found");
      // The length 9 is that of "not found". The vector comparison fixes the order too: the allow
      // header comes last, and only when the request had an origin.
      std::vector<SchemeHeader> expected = {
          {"Content-Type", "text/plain"}, {"Content-Length", "9"}, {"X-Content-Type-Options", "nosniff"}};
      if (with_origin) expected.emplace_back("Access-Control-Allow-Origin", "http://localhost:1420");
      EXPECT_EQ(r.headers, expected);
    }
  }
  // Seven targets, each with and without an origin, make fourteen requests on one scheme, and none
  // of them may have reached the lookup.
  EXPECT_EQ(lookup.calls, 0);
}

class QwfileProject : public test_support::ProjectDbTest {
 protected:
  // The versions that the test adds all name the document "doc", so it is created first.
  void SetUp() override {
    ProjectDbTest::SetUp();
    add_document("doc", "d");
  }
  // Kept out of SetUp so that a test can first send requests while the state has no database.
  void open_project() { state_.set_db(test_support::open_connection(dir() / "project.qw")); }
  // Encodes the paths as a JSON array of strings, the form in which add_version is given them
  // here.
  static std::string paths(std::vector<std::string> items) { return base::json::to_string(items); }

  // Builds a scheme and its pool for this one request and destroys them before reading the inbox,
  // so nothing carries over between fetches except state_. If no answer came, the test is marked
  // as failed and a default response is returned, which spares callers an out-of-range read.
  SchemeResponse fetch(const std::string& hash, std::string method = "GET",
                       std::vector<SchemeHeader> headers = {}) {
    QwfileInbox inbox;
    {
      QwfileScheme scheme(state_);
      scheme.handle(qwfile_request("qwfile://localhost/" + hash, std::move(headers), std::move(method)),
                    inbox.responder());
    }
    auto got = inbox.wait_for(1);
    EXPECT_EQ(got.size(), 1u);
    return got.empty() ? SchemeResponse{} : got[0];
  }

  app::state::AppState state_;
};

TEST_F(QwfileProject, ServesFromTheProject) {
  const std::string pdf = write_file("a.pdf", "%PDF-1.7 body").string();
  const std::string odd = write_file("odd.bin", "no signature").string();
  const std::string empty = write_file("empty.pdf", "").string();
  const std::string svg = write_file("x.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"></svg>").string();
  // This path is never written to. It stands first in the list of one version below, so the lookup
  // has to go past it to the file that exists.
  const std::string gone = (dir() / "gone.pdf").string();
  // Past the size from which bodies are mapped rather than taken from the heap.
  std::string big_content = "%PDF-1.7\n";
  // Fills the file with repeatable pseudo-random bytes. x wraps modulo 2^32 and its top byte is
  // taken, so x = 1 gives byte 0 and the next value, 1103527590, gives 65. One byte is added per
  // turn, so the loop stops at exactly 5 * 1048576 + 3 = 5242883 bytes. Varied content would
  // expose a shifted or repeated block that a constant fill would hide.
  for (std::uint32_t x = 1; big_content.size() < (std::size_t{5} << 20) + 3; x = x * 1103515245u + 12345u) {
    big_content += static_cast<char>(x >> 24);
  }
  const std::string big = write_file("big.pdf", big_content).string();
  // The eight-byte PNG signature and nothing more, which is enough here because the blob is stored
  // with its kind given.
  const std::vector<std::uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

  // A file is served only under the hash of its bytes.
  const std::string blob_and_file(64, '1'), missing(64, '3'), unregistered(64, '7');
  // These keys are computed from the same bytes that were written above. Change a file's content
  // and its key here must change with it, or the lookup will no longer match.
  const std::string second = base::sha256_hex(std::string_view("%PDF-1.7 body")),
                    unknown_kind = base::sha256_hex(std::string_view("no signature")),
                    empty_file = base::sha256_hex(std::string_view("")),
                    image = base::sha256_hex(std::string_view("<svg xmlns=\"http://www.w3.org/2000/svg\"></svg>")),
                    large = base::sha256_hex(std::string_view(big_content));
  // The PDF's bytes do not hash to sixty-four '1's, so the image/png answer expected for this key
  // can come only from the blob stored next, not from the file listed here.
  add_version(blob_and_file, "doc", 1, paths({pdf}));
  ASSERT_TRUE(test_support::written(conn(), [&](app::db::WriteTx& tx) {
    return app::db::store_media_blob(tx, blob_and_file, app::db::MediaKind::Png, png, 1, 1);
  }));
  // The first path does not exist and the second does, and the request must still be answered with
  // the PDF.
  add_version(second, "doc", 2, paths({gone, pdf}));
  // The file on this path exists, but the version is marked "missing" and the bytes do not hash to
  // this key, so 404 is expected.
  add_version(missing, "doc", 3, paths({pdf}), "missing");
  // The content has no known signature, and the expected answer falls back to application/pdf. The
  // empty file below is treated the same way.
  add_version(unknown_kind, "doc", 4, paths({odd}));
  add_version(empty_file, "doc", 5, paths({empty}));
  add_version(image, "doc", 6, paths({svg}));
  add_version(large, "doc", 7, paths({big}));

  // No project open: every well-formed request is 404.
  EXPECT_EQ(fetch(blob_and_file).status, 404);
  open_project();

  struct Case {
    std::string hash;
    int status;
    std::string type;
    std::string body;
  } cases[] = {
      {blob_and_file, 200, "image/png", std::string(png.begin(), png.end())},
      {second, 200, "application/pdf", "%PDF-1.7 body"},
      {missing, 404, "text/plain", "not found"},
      {unknown_kind, 200, "application/pdf", "no signature"},
      {empty_file, 200, "application/pdf", ""},
      {image, 200, "image/svg+xml", "<svg xmlns=\"http://www.w3.org/2000/svg\"></svg>"},
      {unregistered, 404, "text/plain", "not found"},
      {large, 200, "application/pdf", big_content},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hash);
    // HEAD and OPTIONS are expected to give the same status, headers and full body as GET.
    for (const char* method : {"GET", "HEAD", "OPTIONS"}) {
      SCOPED_TRACE(method);
      const SchemeResponse r = fetch(c.hash, method, {{"Origin", "http://localhost:1420"}});
      EXPECT_EQ(r.status, c.status);
      EXPECT_EQ(r.body_text(), c.body);
      // The length is taken from the expected body, so it is 0 for the empty file and 5242883 for
      // the large one.
      std::vector<SchemeHeader> expected = {{"Content-Type", c.type},
                                            {"Content-Length", std::to_string(c.body.size())},
                                            {"X-Content-Type-Options", "nosniff"},
                                            {"Access-Control-Allow-Origin", "http://localhost:1420"}};
      // Only SVG answers carry this policy, since an SVG can hold script. It is appended after the
      // allow header, and the order counts in the comparison.
      if (c.type == "image/svg+xml") expected.emplace_back("Content-Security-Policy", kQwfileSvgPolicy);
      EXPECT_EQ(r.headers, expected);
    }
  }
  // Without an origin the same content comes without the CORS header.
  EXPECT_EQ(qwfile_header_names(fetch(second)),
            (std::vector<std::string>{"Content-Type", "Content-Length", "X-Content-Type-Options"}));
}

// Calls the worker function directly on the test thread, without a scheme or pool. In both rows
// the lookup succeeds and the failure comes only when the content is to be read, hence 500 and not
// 404.
TEST(QwfileWorker, UnreadableOrOversizedFilesAre500) {
  test_support::TempDir dir;
  const auto huge = dir.path() / "huge.pdf";
  {
    const int fd = ::open(huge.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    // One byte over the cap, the smallest size that must be refused. Extending the file with
    // ftruncate sets its length without writing the data.
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kQwfileMaxReadBytes + 1)), 0);  // sparse
    ::close(fd);
  }
  struct Case {
    const char* label;
    std::string path;
    int flags;
  } cases[] = {
      {"a folder's descriptor cannot be read", dir.path().string(), O_RDONLY | O_DIRECTORY},
      {"larger than the cap", huge.string(), O_RDONLY},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string path = c.path;
    const int flags = c.flags;
    // Opens a new descriptor on each call and hands it over in an OpenFile. Capturing path and
    // flags by reference is fine because the worker runs and finishes within this loop turn.
    QwfileLookup lookup = [&](std::string_view) -> app::QwResult<app::state::ResolvedMedia> {
      return app::state::ResolvedMedia(
          app::state::MediaOnDisk{path, app::state::OpenFile(::open(path.c_str(), flags)), app::db::MediaKind::Pdf});
    };
    QwfileInbox inbox;
    qwfile_worker(lookup, QwfileJob{kQwHashA, inbox.responder(), std::string("http://localhost:1420")});
    const SchemeResponse r = inbox.wait_for(1).at(0);
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body_text(), "read failed");
    // "read failed" is 11 bytes long. The origin given in the job is echoed even on an error.
    EXPECT_EQ(r.headers, (std::vector<SchemeHeader>{{"Content-Type", "text/plain"},
                                                    {"Content-Length", "11"},
                                                    {"X-Content-Type-Options", "nosniff"},
                                                    {"Access-Control-Allow-Origin", "http://localhost:1420"}}));
  }
}

// The lookup measures how many of its calls overlap, while four client threads push a hundred
// requests through one pool. Every responder keeps its own count, so a lost answer and a doubled
// one cannot cancel out in the total.
TEST(QwfilePool, ManyRequestsNeverExceedThePoolAndEachIsAnsweredOnce) {
  std::atomic<int> busy{0}, peak{0}, calls{0};
  QwfileLookup lookup = [&](std::string_view) -> app::QwResult<app::state::ResolvedMedia> {
    const int now = ++busy;
    int seen = peak.load();
    // Raises peak to now unless another thread has already gone higher. A failed exchange reloads
    // seen: with now = 3 and seen = 1, finding 2 means another try, while finding 4 ends the loop.
    while (now > seen && !peak.compare_exchange_weak(seen, now)) {
    }
    // Holds the worker long enough for others to start. Without the pause the calls could finish
    // one after another and peak might stay at 1.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ++calls;
    --busy;
    return app::state::ResolvedMedia(app::state::MediaInMemory{{7}, app::db::MediaKind::Jpeg});
  };
  constexpr int kRequests = 100;
  std::atomic<int> answered{0};
  // Sized once at construction, since atomics can be neither copied nor moved and the vector could
  // not grow later.
  std::vector<std::atomic<int>> per_request(kRequests);
  {
    QwfileScheme scheme(lookup, kQwfileWorkers);
    std::vector<std::thread> clients;
    for (int t = 0; t < 4; ++t) {
      clients.emplace_back([&, t] {
        // Splits the requests without overlap: client 1 sends 1, 5, 9 and so on up to 97, and each
        // of the four sends 25.
        for (int i = t; i < kRequests; i += 4) {
          scheme.handle(qwfile_request("http://qwfile.localhost/" + kQwHashA),
                        SchemeResponder([&, i](SchemeResponse r) {
                          // i is captured by value because the responder may run after the loop
                          // has moved on. Only a 200 counts for the request itself, while answered
                          // counts any response.
                          if (r.status == 200) ++per_request[i];
                          ++answered;
                        }));
        }
      });
    }
    // The clients must be done before the scheme goes out of scope, or one could call handle on a
    // scheme being destroyed.
    for (auto& c : clients) c.join();
  }  // the destructor serves what is still queued
  EXPECT_EQ(answered, kRequests);
  EXPECT_EQ(calls, kRequests);
  for (int i = 0; i < kRequests; ++i) EXPECT_EQ(per_request[i], 1) << i;
  EXPECT_LE(peak, static_cast<int>(kQwfileWorkers));
  EXPECT_GE(peak, 2);  // the workers do run side by side
}

}  // namespace
}  // namespace qw::shell
