// The object store: buckets, objects, multipart uploads and listings.
#include <algorithm>
#include <charconv>
#include <fstream>

#include "testing/fakezarq/internal.h"

namespace fakezarq {
namespace {

// Answers object-store requests against the shared State: buckets, objects, listings, copies,
// queries and multipart uploads. HandleKvarn builds one Kvarn object per request, and its Handle
// method hashes upload bodies, takes the store's lock, finds the bucket and passes the request to
// the method for its operation. Put, copy and multipart completion all end in Store, which alone
// decides between memory and folder mode. A multipart upload lives in its bucket under a random id
// from its creation until it is completed or aborted. GetObject only prepares a function that
// fetches the bytes, and HandleKvarn runs it once the lock has been released.
constexpr std::string_view kXmlDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
// Upper bound of a page for both object listings and part listings. A larger value in the request
// is lowered to this one, not refused.
constexpr int kMaxKeys = 1000;
constexpr int kMaxPartNumber = 10000;

std::string OpenRoot(std::string_view name) { return KvarnOpenRoot(name); }

// FormatIso8601 gives whole seconds ending in "Z", so the last character is cut and a fixed
// fraction added: 2006-01-02T15:04:05Z becomes 2006-01-02T15:04:05.000Z.
std::string Iso8601Millis(Clock::time_point t) {
  std::string s = FormatIso8601(t);
  return s.substr(0, s.size() - 1) + ".000Z";
}

std::string QuotedMd5(std::string_view data) { return "\"" + Hex(Md5(data)) + "\""; }

// Lets entity tags be compared whether or not the client sent the quotes. The size test keeps a
// lone quote character from being taken for both the opening and the closing one.
std::string Unquote(std::string_view etag) {
  std::string s = Trim(etag);
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') s = s.substr(1, s.size() - 2);
  return s;
}

// The headers a write stores and later reads give back.
bool IsStoredHeader(std::string_view name) {
  std::string n = ToLower(name);
  static constexpr std::string_view kExact[] = {"cache-control",
                                                "content-disposition",
                                                "content-encoding",
                                                "content-language",
                                                "expires",
                                                "x-qvo-server-side-encryption",
                                                "x-qvo-server-side-encryption-zarq-kms-key-id",
                                                "x-qvo-server-side-encryption-context",
                                                "x-qvo-server-side-encryption-customer-algorithm",
                                                "x-qvo-server-side-encryption-customer-key-md5",
                                                "x-qvo-storage-class",
                                                "x-qvo-website-redirect-location",
                                                "x-qvo-tagging"};
  // The lower-cased copy serves the comparison alone; StoredHeaders keeps the header with the
  // spelling it arrived in.
  return n.starts_with("x-qvo-meta-") || n.starts_with("x-qvo-object-lock-") ||
         std::find(std::begin(kExact), std::end(kExact), n) != std::end(kExact);
}

std::vector<Header> StoredHeaders(const RawRequest& req) {
  std::vector<Header> out;
  for (const auto& h : req.headers) {
    if (IsStoredHeader(h.name)) out.push_back(h);
  }
  return out;
}

// Encryption headers that a write's answer repeats.
void EchoEncryption(Reply& r, const std::vector<Header>& headers) {
  for (const auto& h : headers) {
    // Matching by prefix also takes in the longer names, such as the key id, the context and the
    // customer key digest.
    if (ToLower(h.name).starts_with("x-qvo-server-side-encryption")) r.Set(h.name, h.value);
  }
}

std::optional<std::int64_t> ParseInt(std::string_view s) { return ParseDecimal(s); }

// Accepts 3 to 63 characters of lower-case letters, digits, "." and "-", with a letter or digit at
// both ends and no two dots in a row.
bool ValidBucketName(std::string_view name) {
  if (name.size() < 3 || name.size() > 63) return false;
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!alnum(name.front()) || !alnum(name.back())) return false;
  if (name.find("..") != std::string_view::npos) return false;
  int dots = 0;
  bool digits_and_dots = true;
  for (char c : name) {
    if (!alnum(c) && c != '.' && c != '-') return false;
    if (c == '.') ++dots;
    if (c != '.' && !(c >= '0' && c <= '9')) digits_and_dots = false;
  }
  return !(dots == 3 && digits_and_dots);
}

// Outcome of reading a Range header. When `present` is false the whole object is served; when it
// is true but `satisfiable` is false the answer is a 416. Otherwise `first` and `last` are byte
// offsets, both inclusive and inside the object.
struct ByteRange {
  bool present = false;
  bool satisfiable = true;
  std::int64_t first = 0, last = 0;
};

// One "bytes=" range; anything else is ignored, as the service does.
ByteRange ParseRange(std::string_view header, std::int64_t size) {
  ByteRange r;
  std::string h = Trim(header);
  if (!h.starts_with("bytes=") || h.find(',') != std::string::npos) return r;
  std::string_view range = std::string_view(h).substr(6);
  size_t dash = range.find('-');
  if (dash == std::string_view::npos) return r;
  std::string_view a = range.substr(0, dash), b = range.substr(dash + 1);
  // A suffix range counts from the end. For 10 bytes, "bytes=-4" gives 6 to 9, and "bytes=-20" is
  // held at 0 and gives the whole object. A suffix of zero bytes, or of an empty object, cannot be
  // satisfied.
  if (a.empty()) {
    auto n = ParseInt(b);
    if (!n || *n < 0) return r;
    r.present = true;
    if (*n == 0 || size == 0) {
      r.satisfiable = false;
      return r;
    }
    r.first = std::max<std::int64_t>(0, size - *n);
    r.last = size - 1;
    return r;
  }
  auto first = ParseInt(a);
  auto last = b.empty() ? std::optional<std::int64_t>(size - 1) : ParseInt(b);
  // The order of the two ends is tested only when the client named the second one. For 10 bytes,
  // "bytes=5-3" is ignored, but "bytes=12-" has its end filled in as 9 and must still get past
  // this line to be reported as unsatisfiable below.
  if (!first || !last || *first < 0 || (!b.empty() && *last < *first)) return r;
  r.present = true;
  if (*first >= size) {
    r.satisfiable = false;
    return r;
  }
  r.first = *first;
  // An end past the object is cut back: "bytes=4-100" of 10 bytes serves 4 to 9.
  r.last = std::min(*last, size - 1);
  return r;
}

// `count` bytes of a file from `first` (fewer when it is shorter).
std::string ReadFileRange(const std::string& path, std::int64_t first, std::int64_t count) {
  std::string out(static_cast<size_t>(count), '\0');
  std::ifstream in(path, std::ios::binary);
  in.seekg(first);
  in.read(out.data(), count);
  // The buffer was made for the full count, so it is cut to what was really read. A file that
  // cannot be opened gives an empty string.
  out.resize(static_cast<size_t>(in.gcount()));
  return out;
}

// State of a single request. It holds references to the exchange, the route and the shared state,
// so it must not outlive them. The private operation methods expect the store's lock to be held,
// and those that work within a bucket expect `bucket_` to be set; Handle sees to both.
class Kvarn {
 public:
  Kvarn(State& state, const Exchange& ex, const Route& route)
      : state_(state), ex_(ex), req_(ex.req), route_(route), params_(ParseQuery(req_.query)) {}

