/*
 * Pins the printed layout of coded errors character by character and the rules for reducing
 * several causes to one. The cases build errors through the public factories and reach the other
 * interfaces by dynamic cast or zarq::base::As.
 */
#include "zarqsdk/zarq/zarqerr/zarqerr.h"

#include <gtest/gtest.h>

namespace zarq::zarqerr {
namespace {

TEST(ZarqErr, TextLayoutAndCauses) {
  auto plain = New("Code", "msg", nullptr);
  EXPECT_EQ(plain->Error(), "Code: msg");
  EXPECT_EQ(plain->OrigErr(), nullptr);
  // New builds the same class as NewBatchError, so the cast succeeds even for an error without
  // causes.
  EXPECT_TRUE(std::dynamic_pointer_cast<const BatchedErrors>(plain)->OrigErrs().empty());

  auto cause = zarq::base::NewError("boom");
  auto one = New("Code", "msg", cause);
  EXPECT_EQ(one->Error(), "Code: msg\ncaused by: boom");
  EXPECT_EQ(one->OrigErr(), cause);
  EXPECT_EQ(zarq::base::As<CodedError>(zarq::base::Error(one))->Code(), "Code");

  auto empty = New("Code", "", nullptr);
  EXPECT_EQ(empty->Error(), "Code: ");
}

TEST(ZarqErr, BatchCauses) {
  auto a = zarq::base::NewError("first");
  auto b = zarq::base::NewError("second");
  auto batch = NewBatchError("Batch", "m", {a, b});
  EXPECT_EQ(batch->Error(), "Batch: m\ncaused by: first\nsecond");
  // The text above lists the causes bare, while OrigErr() folds them under a generic code.
  auto orig = std::dynamic_pointer_cast<const BatchedErrors>(batch->OrigErr());
  ASSERT_TRUE(orig);
  EXPECT_EQ(orig->Code(), "BatchedErrors");
  EXPECT_EQ(orig->Message(), "multiple errors occurred");
  EXPECT_EQ(orig->OrigErrs().size(), 2u);

  // The first cause is coded, so it supplies the code and message and only a and b remain as
  // causes.
  auto coded_first = NewBatchError("Batch", "m", {New("Inner", "im", nullptr), a, b});
  auto orig2 = std::dynamic_pointer_cast<const BatchedErrors>(coded_first->OrigErr());
  ASSERT_TRUE(orig2);
  EXPECT_EQ(orig2->Code(), "Inner");
  EXPECT_EQ(orig2->Message(), "im");
  ASSERT_EQ(orig2->OrigErrs().size(), 2u);
  EXPECT_EQ(orig2->OrigErrs()[0], a);
}

TEST(ZarqErr, RequestFailure) {
  auto rf = NewRequestFailure(New("NotFound", "not found", nullptr), 404, "R1");
  EXPECT_EQ(rf->Error(), "NotFound: not found\n\tstatus code: 404, request id: R1");
  EXPECT_EQ(rf->StatusCode(), 404);
  EXPECT_EQ(rf->RequestID(), "R1");
  auto batched = std::dynamic_pointer_cast<const BatchedErrors>(rf);
  ASSERT_TRUE(batched);
  ASSERT_EQ(batched->OrigErrs().size(), 1u);
  // The single element is the null OrigErr() of the wrapped error.
  EXPECT_EQ(batched->OrigErrs()[0], nullptr);

  auto empty_id = NewRequestFailure(New("C", "m", zarq::base::NewError("x")), 500, "");
  EXPECT_EQ(empty_id->Error(), "C: m\n\tstatus code: 500, request id: \ncaused by: x");
  // A request failure is found by kind through a wrapping coded error.
  auto wrapped = New("Outer", "o", empty_id);
  EXPECT_EQ(zarq::base::As<RequestFailure>(zarq::base::Error(wrapped))->StatusCode(), 500);
}

TEST(ZarqErr, UnmarshalErrorHexDump) {
  auto ue = NewUnmarshalError(zarq::base::NewError("bad"), "failed decoding", "abc");
  EXPECT_EQ(ue->Code(), "UnmarshalError");
  // After 63 come 42 spaces: 1 from its own cell, 39 for the 13 missing bytes, 1 for the gap after
  // the eighth and 1 before the bar.
  EXPECT_EQ(ue->Error(),
            "UnmarshalError: failed decoding\n\t00000000  61 62 63                                 "
            "         |abc|\n"
            "\ncaused by: bad");
  EXPECT_EQ(NewUnmarshalError(nullptr, "m", "")->Error(), "UnmarshalError: m");
  // The seventeenth byte starts a second row at offset 16, printed as 00000010.
  EXPECT_EQ(HexDump("0123456789abcdef\x01"),
            "00000000  30 31 32 33 34 35 36 37  38 39 61 62 63 64 65 66  |0123456789abcdef|\n"
            "00000010  01                                                |.|\n");
}

}  // namespace
}  // namespace zarq::zarqerr
