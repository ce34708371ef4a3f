/*
 * Adds the object store's own steps to the handler lists that carry a request from validation to
 * its decoded reply. One hook fits every new client with endpoint, customer-key and error
 * handling; the other picks further handlers for each request by HTTP method and operation name.
 * The handlers share nothing but the request: they read its parameters and configuration, set
 * headers, and report failure through r.Error. Position in a list matters, since some steps need
 * headers that earlier ones wrote and others must see the reply body before the general decoder
 * does.
 */
#include "zarqsdk/service/kvarn/customizations.h"

#include <array>
#include <optional>
#include <string_view>

#include "zarqsdk/base/encoding/base64.h"
#include "zarqsdk/base/encoding/hex.h"
#include "zarqsdk/base/strfmt/strfmt.h"
#include "zarqsdk/internal/kvarnshared/kvarnerr/kvarnerr.h"
#include "zarqsdk/private/protocol/decoding.h"
#include "zarqsdk/private/protocol/restxml/restxml.h"
#include "zarqsdk/private/protocol/xml/xmlutil/xmlutil.h"
#include "zarqsdk/service/kvarn/body_digests.h"
#include "zarqsdk/service/kvarn/endpoint.h"
#include "zarqsdk/service/kvarn/records.h"
#include "zarqsdk/zarq/crypto/digest.h"
#include "zarqsdk/zarq/zarqerr/zarqerr.h"
#include "zarqsdk/zarq/zarqutil/zarqutil.h"

namespace zarq::service::kvarn {
namespace {

constexpr char kContentMD5Header[] = "Content-Md5";
constexpr char kContentSha256Header[] = "X-Qvo-Content-Sha256";
constexpr char kSSEKeyHeader[] = "x-qvo-server-side-encryption-customer-key";
constexpr char kSSEKeyMD5Header[] = "x-qvo-server-side-encryption-customer-key-md5";
constexpr char kCopySSEKeyHeader[] = "x-qvo-copy-source-server-side-encryption-customer-key";
constexpr char kCopySSEKeyMD5Header[] = "x-qvo-copy-source-server-side-encryption-customer-key-md5";
constexpr int64_t kContinueThreshold = 2 * 1024 * 1024;
constexpr char kHomeRegion[] = "zi-voro-1";

// The text of the first run of characters other than '<' and '>' that
// follows a '>' and is followed by "</Location" (the LocationConstraint
// element, whatever its prefix or attributes). One pass over the body.
std::optional<std::string_view> bucketLocation(std::string_view body) {
  // For `<LocationConstraint a="b">zi-x</LocationConstraint>`, open is the '>' of the start tag
  // and end the '<' of the closing tag, which gives "zi-x". An empty element has no text between
  // the two and gives nullopt. The result is a view into body and must not outlive it.
  constexpr std::string_view kClose = "</Location";
  size_t open = body.find('>');
  while (open != std::string_view::npos) {
    const size_t end = body.find_first_of("<>", open + 1);
    if (end == std::string_view::npos) break;
    if (body[end] == '<' && end > open + 1 && body.substr(end).starts_with(kClose)) {
      return body.substr(open + 1, end - open - 1);
    }
    // A '>' that ended the run may itself start the next one; after a '<' the scan skips the tag
    // to its closing '>'. Either way open moves forward, so the loop ends.
    open = body[end] == '>' ? end : body.find('>', end);
  }
  return std::nullopt;
}

// Writes to each of the writers that is set.
class TeeWriter final : public Writer {
 public:
  // Both writers are borrowed and must outlive the tee; null stands for one that is not wanted.
  TeeWriter(Writer* a, Writer* b) : a_(a), b_(b) {}
  std::expected<size_t, zarq::base::Error> Write(std::string_view data) override {
    for (Writer* w : {a_, b_}) {
      if (w == nullptr) continue;
      if (auto n = w->Write(data); !n) return n;
    }
    return data.size();
  }