  // The order of the tests matters: operations that need no existing bucket come first, then the
  // bucket lookup, then the region check, and last the operations on the bucket found.
  Reply Handle() {
    // Digests of large bodies are taken, and a part's stored copy is made,
    // before the store's lock, so that parallel uploads are not serialized by
    // it: filling megabytes of fresh memory costs a page fault per page.
    if (route_.operation == "UploadPart" || route_.operation == "PutObject")
      body_md5_ = Md5(req_.body);
    if (route_.operation == "UploadPart")
      part_data_ = std::make_shared<const std::string>(req_.body);
    // Held until this method returns, so it also covers the calls into HandleKvarnConfig. The
    // mutex is not recursive, so nothing called from here may lock it again.
    std::lock_guard lock(state_.mu);
    const std::string& op = route_.operation;
    if (op == "ListBuckets") return ListBuckets();
    if (op == "CreateBucket") return CreateBucket();
    // This operation has no bucket in the store to look up, so it has to leave before the lookup,
    // which would answer 404.
    if (op == "WriteGetObjectResponse") return HandleKvarnConfig(state_, ex_, route_, nullptr);
    if (op.empty()) {
      return Error(501, "NotImplemented",
                   "A header you provided implies functionality that is not implemented");
    }
    auto it = state_.buckets.find(route_.bucket);
    if (it == state_.buckets.end()) {
      return Error(404, "NoSuchBucket", "The specified bucket does not exist");
    }
    bucket_ = &it->second;
    // Placed before the region check so that a client that does not know the bucket's region can
    // ask for it with a signature for another one.
    if (op == "GetBucketLocation") return GetBucketLocation();
    // Unsigned requests carry no region to compare and pass. A mismatch is answered with the
    // bucket's real region in a header, from which a client can sign again.
    if (state_.config.check_bucket_region && ex_.sig.is_signed() &&
        ex_.sig.region != bucket_->region) {
      Reply r = Error(301, "PermanentRedirect",
                      "The bucket you are attempting to access must be addressed using the "
                      "specified endpoint. Please send all future requests to this endpoint.");
      r.Set("x-qvo-bucket-region", bucket_->region);
      return r;
    }
    if (op == "HeadBucket") return HeadBucket();
    if (op == "DeleteBucket") return DeleteBucket();
    if (op == "ListObjects") return ListObjects(false);
    if (op == "ListObjectsV2") return ListObjects(true);
    if (op == "PutObject") return PutObject();
    if (op == "CopyObject") return CopyObject();
    if (op == "GetObject" || op == "HeadObject") return GetObject();
    if (op == "DeleteObject") return DeleteObject();
    if (op == "CreateMultipartUpload") return CreateMultipartUpload();
    if (op == "UploadPart") return UploadPart();
    if (op == "CompleteMultipartUpload") return CompleteMultipartUpload();
    if (op == "AbortMultipartUpload") return AbortMultipartUpload();
    if (op == "ListParts") return ListParts();
    if (op == "SelectObjectContent") return SelectObjectContent();
    if (!KvarnConfigOperation(req_, route_).empty()) {
      return HandleKvarnConfig(state_, ex_, route_, bucket_);
    }
    return Error(501, "NotImplemented",
                 "A header you provided implies functionality that is not implemented");
  }

