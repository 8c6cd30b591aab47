// Every route's edge cases as one table, run over HTTP/1.1 and HTTP/2 with
// curl, then what only exact bytes, frames or a misbehaving client show.
#include <algorithm>
#include <cstring>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <zlib.h>

#include <fmt/format.h>

#include "status_server/profile/profile_guard.h"
#include "status_server/status_server.h"
#include "status_server/test_http.h"
#include "testing/log_capture/log_capture.h"
#include "testing/runtime/eventually.h"
#include "testing/runtime/test_runtime.h"
#include "testing/temp_dir/temp_dir.h"
#include "vorn_system/prometheus/metric_vec.h"
#include "vorn_system/prometheus/registry.h"

namespace vorn::status_server {
namespace {

using test::CurlAnswer;

// Symbol lookups in this file resolve this function's address and expect its demangled name with
// namespace and parameter list, so a rename or a new signature must also go into cases() and the
// large lookup test. Inlining is barred so that the function keeps a body of its own to look up.
__attribute__((noinline)) int status_route_marker_function(int x) { return x * 7 + 3; }

// The server runs inside the test process, so an address taken here means the same thing to its
// symbol route. It changes with the build and possibly with each run, which is why expected texts
// are built from it at run time.
uint64_t marker_address() {
  return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&status_route_marker_function));
}

// Returns an empty string when zlib cannot start and "<bad gzip>" when the stream is cut short or
// corrupt, so a caller that searches the result for a metric fails in both cases. Reading stops at
// the end of the first gzip member.
std::string gunzip(const std::string& in) {
  z_stream z{};
  // 15 is zlib's largest window, and adding 16 makes it accept a gzip wrapper only: a bare deflate
  // or zlib stream is an error here.
  if (inflateInit2(&z, 15 + 16) != Z_OK) return "";
  std::string out;
  char buf[65536];
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  int rv;
  // Each pass yields at most 65536 bytes: 150000 bytes of text come out as 65536, 65536 and 18928.
  // Truncated input cannot loop for ever, because a pass without progress returns Z_BUF_ERROR
  // instead of Z_OK.
  do {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rv = inflate(&z, Z_NO_FLUSH);
    // Appended before the result is tested, since the last piece arrives together with
    // Z_STREAM_END and would otherwise be lost.
    out.append(buf, sizeof buf - z.avail_out);
  } while (rv == Z_OK);
  inflateEnd(&z);
  return rv == Z_STREAM_END ? out : std::string("<bad gzip>");
}

// One server serves all the tests of the suite, so they share its profiling permit, its metrics
// and the temporary directory. A test that starts a profile has to see it ended before it returns,
// or later tests are refused with "Already in Profiling".
class StatusRoutes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The name parts come out joined as status_route_test_total, the name the metrics tests search
    // for. One series gets a label value with a quote, a backslash and a newline, the three
    // characters the text format must escape, so promtool gets to parse all of them.
    auto vec = system::prometheus::IntCounterVec::create({"status_route", "", "test_total", "Requests seen by the route test"},
                                                         {"route"});
    ASSERT_TRUE(vec.ok());
    (*vec)->with_label_values({"plain"}).inc();
    (*vec)->with_label_values({"quote\"back\\slash\nline"}).inc_by(3);
    // The counter goes into the process-wide default registry, which is where its presence in the
    // /metrics answers comes from.
    ASSERT_TRUE(system::prometheus::default_registry().register_collector(*vec).ok());
    rt_ = new vorn::testing::TestRuntime(2);
    dir_ = new vorn::testing::TempDir("status-routes");
    // The pointer is released from its unique_ptr so that TearDownTestSuite alone decides when the
    // server goes, relative to the runtime it runs on.
    server_ = StatusServer::create(dir_->path().string(), rt_->executor()).release();
    // Port 0 lets the system pick a free port, so parallel test runs do not collide. The real
    // number is known only after start has bound the listener, and url() and port() read it from
    // addr().
    auto st = server_->start(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    ASSERT_TRUE(st.ok()) << st.error().to_string();
  }
  // The order matters: the server's destructor sends the stop signal to coroutines on the
  // runtime's executor, so the runtime must still exist then. The directory goes last, as the
  // server was given its path.
  static void TearDownTestSuite() {
    delete server_;
    delete rt_;
    delete dir_;
  }
  // The target is pasted in as it stands, without escaping, so a case decides the exact spelling
  // on the wire: "/st%61tus" and "seconds=%2B1" must reach the server undecoded.
  static std::string url(const std::string& target) {
    return fmt::format("http://127.0.0.1:{}{}", server_->addr()->port(), target);
  }
  static uint16_t port() { return server_->addr()->port(); }

  // Static because the suite's set-up has no fixture object to work on, and googletest makes a new
  // object for each test.
  static vorn::testing::TestRuntime* rt_;
  static vorn::testing::TempDir* dir_;
  static StatusServer* server_;
};

