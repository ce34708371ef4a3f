/*
 * Exercises handler lists, request building, per-attempt bodies, host cleanup, presigning and the
 * timed body reader. The handler tests append marks to a shared trace string, so the text left
 * after a run shows which handlers ran and in what order. Requests are built with an in-place
 * client and operation, and the tests then inspect the resulting method, URL, body or error
 * without sending anything. The time-out test is the one that depends on real time: its inner
 * reader blocks until the test releases it, while a background thread is still inside the read.
 */
#include "zarqsdk/zarq/request/request.h"

#include <gtest/gtest.h>

#include <thread>

#include "zarqsdk/zarq/request/retry.h"
#include "zarqsdk/zarq/zarqerr/zarqerr.h"

namespace zarq::request {
namespace {

using namespace std::chrono_literals;

// Reads the stored entries without running them, so list order can be checked apart from what the
// handlers do.
std::vector<std::string> Names(const HandlerList& l) {
  std::vector<std::string> out;
  for (const auto& e : l.entries()) out.push_back(e.Name);
  return out;
}

TEST(HandlerList, Operations) {
  HandlerList l;
  std::string trace;
  // Each handler keeps its own copy of the name but shares the trace by reference, so the trace
  // must outlive the runs.
  auto h = [&](std::string name) {
    return NamedHandler{name, [&trace, name](Request&) { trace += name; }};
  };
  for (const char* n : {"a", "b", "c", "d", "e"}) l.PushBackNamed(h(n));
  l.PushFrontNamed(h("f"));  // storage full: still first
  EXPECT_EQ(Names(l), (std::vector<std::string>{"f", "a", "b", "c", "d", "e"}));
  l.PushBackNamed(h("b"));
  // The list holds two entries called "b" here, and removing by name drops both. The next call
  // names an entry that does not exist and must change nothing.
  l.RemoveByName("b");
  l.RemoveByName("zz");
  EXPECT_EQ(Names(l), (std::vector<std::string>{"f", "a", "c", "d", "e"}));
  EXPECT_FALSE(l.Swap("zz", h("y")));
  EXPECT_TRUE(l.Swap("c", h("x")));
  // "a" is already in the list, so its entry is replaced where it stands. "g" is not, so it goes
  // to the end.
  l.SetBackNamed(h("a"));
  l.SetBackNamed(h("g"));
  l.PushBack([](Request&) {});
  EXPECT_EQ(Names(l), (std::vector<std::string>{"f", "a", "x", "d", "e", "g", "__anonymous"}));
  Request r;
  // The trace follows list order: f, a, x, d, e, g. The unnamed handler runs too but leaves no
  // mark.
  l.Run(r);
  EXPECT_EQ(trace, "faxdeg");

  HandlerList stop;
  // The hook is consulted after a handler has run. The first handler sets the error, so the second
  // is skipped and the count stays at 1.
  stop.AfterEachFn = HandlerListStopOnError;
  int ran = 0;
  stop.PushBack([&](Request& rr) {
    ++ran;
    rr.Error = zarq::base::NewError("x");
  });
  stop.PushBack([&](Request&) { ++ran; });
  Request r2;
  stop.Run(r2);
  EXPECT_EQ(ran, 1);

  Handlers hs;
  hs.Send.PushBackNamed(h("s"));
  // The copy must have lists of its own: pushing "t" into it leaves one Send handler in the
  // source, and clearing it does not empty the source.
  Handlers copy = hs.Copy();
  copy.Send.PushBackNamed(h("t"));
  EXPECT_EQ(hs.Send.Len(), 1);
  EXPECT_FALSE(hs.IsEmpty());
  copy.Clear();
  EXPECT_TRUE(copy.IsEmpty());
}

TEST(HandlerList, CopiesAndRunsKeepTheirOwnEntries) {
  std::string trace;
  // The mark can differ from the name, so a replacement under the same name is still visible in
  // the trace: "a" with mark "A" would turn "ab" into "Ab".
  auto h = [&](std::string name, std::string mark = "") {
    if (mark.empty()) mark = name;
    return NamedHandler{name, [&trace, mark](Request&) { trace += mark; }};
  };
  Request r;
  HandlerList base;
  base.PushBackNamed(h("a"));
  base.PushBackNamed(h("b"));
  // Covers adding at both ends, removing, replacing, setting the front and clearing, since each of
  // these could write into storage shared between copies.
  const std::vector<std::function<void(HandlerList&)>> changes = {
      [&](HandlerList& l) { l.PushBackNamed(h("c")); },
      [&](HandlerList& l) { l.PushFrontNamed(h("c")); },
      [&](HandlerList& l) { l.RemoveByName("a"); },
      [&](HandlerList& l) { l.Swap("b", h("x")); },
      [&](HandlerList& l) { l.SwapNamed(h("a", "A")); },
      [&](HandlerList& l) { l.SetFrontNamed(h("z")); },
      [&](HandlerList& l) { l.Clear(); },
  };
  for (size_t i = 0; i < changes.size(); ++i) {
    SCOPED_TRACE(i);
    // A change to a copy leaves the original as it was, and the other way
    // round.
    HandlerList copy = base;
    changes[i](copy);
    // The trace is shared by all iterations, so it is emptied before each run that is checked.
    trace.clear();
    base.Run(r);
    EXPECT_EQ(trace, "ab");
    HandlerList original = base;
    HandlerList changed = base;
    changes[i](changed);
    trace.clear();
    original.Run(r);
    EXPECT_EQ(trace, "ab");
    EXPECT_EQ(Names(original), (std::vector<std::string>{"a", "b"}));
  }
  // A handler that changes its own list while it runs: the run goes over the
  // entries it started with, the list keeps the change.
  HandlerList self;
  // The handler appends "late" and removes "two" in the middle of a run. "two" still runs and
  // "late" does not, which gives "1two", while the names read afterwards show both changes.
  self.PushBack([&](Request&) {
    trace += "1";
    self.PushBackNamed(h("late"));
    self.RemoveByName("two");
  });
  self.PushBackNamed(h("two"));
  HandlerList before = self;
  trace.clear();
  self.Run(r);
  EXPECT_EQ(trace, "1two");
  EXPECT_EQ(Names(self), (std::vector<std::string>{"__anonymous", "late"}));
  EXPECT_EQ(Names(before), (std::vector<std::string>{"__anonymous", "two"}));
}

// A record type as the generator makes them (descriptor left out).
class FakeRecord final : public shape::Record {
 public:
  // Nothing in these tests asks for the descriptor, so a call that reaches this line ends the
  // process instead of returning made-up data.
  const shape::RecordDesc& Descriptor() const override { std::abort(); }
  std::string String() const override { return "{}"; }
};

TEST(AnyRecord, KeepsTheRecordViewOfGeneratedRecords) {
  auto rec = std::make_shared<FakeRecord>();
  AnyRecord a(rec);
  EXPECT_EQ(a.record(), rec.get());
  EXPECT_EQ(a.As<FakeRecord>(), rec);

  // A value that is not a record still counts as filled, but has no record view. The empty holder
  // has none either.
  AnyRecord plain(std::make_shared<int>(3));
  EXPECT_TRUE(plain.Filled());
  EXPECT_EQ(plain.record(), nullptr);
  EXPECT_EQ(AnyRecord().record(), nullptr);
}

TEST(Request, NewBuildsMethodAndURL) {
  // The operation names no HTTP method, so POST is expected. The slash ending "/base/" and the one
  // starting the operation path collapse into one, and the text after "?" becomes the raw query.
  auto r = New({}, ClientInfo{.Endpoint = "https://h/base/"}, {}, nullptr,
               Operation{.Name = "GetBucketLocation", .HTTPPath = "/{Bucket}?location"}, {}, {});
  EXPECT_EQ(r->HTTPRequest->Method, "POST");
  EXPECT_EQ(r->HTTPRequest->URL.Path, "/base/{Bucket}");
  EXPECT_EQ(r->HTTPRequest->URL.RawQuery, "location");
  // The endpoint's own query "a=1" does not carry over to the request.
  auto q = New({}, ClientInfo{.Endpoint = "https://h/?a=1"}, {}, nullptr,
               Operation{.HTTPPath = "/x"}, {}, {});
  EXPECT_EQ(q->HTTPRequest->URL.RawQuery, "");
  // The port "x" is not a number. New still returns a request object and reports the failure
  // through its Error field, so callers must check that before using the URL.
  auto bad = New({}, ClientInfo{.Endpoint = "http://h:x"}, {}, nullptr, Operation{}, {}, {});
  EXPECT_EQ(zarqerr::CodeOf(bad->Error), "InvalidEndpointURL");
  EXPECT_EQ(bad->MaxRetries(), 0);

  // Endpoint and operation paths joined; requests made one after another on
  // one thread, for endpoints that alternate.
  struct Case {
    const char* endpoint;
    const char* path;
    // A null path marks an endpoint that must be rejected; the other expectations are then not
    // looked at.
    const char* want_path;
    const char* want_raw;
    // Null skips the check of the full URL. In the "a%2Fb" row the raw path keeps the escape, but
    // the printed URL shows the decoded slash and an escaped space.
    const char* want_url;
  } cases[] = {
      {"https://h", "/k/x.json?v=1", "/k/x.json", "", "https://h/k/x.json?v=1"},
      {"https://h/p/", "/k", "/p/k", "", "https://h/p/k"},
      {"https://h/a%2Fb", "/c d", "/a/b/c d", "/a%2Fb/c d", "https://h/a/b/c%20d"},
      {"https://h", "/k/x.json", "/k/x.json", "", "https://h/k/x.json"},
      {"https://h/base/", "/{Bucket}", "/base/{Bucket}", "/base/{Bucket}", nullptr},
      {"http://h:x", "/k", nullptr, nullptr, nullptr},
      {"https://h/p/", "/k", "/p/k", "", "https://h/p/k"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.endpoint) + " " + c.path);
    auto req = New({}, ClientInfo{.Endpoint = c.endpoint}, {}, nullptr,
                   Operation{.HTTPPath = c.path}, {}, {});
    if (c.want_path == nullptr) {
      EXPECT_EQ(zarqerr::CodeOf(req->Error), "InvalidEndpointURL");
      continue;
    }
    // Stops the whole test here, because the URL checks below mean nothing on a failed request.
    ASSERT_EQ(req->Error, nullptr);
    EXPECT_EQ(req->HTTPRequest->URL.Path, c.want_path);
    EXPECT_EQ(req->HTTPRequest->URL.RawPath, c.want_raw);
    if (c.want_url) {
      EXPECT_EQ(req->HTTPRequest->URL.String(), c.want_url);
    }
  }
}

// A reader that can neither seek nor report its length.
class Plain final : public Reader {
 public:
  ReadResult Read(std::span<char> b) override { return r_.Read(b); }
  BytesReader r_{"stream"};
};

TEST(Request, BodiesPerAttempt) {
  auto r = New({}, ClientInfo{.Endpoint = "http://h"}, {}, nullptr, Operation{.HTTPMethod = "PUT"},
               {}, {});
  EXPECT_EQ(r->HTTPRequest->Body, NoBody());
  auto none = r->HTTPRequest->GetBody();
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, NoBody());
  r->SetBufferBody("abc");
  EXPECT_EQ(r->BodyStart, 0);
  EXPECT_EQ(ReadAll(*r->HTTPRequest->Body).value, "abc");
  // The body was already read to its end above, so "abc" here shows that GetBody hands out a fresh
  // reader.
  auto buffered = r->HTTPRequest->GetBody();
  ASSERT_TRUE(buffered);
  EXPECT_EQ(ReadAll(**buffered).value, "abc");
  r->SetBufferBody("");
  EXPECT_EQ(r->HTTPRequest->Body, NoBody());
  auto body = std::make_shared<BytesReader>("0123456789");
  // Starting at offset 4 makes BodyStart 4, so each attempt must send "456789" and not the whole
  // buffer.
  ASSERT_TRUE(body->Seek(4, Whence::kStart));
  r->SetReaderBody(body);
  EXPECT_EQ(r->BodyStart, 4);
  auto first = r->HTTPRequest->Body;
  EXPECT_EQ(ReadAll(*first).value, "456789");
  // Replaces the body with a new view that starts at BodyStart again, although the first view had
  // consumed the reader.
  r->ResetBody();
  EXPECT_EQ(ReadAll(*first).value, "");  // the old view is closed
  EXPECT_EQ(ReadAll(*r->HTTPRequest->Body).value, "456789");
  auto again = r->HTTPRequest->GetBody();
  ASSERT_TRUE(again);
  EXPECT_EQ(ReadAll(**again).value, "456789");