 private:
  Reply Error(int status, std::string_view code, std::string_view message) const {
    return ErrorReply(Service::kKvarn, status, code, message, ex_.request_id);
  }

  Reply Ok(int status = 200) const { return KvarnReply(ex_.request_id, status); }

  Reply Xml(std::string body) const {
    return KvarnReply(ex_.request_id, 200, "application/xml", std::move(body));
  }

  std::string Param(std::string_view key) const { return QueryValue(params_, key).value_or(""); }

  // The id is a hash of the configured account id, so it is the same in each answer for one
  // configuration.
  std::string OwnerXml() const {
    return "<Owner>" + Elem("ID", Hex(Sha256(state_.config.account_id))) +
           Elem("DisplayName", "fakezarq") + "</Owner>";
  }

  // Checks Content-Md5 against the body; an answer when it fails.
  std::optional<Reply> CheckContentMd5() const {
    const std::string* md5 = req_.Find("Content-Md5");
    // The header is optional: without it nothing is compared.
    if (md5 == nullptr) return std::nullopt;
    auto raw = Base64Decode(Trim(*md5));
    // An MD5 digest is 16 bytes. Text that is not Base64 or decodes to another length is a
    // malformed header, which gets a different error code from a well-formed digest that does not
    // match.
    if (!raw || raw->size() != 16) {
      return Error(400, "InvalidDigest", "The Content-MD5 you specified was invalid.");
    }
    if (*raw != BodyMd5()) {
      return Error(400, "BadDigest",
                   "The Content-MD5 you specified did not match what we received.");
    }
    return std::nullopt;
  }

  // Wraps a single buffer as a one-piece list, so that both forms share the code below. The string
  // is moved, not copied again.
  zarq::base::Error Store(const std::string& key, std::string data, std::string etag,
                          std::string content_type, std::vector<Header> headers) {
    auto whole = std::make_shared<const std::string>(std::move(data));
    return Store(key, {whole}, std::move(etag), std::move(content_type), std::move(headers));
  }

  // The object made of `pieces` in order. In folder mode they go to the file
  // one after the other: an object of gigabytes is never joined in memory.
  zarq::base::Error Store(const std::string& key,
                          const std::vector<std::shared_ptr<const std::string>>& pieces,
                          std::string etag, std::string content_type, std::vector<Header> headers) {
    StoredObject obj;
    obj.size = 0;
    for (const auto& p : pieces) obj.size += static_cast<std::int64_t>(p->size());
    obj.etag = std::move(etag);
    obj.modified = ex_.now;
    obj.content_type = std::move(content_type);
    obj.headers = std::move(headers);
    // Folder mode leaves `data` null, and that null is what later tells GetObject to read the
    // file. The size is kept in the entry, so ranges can be worked out without touching the file.
    if (!state_.config.storage_dir.empty()) {
      std::vector<std::string_view> views;
      for (const auto& p : pieces) views.emplace_back(*p);
      if (auto err = state_.WriteObjectFile(route_.bucket, key, views)) return err;
    } else if (pieces.size() == 1) {
      obj.data = pieces.front();
    } else {
      std::string data;
      data.reserve(static_cast<size_t>(obj.size));
      for (const auto& p : pieces) data += *p;
      obj.data = std::make_shared<const std::string>(std::move(data));
    }
    // The entry is replaced only after the file was written, so a failed write leaves the earlier
    // entry for the key in the map. A null result means success.
    bucket_->objects[key] = std::move(obj);
    return nullptr;
  }

  Reply ListBuckets() const {
    std::string body = OpenRoot("ListAllMyBucketsResult") + OwnerXml() + "<Buckets>";
    for (const auto& [name, b] : state_.buckets) {
      body += "<Bucket>" + Elem("Name", name) + Elem("CreationDate", Iso8601Millis(b.created)) +
              "</Bucket>";
    }
    return Xml(body + "</Buckets></ListAllMyBucketsResult>");
  }