vorn::testing::TestRuntime* StatusRoutes::rt_ = nullptr;
vorn::testing::TempDir* StatusRoutes::dir_ = nullptr;
StatusServer* StatusRoutes::server_ = nullptr;

// kAny is for answers whose bytes are not compared in the table: the HEAD request, gzip bodies and
// CPU profiles, which differ from run to run.
enum class BodyIs { kExact, kPrefix, kContains, kAny };

// One request and what its answer must look like. The same row is used for both protocols, so it
// may hold only what is equal in HTTP/1.1 and HTTP/2.
struct Case {
  const char* name;
  std::string method;
  std::string target;
  std::vector<std::string> headers;
  // Absent means that curl is given no body at all, while an empty string is a body of zero bytes;
  // the POST rows with nothing to send use the latter.
  std::optional<std::string> body;
  int status;
  BodyIs body_is;
  // Ignored when body_is is kAny.
  std::string want_body;
  // Values must match in full, not as a prefix: "text/plain" does not accept "text/plain;
  // charset=utf-8".
  std::vector<std::pair<std::string, std::string>> want_headers;
  std::vector<std::string> absent_headers;
};

// Upper-case digits without a prefix: 171 gives "AB". The marker row puts "0x0x" before them and
// expects the usual lower-case form back, so it covers both a doubled prefix and the case of the
// digits.
std::string hex_upper(uint64_t v) { return fmt::format("{:X}", v); }

