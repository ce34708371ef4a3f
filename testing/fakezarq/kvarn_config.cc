// The object store's configuration documents (kept per bucket and per
// object as they were put, read back by the matching get and listed by the
// listings), batch deletes, restores, torrents, object attributes, part
// copies, version and upload listings, and WriteGetObjectResponse (queries
// are select.cc's).
#include <algorithm>

#include "testing/fakezarq/internal.h"

namespace fakezarq {
namespace {

// A bucket sub-resource: its operations (get, put, delete; "" when the
// service has none) and the error of a get when nothing was put ("" when a
// default document answers instead).
struct BucketSetting {
  // Serves both as the query parameter that selects the row and as the key, or key prefix, under
  // which the document is stored. Renaming it changes both.
  std::string_view resource;
  // An empty name makes SettingOperation return nothing for that method, which Setting turns into
  // a 405.
  std::string_view get, put, del;
  // A row with a get and an empty code here needs its own branch in DefaultDocument, or a get
  // falls through to the accelerate document there.
  std::string_view missing_code;
  std::string_view missing_message;
  // A non-empty name also marks the setting as one that stores a document per id, so Handle then
  // demands an id for everything but the listing.
  std::string_view list = {};  // listing of the configurations with ids
  // Middle part of the listing's root element: "MetricsConfiguration" gives
  // ListBucketMetricsConfigurationResult.
  std::string_view list_element = {};
};

// Rows that stop after the message leave both list fields empty through their default
// initializers, which means one document per bucket.
constexpr BucketSetting kBucketSettings[] = {
    {"accelerate", "GetBucketAccelerateConfiguration", "PutBucketAccelerateConfiguration", "", "",
     ""},
    {"acl", "GetBucketAcl", "PutBucketAcl", "", "", ""},
    {"analytics", "GetBucketAnalyticsConfiguration", "PutBucketAnalyticsConfiguration",
     "DeleteBucketAnalyticsConfiguration", "NoSuchConfiguration",
     "The specified configuration does not exist.", "ListBucketAnalyticsConfigurations",
     "AnalyticsConfiguration"},
    {"cors", "GetBucketCors", "PutBucketCors", "DeleteBucketCors", "NoSuchCORSConfiguration",
     "The CORS configuration does not exist"},
    {"encryption", "GetBucketEncryption", "PutBucketEncryption", "DeleteBucketEncryption",
     "ServerSideEncryptionConfigurationNotFoundError",
     "The server side encryption configuration was not found"},
    {"inventory", "GetBucketInventoryConfiguration", "PutBucketInventoryConfiguration",
     "DeleteBucketInventoryConfiguration", "NoSuchConfiguration",
     "The specified configuration does not exist.", "ListBucketInventoryConfigurations",
     "InventoryConfiguration"},
    {"lifecycle", "GetBucketLifecycleConfiguration", "PutBucketLifecycleConfiguration",
     "DeleteBucketLifecycle", "NoSuchLifecycleConfiguration",
     "The lifecycle configuration does not exist"},
    {"logging", "GetBucketLogging", "PutBucketLogging", "", "", ""},
    {"metrics", "GetBucketMetricsConfiguration", "PutBucketMetricsConfiguration",
     "DeleteBucketMetricsConfiguration", "NoSuchConfiguration",
     "The specified configuration does not exist.", "ListBucketMetricsConfigurations",
     "MetricsConfiguration"},
    {"notification", "GetBucketNotificationConfiguration", "PutBucketNotificationConfiguration", "",
     "", ""},
    {"object-lock", "GetObjectLockConfiguration", "PutObjectLockConfiguration", "",
     "ObjectLockConfigurationNotFoundError",
     "Object Lock configuration does not exist for this bucket"},
    {"ownershipControls", "GetBucketOwnershipControls", "PutBucketOwnershipControls",
     "DeleteBucketOwnershipControls", "OwnershipControlsNotFoundError",
     "The bucket ownership controls were not found"},
    {"policy", "GetBucketPolicy", "PutBucketPolicy", "DeleteBucketPolicy", "NoSuchBucketPolicy",
     "The bucket policy does not exist"},
    {"policyStatus", "GetBucketPolicyStatus", "", "", "", ""},
    {"publicAccessBlock", "GetPublicAccessBlock", "PutPublicAccessBlock", "DeletePublicAccessBlock",
     "NoSuchPublicAccessBlockConfiguration", "The public access block configuration was not found"},
    {"replication", "GetBucketReplication", "PutBucketReplication", "DeleteBucketReplication",
     "ReplicationConfigurationNotFoundError", "The replication configuration was not found"},
    {"requestPayment", "GetBucketRequestPayment", "PutBucketRequestPayment", "", "", ""},
    {"tagging", "GetBucketTagging", "PutBucketTagging", "DeleteBucketTagging", "NoSuchTagSet",
     "The TagSet does not exist"},
    {"tamblor", "GetBucketTamblorConfiguration", "PutBucketTamblorConfiguration",
     "DeleteBucketTamblorConfiguration", "NoSuchConfiguration",
     "The specified configuration does not exist.", "ListBucketTamblorConfigurations",
     "TamblorConfiguration"},
    {"versioning", "GetBucketVersioning", "PutBucketVersioning", "", "", ""},
    {"website", "GetBucketWebsite", "PutBucketWebsite", "DeleteBucketWebsite",
     "NoSuchWebsiteConfiguration", "The specified bucket does not have a website configuration"},
};

// The same for object sub-resources.
constexpr BucketSetting kObjectSettings[] = {
    {"acl", "GetObjectAcl", "PutObjectAcl", "", "", ""},
    {"legal-hold", "GetObjectLegalHold", "PutObjectLegalHold", "", "NoSuchObjectLockConfiguration",
     "The specified object does not have a ObjectLock configuration"},
    {"retention", "GetObjectRetention", "PutObjectRetention", "", "NoSuchObjectLockConfiguration",
     "The specified object does not have a ObjectLock configuration"},
    {"tagging", "GetObjectTagging", "PutObjectTagging", "DeleteObjectTagging", "", ""},
};

// Presence decides, not the value, because sub-resources such as ?acl normally come with no value.
bool HasParam(const std::vector<QueryParam>& params, std::string_view key) {
  return QueryValue(params, key).has_value();
}

// The array size is deduced so that both tables can share the search. Table order decides when a
// query names two sub-resources: ?tagging&acl finds the acl row. The result points into a constant
// table and needs no freeing; it is null when no row matches.
template <size_t N>
const BucketSetting* FindSetting(const BucketSetting (&table)[N],
                                 const std::vector<QueryParam>& params) {
  for (const auto& s : table) {
    if (HasParam(params, s.resource)) return &s;
  }
  return nullptr;
}

// The operation of `s` for `method`; for a get of a setting with ids and
// no id, its listing.
std::string_view SettingOperation(const BucketSetting& s, const std::string& method,
                                  const std::vector<QueryParam>& params) {
  // An id that is present but empty still selects the plain get here; Handle then answers it with
  // a 400.
  if (method == "GET") {
    return !s.list.empty() && !HasParam(params, "id") ? s.list : s.get;
  }
  if (method == "PUT") return s.put;
  if (method == "DELETE") return s.del;
  // Other methods, such as HEAD or POST, have no operation on a sub-resource.
  return {};
}

std::string OpenRoot(std::string_view name) { return KvarnOpenRoot(name); }

// A stored document without its XML declaration, for embedding.
std::string WithoutDeclaration(std::string_view doc) {
  // Trimming comes first so that a declaration behind leading whitespace is still recognized. XML
  // allows a declaration only at the very start of a document, so leaving it in would break the
  // listing around it.
  std::string s = Trim(doc);
  if (s.starts_with("<?xml")) {
    size_t end = s.find("?>");
    // The 2 skips the closing "?>" itself. A declaration that never closes yields an empty string,
    // so the document adds nothing to the listing.
    s = end == std::string::npos ? std::string() : Trim(std::string_view(s).substr(end + 2));
  }
  return s;
}

std::optional<std::int64_t> ParseInt(std::string_view s) { return ParseDecimal(s); }

// Answers a single request. It keeps references to the state, exchange and route and a plain
// pointer to the bucket, so these must outlive it; HandleKvarnConfig ensures that by using it as a
// temporary.
class KvarnConfig {
 public:
  KvarnConfig(State& state, const Exchange& ex, const Route& route, Bucket* bucket)
      : state_(state),
        ex_(ex),
        req_(ex.req),
        route_(route),
        params_(ParseQuery(req_.query)),
        bucket_(bucket) {}