 private:
  Writer* a_;
  Writer* b_;
};

// Asks the record for a key through its getter interface. A record without that interface, or no
// record at all, casts to null and gives an empty string, which lets the key handlers run on every
// operation.
template <class Getter, class Method>
std::string KeyOf(const request::AnyRecord& params, Method method) {
  const auto* g = dynamic_cast<const Getter*>(params.record());
  return g != nullptr ? (g->*method)() : std::string();
}

std::string SSEKey(const request::AnyRecord& p) {
  return KeyOf<sseCustomerKeyGetter>(p, &sseCustomerKeyGetter::getSSECustomerKey);
}
std::string CopySourceSSEKey(const request::AnyRecord& p) {
  return KeyOf<copySourceSSECustomerKeyGetter>(
      p, &copySourceSSECustomerKeyGetter::getCopySourceSSECustomerKey);
}

// A key from the record leaves the key header as it is. Without one, the header's value is taken
// as the raw key and replaced by its base64 form: "abc" becomes "YWJj". The digest is taken over
// the raw key in both cases. Run it once per request, since a second pass would encode the header
// again.
void computeKeyMD5(const char* key_header, const char* md5_header, std::string key,
                   http::Request& req) {
  if (key.empty()) {
    key = req.Header.Get(key_header);
    if (key.empty()) return;
    req.Header.Set(key_header, zarq::base::encoding::Base64Encode(key));
  }
  // A digest the caller has set is kept.
  if (!req.Header.Get(md5_header).empty()) return;
  req.Header.Set(md5_header, zarq::base::encoding::Base64Encode(crypto::AsText(crypto::Md5(key))));
}

bool CanSeek(const std::shared_ptr<Reader>& body) { return IsReaderSeekable(body); }

// Reads the reply body to its end and closes it.
void DrainAndClose(http::Response& resp) {
  // Failures to read or close are dropped, because r.Error is settled before unmarshalError calls
  // this.
  if (!resp.Body) return;
  (void)ReadAll(*resp.Body);
  (void)resp.Body->Close();
}

zarqerr::ErrorPtr Coded(std::string code, std::string message, zarq::base::Error cause = nullptr) {
  return zarqerr::New(std::move(code), std::move(message), std::move(cause));
}

struct xmlErrorResponse {
  std::string Code;
  std::string Message;
};

// Missing children leave their fields empty and are no error; unmarshalErrorBody fills in for an
// empty Code.
zarq::base::Error DecodeErrorElement(const protocol::xml::xmlutil::XMLNode& e,
                                     xmlErrorResponse& out) {
  if (const auto* c = e.FirstChild("Code")) out.Code = std::string(c->Text);
  if (const auto* m = e.FirstChild("Message")) out.Message = std::string(m->Text);
  return nullptr;
}

// Decodes one error document from a 2xx body: null on success, ErrEOF()
// when the body ends before a root element, else an "UnmarshalError" with
// the bytes read.
zarq::base::Error kvarnunmarshalXMLError(xmlErrorResponse& out, Reader& body) {
  auto [bytes, read_err] = ReadAll(body);
  auto fail = [&](zarq::base::Error cause) -> zarq::base::Error {
    return zarqerr::NewUnmarshalError(std::move(cause), "failed to unmarshal error message", bytes);
  };
  if (read_err) return fail(read_err);
  auto doc = protocol::xml::xmlutil::XMLToStruct(bytes);
  if (!doc) return fail(doc.error());
  auto roots = (*doc)->top().Children();
  if (roots.empty()) return ErrEOF();
  // This is the normal outcome for a copy that succeeded: its result document has another root,
  // and copyMultipartStatusOKUnmarshalError takes the resulting failure as a sign that no error
  // was sent.
  if (roots[0]->Name.Local != "Error") {
    return fail(
        zarq::base::Errorf("unexpected root element %q", std::string(roots[0]->Name.Local)));
  }
  return DecodeErrorElement(*roots[0], out);
}

// Replaces whatever r.Error held. The status is copied now, so a later change to the response does
// not reach the error; it is 0 without a response.
void SetFailure(request::Request& r, zarqerr::ErrorPtr err) {
  const int status = r.HTTPResponse ? r.HTTPResponse->StatusCode : 0;
  r.Error = zarqerr::NewRequestFailure(std::move(err), status, r.RequestID);
}

// Needs a response, which both callers check. Every path sets r.Error, even for a 2xx reply whose
// body is a valid result, so a caller that expects success must sort that case out itself.
void unmarshalErrorBody(request::Request& r) {
  http::Response& resp = *r.HTTPResponse;
  const int status = resp.StatusCode;
  // The body is not read here: the region comes from a header, and is added to the message only
  // when that header is present.
  if (status == 301) {
    std::string msg =
        zarq::base::Sprintf("incorrect region, the bucket is not in '%s' region at endpoint '%s'",
                            r.Config.Region.value_or(""), r.Config.Endpoint.value_or(""));
    if (std::string region = resp.Header.Get("x-qvo-bucket-region"); !region.empty()) {
      msg += zarq::base::Sprintf(", bucket is in '%s' region", region);
    }
    SetFailure(r, Coded("BucketRegionError", std::move(msg)));
    return;
  }
  xmlErrorResponse doc;
  zarq::base::Error err;
  // No body under a 2xx status counts as an empty document. Under other statuses it is no decoding
  // error, and the code below is built from the status text.
  if (!resp.Body) {
    err = status >= 200 && status <= 299 ? ErrEOF() : nullptr;
  } else if (status >= 200 && status <= 299) {
    err = kvarnunmarshalXMLError(doc, *resp.Body);
  } else {
    err = protocol::xml::xmlutil::UnmarshalXMLError(
        [&doc](const protocol::xml::xmlutil::XMLNode& e) { return DecodeErrorElement(e, doc); },
        *resp.Body);
  }
  // The cause stays attached because copyMultipartStatusOKUnmarshalError looks for end-of-file in
  // it to tell an empty body from an undecodable one.
  if (err) {
    SetFailure(
        r, Coded("SerializationError",
                 IsEOF(err) ? "empty response payload" : "failed to unmarshal error message", err));
    return;
  }
  // Without a code, both fields come from the status, and a decoded message is replaced too: 404
  // gives the message "Not Found" and the code "NotFound".
  if (doc.Code.empty()) {
    doc.Message = http::StatusText(status);
    doc.Code = doc.Message;
    std::erase(doc.Code, ' ');
  }
  SetFailure(r, Coded(doc.Code, doc.Message));
}

}  // namespace

// The error is built on the first call, which the language makes thread-safe, and every later call
// returns the same object.
const zarq::base::Error& errSSEKeysOverHTTP() {
  static const zarq::base::Error err = Coded("ConfigError", "cannot send SSE keys over HTTP.");
  return err;
}

// Fills the {RequestRoute} host prefix in client.cc; empty when the record is of another type or
// has no route.
std::string writeGetObjectResponseRoute(const request::AnyRecord& params) {
  auto in = params.As<WriteGetObjectResponseInput>();
  return in && in->RequestRoute ? *in->RequestRoute : std::string();
}

void validateSSERequiresSSL(request::Request& r) {
  if (r.HTTPRequest->URL.Scheme == "https") return;
  if (!SSEKey(r.Params).empty() || !CopySourceSSEKey(r.Params).empty()) {
    r.Error = errSSEKeysOverHTTP();
  }
}

void populateLocationConstraint(request::Request& r) {
  if (!r.ParamsFilled()) return;
  const std::string region = r.Config.Region.value_or("");
  // The home region needs no constraint. Below, a configuration the caller supplied is kept as it
  // is, even if it names no location.
  if (region == kHomeRegion) return;
  auto in = r.Params.As<CreateBucketInput>();
  if (!in || in->CreateBucketConfiguration) return;
  // The record belongs to the caller, who may use it again for another region, so the constraint
  // goes into a copy that replaces r.Params.
  auto copy = zarqutil::CopyOf(*in);
  copy->CreateBucketConfiguration = std::make_shared<CreateBucketConfiguration>();
  copy->CreateBucketConfiguration->SetLocationConstraint(region);
  r.Params = request::AnyRecord(std::move(copy));
}

void computeSSEKeyMD5(request::Request& r) {
  computeKeyMD5(kSSEKeyHeader, kSSEKeyMD5Header, SSEKey(r.Params), *r.HTTPRequest);
}

void computeCopySourceSSEKeyMD5(request::Request& r) {
  computeKeyMD5(kCopySSEKeyHeader, kCopySSEKeyMD5Header, CopySourceSSEKey(r.Params),
                *r.HTTPRequest);
}

namespace {

// Sets the body digests of a PutObject or UploadPart that lacks them: from
// `known` when given, else read from the body.
void setBodyHashes(request::Request& r, const BodyDigests* known) {
  // A presigned request is signed ahead of the upload, so it gets no body digests, and a request
  // that has already failed is not worth reading.
  if (r.Config.KvarnDisableContentMD5Validation.value_or(false) || r.IsPresigned() || r.Error) {
    return;
  }
  std::shared_ptr<ReadSeeker> body = r.GetBody();
  // Hashing reads the body before it is sent, which would use up one that cannot be rewound.
  if (!body || !CanSeek(r.Body)) return;
  http::Header& h = r.HTTPRequest->Header;
  const bool want_md5 = h.Get(kContentMD5Header).empty();
  const bool want_sha = h.Get(kContentSha256Header).empty();
  if (!want_md5 && !want_sha) return;
  // Digests computed earlier spare a second read. They are not compared with the body, so they
  // must belong to the same bytes.
  if (known) {
    if (want_md5) h.Set(kContentMD5Header, known->ContentMD5);
    if (want_sha) h.Set(kContentSha256Header, known->ContentSHA256);
    return;
  }
  // Only the missing digests are created, and a single pass over the body feeds them both.
  std::optional<crypto::Digest> md5, sha;
  if (want_md5) md5.emplace(crypto::Algorithm::kMD5);
  if (want_sha) sha.emplace(crypto::Algorithm::kSHA256);
  TeeWriter tee(md5 ? &*md5 : nullptr, sha ? &*sha : nullptr);
  if (auto n = CopySeekableBody(tee, *body); !n) {
    r.Error = Coded("BodyHashError", "failed to compute body hashes", n.error());
    return;
  }
  // The two headers use different encodings: base64 for the 16 bytes of MD5 (24 characters), hex
  // for the 32 bytes of SHA-256 (64 characters).
  if (md5) h.Set(kContentMD5Header, zarq::base::encoding::Base64Encode(md5->Sum()));
  if (sha) h.Set(kContentSha256Header, zarq::base::encoding::HexEncode(sha->Sum()));
}

}  // namespace

// Must remain a named function: WithBodyDigests finds the handler to swap by this function.
void computeBodyHashes(request::Request& r) { setBodyHashes(r, nullptr); }

struct BodyDigester::State {
  crypto::Digest md5{crypto::Algorithm::kMD5};
  crypto::Digest sha{crypto::Algorithm::kSHA256};
};

BodyDigester::BodyDigester() : state_(std::make_unique<State>()) {}
// Defined here because unique_ptr needs the complete State to delete it.
BodyDigester::~BodyDigester() = default;

// Takes data in pieces of any size and cannot fail; both digests see the same bytes.
std::expected<size_t, zarq::base::Error> BodyDigester::Write(std::string_view data) {
  state_->md5.Update(data);
  state_->sha.Update(data);
  return data.size();
}

// Uses the encodings of setBodyHashes, so the result can go into the headers unchanged.
BodyDigests BodyDigester::Sum() {
  return {zarq::base::encoding::Base64Encode(state_->md5.Sum()),
          zarq::base::encoding::HexEncode(state_->sha.Sum())};
}

// The shared copy lives as long as the option or any handler made from it, so one option can serve
// several requests. Apply it before Build runs. Headers set by the caller and the setting that
// disables hashing still take precedence, as setBodyHashes checks them first.
request::Option WithBodyDigests(BodyDigests digests) {
  auto known = std::make_shared<const BodyDigests>(std::move(digests));
  // The customization is unnamed like the others: it is found by its
  // function and given the digests in its place.
  return [known](request::Request& r) {
    r.Handlers.Build.SwapFunction(
        computeBodyHashes, [known](request::Request& req) { setBodyHashes(req, known.get()); });
  };
}

void add100Continue(request::Request& r) {
  if (r.Config.KvarnDisable100Continue.value_or(false)) return;
  // The limit itself counts: 2097152 bytes get the header, 2097151 do not.
  if (r.HTTPRequest->ContentLength < kContinueThreshold) return;
  r.HTTPRequest->Header.Set("Expect", "100-continue");
}

void buildGetBucketLocation(request::Request& r) {
  if (!r.DataFilled() || !r.HTTPResponse || !r.HTTPResponse->Body) return;
  auto [body, err] = ReadAll(*r.HTTPResponse->Body);
  if (err) {
    r.Error = Coded("SerializationError", "failed reading response body", err);
    return;
  }
  auto out = r.Data.As<GetBucketLocationOutput>();
  if (!out) return;
  // Without a match the output keeps its location unset. The text is copied because the view
  // points into the local body.
  if (auto location = bucketLocation(body)) out->SetLocationConstraint(std::string(*location));
}

// Looks for an error document inside a success reply. It buffers the body, tries to decode it as
// an error, then rewinds it for the decoder that follows. A result document clears the error
// again, an empty body becomes status 500, and a real error document becomes 503.
void copyMultipartStatusOKUnmarshalError(request::Request& r) {
  if (!r.HTTPResponse) return;
  http::Response& resp = *r.HTTPResponse;
  zarq::base::WithError<std::string> body;
  if (resp.Body) {
    body = ReadAll(*resp.Body);
    (void)resp.Body->Close();
  }
  std::string& bytes = body.value;
  const zarq::base::Error& read_err = body.err;
  if (read_err) {
    SetFailure(r, Coded("SerializationError", "unable to read response body", read_err));
    // The old body is closed, so an empty one takes its place for handlers that still expect a
    // body.
    resp.Body = std::make_shared<ReaderSeekerCloser>(std::make_shared<BytesReader>(""));
    return;
  }
  // The inner reader is kept in a variable so that it can be rewound after unmarshalErrorBody has
  // read it through the wrapper.
  auto reader = std::make_shared<BytesReader>(std::move(bytes));
  resp.Body = std::make_shared<ReaderSeekerCloser>(reader);
  unmarshalErrorBody(r);
  (void)reader->Seek(0, Whence::kStart);
  auto coded = std::dynamic_pointer_cast<const zarqerr::CodedError>(r.Error);
  const bool eof = coded && IsEOF(coded->OrigErr());
  // Text that does not decode as an error document means the operation succeeded, so the failure
  // just recorded is withdrawn.
  if (coded && coded->Code() == "SerializationError" && !eof) {
    r.Error = nullptr;
    return;
  }
  // Later handlers that judge by status now see a server failure, while r.Error keeps the status
  // SetFailure copied before.
  resp.StatusCode = eof ? 500 : 503;
}

void unmarshalError(request::Request& r) {
  // Without a response there is nothing to decode, and the error already in r.Error stands.
  if (!r.HTTPResponse) return;
  // A success answer whose headers failed to decode holds no error document.
  if (!protocol::IsDecodingFailure(r)) unmarshalErrorBody(r);
  DrainAndClose(*r.HTTPResponse);
}

// Adds the host id to a request failure and leaves other errors, or none, alone. It must stand
// behind the handler that creates the failure, hence its place at the end of both lists that use
// it.
const request::NamedHandler RequestFailureWrapperHandler{
    "zarqsdk.kvarn.errorHandler", [](request::Request& r) {
      auto failure = std::dynamic_pointer_cast<const zarqerr::RequestFailure>(r.Error);
      if (!failure) return;
      std::string host_id = r.HTTPResponse ? r.HTTPResponse->Header.Get("X-Qvo-Id-2") : "";
      r.Error = internal::kvarnshared::kvarnerr::NewRequestFailure(std::move(failure),
                                                                   std::move(host_id));
    }};

void defaultInitClientFn(client::Client& c) {
  // The older boolean counts only while the newer setting is unset: unset with true gives
  // kEnabled, unset with false or no value gives kDisabled.
  if (c.Config.UseDualStackEndpoint == DualStackEndpointState::kUnset) {
    c.Config.UseDualStackEndpoint = c.Config.UseDualStack.value_or(false)
                                        ? DualStackEndpointState::kEnabled
                                        : DualStackEndpointState::kDisabled;
  }
  // At the front, so the endpoint is settled before the rest of Build works on the request.
  c.Handlers.Build.PushFront(zarq::service::kvarn::endpointHandler);
  c.Handlers.Validate.PushBack(validateSSERequiresSSL);
  // At the back, so that these see the key and digest headers earlier Build handlers have written.
  c.Handlers.Build.PushBack(computeSSEKeyMD5);
  c.Handlers.Build.PushBack(computeCopySourceSSEKeyMD5);
  // The store's decoder replaces whatever the list held; left in place, an earlier decoder would
  // read the body first.
  c.Handlers.UnmarshalError.Clear();
  c.Handlers.UnmarshalError.PushBack(unmarshalError);
  c.Handlers.UnmarshalError.PushBackNamed(RequestFailureWrapperHandler);
}

void defaultInitRequestFn(request::Request& r) {
  const std::string& op = r.Operation.Name;
  if (r.HTTPRequest->Method == "PUT") {
    r.Handlers.Sign.PushBack(add100Continue);
  }
  if (op == "GetBucketLocation") {
    r.Handlers.Unmarshal.PushFront(buildGetBucketLocation);
  } else if (op == "CreateBucket") {
    r.Handlers.Validate.PushFront(populateLocationConstraint);
  } else if (op == "CopyObject" || op == "UploadPartCopy" || op == "CompleteMultipartUpload") {
    // The check goes ahead of the general decoder, which would otherwise consume the body, and the
    // wrapper goes last to add the host id to a failure found on the way.
    r.Handlers.Unmarshal.PushFront(copyMultipartStatusOKUnmarshalError);
    r.Handlers.Unmarshal.PushBackNamed(RequestFailureWrapperHandler);
  } else if (op == "PutObject" || op == "UploadPart") {
    r.Handlers.Build.PushBack(computeBodyHashes);
  } else if (op == "WriteGetObjectResponse") {
    // Pushed to the front after the client's own hook has run, so it comes ahead of
    // endpointHandler.
    r.Handlers.Build.PushFront(zarq::service::kvarn::buildWriteGetObjectResponseEndpoint);
  }
}

}  // namespace zarq::service::kvarn