// Built on each call rather than held in a constant table, because some rows contain the marker's
// run-time address.
std::vector<Case> cases() {
  const std::string marker = fmt::format("{:#x}", marker_address());
  const std::string marker_line = marker + " vorn::status_server::(anonymous namespace)::status_route_marker_function(int)\n";
  // Numbers are chosen by where they fail: 99999999999 does not fit in 32 bits and is refused
  // while parsing the frequency, but 18446744073709551615 is 2^64-1, which parses as seconds and
  // is refused only by the deadline check. The oversized symbol body is 8388609 bytes, one more
  // than 8 MiB. The idle heap rows need a server with no heap profile running and nothing to list.
  return {
      {"status", "GET", "/status", {}, {}, 200, BodyIs::kExact, "", {{"content-length", "0"}}, {"content-type"}},
      {"status_query", "GET", "/status?x=1", {}, {}, 200, BodyIs::kExact, "", {}, {}},
      {"status_post", "POST", "/status", {}, std::string(""), 404, BodyIs::kPrefix, "path not found, ", {}, {}},
      {"status_head", "HEAD", "/status", {}, {}, 404, BodyIs::kAny, "", {}, {}},
      {"status_slash", "GET", "/status/", {}, {}, 404, BodyIs::kPrefix, "path not found, ", {}, {}},
      {"status_percent", "GET", "/st%61tus", {}, {}, 404, BodyIs::kContains, "/st%61tus", {}, {}},
      {"not_found_is_plain_text", "GET", "/nope", {}, {}, 404, BodyIs::kPrefix, "path not found, ",
       {{"content-type", "text/plain; charset=utf-8"}, {"x-content-type-options", "nosniff"}}, {}},
      {"not_found_hides_credentials", "GET", "/nope",
       {"Authorization: Bearer s3cr3t-token", "Cookie: session=s3cr3t-cookie", "Proxy-Authorization: Basic s3cr3t"},
       {}, 404, BodyIs::kContains, "<redacted>", {}, {}},
      {"metrics_plain", "GET", "/metrics", {}, {}, 200, BodyIs::kContains, "# TYPE status_route_test_total counter",
       {{"content-type", "text/plain; version=0.0.4"}}, {"content-encoding"}},
      {"metrics_gzip_second", "GET", "/metrics", {"Accept-Encoding: deflate, gzip"}, {}, 200, BodyIs::kAny, "",
       {{"content-encoding", "gzip"}}, {}},
      {"metrics_gzip_first_quality", "GET", "/metrics", {"Accept-Encoding: gzip;q=0,deflate"}, {}, 200, BodyIs::kAny,
       "", {{"content-encoding", "gzip"}}, {}},
      {"metrics_gzip_capitals", "GET", "/metrics", {"Accept-Encoding: GZIP"}, {}, 200, BodyIs::kContains, "# TYPE",
       {}, {"content-encoding"}},
      {"metrics_x_gzip", "GET", "/metrics", {"Accept-Encoding: x-gzip"}, {}, 200, BodyIs::kContains, "# TYPE", {},
       {"content-encoding"}},
      {"metrics_odd_byte", "GET", "/metrics", {"Accept-Encoding: gzip, d\xc3\xa9" "flate"}, {}, 200,
       BodyIs::kContains, "# TYPE", {}, {"content-encoding"}},
      {"metrics_first_header_only", "GET", "/metrics", {"Accept-Encoding: identity", "Accept-Encoding: gzip"}, {},
       200, BodyIs::kContains, "# TYPE", {}, {"content-encoding"}},
      {"cpu_seconds_letters", "GET", "/debug/pprof/profile?seconds=abc", {}, {}, 400, BodyIs::kExact,
       "invalid digit found in string", {}, {}},
      {"cpu_seconds_empty", "GET", "/debug/pprof/profile?seconds=", {}, {}, 400, BodyIs::kExact,
       "cannot parse integer from empty string", {}, {}},
      // "+" is a blank in a form-encoded query: a sign goes as %2B.
      {"cpu_seconds_plus_is_blank", "GET", "/debug/pprof/profile?seconds=+1", {}, {}, 400, BodyIs::kExact,
       "invalid digit found in string", {}, {}},
      {"cpu_frequency_too_large", "GET", "/debug/pprof/profile?seconds=1&frequency=99999999999", {}, {}, 400,
       BodyIs::kExact, "number too large to fit in target type", {}, {}},
      {"cpu_frequency_too_small", "GET", "/debug/pprof/profile?frequency=-99999999999", {}, {}, 400, BodyIs::kExact,
       "number too small to fit in target type", {}, {}},
      {"cpu_frequency_zero", "GET", "/debug/pprof/profile?seconds=1&frequency=0", {}, {}, 400, BodyIs::kExact,
       "frequency must be at least 1", {}, {}},
      {"cpu_seconds_past_deadline", "GET", "/debug/pprof/profile?seconds=18446744073709551615", {}, {}, 400,
       BodyIs::kExact, "seconds is too large for a deadline", {}, {}},
      {"cpu_svg_signed_seconds", "GET", "/debug/pprof/profile?seconds=%2B1", {}, {}, 200, BodyIs::kAny, "",
       {{"content-disposition", "attachment; filename=\"cpu_profile\""}, {"content-type", "image/svg+xml"}}, {}},
      {"cpu_protobuf", "GET", "/debug/pprof/profile?seconds=1", {"Content-Type: application/protobuf"}, {}, 200,
       BodyIs::kAny, "", {{"content-type", "application/octet-stream"}}, {}},
      {"cpu_protobuf_with_charset_is_svg", "GET", "/debug/pprof/profile?seconds=1",
       {"Content-Type: application/protobuf; charset=utf-8"}, {}, 200, BodyIs::kAny, "",
       {{"content-type", "image/svg+xml"}}, {}},
      {"heap_jeprof_one_is_raw", "GET", "/debug/pprof/heap?jeprof=1&text=svg", {}, {}, 200, BodyIs::kExact, "",
       {{"x-content-type-options", "nosniff"}, {"content-disposition", "attachment; filename=\"profile\""},
        {"content-length", "0"}, {"content-type", "application/octet-stream"}}, {}},
      {"heap_without_jeprof", "GET", "/debug/pprof/heap?text=TEXT", {}, {}, 200, BodyIs::kExact, "",
       {{"content-type", "application/octet-stream"}}, {}},
      {"heap_activate_zero", "GET", "/debug/pprof/heap_activate?interval=0", {}, {}, 400, BodyIs::kExact,
       "interval must be at least 1 second", {}, {}},
      {"heap_activate_letters", "GET", "/debug/pprof/heap_activate?interval=x", {}, {}, 400, BodyIs::kExact,
       "invalid digit found in string", {}, {}},
      {"heap_activate_past_deadline", "GET", "/debug/pprof/heap_activate?interval=18446744073709551615", {}, {}, 400,
       BodyIs::kExact, "interval is too large for a deadline", {}, {}},
      {"heap_deactivate_idle", "GET", "/debug/pprof/heap_deactivate", {}, {}, 200, BodyIs::kExact,
       "no heap profile is running", {}, {}},
      {"heap_list_idle", "GET", "/debug/pprof/heap_list", {}, {}, 200, BodyIs::kExact, "",
       {{"content-type", "text/plain"}, {"content-length", "0"}}, {}},
      {"prof_active", "GET", "/debug/pprof/set_prof_active", {}, {}, 200, BodyIs::kExact, "set prof.active succeed",
       {}, {}},
      {"prof_inactive", "GET", "/debug/pprof/set_prof_inactive", {}, {}, 200, BodyIs::kExact,
       "set prof.active succeed", {}, {}},
      {"arena_purge", "GET", "/debug/pprof/arena_purge", {}, {}, 200, BodyIs::kExact, "purge OK", {}, {}},
      {"memory_status", "GET", "/debug/pprof/memory_status", {}, {}, 200, BodyIs::kExact, "", {}, {"content-type"}},
      {"symbol_count", "GET", "/debug/pprof/symbol", {}, {}, 200, BodyIs::kExact, "num_symbols: 1\n",
       {{"content-type", "text/plain"}, {"x-content-type-options", "nosniff"}, {"content-length", "15"}}, {}},
      {"symbol_empty", "POST", "/debug/pprof/symbol", {}, std::string(""), 200, BodyIs::kExact, "",
       {{"content-length", "0"}}, {}},
      {"symbol_zero_and_junk", "POST", "/debug/pprof/symbol", {}, std::string("0x0+zz"), 200, BodyIs::kExact, "", {},
       {}},
      {"symbol_marker_prefixes_case", "POST", "/debug/pprof/symbol", {},
       "0x0x" + hex_upper(marker_address()) + "+0x1\n", 200, BodyIs::kExact, marker_line, {}, {}},
      {"symbol_outside", "POST", "/debug/pprof/symbol", {}, std::string("+0x1+0x2"), 200, BodyIs::kExact,
       "0x1 ??\n0x2 ??\n", {}, {}},
      {"symbol_too_large", "POST", "/debug/pprof/symbol", {}, std::string(8 * 1024 * 1024 + 1, '0'), 413,
       BodyIs::kExact, "request body too large", {}, {}},
      {"cmdline_post", "POST", "/debug/pprof/cmdline", {}, std::string(""), 404, BodyIs::kPrefix, "path not found, ",
       {}, {}},
      {"operator_route", "GET", "/op/meta/compact_range?start_key=a&end_key=b&level=1&table_id=2&index_id=3", {}, {},
       404, BodyIs::kExact, "This operative command only applies for meta service node", {}, {}},
      {"operator_route_bare", "GET", "/op/meta/compact_range", {}, {}, 404, BodyIs::kExact,
       "This operative command only applies for meta service node", {}, {}},
      {"operator_route_post", "POST", "/op/meta/compact_range", {}, std::string(""), 404, BodyIs::kPrefix,
       "path not found, ", {}, {}},
  };
}