  // Fixed operations are dispatched by name, but settings are looked up again from the query.
  // KvarnConfigOperation must therefore search the same tables with the same precedence, or the
  // operation reported and the one carried out would differ.
  Reply Handle() {
    const std::string& op = route_.operation;
    // Comes before the other cases because it needs no bucket; the branches below may dereference
    // bucket_.
    if (op == "WriteGetObjectResponse") return Ok();
    if (op == "DeleteObjects") return DeleteObjects();
    if (op == "ListObjectVersions") return ListObjectVersions();
    if (op == "ListMultipartUploads") return ListMultipartUploads();
    // Must stay above the key lookup: the destination object need not exist while its upload is
    // still in progress.
    if (op == "UploadPartCopy") return UploadPartCopy();
    if (route_.has_key) {
      auto it = bucket_->objects.find(route_.key);
      if (it == bucket_->objects.end()) {
        return Error(404, "NoSuchKey", "The specified key does not exist.");
      }
      // Set before the object operations below, since GetObjectAttributes reads it without a null
      // check.
      object_ = &it->second;
      if (op == "GetObjectAttributes") return GetObjectAttributes();
      // A minimal bencoded dictionary: the 8-byte key "announce" with an empty string as its
      // value.
      if (op == "GetObjectTorrent") return Raw("d8:announce0:e", "application/x-bittorrent");
      // Acknowledges the restore with 202 and leaves the object unchanged.
      if (op == "RestoreObject") return Ok(202);
      if (const BucketSetting* s = FindSetting(kObjectSettings, params_)) {
        return Setting(*s, object_->documents, std::string(s->resource));
      }
    } else if (const BucketSetting* s = FindSetting(kBucketSettings, params_)) {
      // Settings with ids are listed when a GET has no id, matching the choice SettingOperation
      // makes.
      if (!s->list.empty() && req_.method == "GET" && !HasParam(params_, "id")) return List(*s);
      std::string key(s->resource);
      if (!s->list.empty()) {
        auto id = QueryValue(params_, "id");
        // Reached by a PUT or DELETE without an id, and by a request whose id is empty. Without
        // this check the document would be stored under a bare "metrics/".
        if (!id || id->empty()) {
          return Error(400, "InvalidArgument", "Configuration id must be given");
        }
        // Ids get their own entries below the resource name: id "a1" of the metrics setting is
        // stored as "metrics/a1". List relies on this slash.
        key += "/" + *id;
      }
      // Has to be caught before Setting, because the status is computed from the policy document
      // and is never stored under a key of its own.
      if (s->resource == "policyStatus") return PolicyStatus();
      return Setting(*s, bucket_->documents, key);
    }
    return Error(501, "NotImplemented",
                 "A header you provided implies functionality that is not implemented");
  }

