/*
 * Checks what RegisterModel puts into the registry, the registry's error texts, and the JSON that
 * ToJSON writes. The registries live as long as the process, so the tests share them: the shapes
 * test tries a duplicate and registers again to show that the first state stays, and the
 * operations test works in a service of its own, away from the model's assembly.
 */
#include "baxtrel/utils/opsclient/model/model.h"

#include <gtest/gtest.h>

#include "baxtrel/utils/opsclient/model/registry.h"

namespace baxtrel::opsclient::model {
namespace {

// Registers first, because GetAssembly makes an empty assembly for an unknown name: a skipped
// registration would show up as zero shapes, not as a null pointer.
std::shared_ptr<Assembly> TheAssembly() {
  RegisterModel();
  return GetOrCreateService(kServiceName)->GetAssembly(kAssemblyName);
}

TEST(OpsModel, RegistrationOfTheShapes) {
  auto a = TheAssembly();
  EXPECT_EQ(a->Shapes().size(), 20u);
  auto log = a->GetShape("Log");
  ASSERT_TRUE(log.has_value());
  EXPECT_EQ((*log)->FullyQualifiedName(), "com.vendaro.morvaneops.V2019_11_11#Log");
  EXPECT_EQ(a->ShapeFromFQN("com.vendaro.morvaneops.V2019_11_11#Log").value(), *log);
  EXPECT_EQ(a->ShapeFromFQN("Log").value(), *log);
  // Only the text after "#" is looked up, so the unknown prefix "x" plays no part and the error
  // names just "Nope".
  EXPECT_EQ(a->ShapeFromFQN("x#Nope").error()->Error(), "No Shape registered with the name Nope");
  // A shape makes new empty records and is found by its record type.
  auto made = std::any_cast<std::shared_ptr<Log>>((*log)->New());
  ASSERT_NE(made, nullptr);
  // Both lookups work because RegisterShape files a shape under the type it is given and under the
  // type its constructor's std::any holds.
  EXPECT_EQ(ShapeOfType(typeid(Log)), *log);
  EXPECT_EQ(ShapeOfType(typeid(std::shared_ptr<Log>)), *log);

  // A second "Metric" is refused and the first stays.
  auto first = a->GetShape("Metric").value();
  EXPECT_EQ(a->RegisterShape("Metric", typeid(int), [] { return std::any(1); })->Error(),
            "Shape already registered with the name Metric");
  EXPECT_EQ(a->GetShape("Metric").value(), first);
  RegisterModel();  // once per process
  EXPECT_EQ(a->Shapes().size(), 20u);
}

TEST(OpsModel, OperationsAndConverters) {
  auto a = GetOrCreateService("TestService")->GetAssembly("test");
  EXPECT_EQ(a->RegisterOp("", nullptr, nullptr, {})->Error(), "Op must have a name");
  EXPECT_EQ(a->RegisterOp("Put", nullptr, nullptr, {}), nullptr);
  EXPECT_EQ(a->RegisterOp("Put", nullptr, nullptr, {})->Error(),
            "Op already registered with the name Put");
  EXPECT_EQ(a->GetOp("Get").error()->Error(), "No Op registered with the name Get");
  EXPECT_EQ(a->GetOp("Put").value()->GetAssembly(), a);

  RegisterModel();
  auto text = ConverterOf(typeid(std::shared_ptr<std::string>));
  ASSERT_TRUE(text);
  // A null error is the success value of a converter.
  EXPECT_EQ(text(std::make_shared<std::string>("x")), nullptr);
  // The last of the seven text converters is the one that stays.
  ASSERT_NE(text(std::any(1)), nullptr);
  EXPECT_EQ(text(std::any(1))->Error(), "Can't Convert from int to Unit");
  auto metrics = ConverterOf(typeid(std::vector<std::shared_ptr<Metric>>));
  ASSERT_NE(metrics(std::any(std::string())), nullptr);
  // Only the end is compared, since the demangled spelling of std::string before it differs
  // between standard libraries.
  EXPECT_EQ(metrics(std::any(std::string()))->Error().ends_with(" to Metrics"), true);
}

TEST(OpsModel, ExceptionTexts) {
  LimitExceededException e;
  EXPECT_EQ(e.Error(), "*model.LimitExceededException");
  EXPECT_EQ(e.HTTPResponseCode(), 429);
  e.SetMessage("slow down");
  EXPECT_EQ(e.Error(), "*model.LimitExceededException: slow down");
  EXPECT_EQ(ErrorMessage(nullptr), "nil");
  EXPECT_EQ(ServiceUnavailableException().HTTPResponseCode(), 503);
}

TEST(OpsModel, BodiesInModelOrder) {
  auto meta = std::make_shared<RequestMetadata>();
  meta->SetService("baxtrel")
      .SetToken("t")
      .SetCreated("2026-12-15")
      .SetNamespace("containerization")
      .SetDescription("d")
      .SetVersion("1");
  auto dim = std::make_shared<Dimension>();
  dim->SetName("cmd").SetValue("analyze");
  auto metric = std::make_shared<Metric>();
  metric->SetMetricName("invocation")
      .SetValue(1)
      .SetUnit("Count")
      .SetTimeStamp("5")
      .SetDimensions({dim});
  PutMetricDataRequest req;
  req.SetRequestMetadata(meta).SetMetrics({metric});
  // The dimension comes out with Value before Name although the name was set first: ToJSON fixes
  // the order, not the setter calls.
  EXPECT_EQ(zarq::base::json::Write(ToJSON(req)),
            R"({"requestMetadata":{"service":"baxtrel","token":"t","created":"2026-12-15",)"
            R"("namespace":"containerization","description":"d","version":"1"},)"
            R"("metrics":[{"metricName":"invocation","value":1,"unit":"Count","timeStamp":"5",)"
            R"("dimensions":[{"Value":"analyze","Name":"cmd"}]}]})");

  auto log = std::make_shared<Log>();
  // The explicit length 2 keeps the zero byte, at which a plain literal would end. The bytes ff 00
  // encode as "/wA=", with one "=" for the missing third byte.
  log->SetLogName("l").SetLogData(std::string("\xff\x00", 2)).SetTimeStamp("9");
  PutLogDataRequest put;
  put.SetRequestMetadata(meta).SetLog(log);
  EXPECT_NE(zarq::base::json::Write(ToJSON(put))
                .find(R"("log":{"logName":"l","logData":"/wA=","timeStamp":"9"})"),
            std::string::npos);
}

}  // namespace
}  // namespace baxtrel::opsclient::model