// The ASSERT below returns from this function only: a missing header skips the rest of this row's
// checks, and the table goes on with the next row.
void check(const Case& c, const CurlAnswer& a, const std::string& proto) {
  SCOPED_TRACE(std::string(c.name) + " over " + proto + (a.error.empty() ? "" : ", curl: " + a.error));
  EXPECT_EQ(a.status, c.status);
  switch (c.body_is) {
    case BodyIs::kExact: EXPECT_EQ(a.body, c.want_body); break;
    // substr clamps to the body's length, so an answer shorter than the prefix fails the
    // comparison instead of throwing.
    case BodyIs::kPrefix: EXPECT_EQ(a.body.substr(0, c.want_body.size()), c.want_body) << a.body; break;
    case BodyIs::kContains: EXPECT_NE(a.body.find(c.want_body), std::string::npos) << a.body; break;
    case BodyIs::kAny: break;
  }
  for (const auto& [n, v] : c.want_headers) {
    const std::string* got = a.header(n);
    // Fatal because the next line dereferences the pointer.
    ASSERT_NE(got, nullptr) << n;
    EXPECT_EQ(*got, v) << n;
  }
  for (const auto& n : c.absent_headers) EXPECT_EQ(a.header(n), nullptr) << n;
  // Applied to every row, to catch a length written by both the route and the framing. Zero is
  // allowed, as a row that cares about the header names it in want_headers.
  EXPECT_LE(a.count("content-length"), 1);
}