  // The checks run from the name to the body, then the region, then whether the bucket exists, so
  // a request with several problems reports the first in that order.
  Reply CreateBucket() {
    if (!ValidBucketName(route_.bucket)) {
      return Error(400, "InvalidBucketName", "The specified bucket is not valid.");
    }
    std::string constraint;
    // A blank body is the same as one without a LocationConstraint: the bucket goes to the home
    // region.
    if (!Trim(req_.body).empty()) {
      auto doc = ParseXml(req_.body);
      if (!doc) {
        return Error(400, "MalformedXML",
                     "The XML you provided was not well-formed or did not validate against our "
                     "published schema");
      }
      if (const XmlNode* c = doc->Child("LocationConstraint")) constraint = Trim(c->text);
    }
    std::string region = constraint.empty() ? state_.config.home_region : constraint;
    // A signed request must be signed for the region the bucket will live in. Leaving out the
    // constraint while signing for a region other than home therefore fails too, with its own
    // message.
    if (ex_.sig.is_signed() && region != ex_.sig.region) {
      return Error(400, "IllegalLocationConstraintException",
                   constraint.empty()
                       ? "The unspecified location constraint is incompatible for the region "
                         "specific endpoint this request was sent to."
                       : "The " + constraint +
                             " location constraint is incompatible for the region specific "
                             "endpoint this request was sent to.");
    }
    if (state_.buckets.count(route_.bucket)) {
      return Error(409, "BucketAlreadyOwnedByYou",
                   "Your previous request to create the named bucket succeeded and you already "
                   "own it.");
    }
    state_.buckets[route_.bucket] = Bucket{region, ex_.now, {}, {}};
    if (auto err = state_.MakeBucketFolder(route_.bucket)) {
      return Error(500, "InternalError", zarq::base::ErrorText(err));
    }
    Reply r = Ok();
    r.Set("Location", "/" + route_.bucket);
    return r;
  }

  Reply GetBucketLocation() const {
    std::string body = std::string(kXmlDeclaration);
    // The home region is reported as an empty element, not by name, so a client has to read an
    // empty answer as the home region.
    if (bucket_->region == state_.config.home_region) {
      body += "<LocationConstraint xmlns=\"" + std::string(kKvarnNamespace) + "\"/>";
    } else {
      // `body` already begins with the XML declaration, and OpenRoot adds one as well, so the
      // second is cut off; a declaration may stand only at the start of a document.
      body += OpenRoot("LocationConstraint").substr(kXmlDeclaration.size()) +
              XmlEscape(bucket_->region) + "</LocationConstraint>";
    }
    return Xml(body);
  }

  Reply HeadBucket() const {
    Reply r = Ok();
    r.Set("x-qvo-bucket-region", bucket_->region);
    return r;
  }

  Reply DeleteBucket() {
    if (!bucket_->objects.empty()) {
      return Error(409, "BucketNotEmpty", "The bucket you tried to delete is not empty");
    }
    // `bucket_` points into the entry erased here and must not be used after this line.
    state_.buckets.erase(route_.bucket);
    return Ok(204);
  }

  // One page of a listing. `contents` points into the bucket's map, so it is valid only while the
  // lock is held and the objects are unchanged.
  struct Listing {
    std::vector<std::pair<const std::string*, const StoredObject*>> contents;
    std::vector<std::string> prefixes;
    bool truncated = false;
    std::string last;  // last key or prefix listed
  };

  // Walks the sorted keys once and folds those that share the text up to the delimiter into one
  // prefix. With keys a/1, a/2, b, c/1, delimiter "/" and a limit of 2, the page holds prefix a/
  // and key b; c/1 then finds the page full, so it is truncated with `last` = b.
  Listing Collect(const std::string& prefix, const std::string& delimiter, const std::string& after,
                  std::int64_t max_keys) const {
    Listing out;
    std::int64_t count = 0;
    // Starts strictly after `after`, or at the first key with the prefix when `after` sorts before
    // it, so keys outside the prefix are not walked through.
    auto it = after >= prefix ? bucket_->objects.upper_bound(after)
                              : bucket_->objects.lower_bound(prefix);
    for (; it != bucket_->objects.end(); ++it) {
      const std::string& key = it->first;
      // Keys with the same prefix stand together in the sorted map, so the first one without it
      // ends the walk.
      if (!key.starts_with(prefix)) break;
      std::string common;
      if (!delimiter.empty()) {
        size_t pos = key.find(delimiter, prefix.size());
        if (pos != std::string::npos) common = key.substr(0, pos + delimiter.size());
      }
      if (!common.empty()) {
        // Skips keys whose prefix was already listed, on this page or an earlier one. If the last
        // page ended with a/, the walk resumes at a/1, whose prefix a/ is not greater than
        // `after`. This comes before the limit test, so leftovers of a listed prefix do not make a
        // page count as truncated.
        if ((!after.empty() && common <= after) ||
            (!out.prefixes.empty() && out.prefixes.back() == common)) {
          continue;
        }
      }
      // The limit is tested only once another entry is known to exist, so a page that is exactly
      // full at the end of the bucket is not marked truncated.
      if (count == max_keys) {
        out.truncated = true;
        break;
      }
      ++count;
      if (!common.empty()) {
        out.prefixes.push_back(common);
        out.last = common;
      } else {
        out.contents.emplace_back(&key, &it->second);
        out.last = key;
      }
    }
    return out;
  }

