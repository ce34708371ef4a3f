// Parameter-validation errors of input records.
//
// A record's Validate collects every violation into one ErrInvalidParams
// (code "InvalidParameter") whose Context is the record's type name; nested
// records are validated on their own and added with AddNested, so that a
// violation's Field() is the full path from the top record down:
//
//   auto invalid = std::make_shared<request::ErrInvalidParams>("PutThingInput");
//   if (!Bucket) invalid->Add(request::NewErrParamRequired("Bucket"));
//   if (Tag) if (auto e = Tag->Validate()) invalid->AddNestedError("Tag", e);
//   return invalid->Len() > 0 ? zarq::base::Error(invalid) : nullptr;
//
// Thread-safety: a collection belongs to the validation that builds it; once
// returned it is not changed and may be read from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "zarqsdk/zarq/zarqerr/zarqerr.h"

namespace zarq::request {

// One violation.
class ErrInvalidParam : public zarqerr::CodedError {
 public:
  ErrInvalidParam(std::string code, std::string field, std::string msg)
      : code_(std::move(code)), field_(std::move(field)), msg_(std::move(msg)) {}

  // Puts `ctx` in front of the nested path.
  void AddNestedContext(const std::string& ctx);
  std::string Code() const override { return code_; }
  std::string Error() const override;
  // The full path: context, nested path and field joined by ".".
  std::string Field() const;
  std::string Message() const override;
  zarq::base::Error OrigErr() const override { return nullptr; }
  void SetContext(std::string ctx) { context_ = std::move(ctx); }
  std::string TypeName() const override { return "request.ErrInvalidParam"; }

  virtual std::shared_ptr<ErrInvalidParam> Clone() const = 0;

 private:
  std::string context_;
  std::string nested_context_;
  std::string code_;
  std::string field_;
  std::string msg_;
};

class ErrParamRequired final : public ErrInvalidParam {
 public:
  explicit ErrParamRequired(std::string field);
  std::shared_ptr<ErrInvalidParam> Clone() const override {
    return std::make_shared<ErrParamRequired>(*this);
  }
  std::string TypeName() const override { return "request.ErrParamRequired"; }
};

class ErrParamMinValue final : public ErrInvalidParam {
 public:
  ErrParamMinValue(std::string field, double min);
  double MinValue() const { return min_; }
  std::shared_ptr<ErrInvalidParam> Clone() const override {
    return std::make_shared<ErrParamMinValue>(*this);
  }
  std::string TypeName() const override { return "request.ErrParamMinValue"; }

 private:
  double min_;
};

class ErrParamMinLen final : public ErrInvalidParam {
 public:
  ErrParamMinLen(std::string field, int64_t min);
  int64_t MinLen() const { return min_; }
  std::shared_ptr<ErrInvalidParam> Clone() const override {
    return std::make_shared<ErrParamMinLen>(*this);
  }
  std::string TypeName() const override { return "request.ErrParamMinLen"; }

 private:
  int64_t min_;
};

class ErrParamMaxLen final : public ErrInvalidParam {
 public:
  ErrParamMaxLen(std::string field, int64_t max, const std::string& value);
  int64_t MaxLen() const { return max_; }
  std::shared_ptr<ErrInvalidParam> Clone() const override {
    return std::make_shared<ErrParamMaxLen>(*this);
  }
  std::string TypeName() const override { return "request.ErrParamMaxLen"; }

 private:
  int64_t max_;
};

class ErrParamFormat final : public ErrInvalidParam {
 public:
  ErrParamFormat(std::string field, std::string format, const std::string& value);
  const std::string& Format() const { return format_; }
  std::shared_ptr<ErrInvalidParam> Clone() const override {
    return std::make_shared<ErrParamFormat>(*this);
  }
  std::string TypeName() const override { return "request.ErrParamFormat"; }

 private:
  std::string format_;
};

std::shared_ptr<ErrParamRequired> NewErrParamRequired(std::string field);
std::shared_ptr<ErrParamMinValue> NewErrParamMinValue(std::string field, double min);
std::shared_ptr<ErrParamMinLen> NewErrParamMinLen(std::string field, int64_t min);
std::shared_ptr<ErrParamMaxLen> NewErrParamMaxLen(std::string field, int64_t max,
                                                  const std::string& value);
std::shared_ptr<ErrParamFormat> NewErrParamFormat(std::string field, std::string format,
                                                  const std::string& value);

// The violations of one validation.
class ErrInvalidParams final : public zarqerr::BatchedErrors {
 public:
  ErrInvalidParams() = default;
  explicit ErrInvalidParams(std::string context) : Context(std::move(context)) {}

  // The validated record's name.
  std::string Context;

  // Sets the violation's context to Context and appends it.
  void Add(std::shared_ptr<ErrInvalidParam> err);
  // Appends the violations of `nested` under the member name `nested_context`.
  void AddNested(const std::string& nested_context, const ErrInvalidParams& nested);
  // AddNested for the error a nested Validate returned (ignored unless it is
  // an ErrInvalidParams).
  void AddNestedError(const std::string& nested_context, const zarq::base::Error& nested);
  size_t Len() const { return errs_.size(); }
  const std::vector<std::shared_ptr<ErrInvalidParam>>& Errs() const { return errs_; }

  std::string Code() const override { return "InvalidParameter"; }
  std::string Message() const override;
  std::string Error() const override;
  zarq::base::Error OrigErr() const override;
  std::vector<zarq::base::Error> OrigErrs() const override;
  std::string TypeName() const override { return "request.ErrInvalidParams"; }

 private:
  std::vector<std::shared_ptr<ErrInvalidParam>> errs_;
};

// An input record that can check itself.
class Validator {
 public:
  virtual ~Validator() = default;
  virtual zarq::base::Error Validate() const = 0;
};

}  // namespace zarq::request