 private:
  Reply Error(int status, std::string_view code, std::string_view message) const {
    return ErrorReply(Service::kKvarn, status, code, message, ex_.request_id);
  }

  Reply Ok(int status = 200) const { return KvarnReply(ex_.request_id, status); }

  Reply Raw(std::string body, std::string content_type) const {
    return KvarnReply(ex_.request_id, 200, std::move(content_type), std::move(body));
  }

  Reply Xml(std::string body) const { return Raw(std::move(body), "application/xml"); }

  // An absent parameter and an empty one look the same to callers, which suits markers and
  // prefixes.
  std::string Param(std::string_view key) const { return QueryValue(params_, key).value_or(""); }

  // Returns the error reply to send, or nullopt when the body may be used. The digest is checked
  // before the syntax, so a body that fails both is reported as BadDigest. Callers pass json as
  // true to skip the XML check.
  std::optional<Reply> BadBody(bool json) const {
    if (const std::string* md5 = req_.Find("Content-Md5")) {
      // The header carries the digest in base64, so it is decoded to raw bytes before comparing. A
      // value that does not decode is answered like a mismatch.
      auto raw = Base64Decode(Trim(*md5));
      if (!raw || *raw != Md5(req_.body)) {
        return Error(400, "BadDigest",
                     "The Content-MD5 you specified did not match what we received.");
      }
    }
    if (!json && !ParseXml(req_.body)) {
      return Error(400, "MalformedXML",
                   "The XML you provided was not well-formed or did not validate against our "
                   "published schema");
    }
    return std::nullopt;
  }