  // Both versions of the listing share Collect and differ in how a page is continued: version 1
  // passes a plain marker, version 2 a token that is the Base64 form of the last key or prefix
  // listed.
  Reply ListObjects(bool v2) const {
    const std::string prefix = Param("prefix"), delimiter = Param("delimiter");
    const bool url = Param("encoding-type") == "url";
    auto enc = [&](const std::string& s) { return url ? UriEncode(s, true) : s; };
    std::int64_t max_keys = kMaxKeys;
    if (auto mk = QueryValue(params_, "max-keys")) {
      auto v = ParseInt(*mk);
      if (!v || *v < 0)
        return Error(400, "InvalidArgument",
                     "Provided max-keys not an integer or within integer range");
      max_keys = std::min<std::int64_t>(*v, kMaxKeys);
    }
    std::string after;
    const auto token = QueryValue(params_, "continuation-token");
    // When a token is given it sets the position, and start-after is merely repeated in the
    // answer. An empty or undecodable token is an error, not a restart from the beginning.
    if (v2 && token) {
      auto decoded = Base64Decode(*token);
      if (!decoded || decoded->empty()) {
        return Error(400, "InvalidArgument", "The continuation token provided is incorrect");
      }
      after = *decoded;
    } else {
      after = Param(v2 ? "start-after" : "marker");
    }
    Listing l = Collect(prefix, delimiter, after, max_keys);
    // Version 1 always names the owner; version 2 does so only on request.
    const bool owner = !v2 || Param("fetch-owner") == "true";

    std::string body =
        OpenRoot("ListBucketResult") + Elem("Name", route_.bucket) + Elem("Prefix", enc(prefix));
    if (v2) {
      if (token) body += Elem("ContinuationToken", *token);
      if (!Param("start-after").empty()) body += Elem("StartAfter", enc(Param("start-after")));
      body += Elem("KeyCount", std::to_string(l.contents.size() + l.prefixes.size()));
    } else {
      body += Elem("Marker", enc(after));
    }
    body += Elem("MaxKeys", std::to_string(max_keys));
    if (!delimiter.empty()) body += Elem("Delimiter", enc(delimiter));
    if (url) body += Elem("EncodingType", "url");
    body += Elem("IsTruncated", l.truncated ? "true" : "false");
    if (l.truncated) {
      if (v2) {
        body += Elem("NextContinuationToken", Base64Encode(l.last));
      } else if (!delimiter.empty()) {
        body += Elem("NextMarker", enc(l.last));
      }
    }
    for (const auto& [key, obj] : l.contents) {
      body += "<Contents>" + Elem("Key", enc(*key)) +
              Elem("LastModified", Iso8601Millis(obj->modified)) + Elem("ETag", obj->etag) +
              Elem("Size", std::to_string(obj->size)) + (owner ? OwnerXml() : "") +
              Elem("StorageClass", "STANDARD") + "</Contents>";
    }
    for (const auto& p : l.prefixes) {
      body += "<CommonPrefixes>" + Elem("Prefix", enc(p)) + "</CommonPrefixes>";
    }
    return Xml(body + "</ListBucketResult>");
  }

  // The digest is checked before anything is stored, so a damaged body leaves an existing object
  // as it was.
  Reply PutObject() {
    if (auto bad = CheckContentMd5()) return *bad;
    std::string etag = "\"" + Hex(BodyMd5()) + "\"";
    std::vector<Header> headers = StoredHeaders(req_);
    if (auto err = Store(route_.key, req_.body, etag, req_.Get("Content-Type"), headers)) {
      return Error(500, "InternalError", zarq::base::ErrorText(err));
    }
    Reply r = Ok();
    r.Set("ETag", etag);
    EchoEncryption(r, headers);
    return r;
  }

  // The source header holds a bucket and a key. "/photos/a/b.txt?versionId=3" loses its version
  // and leading slash and splits at the first remaining slash into bucket "photos" and key
  // "a/b.txt"; later slashes belong to the key.
  Reply CopyObject() {
    std::string source = PercentDecode(req_.Get("x-qvo-copy-source"), false);
    if (size_t q = source.find("?versionId="); q != std::string::npos) source.resize(q);
    if (source.starts_with('/')) source.erase(0, 1);
    size_t slash = source.find('/');
    if (slash == std::string::npos || slash == 0 || slash + 1 == source.size()) {
      return Error(400, "InvalidArgument", "Copy Source must mention the source bucket and key");
    }
    std::string src_bucket = source.substr(0, slash), src_key = source.substr(slash + 1);
    auto b = state_.buckets.find(src_bucket);
    if (b == state_.buckets.end()) {
      return Error(404, "NoSuchBucket", "The specified bucket does not exist");
    }
    auto o = b->second.objects.find(src_key);
    if (o == b->second.objects.end())
      return Error(404, "NoSuchKey", "The specified key does not exist.");
    auto data = state_.ReadObject(src_bucket, src_key, o->second);
    if (!data) return Error(500, "InternalError", "stored object cannot be read");
    // Without REPLACE the copy takes over the source's content type and stored headers; with it,
    // both come from this request and the source's are dropped.
    bool replace = EqualsIgnoreCase(req_.Get("x-qvo-metadata-directive"), "REPLACE");
    std::string content_type = replace ? req_.Get("Content-Type") : o->second.content_type;
    std::vector<Header> headers = replace ? StoredHeaders(req_) : o->second.headers;
    // Computed from the bytes, not taken from the source: a copy of a multipart object gets a
    // plain MD5 tag without the part count. It must come before the data is moved into Store.
    std::string etag = QuotedMd5(*data);
    if (auto err = Store(route_.key, std::move(*data), etag, content_type, headers)) {
      return Error(500, "InternalError", zarq::base::ErrorText(err));
    }
    return Xml(OpenRoot("CopyObjectResult") + Elem("LastModified", Iso8601Millis(ex_.now)) +
               Elem("ETag", etag) + "</CopyObjectResult>");
  }