  for (const char* method : {"GET", "HEAD", "DELETE", "POST"}) {
    auto s = New({}, ClientInfo{.Endpoint = "http://h"}, {}, nullptr,
                 Operation{.HTTPMethod = method}, {}, {});
    // With no way to learn the length, the body is replaced by the empty one for GET, HEAD and
    // DELETE, but kept for POST.
    s->SetReaderBody(std::make_shared<Plain>());
    bool empty = std::string(method) != "POST";
    EXPECT_EQ(s->HTTPRequest->Body == NoBody(), empty) << method;
  }
  auto st = New({}, ClientInfo{.Endpoint = "http://h"}, {}, nullptr, Operation{.HTTPMethod = "PUT"},
                {}, {});
  st->SetStreamingBody(std::make_shared<Plain>());
  st->Error = zarq::base::NewError("x");
  st->Retryable = true;
  st->Retryer = std::make_shared<NoOpRetryer>();
  EXPECT_FALSE(st->WillRetry());
}

TEST(Request, SanitizeHostForHeader) {
  struct Case {
    const char* url;
    const char* host;
  } cases[] = {{"https://example:443/", "example"},
               {"https://example:80/", ""},
               {"http://[::1]:80/", "[::1]"},
               {"HTTPS://example:443/", "example"}};
  for (const auto& c : cases) {
    http::Request r;
    // Host starts empty. It is filled only when the port is the default of the scheme, so https
    // with port 80 leaves it empty. The upper-case scheme must behave like the lower-case one.
    r.URL = *http::URL::Parse(c.url);
    SanitizeHostForHeader(r);
    EXPECT_EQ(r.Host, c.host) << c.url;
  }
}