  // What a get answers when nothing was put and the service has a default.
  std::string DefaultDocument(const BucketSetting& s) const {
    // The owner id is the hex SHA-256 of the account id. The acl grant below derives its grantee
    // the same way, so the owner appears as the one with full control.
    const std::string owner = "<Owner>" + Elem("ID", Hex(Sha256(state_.config.account_id))) +
                              Elem("DisplayName", "fakezarq") + "</Owner>";
    // Both tables have an acl row, so this default serves buckets and objects alike.
    if (s.resource == "acl") {
      return OpenRoot("AccessControlPolicy") + owner +
             "<AccessControlList><Grant><Grantee xmlns:xsi=\"http://www.w3.org/2001/"
             "XMLSchema-instance\" xsi:type=\"CanonicalUser\">" +
             Elem("ID", Hex(Sha256(state_.config.account_id))) +
             "</Grantee><Permission>FULL_CONTROL</Permission></Grant></AccessControlList>"
             "</AccessControlPolicy>";
    }
    if (s.resource == "requestPayment") {
      return OpenRoot("RequestPaymentConfiguration") + Elem("Payer", "BucketOwner") +
             "</RequestPaymentConfiguration>";
    }
    // Reached for objects only: the bucket's tagging row has an error code, so Setting answers 404
    // before coming here.
    if (s.resource == "tagging") return OpenRoot("Tagging") + "<TagSet></TagSet></Tagging>";
    if (s.resource == "logging") return OpenRoot("BucketLoggingStatus") + "</BucketLoggingStatus>";
    if (s.resource == "notification") {
      return OpenRoot("NotificationConfiguration") + "</NotificationConfiguration>";
    }
    if (s.resource == "versioning") {
      return OpenRoot("VersioningConfiguration") + "</VersioningConfiguration>";
    }
    // Fallback for whatever was not matched above, which with the present tables is accelerate.
    return OpenRoot("AccelerateConfiguration") + "</AccelerateConfiguration>";
  }

  // The caller chooses the map and the key, so the same code serves bucket and object documents,
  // with or without ids.
  Reply Setting(const BucketSetting& s, std::map<std::string, std::string>& docs,
                const std::string& key) {
    const std::string_view op = SettingOperation(s, req_.method, params_);
    if (op.empty())
      return Error(405, "MethodNotAllowed",
                   "The specified method is not allowed against this resource.");
    if (req_.method == "PUT") {
      // The policy is the one document held as JSON; the others must parse as XML before they are
      // stored.
      if (auto bad = BadBody(s.resource == "policy")) return *bad;
      // The body is kept byte for byte and replaces an earlier document under the same key.
      docs[key] = req_.body;
      return Ok();
    }
    if (req_.method == "DELETE") {
      // Erasing a key that is not there is no error, so a repeated delete also gets 204.
      docs.erase(key);
      return Ok(204);
    }
    auto it = docs.find(key);
    if (it != docs.end()) {
      return s.resource == "policy" ? Raw(it->second, "application/json") : Xml(it->second);
    }
    // A row either names an error for the missing document or relies on a default, and the error
    // takes precedence.
    if (!s.missing_code.empty()) return Error(404, s.missing_code, s.missing_message);
    return Xml(DefaultDocument(s));
  }

