// The container web-application runner's exception-code table.
#include "zarqsdk/service/pexlo/exceptions.h"

#include <gtest/gtest.h>

namespace zarq::service::pexlo {
namespace {

// Calls each constructor with the same metadata and checks that the key, the error's code and the
// record's descriptor name agree, which catches a code paired with the wrong type.
TEST(PexloExceptions, TableMakesEachRecordFromTheMetadata) {
  const auto& table = exceptionFromCode();
  ASSERT_EQ(table.size(), 5u);
  for (const auto& [code, make] : table) {
    SCOPED_TRACE(code);
    auto typed = make(protocol::ResponseMetadata{.StatusCode = 409, .RequestID = "rid"});
    auto failure = zarq::base::As<zarqerr::RequestFailure>(typed.error);
    ASSERT_NE(failure, nullptr);
    EXPECT_EQ(failure->Code(), code);
    EXPECT_EQ(failure->Message(), "");
    // With no message read yet, the text still keeps the colon and space.
    EXPECT_EQ(failure->Error(), code + ": ");
    EXPECT_EQ(failure->StatusCode(), 409);
    EXPECT_EQ(failure->RequestID(), "rid");
    EXPECT_EQ(typed.record->Descriptor().name, code);
  }
  InvalidStateException e;
  e.Message_ = "busy";
  EXPECT_EQ(e.Error(), "InvalidStateException: busy");
  // The member is Message_ in C++ but "Message" in the reply.
  EXPECT_EQ(e.Descriptor().members[0].tags.Get("locationName"), "Message");
}

}  // namespace
}  // namespace zarq::service::pexlo