  // HEAD gets the same answer; the transport leaves its body out.
  Reply GetObject() const {
    auto it = bucket_->objects.find(route_.key);
    if (it == bucket_->objects.end()) {
      return Error(404, "NoSuchKey", "The specified key does not exist.");
    }
    const StoredObject& obj = it->second;
    const std::int64_t size = obj.size;
    Reply r = Ok();
    ByteRange range;
    if (const std::string* h = req_.Find("Range")) range = ParseRange(*h, size);
    if (range.present && !range.satisfiable) {
      r = Error(416, "InvalidRange", "The requested range is not satisfiable");
      r.Set("Content-Range", "bytes */" + std::to_string(size));
      return r;
    }
    r.Set("ETag", obj.etag);
    r.Set("Last-Modified", FormatHttpDate(obj.modified));
    r.Set("Accept-Ranges", "bytes");
    for (const auto& h : obj.headers) r.Set(h.name, h.value);
    r.content_type = obj.content_type.empty() ? "binary/octet-stream" : obj.content_type;
    if (range.present) {
      r.status = 206;
      r.Set("Content-Range", "bytes " + std::to_string(range.first) + "-" +
                                 std::to_string(range.last) + "/" + std::to_string(size));
    }
    // The bytes are copied after the lock is let go: from the shared value in
    // memory, or from the object's file.
    const std::int64_t first = range.present ? range.first : 0;
    // Both ends are inclusive, hence the added one: 6 to 9 is 4 bytes.
    const std::int64_t count = range.present ? range.last - range.first + 1 : size;
    if (obj.data) {
      // The shared pointer is captured by value, so the bytes stay alive even if the object is
      // overwritten or deleted before this runs. The function must not refer to `obj`, which the
      // lock protects.
      r.body_fn = [data = obj.data, first, count] {
        return data->substr(static_cast<size_t>(first), static_cast<size_t>(count));
      };
    } else {
      r.body_fn = [file = state_.ObjectFile(route_.bucket, route_.key), first, count] {
        return ReadFileRange(file, first, count);
      };
    }
    return r;
  }

  Reply SelectObjectContent() const {
    auto it = bucket_->objects.find(route_.key);
    if (it == bucket_->objects.end()) {
      return Error(404, "NoSuchKey", "The specified key does not exist.");
    }
    // The object is read whole while the lock is held, unlike in GetObject, since the query runs
    // over all its bytes.
    auto data = state_.ReadObject(route_.bucket, route_.key, it->second);
    if (!data) return Error(500, "InternalError", "stored object cannot be read");
    return SelectAnswer(*data, req_.body, ex_.request_id);
  }

  // A key that does not exist also gets 204, so deleting twice succeeds; the file is removed only
  // when an entry was.
  Reply DeleteObject() {
    if (bucket_->objects.erase(route_.key) && !state_.config.storage_dir.empty()) {
      state_.RemoveObjectFile(route_.bucket, route_.key);
    }
    return Ok(204);
  }

  // Finds the upload named by the uploadId parameter. An id that belongs to another key counts as
  // unknown. `failure` is filled in only when null is returned, and the pointer holds until the
  // upload is erased.
  Upload* FindUpload(Reply& failure) {
    auto it = bucket_->uploads.find(Param("uploadId"));
    if (it == bucket_->uploads.end() || it->second.key != route_.key) {
      failure = Error(404, "NoSuchUpload",
                      "The specified upload does not exist. The upload ID may be invalid, or the "
                      "upload may have been aborted or completed.");
      return nullptr;
    }
    return &it->second;
  }

  Reply CreateMultipartUpload() {
    std::string id = RandomText(48, kAlnum);
    Upload& u = bucket_->uploads[id];
    u.key = route_.key;
    u.initiated = ex_.now;
    // Content type and headers are fixed here, since the finished object takes them from the
    // upload and not from the request that completes it.
    u.content_type = req_.Get("Content-Type");
    u.headers = StoredHeaders(req_);
    Reply r =
        Xml(OpenRoot("InitiateMultipartUploadResult") + Elem("Bucket", route_.bucket) +
            Elem("Key", route_.key) + Elem("UploadId", id) + "</InitiateMultipartUploadResult>");
    EchoEncryption(r, u.headers);
    return r;
  }