  Reply List(const BucketSetting& s) const {
    std::string root = "ListBucket" + std::string(s.list_element) + "Result";
    // The listing is never split into pages, so it always reports itself complete.
    std::string body = OpenRoot(root) + Elem("IsTruncated", "false");
    // The trailing slash limits the match to documents of this setting that were stored with an
    // id. The map is sorted, so they come out ordered by id.
    const std::string prefix = std::string(s.resource) + "/";
    for (const auto& [key, doc] : bucket_->documents) {
      if (key.starts_with(prefix)) body += WithoutDeclaration(doc);
    }
    return Xml(body + "</" + root + ">");
  }

  Reply PolicyStatus() const {
    // A text search, not a policy evaluation: the policy counts as public when a lone star in
    // quotes occurs in it. "Principal":"*" matches, while "arn:*" does not. The count test goes
    // first because at() throws on a missing key, and a bucket without a policy is not public.
    const bool is_public = bucket_->documents.count("policy") != 0 &&
                           bucket_->documents.at("policy").find("\"*\"") != std::string::npos;
    return Xml(OpenRoot("PolicyStatus") + Elem("IsPublic", is_public ? "true" : "false") +
               "</PolicyStatus>");
  }

  Reply DeleteObjects() {
    if (auto bad = BadBody(false)) return *bad;
    auto doc = ParseXml(req_.body);
    // BadBody has established that the body parses; the root element still has to be checked here.
    if (!doc || doc->name != "Delete") {
      return Error(400, "MalformedXML",
                   "The XML you provided was not well-formed or did not validate against our "
                   "published schema");
    }
    const XmlNode* quiet = doc->Child("Quiet");
    const bool is_quiet = quiet != nullptr && Trim(quiet->text) == "true";
    std::string body = OpenRoot("DeleteResult");
    for (const auto& o : doc->children) {
      // Siblings such as Quiet are passed over, and an Object without a Key is skipped without an
      // entry in the result.
      if (o.name != "Object") continue;
      const XmlNode* key = o.Child("Key");
      if (key == nullptr) continue;
      // erase returns the number of entries removed, so the file is touched only if the key
      // existed and a storage directory is configured.
      if (bucket_->objects.erase(key->text) && !state_.config.storage_dir.empty()) {
        state_.RemoveObjectFile(route_.bucket, key->text);
      }
      // Written whether or not the key existed, so deleting an unknown key counts as success.
      // Quiet mode leaves these entries out.
      if (!is_quiet) body += "<Deleted>" + Elem("Key", key->text) + "</Deleted>";
    }
    return Xml(body + "</DeleteResult>");
  }

  Reply GetObjectAttributes() const {
    // The stored ETag includes its quotes, which this response drops: "abc" in quotes becomes
    // plain abc. The size test keeps size() - 2 from wrapping around and substr from throwing on
    // an empty string.
    return Xml(OpenRoot("GetObjectAttributesResponse") +
               Elem("ETag", object_->etag.size() >= 2
                                ? object_->etag.substr(1, object_->etag.size() - 2)
                                : object_->etag) +
               Elem("ObjectSize", std::to_string(object_->size)) +
               Elem("StorageClass", "STANDARD") + "</GetObjectAttributesResponse>");
  }

