// Every fault mode, as it shows on the wire.
#include <gtest/gtest.h>

#include <thread>

#include "testing/fakezarq/test_client.h"

namespace fakezarq {
namespace {

using test::CodeOf;
using test::HttpRequest;
using test::WireReply;

// Each test puts one or more fault rules on a running fake, sends requests to it over a real
// connection and checks what the client sees, often together with what the server recorded. The
// base fixture supplies the server and its port, and SetUp stores one 1000-byte object that Get
// reads back. A rule fires once unless it says otherwise, so a second plain request often shows
// that the rule is spent and the ordinary answer is back. Tests that hold requests open poll the
// arrival counter first, and end the delays before they finish.
class FaultTest : public test::FakeTest {
 protected:
  // The base SetUp has to run first, because the next lines already use `fake`.
  void SetUp() override {
    FakeTest::SetUp();
    fake->CreateBucket("bkt");
    // A null error means the object was stored. Its length matters to other tests: they expect a
    // Content-Length of 1000 and a range starting at byte 1000 to be refused.
    ASSERT_TRUE(fake->PutObject("bkt", "obj", std::string(1000, 'o')) == nullptr);
  }
  WireReply Get(std::vector<std::pair<std::string, std::string>> headers = {}) {
    return Signed({.method = "GET", .path = "/bkt/obj", .headers = std::move(headers)});
  }
  // Writes to a key of its own, so the object that Get reads stays as SetUp left it.
  WireReply Put() { return Signed({.method = "PUT", .path = "/bkt/new", .body = "data"}); }
};

TEST_F(FaultTest, DelayComesBeforeTheHeaders) {
  constexpr std::chrono::milliseconds kDelay{2000};
  fake->AddFault({.operation = "GetObject", .kind = FaultKind::kDelay, .delay = kDelay});
  auto slow = Get();
  EXPECT_EQ(slow.status, 200);
  // The 10 ms of slack allow for timer rounding, so 1990 ms already passes. The second request
  // must start its answer within 1000 ms, which it could not do if the rule fired again.
  EXPECT_GE(slow.first_byte, kDelay - std::chrono::milliseconds(10));
  // The rule fired once: the next answer does not wait for it.
  EXPECT_LT(Get().first_byte, kDelay / 2);
}

TEST_F(FaultTest, DelayAddsItsHeadersToTheOrdinaryAnswer) {
  // No delay is set, so it stays zero and the rule does nothing but change headers. X-Extra is new
  // to the answer, while ETag is one the answer has already and must be replaced.
  fake->AddFault({.operation = "GetObject",
                  .kind = FaultKind::kDelay,
                  .headers = {{"X-Extra", "one"}, {"ETag", "\"given\""}}});
  auto r = Get();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, std::string(1000, 'o'));
  EXPECT_EQ(r.Header("X-Extra"), "one");
  EXPECT_EQ(r.Header("ETag"), "\"given\"");
  // The rule had one firing, so the added header is gone from the next answer.
  EXPECT_EQ(Get().Header("X-Extra"), "");
}

TEST_F(FaultTest, StatusFiresAfterSkipForItsCount) {
  // With skip 1 and times 2, the first PUT is let through, the second and third get the 500, and
  // the fourth finds the rule used up.
  fake->AddFault({.service = Service::kKvarn,
                  .operation = "PutObject",
                  .skip = 1,
                  .times = 2,
                  .kind = FaultKind::kStatus,
                  .status = 500});
  std::vector<int> statuses;
  for (int i = 0; i < 4; ++i) statuses.push_back(Put().status);
  EXPECT_EQ(statuses, (std::vector<int>{200, 500, 500, 200}));
  // The earlier rule also matches PutObject and is tried first, but it has no firings left, so
  // this one acts.
  fake->AddFault({.operation = "PutObject",
                  .kind = FaultKind::kStatus,
                  .status = 403,
                  .code = "AccessDenied",
                  .message = "no kms:GenerateDataKey for you"});
  auto denied = Put();
  EXPECT_EQ(denied.status, 403);
  EXPECT_EQ(CodeOf(denied.body), "AccessDenied");
  EXPECT_NE(denied.body.find("kms:GenerateDataKey"), std::string::npos);
}

TEST_F(FaultTest, ThrottlingTakesEachServiceForm) {
  fake->AddFault({.service = Service::kKvarn, .kind = FaultKind::kThrottle});
  fake->AddFault({.service = Service::kIvrix, .kind = FaultKind::kThrottle});
  auto kvarn = Get();
  EXPECT_EQ(kvarn.status, 503);
  EXPECT_EQ(CodeOf(kvarn.body), "SlowDown");
  // Without the fault this request would also get a 400, for its missing RoleUrx. The status alone
  // therefore proves little, and the check for the code Throttling is the one that counts.
  auto ivrix = test::Send(port, {.method = "POST",
                                 .path = "/",
                                 .headers = {{"Content-Type", "application/x-www-form-urlencoded"}},
                                 .body = "Action=AssumeRoleWithWebIdentity&Version=2011-06-15"});
  EXPECT_EQ(ivrix.status, 400);
  EXPECT_NE(ivrix.body.find("<ErrorResponse"), std::string::npos);
  EXPECT_EQ(CodeOf(ivrix.body), "Throttling");
  // The rule gave no retry_after, so the header must be absent and not filled with a default.
  EXPECT_EQ(kvarn.Header("Retry-After"), "");
}

TEST_F(FaultTest, ThrottlingCarriesTheRetryAfterItIsGiven) {
  // Set the way a configuration file or the control interface sets it.
  auto rule = ParseFault(R"({"operation": "GetObject", "kind": "throttle", "retry_after": "3"})");
  ASSERT_TRUE(rule.has_value()) << zarq::base::ErrorText(rule.error());
  fake->AddFault(*rule);
  // Both rules match the same operation, so they act one after the other: the first request gets
  // the default 503, the second the 429 set here, and the third the ordinary answer. Retry-After
  // may hold seconds or an HTTP date, and the text must come through unchanged in both forms.
  fake->AddFault({.operation = "GetObject",
                  .kind = FaultKind::kThrottle,
                  .status = 429,
                  .retry_after = "Wed, 21 Oct 2015 07:28:00 GMT"});
  auto first = Get();
  EXPECT_EQ(first.status, 503);
  EXPECT_EQ(CodeOf(first.body), "SlowDown");
  EXPECT_EQ(first.Header("Retry-After"), "3");
  auto second = Get();
  EXPECT_EQ(second.status, 429);
  EXPECT_EQ(second.Header("Retry-After"), "Wed, 21 Oct 2015 07:28:00 GMT");
  EXPECT_EQ(Get().status, 200);
}

TEST_F(FaultTest, ResetGivesNoAnswer) {
  fake->AddFault({.operation = "GetObject", .kind = FaultKind::kReset});
  auto r = Get();
  EXPECT_TRUE(r.reset);
  // Status 0 stands for "no answer" on both sides: in the client's reply and in the server's
  // record of the request.
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(fake->Requests().back().status, 0);
  EXPECT_EQ(Get().status, 200);
}

TEST_F(FaultTest, CutBodyEndsWithCloseOrReset) {
  fake->AddFault({.operation = "GetObject", .kind = FaultKind::kCutBody, .cut_after = 100});
  auto closed = Get();
  EXPECT_EQ(closed.status, 200);
  // The header still announces the full 1000 bytes while 100 arrive. That difference is how a
  // client can tell a cut body from a short object.
  EXPECT_EQ(closed.Header("Content-Length"), "1000");
  EXPECT_EQ(closed.body.size(), 100u);
  EXPECT_TRUE(closed.truncated);
  EXPECT_FALSE(closed.reset);

  fake->AddFault({.operation = "GetObject",
                  .kind = FaultKind::kCutBody,
                  .cut_after = 100,
                  .cut_with_reset = true});
  auto reset = Get();
  EXPECT_TRUE(reset.reset);
  // An upper bound, because a TCP reset can discard bytes that were sent but not yet read by the
  // client.
  EXPECT_LE(reset.body.size(), 100u);
}

TEST_F(FaultTest, ErrorsHiddenInSuccess) {
  // The two rules fire in the order they were added: the first GET gets the error document, the
  // second the empty body.
  fake->AddFault(
      {.operation = "GetObject", .kind = FaultKind::kErrorIn200, .code = "InternalError"});
  fake->AddFault({.operation = "GetObject", .kind = FaultKind::kErrorIn200, .empty_body = true});
  auto doc = Get();
  EXPECT_EQ(doc.status, 200);
  EXPECT_NE(doc.body.find("<Error><Code>InternalError</Code>"), std::string::npos);
  auto empty = Get();
  EXPECT_EQ(empty.status, 200);
  EXPECT_TRUE(empty.body.empty());
  EXPECT_EQ(empty.Header("Content-Length"), "0");
}

TEST_F(FaultTest, WrongRegionAndContentRangeTotal) {
  fake->AddFault(
      {.operation = "GetObject", .kind = FaultKind::kWrongRegion, .region = "ap-south-2"});
  auto moved = Get();
  EXPECT_EQ(moved.status, 301);
  EXPECT_EQ(moved.Header("x-qvo-bucket-region"), "ap-south-2");
  // The redirect carries no Location, so a client has to work from the region header.
  EXPECT_TRUE(moved.Header("Location").empty());

  // Unlimited firings keep the rule active for both range requests below.
  fake->AddFault({.operation = "GetObject",
                  .times = -1,
                  .kind = FaultKind::kContentRangeTotal,
                  .content_range_total = "*"});
  auto ranged = Get({{"Range", "bytes=0-3"}});
  EXPECT_EQ(ranged.status, 206);
  EXPECT_EQ(ranged.Header("Content-Range"), "bytes 0-3/*");
  // The object's last byte is number 999, so this range cannot be satisfied and stays a 416 even
  // with the rule in force.
  EXPECT_EQ(Get({{"Range", "bytes=1000-"}}).status, 416);
}

TEST_F(FaultTest, FinalStatusInPlaceOfContinue) {
  fake->AddFault(
      {.operation = "PutObject", .kind = FaultKind::kStatus, .status = 403, .on_expect = true});
  // The client holds its body back until it sees "100 Continue". The final 403 has to come in its
  // place, so interim_continue stays false and nothing is stored under the key.
  HttpRequest req{.method = "PUT",
                  .path = "/bkt/new",
                  .headers = {{"Expect", "100-continue"}},
                  .body = "never read",
                  .wait_for_continue = true};
  test::Sign(req, port, {});
  auto r = test::Send(port, req);
  EXPECT_FALSE(r.interim_continue);
  EXPECT_EQ(r.status, 403);
  // The rule names no code, so this one is derived from status 403.
  EXPECT_EQ(CodeOf(r.body), "AccessDenied");
  EXPECT_FALSE(fake->GetObject("bkt", "new"));
  EXPECT_EQ(Put().status, 200);  // without Expect the rule does not apply
}

TEST_F(FaultTest, PeakConcurrencyAndArrivalsCountRequestsInFlight) {
  // Held until the fake stops: all three are in flight at once, however
  // slowly they arrive.
  fake->AddFault({.operation = "GetObject",
                  .times = -1,
                  .kind = FaultKind::kDelay,
                  .delay = std::chrono::minutes(5)});
  std::vector<HttpRequest> reqs(3, HttpRequest{.method = "GET", .path = "/bkt/obj"});
  // Signing is done before any thread starts, so the threads have nothing left to do but send.
  for (auto& r : reqs) test::Sign(r, port, {});
  std::vector<std::jthread> threads;
  // The request is captured by value, since the loop variable is gone before the thread is done
  // with it.
  for (const auto& r : reqs) threads.emplace_back([&, r] { test::Send(port, r); });
  // Waits up to 30 seconds (3000 steps of 10 ms) for all three to arrive, instead of trusting one
  // fixed sleep.
  for (int i = 0; i < 3000 && fake->Arrived("GetObject") < 3; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(fake->Arrived("GetObject"), 3);
  EXPECT_TRUE(fake->Requests().empty()) << "none is answered yet";
  EXPECT_EQ(fake->PeakConcurrency("GetObject"), 3);
  fake->Stop();  // ends the delays
  // Destroying the jthreads joins them, so all three clients have finished before the record is
  // counted.
  threads.clear();
  EXPECT_EQ(fake->Requests().size(), 3u);
  fake->ClearRequests();
  // Clearing the record resets the arrival count too.
  EXPECT_EQ(fake->Arrived("GetObject"), 0);
}

TEST_F(FaultTest, AReleaseEndsTheDelaysUnderWayAndTheirRequestsAreAnswered) {
  auto control = fake->ListenControl("127.0.0.1", 0);
  ASSERT_TRUE(control.has_value());
  fake->AddFault({.operation = "GetObject",
                  .times = -1,
                  .kind = FaultKind::kDelay,
                  .delay = std::chrono::minutes(5)});
  // Declared before the thread that writes it, so it is still alive when the jthread is joined on
  // the way out.
  WireReply held;
  std::jthread waiting([&] { held = Get(); });
  for (int i = 0; i < 3000 && fake->Arrived("GetObject") < 1; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(fake->Arrived("GetObject"), 1);
  // The control requests themselves are not counted here: the held GET is the one entry.
  EXPECT_EQ(nlohmann::json::parse(
                test::Send(*control, {.path = "/inflight", .query = "by=service"}).body),
            nlohmann::json({{"kvarn", 1}}));
  EXPECT_EQ(test::Send(*control, {.method = "POST", .path = "/release"}).status, 200);
  // The join must come before `held` is read, as the other thread writes it.
  waiting.join();
  EXPECT_EQ(held.status, 200);
  EXPECT_EQ(held.body, std::string(1000, 'o'));
  EXPECT_EQ(fake->Requests().size(), 1u);
  // The rule stays: a later request waits again.
  std::jthread again([&] { held = Get(); });
  for (int i = 0; i < 3000 && fake->Arrived("GetObject") < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Gives a request that is wrongly let through time to be answered and show up in the record.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(fake->Requests().size(), 1u) << "the second request is held";
  // Ends the second delay. Otherwise the thread's destructor would wait for the rest of the five
  // minutes.
  fake->Stop();
}

TEST_F(FaultTest, ControlInterface) {
  auto control = fake->ListenControl("127.0.0.1", 0);
  ASSERT_TRUE(control.has_value());
  // The body may be an array of rules, as here, or a single rule object, as in the next post.
  auto added = test::Send(*control, {.method = "POST",
                                     .path = "/faults",
                                     .body = R"([{"service": "kvarn", "operation": "GetObject",
                                                  "kind": "status", "status": 404,
                                                  "code": "NoSuchKey"}])"});
  EXPECT_EQ(added.status, 200) << added.body;
  EXPECT_EQ(CodeOf(Get().body), "NoSuchKey");
  EXPECT_EQ(
      test::Send(*control, {.method = "POST", .path = "/faults", .body = R"({"kind": "bogus"})"})
          .status,
      400);

  auto log = nlohmann::json::parse(test::Send(*control, {.path = "/requests"}).body);
  // One entry, the GET: requests to the control port are not recorded.
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["operation"], "GetObject");
  EXPECT_EQ(log[0]["status"], 404);
  // The signature is verified and recorded even though a fault decided the answer.
  EXPECT_EQ(log[0]["signature"], "valid");

  auto objects = nlohmann::json::parse(test::Send(*control, {.path = "/buckets/bkt"}).body);
  ASSERT_EQ(objects.size(), 1u);
  EXPECT_EQ(objects[0]["key"], "obj");
  EXPECT_EQ(test::Send(*control, {.path = "/objects/bkt/obj"}).body, std::string(1000, 'o'));
  EXPECT_EQ(test::Send(*control, {.method = "DELETE", .path = "/faults"}).status, 200);
  EXPECT_EQ(Get().status, 200);
}

}  // namespace
}  // namespace fakezarq
