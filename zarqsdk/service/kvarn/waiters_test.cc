// The four waiters over the fake object store, and the generic waiter's
// acceptor states and matchers they rest on.
#include <gtest/gtest.h>

#include "zarqsdk/service/kvarn/client_fixture.h"
#include "zarqsdk/zarq/request/waiter.h"

namespace zarq::service::kvarn {
namespace {

using kvarntest::CodeOf;
using kvarntest::ErrText;
using namespace std::chrono_literals;

class KvarnWaiters : public kvarntest::KvarnTest {
 protected:
  std::shared_ptr<HeadBucketInput> Bucket(const std::string& name) {
    auto in = std::make_shared<HeadBucketInput>();
    in->SetBucket(name);
    return in;
  }
  std::shared_ptr<HeadObjectInput> Object(const std::string& key) {
    auto in = std::make_shared<HeadObjectInput>();
    in->SetBucket("bkt").SetKey(key);
    return in;
  }
  void FailHead(const std::string& op, int status, int times) {
    fakezarq::Fault f;
    f.operation = op;
    f.status = status;
    f.times = times;
    fake_->AddFault(f);
  }
};

TEST_F(KvarnWaiters, BucketExists) {
  fake_->CreateBucket("bkt");
  fake_->CreateBucket("far", "eu-west-1");
  auto c = MakeClient();
  // 200, 301 (another region) and 403 all count as existing, at once.
  EXPECT_EQ(c->WaitUntilBucketExists(Bucket("bkt")), nullptr);
  EXPECT_EQ(c->WaitUntilBucketExists(Bucket("far")), nullptr);
  FailHead("HeadBucket", 403, 1);
  EXPECT_EQ(c->WaitUntilBucketExists(Bucket("bkt")), nullptr);
  EXPECT_EQ(RequestsOf("HeadBucket").size(), 3u);
  EXPECT_TRUE(Delays().empty());
  auto sent = RequestsOf("HeadBucket");
  EXPECT_TRUE(sent[0].Header("User-Agent").ends_with(" Waiter")) << sent[0].Header("User-Agent");

  // A bucket that never comes: 20 attempts, 19 pauses of 5 s.
  fake_->ClearRequests();
  zarq::base::Error err = c->WaitUntilBucketExists(Bucket("never"));
  EXPECT_EQ(ErrText(err), "ResourceNotReady: exceeded wait attempts");
  EXPECT_EQ(RequestsOf("HeadBucket").size(), 20u);
  auto delays = Delays();
  EXPECT_EQ(delays.size(), 19u);
  EXPECT_EQ(delays.front(), 5s);

  // One attempt by option: one request, then the attempts are exhausted.
  fake_->ClearRequests();
  err = c->WaitUntilBucketExistsWithContext(Background(), Bucket("never"),
                                            {request::WithWaiterMaxAttempts(1)});
  EXPECT_EQ(CodeOf(err), "ResourceNotReady");
  EXPECT_EQ(RequestsOf("HeadBucket").size(), 1u);
}

TEST_F(KvarnWaiters, ObjectExistsAndNotExists) {
  fake_->CreateBucket("bkt");
  ASSERT_EQ(fake_->PutObject("bkt", "obj", "x"), nullptr);
  auto c = MakeClient();
  // 403 matches no acceptor of the object waiter: it polls on.
  FailHead("HeadObject", 403, 2);
  EXPECT_EQ(c->WaitUntilObjectExists(Object("obj")), nullptr);
  EXPECT_EQ(RequestsOf("HeadObject").size(), 3u);
  EXPECT_EQ(c->WaitUntilObjectNotExists(Object("missing")), nullptr);

  // Gone after the second pause.
  fake_->ClearRequests();
  int pauses = 0;
  auto in = Object("obj");
  zarq::base::Error err = c->WaitUntilObjectNotExistsWithContext(
      Background(), in, {[&](request::Waiter& w) {
        w.RequestOptions.push_back([&](request::Request& r) {
          r.Config.SleepDelay = [&](Duration) {
            if (++pauses == 2) {
              auto del = std::make_shared<DeleteObjectInput>();
              del->SetBucket("bkt").SetKey("obj");
              EXPECT_EQ(c->DeleteObject(del).err, nullptr);
            }
          };
        });
      }});
  EXPECT_EQ(err, nullptr) << ErrText(err);
  EXPECT_EQ(RequestsOf("HeadObject").size(), 3u);
  EXPECT_EQ(in->Key, "obj") << "the caller's record is never changed";
}

TEST_F(KvarnWaiters, CancelledDuringThePause) {
  provider_.cfg.SleepDelay = nullptr;
  fake_->CreateBucket("bkt");
  auto c = MakeClient();
  // A deadline long enough for the first attempt to be answered, however
  // busy the machine, and far shorter than the pause after it.
  constexpr auto kPause = 60s;
  const auto start = std::chrono::steady_clock::now();
  auto [ctx, cancel] = WithTimeout(Background(), 5s);
  zarq::base::Error err = c->WaitUntilObjectExistsWithContext(
      ctx, Object("never"), {request::WithWaiterDelay(request::ConstantWaiterDelay(kPause))});
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 5s);
  EXPECT_LT(took, kPause / 2);
  auto coded = zarq::base::As<zarqerr::Error>(err);
  ASSERT_NE(coded, nullptr) << ErrText(err);
  EXPECT_EQ(coded->Code(), "RequestCanceled");
  EXPECT_EQ(coded->Message(), "waiter context canceled");
  EXPECT_EQ(ErrText(coded->OrigErr()), "context deadline exceeded");
  EXPECT_EQ(RequestsOf("HeadObject").size(), 1u);
  cancel();
}

TEST_F(KvarnWaiters, AcceptorStatesAndMatchers) {
  fake_->CreateBucket("bkt");
  auto c = MakeClient();
  using request::WaiterMatchMode;
  using request::WaiterState;
  auto wait = [&](std::vector<request::WaiterAcceptor> acceptors, const std::string& bucket) {
    request::Waiter w;
    w.Name = "Test";
    w.MaxAttempts = 2;
    w.Acceptors = std::move(acceptors);
    w.Delay = request::ConstantWaiterDelay(1ms);
    w.NewRequest = [&](const std::vector<request::Option>& opts)
        -> std::expected<std::shared_ptr<request::Request>, zarq::base::Error> {
      auto r = c->HeadBucketRequest(Bucket(bucket)).first;
      r->ApplyOptions(opts);
      return r;
    };
    return w.WaitWithContext(Background());
  };
  // A failure state ends the wait with the attempt's error as the cause.
  zarq::base::Error err = wait(
      {{WaiterState::FailureWaiterState, WaiterMatchMode::StatusWaiterMatch, "", int64_t{404}}},
      "missing");
  auto coded = zarq::base::As<zarqerr::Error>(err);
  ASSERT_NE(coded, nullptr);
  EXPECT_EQ(coded->Message(), "failed waiting for successful resource state");
  EXPECT_EQ(CodeOf(coded->OrigErr()), "NotFound");
  // The error matcher compares the code of a coded error.
  EXPECT_EQ(wait({{WaiterState::SuccessWaiterState, WaiterMatchMode::ErrorWaiterMatch, "",
                   std::string("NotFound")}},
                 "missing"),
            nullptr);
  // A status expectation of the wrong type never matches.
  EXPECT_EQ(CodeOf(wait({{WaiterState::SuccessWaiterState, WaiterMatchMode::StatusWaiterMatch, "",
                          std::string("200")}},
                        "bkt")),
            "ResourceNotReady");
  EXPECT_EQ(request::String(static_cast<WaiterMatchMode>(9)), "unknown waiter match mode");
  EXPECT_EQ(request::String(static_cast<WaiterState>(9)), "unknown waiter state");
}

}  // namespace
}  // namespace zarq::service::kvarn