  Reply UploadPart() {
    auto number = ParseInt(Param("partNumber"));
    if (!number || *number < 1 || *number > kMaxPartNumber) {
      return Error(400, "InvalidArgument",
                   "Part number must be an integer between 1 and 10000, inclusive");
    }
    Reply failure;
    Upload* u = FindUpload(failure);
    if (!u) return failure;
    if (auto bad = CheckContentMd5()) return *bad;
    StoredPart part;
    part.md5 = BodyMd5();
    part.etag = "\"" + Hex(part.md5) + "\"";
    part.modified = ex_.now;
    // Handle made this copy before taking the lock; here only the pointer changes hands.
    part.data = std::move(part_data_);
    Reply r = Ok();
    r.Set("ETag", part.etag);
    EchoEncryption(r, u->headers);
    // Sending the same part number again replaces the earlier part.
    u->parts[static_cast<int>(*number)] = std::move(part);
    return r;
  }

  // Validates the client's list against the stored parts before changing anything, so a rejected
  // list leaves the upload in place to be tried again.
  Reply CompleteMultipartUpload() {
    Reply failure;
    Upload* u = FindUpload(failure);
    if (!u) return failure;
    Reply malformed = Error(400, "MalformedXML",
                            "The XML you provided was not well-formed or did not validate "
                            "against our published schema");
    auto doc = ParseXml(req_.body);
    if (!doc || doc->name != "CompleteMultipartUpload") return malformed;
    std::vector<std::pair<int, std::string>> listed;
    for (const auto& p : doc->children) {
      if (p.name != "Part") continue;
      const XmlNode* num = p.Child("PartNumber");
      const XmlNode* etag = p.Child("ETag");
      auto n = num ? ParseInt(Trim(num->text)) : std::nullopt;
      if (!n || !etag) return malformed;
      listed.emplace_back(static_cast<int>(*n), Unquote(etag->text));
    }
    if (listed.empty()) return malformed;
    for (size_t i = 1; i < listed.size(); ++i) {
      // Equal numbers fail as well as descending ones. The check below relies on this: strictly
      // rising numbers that start at 1 and end at the count must be exactly 1 to n, whereas 1, 2,
      // 4 ends at 4 with a count of 3.
      if (listed[i].first <= listed[i - 1].first) {
        return Error(400, "InvalidPartOrder",
                     "The list of parts was not in ascending order. Parts must be ordered by part "
                     "number.");
      }
    }
    // Every stored part must be listed, and parts are numbered from 1 without
    // gaps: an object never silently lacks a part its uploader sent.
    if (listed.size() != u->parts.size() || listed.front().first != 1 ||
        listed.back().first != static_cast<int>(listed.size())) {
      return Error(400, "InvalidPart",
                   "The list of parts does not name every uploaded part, numbered from 1 without "
                   "gaps.");
    }
    std::vector<std::shared_ptr<const std::string>> pieces;
    std::string digests;
    for (size_t i = 0; i < listed.size(); ++i) {
      auto it = u->parts.find(listed[i].first);
      // Equal counts do not prove equal numbers: with parts 1 and 3 stored and 1 and 2 listed, the
      // lookup of 2 fails here. The tag must match too, so a part replaced by different bytes
      // since the client noted its tag is caught.
      if (it == u->parts.end() || Unquote(it->second.etag) != listed[i].second) {
        return Error(400, "InvalidPart",
                     "One or more of the specified parts could not be found. The part may not "
                     "have been uploaded, or the specified entity tag may not have matched the "
                     "part's entity tag.");
      }
      // The last part may be of any size, and so may an only part.
      if (i + 1 < listed.size() &&
          static_cast<std::int64_t>(it->second.data->size()) < state_.config.min_part_size) {
        return Error(400, "EntityTooSmall",
                     "Your proposed upload is smaller than the minimum allowed object size.");
      }
      pieces.push_back(it->second.data);
      digests += it->second.md5;
    }
    // The tag is the MD5 of the parts' raw digests set end to end, not of the object's bytes,
    // followed by the part count: three parts hash 48 bytes and end in "-3".
    std::string etag = "\"" + Hex(Md5(digests)) + "-" + std::to_string(listed.size()) + "\"";
    std::string key = u->key;
    std::string content_type = u->content_type;
    std::vector<Header> headers = u->headers;
    // Ends the life of `u`, which is why key, content type and headers were copied above. The part
    // data survives through the shared pointers in `pieces`.
    bucket_->uploads.erase(Param("uploadId"));
    if (auto err = Store(key, pieces, etag, content_type, headers)) {
      return Error(500, "InternalError", zarq::base::ErrorText(err));
    }
    std::string location = std::string(req_.tls ? "https://" : "http://") + req_.Get("Host") + "/" +
                           UriEncode(route_.bucket, false) + "/" + UriEncode(key, true);
    Reply r = Xml(OpenRoot("CompleteMultipartUploadResult") + Elem("Location", location) +
                  Elem("Bucket", route_.bucket) + Elem("Key", key) + Elem("ETag", etag) +
                  "</CompleteMultipartUploadResult>");
    EchoEncryption(r, headers);
    return r;
  }