TEST_F(StatusRoutes, TableOverBothProtocols) {
  for (bool http2 : {false, true}) {
    for (const Case& c : cases()) {
      // Points into the row, which lives until the loop ends, so it stays valid for the whole curl
      // call.
      const std::string* body = c.body ? &*c.body : nullptr;
      CurlAnswer a = test::curl(url(c.target), c.method, http2, c.headers, body, dir_->path());
      check(c, a, http2 ? "h2c" : "HTTP/1.1");
      // Only one row sends these credentials, but the body is searched after every row, so an
      // answer that repeats an earlier request's headers would show up too.
      EXPECT_EQ(a.body.find("s3cr3t"), std::string::npos) << c.name;
    }
  }
}

TEST_F(StatusRoutes, GzipMetricsUnpackToValidExposition) {
  for (bool http2 : {false, true}) {
    CurlAnswer a = test::curl(url("/metrics"), "GET", http2, {"Accept-Encoding: gzip"}, nullptr, dir_->path());
    ASSERT_EQ(a.status, 200);
    ASSERT_NE(a.header("content-encoding"), nullptr);
    // A gzip member has a 10-byte header and an 8-byte trailer, so fewer than 18 bytes cannot be
    // one. This also makes the two reads of the magic bytes below valid.
    ASSERT_GE(a.body.size(), 18u);
    EXPECT_EQ(static_cast<unsigned char>(a.body[0]), 0x1f);
    EXPECT_EQ(static_cast<unsigned char>(a.body[1]), 0x8b);
    std::string text = gunzip(a.body);
    EXPECT_NE(text.find("status_route_test_total{route=\"plain\"} 1"), std::string::npos) << text;
    auto file = dir_->path() / "metrics.txt";
    // The stream is a temporary, closed and flushed at the end of this statement, so promtool
    // reads a complete file. The second round overwrites the file of the first.
    std::ofstream(file, std::ios::binary) << text;
    int rc = -1;
    std::string out = test::run_command("promtool check metrics < " + test::shell_quote(file.string()) + " 2>&1", &rc);
    // promtool's lint notes (rc 3) are about names, not the format.
    EXPECT_TRUE(rc == 0 || out.find("error") == std::string::npos) << out;
    EXPECT_EQ(out.find("error while linting"), std::string::npos) << out;
  }
}