  // Every object has one version ("null").
  Reply ListObjectVersions() const {
    const std::string prefix = Param("prefix"), marker = Param("key-marker");
    std::int64_t max_keys = 1000;
    // A limit that is missing, unparsable or negative leaves the default of 1000. Larger values
    // are cut to 1000, and 0 is accepted.
    if (auto v = ParseInt(Param("max-keys")); v && *v >= 0)
      max_keys = std::min<std::int64_t>(*v, 1000);
    std::string entries, last;
    bool truncated = false;
    std::int64_t n = 0;
    // upper_bound starts strictly after the marker, so passing NextKeyMarker back as key-marker
    // continues without repeating a key.
    for (auto it = bucket_->objects.upper_bound(marker); it != bucket_->objects.end(); ++it) {
      if (!it->first.starts_with(prefix)) continue;
      // Tested after the prefix filter and before the entry is added, so truncated is set only if
      // a further match really exists. With a limit of 2 and keys a, b, c, the third key sets it
      // and last stays at b; with just a and b it remains false.
      if (n == max_keys) {
        truncated = true;
        break;
      }
      ++n;
      last = it->first;
      entries += "<Version>" + Elem("Key", it->first) + Elem("VersionId", "null") +
                 Elem("IsLatest", "true") + Elem("ETag", it->second.etag) +
                 Elem("Size", std::to_string(it->second.size)) + "</Version>";
    }
    // The header is built after the loop because IsTruncated and the next marker are not known
    // earlier; entries are gathered separately for that reason.
    std::string body = OpenRoot("ListVersionsResult") + Elem("Name", route_.bucket) +
                       Elem("Prefix", prefix) + Elem("KeyMarker", marker) +
                       Elem("MaxKeys", std::to_string(max_keys)) +
                       Elem("IsTruncated", truncated ? "true" : "false");
    if (truncated) body += Elem("NextKeyMarker", last) + Elem("NextVersionIdMarker", "null");
    return Xml(body + entries + "</ListVersionsResult>");
  }

  // Uploads in key order, then by id.
  Reply ListMultipartUploads() const {
    const std::string key_marker = Param("key-marker"), id_marker = Param("upload-id-marker");
    std::int64_t max_uploads = 1000;
    if (auto v = ParseInt(Param("max-uploads")); v && *v >= 0) {
      max_uploads = std::min<std::int64_t>(*v, 1000);
    }
    std::vector<std::pair<std::string, std::string>> all;  // key, id
    // The bucket maps uploads by id, so they are copied into (key, id) pairs and sorted; the
    // marker comparison and NextKeyMarker depend on that order.
    for (const auto& [id, u] : bucket_->uploads) all.emplace_back(u.key, id);
    std::sort(all.begin(), all.end());
    std::string entries;
    std::pair<std::string, std::string> last;
    bool truncated = false;
    std::int64_t n = 0;
    for (const auto& e : all) {
      // Skips what earlier pages covered. With key marker b and id marker 2, uploads of a and
      // uploads 1 and 2 of b are skipped, and the page starts at upload 3 of b. Without an id
      // marker, b is skipped entirely. An id marker without a key marker has no effect.
      if (!key_marker.empty() &&
          (e.first < key_marker ||
           (e.first == key_marker && (id_marker.empty() || e.second <= id_marker)))) {
        continue;
      }
      if (n == max_uploads) {
        truncated = true;
        break;
      }
      ++n;
      last = e;
      entries += "<Upload>" + Elem("Key", e.first) + Elem("UploadId", e.second) +
                 Elem("StorageClass", "STANDARD") + "</Upload>";
    }
    std::string body = OpenRoot("ListMultipartUploadsResult") + Elem("Bucket", route_.bucket) +
                       Elem("KeyMarker", key_marker) + Elem("UploadIdMarker", id_marker) +
                       Elem("MaxUploads", std::to_string(max_uploads)) +
                       Elem("IsTruncated", truncated ? "true" : "false");
    if (truncated)
      body += Elem("NextKeyMarker", last.first) + Elem("NextUploadIdMarker", last.second);
    return Xml(body + entries + "</ListMultipartUploadsResult>");
  }