  Reply AbortMultipartUpload() {
    Reply failure;
    if (!FindUpload(failure)) return failure;
    bucket_->uploads.erase(Param("uploadId"));
    return Ok(204);
  }

  // Pages by part number: with parts 1 to 3 and max-parts 2, the first page lists 1 and 2, is
  // truncated and gives 2 as the next marker, from which the second page starts at 3.
  Reply ListParts() {
    Reply failure;
    Upload* u = FindUpload(failure);
    if (!u) return failure;
    std::int64_t max_parts = kMaxKeys, marker = 0;
    if (auto v = QueryValue(params_, "max-parts")) {
      auto n = ParseInt(*v);
      if (!n || *n < 0) return Error(400, "InvalidArgument", "max-parts must be an integer");
      max_parts = std::min<std::int64_t>(*n, kMaxKeys);
    }
    if (auto v = QueryValue(params_, "part-number-marker")) {
      auto n = ParseInt(*v);
      if (!n || *n < 0)
        return Error(400, "InvalidArgument", "part-number-marker must be an integer");
      marker = *n;
    }
    std::string parts;
    // `last` starts at the marker, so an empty page hands back the position it was given.
    std::int64_t count = 0, last = marker;
    bool truncated = false;
    for (auto it = u->parts.upper_bound(static_cast<int>(marker)); it != u->parts.end(); ++it) {
      if (count == max_parts) {
        truncated = true;
        break;
      }
      ++count;
      last = it->first;
      parts += "<Part>" + Elem("PartNumber", std::to_string(it->first)) +
               Elem("LastModified", Iso8601Millis(it->second.modified)) +
               Elem("ETag", it->second.etag) +
               Elem("Size", std::to_string(it->second.data->size())) + "</Part>";
    }
    std::string initiator = OwnerXml();
    // Reuses the owner element under another name: the opening tag "<Owner>" is 7 characters and
    // the closing one 8. A change to the outer tags in OwnerXml must be followed here.
    initiator.replace(0, 7, "<Initiator>");
    initiator.replace(initiator.size() - 8, 8, "</Initiator>");
    return Xml(OpenRoot("ListPartsResult") + Elem("Bucket", route_.bucket) + Elem("Key", u->key) +
               Elem("UploadId", Param("uploadId")) + initiator + OwnerXml() +
               Elem("StorageClass", "STANDARD") + Elem("PartNumberMarker", std::to_string(marker)) +
               Elem("NextPartNumberMarker", std::to_string(last)) +
               Elem("MaxParts", std::to_string(max_parts)) +
               Elem("IsTruncated", truncated ? "true" : "false") + parts + "</ListPartsResult>");
  }

  // The MD5 digest of the request body, taken once.
  const std::string& BodyMd5() const {
    // An MD5 digest is never empty, so an empty string marks one not yet taken. For UploadPart and
    // PutObject, Handle has filled it in before the lock.
    if (body_md5_.empty()) body_md5_ = Md5(req_.body);
    return body_md5_;
  }

  State& state_;
  const Exchange& ex_;
  // Must stay declared before `params_`: members are initialized in declaration order, and
  // `params_` is parsed from this request's query.
  const RawRequest& req_;
  const Route& route_;
  const std::vector<QueryParam> params_;
  // Null until Handle has found the bucket; ListBuckets and CreateBucket run without it.
  Bucket* bucket_ = nullptr;
  mutable std::string body_md5_;
  // Set for UploadPart alone, and emptied when the part is stored.
  std::shared_ptr<const std::string> part_data_;
};

}  // namespace

Reply KvarnReply(const std::string& request_id, int status, std::string content_type,
                 std::string body) {
  Reply r;
  r.status = status;
  r.Set("X-Qvo-Request-Id", request_id);
  // Derived from the request id, so the same id always gives the same second id.
  r.Set("X-Qvo-Id-2", Base64Encode(Sha256(request_id)));
  r.content_type = std::move(content_type);
  r.body = std::move(body);
  return r;
}

std::string KvarnOpenRoot(std::string_view name) {
  return std::string(kXmlDeclaration) + "<" + std::string(name) + " xmlns=\"" +
         std::string(kKvarnNamespace) + "\">";
}

// Accepts a minus sign, so callers that need a natural number test the sign themselves. An empty
// text, a leading "+" or blank, or a value beyond 64 bits gives none.
std::optional<std::int64_t> ParseDecimal(std::string_view s) {
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The end test rejects trailing characters: "12a" would otherwise be read as 12.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

Reply HandleKvarn(State& state, const Exchange& ex, const Route& route) {
  Reply r = Kvarn(state, ex, route).Handle();
  // Handle has returned, and its lock with it, so copying or reading a large body here does not
  // hold up other requests. The function is cleared afterwards because `body` now holds its
  // result.
  if (r.body_fn) {
    r.body = r.body_fn();
    r.body_fn = nullptr;
  }
  return r;
}

}  // namespace fakezarq
