// Runs inside the network sandbox: stores an object of 10,000 lines, queries
// it with SelectObjectContent over HTTPS twice and prints what the event
// streams did:
//
//   records <record events of the first query, read to its end>
//   end <whether its last event was the end event>
//   err <its error, or <nil>>
//   taken <events taken from the second query before closing it>
//   closed-err <its error after Close, or <nil>>
//   threads-while-open <threads of the process beyond those before it, +N>
//   threads-after <the same once the second stream is dropped>
//
// Exits 1 with the error on standard error when a request fails.
#include <cstdio>
#include <filesystem>
#include <string>

#include "zarqsdk/service/kvarn/client.h"
#include "zarqsdk/service/kvarn/select.h"
#include "zarqsdk/zarq/session/session.h"

namespace {

using namespace zarq;
using namespace zarq::service::kvarn;

int Threads() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

std::shared_ptr<SelectObjectContentInput> Query() {
  auto in = std::make_shared<SelectObjectContentInput>();
  in->SetBucket("select-bucket").SetKey("lines.csv").SetExpression("SELECT * FROM KvarnObject");
  in->SetExpressionType("SQL").SetInputSerialization(std::make_shared<InputSerialization>());
  in->InputSerialization->SetCSV(std::make_shared<CSVInput>());
  in->SetOutputSerialization(std::make_shared<OutputSerialization>());
  in->OutputSerialization->SetCSV(std::make_shared<CSVOutput>());
  return in;
}

std::string Text(const zarq::base::Error& err) {
  return err ? zarq::base::ErrorText(err) : "<nil>";
}

int Fail(const char* step, const zarq::base::Error& err) {
  std::fprintf(stderr, "%s: %s\n", step, Text(err).c_str());
  return 1;
}

}  // namespace

int main() {
  Config cfg;
  cfg.WithRegion("zi-voro-1").WithKvarnForcePathStyle(true).WithMaxRetries(0);
  auto sess = session::NewSession({&cfg});
  if (!sess) return Fail("session", sess.error());
  auto kvarn = New(**sess);

  auto create = std::make_shared<CreateBucketInput>();
  create->SetBucket("select-bucket");
  if (auto [_, err] = kvarn->CreateBucket(create); err) return Fail("create bucket", err);
  std::string lines;
  for (int i = 0; i < 10000; ++i) lines += std::to_string(i) + ",row\n";
  auto put = std::make_shared<PutObjectInput>();
  put->SetBucket("select-bucket").SetKey("lines.csv").SetBody(std::make_shared<BytesReader>(lines));
  if (auto [_, err] = kvarn->PutObject(put); err) return Fail("put object", err);

  {
    auto [out, err] = kvarn->SelectObjectContent(Query());
    if (err) return Fail("query", err);
    int records = 0;
    bool end = false;
    while (auto ev = out->EventStream->Events().Receive()) {
      records += dynamic_cast<RecordsEvent*>(ev->get()) != nullptr;
      end = dynamic_cast<EndEvent*>(ev->get()) != nullptr;
    }
    std::printf("records %d\nend %s\nerr %s\n", records, end ? "true" : "false",
                Text(out->EventStream->Close()).c_str());
  }

  const int before = Threads();
  {
    auto [out, err] = kvarn->SelectObjectContent(Query());
    if (err) return Fail("second query", err);
    const int open = Threads() - before;
    int taken = 0;
    while (taken < 10 && out->EventStream->Events().Receive()) ++taken;
    zarq::base::Error closed = out->EventStream->Close();
    while (out->EventStream->Events().Receive()) {
    }
    std::printf("taken %d\nclosed-err %s\nthreads-while-open +%d\n", taken, Text(closed).c_str(),
                open);
  }
  std::printf("threads-after +%d\n", Threads() - before);
  return 0;
}