  Reply UploadPartCopy() {
    auto number = ParseInt(Param("partNumber"));
    if (!number || *number < 1 || *number > 10000) {
      return Error(400, "InvalidArgument",
                   "Part number must be an integer between 1 and 10000, inclusive");
    }
    auto up = bucket_->uploads.find(Param("uploadId"));
    // The id alone is not enough: an upload started for another key is treated as not existing.
    if (up == bucket_->uploads.end() || up->second.key != route_.key) {
      return Error(404, "NoSuchUpload", "The specified upload does not exist.");
    }
    // Decoding happens before the split, so an encoded slash separates bucket and key just like a
    // plain one.
    std::string source = PercentDecode(req_.Get("x-qvo-copy-source"), false);
    if (source.starts_with('/')) source.erase(0, 1);
    // The leading slash is optional and only the first remaining one splits: "/src/a/b.txt" gives
    // bucket "src" and key "a/b.txt".
    size_t slash = source.find('/');
    if (slash == std::string::npos) {
      return Error(400, "InvalidArgument", "Copy Source must mention the source bucket and key");
    }
    auto b = state_.buckets.find(source.substr(0, slash));
    if (b == state_.buckets.end())
      return Error(404, "NoSuchBucket", "The specified bucket does not exist");
    auto o = b->second.objects.find(source.substr(slash + 1));
    if (o == b->second.objects.end())
      return Error(404, "NoSuchKey", "The specified key does not exist.");
    auto data = state_.ReadObject(b->first, o->first, o->second);
    if (!data) return Error(500, "InternalError", "stored object cannot be read");
    StoredPart part;
    // The digest must be taken before the data is moved into the part below. It is kept raw as
    // well as in the quoted hex form used as the ETag.
    part.md5 = Md5(*data);
    part.etag = "\"" + Hex(part.md5) + "\"";
    part.modified = ex_.now;
    part.data = std::make_shared<const std::string>(std::move(*data));
    // Copied out because the part is moved into the upload on the next line, while the reply still
    // needs the ETag.
    std::string etag = part.etag;
    // The range check above makes the narrowing cast lossless. Copying to a part number already in
    // use replaces that part.
    up->second.parts[static_cast<int>(*number)] = std::move(part);
    return Xml(OpenRoot("CopyPartResult") + Elem("ETag", etag) + "</CopyPartResult>");
  }

  State& state_;
  const Exchange& ex_;
  const RawRequest& req_;
  const Route& route_;
  // Built from req_, and members are initialized in declaration order, so it must stay declared
  // below req_.
  const std::vector<QueryParam> params_;
  Bucket* bucket_;
  // Points into the bucket's object map and is not owned. It stays null unless Handle finds the
  // key.
  StoredObject* object_ = nullptr;
};

}  // namespace

// Names the operation a request stands for, or returns "" if it is none of those handled here. The
// fixed names must be spelled as in Handle, which compares them as strings.
std::string KvarnConfigOperation(const RawRequest& req, const Route& route) {
  const std::string& m = req.method;
  if (m == "POST" && req.path == "/WriteGetObjectResponse") return "WriteGetObjectResponse";
  if (route.bucket.empty()) return "";
  auto params = ParseQuery(req.query);
  if (!route.has_key) {
    // These three are tested ahead of the settings table, so they win when the query also names a
    // setting.
    if (m == "POST" && HasParam(params, "delete")) return "DeleteObjects";
    if (m == "GET" && HasParam(params, "versions")) return "ListObjectVersions";
    if (m == "GET" && HasParam(params, "uploads")) return "ListMultipartUploads";
    if (const BucketSetting* s = FindSetting(kBucketSettings, params)) {
      // Empty when the row has no operation for this method, the same result as for an unknown
      // request.
      return std::string(SettingOperation(*s, m, params));
    }
    return "";
  }
  // The copy header is what distinguishes a part copy from an upload that sends the part's data in
  // its body, so all three conditions are needed.
  if (m == "PUT" && HasParam(params, "partNumber") && HasParam(params, "uploadId") &&
      req.Find("x-qvo-copy-source") != nullptr) {
    return "UploadPartCopy";
  }
  if (m == "GET" && HasParam(params, "attributes")) return "GetObjectAttributes";
  if (m == "GET" && HasParam(params, "torrent")) return "GetObjectTorrent";
  if (m == "POST" && HasParam(params, "restore")) return "RestoreObject";
  if (const BucketSetting* s = FindSetting(kObjectSettings, params)) {
    return std::string(SettingOperation(*s, m, params));
  }
  return "";
}

Reply HandleKvarnConfig(State& state, const Exchange& ex, const Route& route, Bucket* bucket) {
  return KvarnConfig(state, ex, route, bucket).Handle();
}

}  // namespace fakezarq
