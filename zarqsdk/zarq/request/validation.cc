/*
 * Collects parameter validation errors and renders them as readable text with the full path of the
 * offending field. Each error keeps its field name apart from the context around it, so the path
 * can grow as errors move from a nested structure to its parent. The collection stamps its own
 * context on what it takes in, and prints one summary line followed by one line per error.
 */
#include "zarqsdk/zarq/request/validation.h"

#include "zarqsdk/base/strfmt/strfmt.h"

namespace zarq::request {

// Outer names go in front, so callers add them from the inside out: "C" and then "B" gives "B.C".
void ErrInvalidParam::AddNestedContext(const std::string& ctx) {
  nested_context_ = nested_context_.empty() ? ctx : ctx + "." + nested_context_;
}

// Joins the parts with dots and leaves out empty ones: context "Input", nested context "List[0]"
// and field "Name" give "Input.List[0].Name".
std::string ErrInvalidParam::Field() const {
  std::string out = context_;
  if (!out.empty()) out += '.';
  if (!nested_context_.empty()) out += nested_context_ + ".";
  return out + field_;
}

std::string ErrInvalidParam::Message() const {
  return zarq::base::Sprintf("%s, %s.", msg_, Field());
}

// A missing "Name" in context "Input" reads "ParamRequiredError: missing required field,
// Input.Name."
std::string ErrInvalidParam::Error() const {
  return zarq::base::Sprintf("%s: %s", code_, Message());
}

ErrParamRequired::ErrParamRequired(std::string field)
    : ErrInvalidParam("ParamRequiredError", std::move(field), "missing required field") {}

ErrParamMinValue::ErrParamMinValue(std::string field, double min)
    : ErrInvalidParam("ParamMinValueError", std::move(field),
                      zarq::base::Sprintf("minimum field value of %v", min)),
      min_(min) {}

ErrParamMinLen::ErrParamMinLen(std::string field, int64_t min)
    : ErrInvalidParam("ParamMinLenError", std::move(field),
                      zarq::base::Sprintf("minimum field size of %v", min)),
      min_(min) {}

// The rejected value becomes part of the message text; only the limit is stored separately.
ErrParamMaxLen::ErrParamMaxLen(std::string field, int64_t max, const std::string& value)
    : ErrInvalidParam("ParamMaxLenError", std::move(field),
                      zarq::base::Sprintf("maximum size of %v, %v", max, value)),
      max_(max) {}

// The base class is initialised before the member, so the message is built from the format before
// it is moved away.
ErrParamFormat::ErrParamFormat(std::string field, std::string format, const std::string& value)
    : ErrInvalidParam("ParamFormatInvalidError", std::move(field),
                      zarq::base::Sprintf("format %v, %v", format, value)),
      format_(std::move(format)) {}

std::shared_ptr<ErrParamRequired> NewErrParamRequired(std::string field) {
  return std::make_shared<ErrParamRequired>(std::move(field));
}
std::shared_ptr<ErrParamMinValue> NewErrParamMinValue(std::string field, double min) {
  return std::make_shared<ErrParamMinValue>(std::move(field), min);
}
std::shared_ptr<ErrParamMinLen> NewErrParamMinLen(std::string field, int64_t min) {
  return std::make_shared<ErrParamMinLen>(std::move(field), min);
}
std::shared_ptr<ErrParamMaxLen> NewErrParamMaxLen(std::string field, int64_t max,
                                                  const std::string& value) {
  return std::make_shared<ErrParamMaxLen>(std::move(field), max, value);
}
std::shared_ptr<ErrParamFormat> NewErrParamFormat(std::string field, std::string format,
                                                  const std::string& value) {
  return std::make_shared<ErrParamFormat>(std::move(field), std::move(format), value);
}

// Changes the error passed in, which must not be null. Context is read now, so it has to be set
// before errors are added.
void ErrInvalidParams::Add(std::shared_ptr<ErrInvalidParam> err) {
  err->SetContext(Context);
  errs_.push_back(std::move(err));
}

void ErrInvalidParams::AddNested(const std::string& nested_context,
                                 const ErrInvalidParams& nested) {
  for (const auto& e : nested.errs_) {
    // Works on a clone so that the nested collection keeps its own paths. With parent context
    // "Outer" and nested context "Items[0]", field "Key" becomes "Outer.Items[0].Key".
    auto copy = e->Clone();
    copy->SetContext(Context);
    copy->AddNestedContext(nested_context);
    errs_.push_back(std::move(copy));
  }
}

void ErrInvalidParams::AddNestedError(const std::string& nested_context,
                                      const zarq::base::Error& nested) {
  // A null error, or one of another type, is ignored without notice.
  if (auto p = std::dynamic_pointer_cast<const ErrInvalidParams>(nested))
    AddNested(nested_context, *p);
}

std::string ErrInvalidParams::Message() const {
  return zarq::base::Sprintf("%d validation error(s) found.", errs_.size());
}

std::string ErrInvalidParams::Error() const {
  std::string out = zarq::base::Sprintf("%s: %s\n", Code(), Message());
  // The lines carry the message without the code, and the last one also ends with a newline.
  for (const auto& e : errs_) out += "- " + e->Message() + "\n";
  return out;
}

zarq::base::Error ErrInvalidParams::OrigErr() const {
  return zarqerr::NewBatchError(Code(), Message(), OrigErrs());
}

std::vector<zarq::base::Error> ErrInvalidParams::OrigErrs() const {
  // Copies the pointers, not the errors, so the result refers to the same objects.
  return std::vector<zarq::base::Error>(errs_.begin(), errs_.end());
}

}  // namespace zarq::request