TEST(Request, PresignNeedsPositiveExpiry) {
  auto r = New({}, ClientInfo{.Endpoint = "http://h"}, {}, nullptr, Operation{}, {}, {});
  int signs = 0;
  r->Handlers.Sign.PushBack([&](Request&) { ++signs; });
  // A zero expiry must be refused before signing, which the untouched counter proves.
  auto url = r->Presign(Duration::zero());
  ASSERT_FALSE(url.has_value());
  EXPECT_EQ(zarqerr::CodeOf(url.error()), "InvalidPresignExpireError");
  EXPECT_EQ(signs, 0);
  // The Sign handler only counts, so the URL comes back unchanged.
  auto url2 = r->Presign(15min);
  ASSERT_TRUE(url2.has_value());
  EXPECT_EQ(*url2, "http://h");
  EXPECT_EQ(signs, 1);
  EXPECT_FALSE(r->IsPresigned());
}

// A body whose reads stall until released.
class Stalling final : public ReadCloser {
 public:
  // Blocks while the flag is false, then writes one byte, so it needs a buffer that is not empty.
  ReadResult Read(std::span<char> buf) override {
    released.wait(false);
    buf[0] = 'x';
    return {1, nullptr};
  }
  zarq::base::Error Close() override {
    closed = true;
    return nullptr;
  }
  void Release() {
    // The flag is set before waking the reader; a waiter woken while it is still false would go
    // back to sleep.
    released = true;
    released.notify_all();
  }
  std::atomic<bool> released = false;
  std::atomic<bool> closed = false;
};

TEST(Request, ReadTimeoutNeverTouchesTheCallerBufferLate) {
  auto inner = std::make_shared<Stalling>();
  std::vector<char> buf(16, 'a');
  {
    TimeoutReadCloser t(inner, 20ms);
    auto r = t.Read(buf);
    EXPECT_EQ(r.err, ErrResponseTimeout());
    EXPECT_EQ(r.value, 0u);
    // This second read fails at once from the recorded failure and does not wait another 20 ms.
    EXPECT_EQ(t.Read(buf).err, ErrResponseTimeout());
  }
  EXPECT_FALSE(inner->closed);  // the read is still running
  // Lets the background read write its "x" and then run the close that the destructor left to it.
  // The loop polls for up to 30 seconds, so a slow machine does not fail the test.
  inner->Release();
  // Closed once the late read ended.
  for (int i = 0; i < 3000 && !inner->closed; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(inner->closed);
  // All 16 bytes are still "a": the late byte went into the reader's internal buffer.
  EXPECT_EQ(std::string(buf.begin(), buf.end()), std::string(16, 'a'));
  EXPECT_EQ(ErrResponseTimeout()->Error(),
            "ResponseTimeout: read on body has reached the timeout limit");
}

}  // namespace
}  // namespace zarq::request
