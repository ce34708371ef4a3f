/*
 * Pins down how catalogue errors compose their text, pass on the user flag and stay unchanged
 * while sub-errors are attached, and how script keys, command failures and JSON decoding map onto
 * them. Entries are compared by pointer where the same shared record must come back, and by text
 * or name where a new record is expected. The JSON test casts the general error it receives back
 * to an Err before it looks at the entry and its sub-error.
 */
#include "baxtrel/utils/errors/errors.h"

#include <gtest/gtest.h>

#include "baxtrel/utils/errors/unmarshal.h"

namespace baxtrel::errors {
namespace {

TEST(ErrTest, TextComposition) {
  EXPECT_EQ(NotAdminWindows()->Error(),
            "Baxtrel is not run with Administrator permissions. Please run as a user with "
            "Administrator permissions");
  EXPECT_EQ(PanicError()->Error(), "Runtime error");
  // With an empty message the ". " before the action still appears, so the separator depends on
  // the action alone.
  EXPECT_EQ(InventoryNotRun()->Error(),
            ". Please run inventory first and provide a valid application ID");
  // ReadFileError already gives an Err, so it is attached without a wrapper, and having no action
  // it adds just its message "T".
  EXPECT_EQ(FileOperationFailed()->SetSubError(ReadFileError(zarq::base::NewError("T")))->Error(),
            "File operation failed: T");
  EXPECT_EQ(AppIdDoesNotExist()->Action(),
            "Please run \"inventory\" first and provide a valid application ID");
  EXPECT_EQ(ZARQKvarnPutObjectAccessDenied()->Message(),
            "The current user is not authorized to perform kvarn:PutObject on the resource");
  EXPECT_EQ(AppCmdUtilDoesNotExist()->Action().substr(0, 54),
            "Please verify IIS is installed before proceeding. \n To");
  // Nested sub-errors compose recursively.
  auto nested = ExecFailed()->SetSubError(
      FileOperationFailed()->SetSubError(zarq::base::NewError("disk full")));
  // "disk full" sits two levels down in a hidden wrapper, yet it shows: the hidden mark does not
  // shorten the text.
  EXPECT_EQ(nested->Error(), "Error running exec commands: File operation failed: disk full");
}

TEST(ErrTest, AttachingNeverChangesTheEntry) {
  const ErrPtr& entry = FileOperationFailed();
  // A null cause gives back the very same record, not an equal copy; EXPECT_EQ on two shared
  // pointers compares addresses.
  EXPECT_EQ(entry->SetSubError(nullptr), entry);
  auto a = entry->SetSubError(zarq::base::NewError("a"));
  auto b = entry->SetSubError(zarq::base::NewError("b"));
  EXPECT_NE(a, entry);
  EXPECT_EQ(entry->SubError(), nullptr);
  EXPECT_EQ(a->Error(), "File operation failed: a");
  EXPECT_EQ(b->Error(), "File operation failed: b");
  // A plain cause is wrapped in a hidden internal record.
  EXPECT_EQ(a->SubError()->Name(), "UnnamedError");
  EXPECT_TRUE(a->SubError()->IsHiddenMsg());
  EXPECT_FALSE(a->SubError()->IsValidationError());
}

// The flag follows an attached Err in both directions: a user cause turns the copy into a user
// error, and an internal cause takes the flag away from a user entry.
TEST(ErrTest, SubErrorPassesItsUserFlagOn) {
  auto user = FileOperationFailed()->SetSubError(JsonValidationFailed());
  EXPECT_TRUE(user->IsValidationError());
  auto internal = JsonValidationFailed()->SetSubError(ExecFailed());
  EXPECT_FALSE(internal->IsValidationError());
  // A plain error keeps the flag.
  EXPECT_TRUE(InvalidArguments()->SetSubError(zarq::base::NewError("x"))->IsValidationError());
}

TEST(ErrTest, CustomSubUserError) {
  auto e = InvalidJsonValue()->SetCustomSubUserError(zarq::base::NewError("T"));
  EXPECT_EQ(
      e->Error(),
      "Error while validating Json. Please ensure the json input for this command is valid: T");
  EXPECT_TRUE(e->IsValidationError());
  EXPECT_EQ(e->SubError()->Name(), "UnnamedError");
  EXPECT_TRUE(e->SubError()->IsValidationError());
  EXPECT_FALSE(e->SubError()->IsHiddenMsg());
  // PanicError is internal by itself, so the flag seen here is set by the call and not inherited
  // from the entry.
  EXPECT_TRUE(PanicError()->SetCustomSubUserError(zarq::base::NewError("x"))->IsValidationError());
}

TEST(ErrTest, ErrorTypeStrings) {
  EXPECT_EQ(GetErrorTypeStr(InvalidArguments()), "user-validation-error");
  EXPECT_EQ(GetErrorTypeStr(PanicError()), "internal-error");
  EXPECT_EQ(GetErrorTypeStr(zarq::base::NewError("plain")), "internal-error");
  EXPECT_EQ(GetErrorTypeStr(nullptr), "internal-error");
}

TEST(ErrTest, ScriptErrorTypes) {
  // The script key and the entry's name may differ, so a lookup by name cannot stand in for this
  // one.
  EXPECT_EQ(LookupScriptErrorType("AccessDenied"), WindowsAccessDenied());
  EXPECT_EQ(LookupScriptErrorType("accessdenied"), nullptr);
  EXPECT_EQ(LookupScriptErrorType("AppHasNoPorts"), AppHasNoPorts());
  // InvalidArguments is a catalogue entry but no script key, which is why null is expected.
  EXPECT_EQ(LookupScriptErrorType("InvalidArguments"), nullptr);
  for (const char* key : {"PSVersionCheckError", "ZARQPreReqFailed", "PSUnknownException",
                          "CommandNotFound", "PathNotFound", "InvalidJsonFormat"}) {
    // Must be an ASSERT, because the next line dereferences the result.
    ASSERT_NE(LookupScriptErrorType(key), nullptr) << key;
    EXPECT_EQ(LookupScriptErrorType(key)->Name(), key);
  }
}

TEST(ErrTest, FailedCommandText) {
  EXPECT_EQ(FailedCommandText(InvalidArguments()), InvalidArguments()->Error());
  const std::string internal = FailedCommandText(PanicError());
  // rfind with position 0 can match only at the start, so a result of 0 means "starts with". The
  // rest, which holds the log location, is left unchecked.
  EXPECT_EQ(internal.rfind("Internal error occurred\nRuntime error\nCheck the logs located at ", 0),
            0u);
  EXPECT_EQ(internal.back(), '\n');
  const std::string plain = FailedCommandText(zarq::base::NewError("secret detail"));
  // The text of an error that is no Err must not reach the user.
  EXPECT_EQ(plain.find("secret detail"), std::string::npos);
  EXPECT_EQ(plain.rfind("Internal error occurred\nCheck the logs", 0), 0u);
  EXPECT_NE(CheckTheLogs().find(std::string(kSupportContact)), std::string::npos);
}

struct Rec {
  int count = 0;
  std::string name;
  static constexpr auto kJsonFields = std::make_tuple(zarq::base::json::Field("count", &Rec::count),
                                                      zarq::base::json::Field("name", &Rec::name));
};

TEST(UnmarshalJsonTest, MapsDecoderFailures) {
  Rec r;
  const std::string empty;
  auto e = std::dynamic_pointer_cast<const Err>(UnmarshalJson(&empty, &r));
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Name(), "JsonValidationFailed");
  EXPECT_EQ(e->SubError()->Name(), "UnMarshalingError");
  // SetSubError takes the flag from the attached Err, so this also shows that UnMarshalingError is
  // a user error.
  EXPECT_TRUE(e->IsValidationError());

  // 1.5 is well-formed JSON but does not fit the int field, which selects the type error instead
  // of the general one.
  const std::string typed = R"({"count": 1.5})";
  e = std::dynamic_pointer_cast<const Err>(UnmarshalJson(&typed, &r));
  EXPECT_EQ(e->SubError()->Name(), "UnMarshalingTypeError");

  e = std::dynamic_pointer_cast<const Err>(UnmarshalJson<Rec>(nullptr, &r));
  EXPECT_EQ(e->Name(), "JsonUnmarshalFailed");
  EXPECT_NE(e->Error().find("nil json data"), std::string::npos);
  // T is spelled out because it cannot be deduced from a null target.
  e = std::dynamic_pointer_cast<const Err>(UnmarshalJson<Rec>(&typed, nullptr));
  EXPECT_NE(e->Error().find("nil data struct"), std::string::npos);

  // "Count" fills the field declared as "count": member names match without regard to case.
  const std::string good = R"({"Count": 2, "name": "n"})";
  EXPECT_EQ(UnmarshalJson(&good, &r), nullptr);
  EXPECT_EQ(r.count, 2);
}

}  // namespace
}  // namespace baxtrel::errors