// Exact bytes: the route's headers in their order, Content-Length once, and
// the framing's own Content-Length only where the route set none.
TEST_F(StatusRoutes, RawBytesKeepHeaderOrder) {
  test::RawClient c(port());
  ASSERT_TRUE(c.connected());
  // "Connection: close" makes the server end the connection after the answer, which is what lets
  // read_until_closed return before its 20 seconds are up.
  ASSERT_TRUE(c.send("GET /debug/pprof/heap HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  std::string got = c.read_until_closed(std::chrono::seconds(20));
  EXPECT_EQ(got,
            "HTTP/1.1 200 OK\r\n"
            "X-Content-Type-Options: nosniff\r\n"
            "Content-Disposition: attachment; filename=\"profile\"\r\n"
            "Content-Length: 0\r\n"
            "Content-Type: application/octet-stream\r\n"
            "Connection: close\r\n\r\n");
  test::RawClient d(port());
  ASSERT_TRUE(d.send("GET /debug/pprof/cmdline HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  got = d.read_until_closed(std::chrono::seconds(20));
  // Read from the test's own process, which is the server's process too, so the bytes must be
  // equal, NUL separators included.
  std::string cmdline = test::read_all("/proc/self/cmdline");
  EXPECT_EQ(got, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nX-Content-Type-Options: nosniff\r\n"
                 "Content-Length: " + std::to_string(cmdline.size()) + "\r\nConnection: close\r\n\r\n" + cmdline);
  EXPECT_GE(std::count(cmdline.begin(), cmdline.end(), '\0'), 1);
  // A symbol body that is not text ends the exchange without an answer.
  test::RawClient e(port());
  // The length matches the four bytes sent, so the request is complete and only its content is at
  // fault: 0xff occurs nowhere in valid UTF-8. No "Connection: close" is sent, so the end of the
  // connection is the server's doing.
  ASSERT_TRUE(e.send("POST /debug/pprof/symbol HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\n0x1\xff"));
  EXPECT_EQ(e.read_until_closed(std::chrono::seconds(20)), "");
  const std::string not_text = "0x1\xff";
  CurlAnswer h2 = test::curl(url("/debug/pprof/symbol"), "POST", true, {}, &not_text, dir_->path());
  // HTTP/2 has a counterpart to closing without an answer: the stream is reset, so curl sees no
  // status and names the reset code in its error.
  EXPECT_EQ(h2.status, 0);
  EXPECT_NE(h2.error.find("INTERNAL_ERROR"), std::string::npos) << h2.error;
}

// A body of 1,000 addresses: curl asks with "Expect: 100-continue" and must
// not wait for its own time-out; every address gets its line in order.
TEST_F(StatusRoutes, LargeSymbolLookupAnswersEveryAddress) {
  std::string body;
  std::string want;
  // Addresses are joined by "+" with none at the end. With a 14-character address such as
  // 0x55d0c0de1234 the body has 1000 * 14 + 999 = 14999 bytes. The same address repeats on
  // purpose: duplicates are not merged, and each one gets its line.
  for (int i = 0; i < 1000; ++i) {
    if (i > 0) body += "+";
    body += fmt::format("{:#x}", marker_address());
    want += fmt::format("{:#x} vorn::status_server::(anonymous namespace)::status_route_marker_function(int)\n",
                        marker_address());
  }
  for (bool h2 : {false, true}) {
    CurlAnswer a = test::curl(url("/debug/pprof/symbol"), "POST", h2, {}, &body, dir_->path());
    EXPECT_EQ(a.status, 200) << a.error;
    EXPECT_EQ(a.body, want);
  }
  // The interim answer comes before the body is sent.
  test::RawClient c(port());
  ASSERT_TRUE(c.send(fmt::format("POST /debug/pprof/symbol HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
                                 "Content-Length: {}\r\nConnection: close\r\n\r\n",
                                 body.size())));
  // 25 is the exact length of the expected interim answer. The connection stays open at this
  // point, so without that limit the read would wait for a close that cannot come before the body
  // is sent.
  std::string interim = c.read_until_closed(std::chrono::seconds(10), 25);
  EXPECT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(c.send(body));
  std::string rest = c.read_until_closed(std::chrono::seconds(20));
  // 17 is the length of this status line with its line end. The headers after it are not compared
  // here; the check below takes the body from the end of the bytes.
  EXPECT_EQ(rest.substr(0, 17), "HTTP/1.1 200 OK\r\n");
  EXPECT_EQ(rest.substr(rest.size() - want.size()), want);
}

// Pipelined requests of mixed routes on one keep-alive connection are
// answered in the order they were sent, slow ones included.
TEST_F(StatusRoutes, PipelinedMixedRoutesAnswerInOrder) {
  test::RawClient c(port());
  ASSERT_TRUE(c.connected());
  // Only the last request asks for a close, as an earlier one would end the connection with
  // requests unanswered. The three-byte POST body runs straight into the next GET, so the server
  // must take exactly Content-Length bytes to find where that request begins.
  std::string reqs =
      "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n"
      "POST /debug/pprof/symbol HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\n0x1"
      "GET /debug/pprof/symbol HTTP/1.1\r\nHost: x\r\n\r\n"
      "GET /nope HTTP/1.1\r\nHost: x\r\n\r\n"
      "GET /status HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  ASSERT_TRUE(c.send(reqs));
  std::string got = c.read_until_closed(std::chrono::seconds(20));
  size_t a = got.find("# TYPE status_route_test_total");
  size_t b = got.find("0x1 ??\n");
  size_t d = got.find("num_symbols: 1\n");
  size_t e = got.find("path not found, ");
  // The whole head of the /status answer is searched for from the end, since "200 OK" alone also
  // begins earlier answers.
  size_t f = got.rfind("HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  // Missing texts must be ruled out before the order is compared: npos is the largest size_t, so a
  // missing last answer would still satisfy e < f.
  ASSERT_NE(a, std::string::npos) << got;
  ASSERT_NE(b, std::string::npos) << got;
  ASSERT_NE(d, std::string::npos) << got;
  ASSERT_NE(e, std::string::npos) << got;
  ASSERT_NE(f, std::string::npos) << got;
  EXPECT_TRUE(a < b && b < d && d < e && e < f) << got;
  // The last answer must also end the stream, so nothing extra follows it.
  EXPECT_EQ(f + std::strlen("HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"), got.size());
}

// HTTP/2 frames as nghttp shows them: lowercase names in the route's order,
// one content-length, and the body in DATA frames.
TEST_F(StatusRoutes, Http2FramesCarryRouteHeaders) {
  int rc = -1;
  // nghttp prints the frames to the output that is searched below; the timeout turns a stream that
  // does not end into a failed exit code instead of a hung test.
  std::string out = test::run_command("timeout 30 nghttp -v " + test::shell_quote(url("/debug/pprof/symbol")) + " 2>&1", &rc);
  EXPECT_EQ(rc, 0) << out;
  size_t st = out.find(":status: 200");
  size_t ct = out.find("content-type: text/plain");
  size_t ns = out.find("x-content-type-options: nosniff");
  size_t cl = out.find("content-length: 15");
  ASSERT_NE(st, std::string::npos) << out;
  ASSERT_NE(ct, std::string::npos) << out;
  ASSERT_NE(ns, std::string::npos) << out;
  ASSERT_NE(cl, std::string::npos) << out;
  EXPECT_TRUE(st < ct && ct < ns && ns < cl) << out;
  // Starting one character past the first match finds a second content-length, if there is one.
  EXPECT_EQ(out.find("content-length", cl + 1), std::string::npos) << out;
  EXPECT_NE(out.find("num_symbols: 1"), std::string::npos) << out;
  // Several streams at once on one connection.
  out = test::run_command("timeout 30 nghttp -n -s " + test::shell_quote(url("/status")) + " " +
                          test::shell_quote(url("/debug/pprof/symbol")) + " " + test::shell_quote(url("/nope")) +
                          " 2>&1", &rc);
  // Only the exit code counts here: the three streams have to complete, and the 404 for /nope is a
  // complete answer like the others.
  EXPECT_EQ(rc, 0) << out;
}

#if defined(VORN_GO_PPROF_PATH)
TEST_F(StatusRoutes, CpuProfileOpensInPprof) {
  // The macro can be defined and still be empty, so the compile-time check alone is not enough.
  if (std::string(VORN_GO_PPROF_PATH).empty()) GTEST_SKIP() << "no pprof tool built";
  auto file = dir_->path() / "cpu.pb";
  int rc = -1;
  std::string out = test::run_command("curl -sS --max-time 30 -H 'Content-Type: application/protobuf' -o " +
                                      test::shell_quote(file.string()) + " " +
                                      test::shell_quote(url("/debug/pprof/profile?seconds=1")) + " 2>&1", &rc);
  ASSERT_EQ(rc, 0) << out;
  out = test::run_command(std::string(VORN_GO_PPROF_PATH) + " -raw " + test::shell_quote(file.string()) + " 2>&1", &rc);
  EXPECT_EQ(rc, 0) << out;
  // The exit code shows that the file parses; this line shows that it was read as a CPU profile
  // measured in time.
  EXPECT_NE(out.find("PeriodType: cpu nanoseconds"), std::string::npos) << out;
}
#endif

// A client that leaves during a long profile frees the profiling permit at
// once: the next profile is not refused.
TEST_F(StatusRoutes, ClientLeavingMidProfileFreesThePermit) {
  for (bool h2 : {false, true}) {
    SCOPED_TRACE(h2 ? "h2c" : "HTTP/1.1");
    if (!h2) {
      test::RawClient c(port());
      ASSERT_TRUE(c.send("GET /debug/pprof/profile?seconds=3600 HTTP/1.1\r\nHost: x\r\n\r\n"));
      // The client may leave only once the permit is taken. If it closed earlier, the profile
      // might not have begun and the test would prove nothing.
      ASSERT_TRUE(vorn::testing::eventually([] { return profile::profile_mutex().is_locked(); }))
          << "the hour-long profile did not start";
      c.close();
    } else {
      // curl gives up after its time limit and resets the stream.
      test::run_command("curl -s --http2-prior-knowledge --max-time 0.5 -o /dev/null " +
                        test::shell_quote(url("/debug/pprof/profile?seconds=3600")));
    }
    // Freed long before the hour is up: the next profile is served.
    CurlAnswer a;
    // The server learns of the departure some time after it happens, so a refusal is retried. The
    // limit of 60 seconds is far below the 3600 of the abandoned profile, so success cannot come
    // from that profile running out.
    EXPECT_TRUE(vorn::testing::eventually(
        [&] {
          // Stored outside the lambda so that the failure message can show the last status and
          // body.
          a = test::curl(url("/debug/pprof/profile?seconds=1"), "GET", false, {}, nullptr, dir_->path());
          return a.status == 200;
        },
        std::chrono::seconds(60)))
        << a.status << " " << a.body;
  }
}

// Periodic heap profiling: a second start is refused with the outcome of
// the refused task, a CPU profile is refused beside it, and it stops.
TEST_F(StatusRoutes, HeapActivateOnceAtATime) {
  for (bool h2 : {false, true}) {
    SCOPED_TRACE(h2 ? "h2c" : "HTTP/1.1");
    CurlAnswer a = test::curl(url("/debug/pprof/heap_activate?interval=10&interval=20"), "GET", h2, {}, nullptr, dir_->path());
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "activate heap profile success");
    // The refusal comes out of the started task, so its text is looked for, in quotes, inside a
    // longer body; the CPU route below answers with the bare text.
    CurlAnswer b = test::curl(url("/debug/pprof/heap_activate"), "GET", h2, {}, nullptr, dir_->path());
    EXPECT_EQ(b.status, 500);
    EXPECT_NE(b.body.find("\"Already in Profiling\""), std::string::npos) << b.body;
    CurlAnswer c = test::curl(url("/debug/pprof/profile?seconds=1"), "GET", h2, {}, nullptr, dir_->path());
    EXPECT_EQ(c.status, 500);
    EXPECT_EQ(c.body, "Already in Profiling");
    CurlAnswer l = test::curl(url("/debug/pprof/heap_list"), "GET", h2, {}, nullptr, dir_->path());
    EXPECT_EQ(l.status, 200);
    CurlAnswer d = test::curl(url("/debug/pprof/heap_deactivate"), "GET", h2, {}, nullptr, dir_->path());
    EXPECT_EQ(d.body, "deactivate heap profile success");
    // The loop notices at its next wake-up; the permit is free soon after.
    EXPECT_TRUE(vorn::testing::eventually(
        [&] {
          // The probe is itself an activation: it gets 200 only once the old loop has let go of
          // the permit, and then leaves a new heap profile running.
          return test::curl(url("/debug/pprof/heap_activate?interval=3600"), "GET", h2, {}, nullptr, dir_->path())
                     .status == 200;
        },
        std::chrono::seconds(60)));
    // Ends the profile that the successful probe started. Its permit is released later than this
    // answer, hence the wait that follows.
    test::curl(url("/debug/pprof/heap_deactivate"), "GET", h2, {}, nullptr, dir_->path());
    // The next round starts with the permit free.
    ASSERT_TRUE(vorn::testing::eventually([] { return !profile::profile_mutex().is_locked(); }));
  }
}

// The start line of a CPU profile shows the request without credentials.
TEST_F(StatusRoutes, ProfileLogLineHidesCredentials) {
  // Must exist before the request, or the start line is logged with nobody collecting it.
  vorn::testing::LogCapture logs;
  // The bad seconds value keeps the test short: the start line is written even though the request
  // is then refused with 400, so no profile has to run.
  CurlAnswer a = test::curl(url("/debug/pprof/profile?seconds=x"), "GET", false, {"Authorization: Basic c2VjcmV0"},
                            nullptr, dir_->path());
  EXPECT_EQ(a.status, 400);
  bool seen = false;
  for (const auto& l : logs.lines()) {
    // rfind with position 0 can match only at the beginning, so this skips each line that does not
    // start with the prefix.
    if (l.rfind("start CPU profile ", 0) != 0) continue;
    seen = true;
    EXPECT_EQ(l.find("c2VjcmV0"), std::string::npos) << l;
    EXPECT_NE(l.find("\"authorization\": <redacted>"), std::string::npos) << l;
  }
  // Without this the test would pass when no start line was logged at all, as the checks in the
  // loop would not run.
  EXPECT_TRUE(seen);
}

}  // namespace
}  // namespace vorn::status_server
