// The shared state of the fake: credentials, buckets, and the folder that
// holds objects when one is configured.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "testing/fakezarq/internal.h"
#include "zarqsdk/base/chrono/saturate.h"

namespace fakezarq {
namespace fs = std::filesystem;

namespace {

// An object key as one file name: escaped like a URI component, with a
// leading dot escaped too, so that "." and ".." cannot occur.
std::string FileName(const std::string& key) {
  std::string name = UriEncode(key, false);
  // URI escaping leaves dots alone, so ".." arrives here unchanged and becomes "%2E.". As no
  // stored name starts with a dot, WriteObjectFile can use ".tmp-" names without a clash and
  // LoadFolder can skip dot files without losing an object.
  if (name.starts_with('.')) name.replace(0, 1, "%2E");
  return name;
}

}  // namespace

// upgrade_manifest is copied from the member `config`, not from the moved-from parameter, so
// `config` must be declared first in the class.
State::State(Config c) : config(std::move(c)), upgrade_manifest(config.upgrade_manifest) {
  for (const auto& cred : config.credentials) credentials[cred.access_key_id] = cred;
  for (const auto& t : config.sso.access_tokens) sso_access_tokens[t.token] = t.expiration;
  for (const auto& c : config.sso.clients) sso_clients[c.client_id] = c.client_secret;
  for (const auto& t : config.sso.refresh_tokens) sso_refresh_tokens[t.token] = t.client_id;
  // The folder is loaded before the configured buckets are applied: a bucket found in both keeps
  // its loaded objects and takes its region from the configuration.
  if (!config.storage_dir.empty()) LoadFolder();
  // A folder that cannot be made here goes unreported; WriteObjectFile tries again and returns the
  // error.
  for (const auto& b : config.buckets) {
    Bucket& bucket = buckets[b.name];
    bucket.region = b.region.empty() ? config.home_region : b.region;
    bucket.created = Clock::now();
    (void)MakeBucketFolder(b.name);
  }
}

// Returns a copy and does not look at the expiration, which is left to the caller.
std::optional<Credential> State::FindCredential(const std::string& access_key_id) const {
  auto it = credentials.find(access_key_id);
  if (it == credentials.end()) return std::nullopt;
  return it->second;
}

// Stores one copy and returns another, so a caller that changes the result must write it back to
// `credentials`. It takes no lock itself; the portal calls it with `mu` held.
Credential State::IssueTemporary(std::chrono::seconds lifetime, std::string urx,
                                 std::string user_id, const std::string& prefix) {
  Credential c;
  c.access_key_id = prefix + RandomText(16, kUpperAlnum);
  c.secret_access_key = RandomText(40, kAlnum);
  c.session_token = RandomText(96, kAlnum);
  c.account_id = config.account_id;
  c.urx = std::move(urx);
  c.user_id = std::move(user_id);
  // Cutting to whole seconds can end the lifetime slightly early: 900 s from 12:00:00.9 gives
  // 12:15:00.
  c.expiration = std::chrono::time_point_cast<std::chrono::seconds>(
      zarq::base::SaturatingAdd(Clock::now(), zarq::base::SaturatingDuration(lifetime)));
  credentials[c.access_key_id] = c;
  return c;
}

std::string State::AccountOf(const Credential& c) const {
  return c.account_id.empty() ? config.account_id : c.account_id;
}

zarq::base::Error State::MakeBucketFolder(const std::string& bucket) {
  if (config.storage_dir.empty()) return nullptr;
  std::error_code ec;
  // An existing folder is not an error, so this may be called before each write.
  fs::create_directories(fs::path(config.storage_dir) / FileName(bucket), ec);
  if (ec)
    return zarq::base::Errorf("cannot create the folder of bucket %s: %s", bucket, ec.message());
  return nullptr;
}

std::string State::ObjectFile(const std::string& bucket, const std::string& key) const {
  return (fs::path(config.storage_dir) / FileName(bucket) / FileName(key)).string();
}

zarq::base::Error State::WriteObjectFile(const std::string& bucket, const std::string& key,
                                         const std::string& data) {
  return WriteObjectFile(bucket, key, std::vector<std::string_view>{data});
}

zarq::base::Error State::WriteObjectFile(const std::string& bucket, const std::string& key,
                                         const std::vector<std::string_view>& pieces) {
  // The limit applies to the escaped name: 86 spaces become 258 characters and are refused, though
  // the message reports the key's own 86 bytes.
  if (FileName(key).size() > 255) {
    return zarq::base::Errorf("key too long for the storage folder: %d bytes", key.size());
  }
  if (auto err = MakeBucketFolder(bucket)) return err;
  fs::path dir = fs::path(config.storage_dir) / FileName(bucket);
  // The data goes to a temporary name in the same folder and is renamed at the end, so an object's
  // file is not seen half written.
  fs::path tmp = dir / (".tmp-" + RandomText(12, kAlnum));
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    for (std::string_view piece : pieces) {
      out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
    }
    // Stream errors stick, so this one test covers a failed open, a failed write and a failed
    // flush.
    if (!out.flush()) {
      std::error_code ignored;
      fs::remove(tmp, ignored);
      return zarq::base::Errorf("cannot write %s", tmp.string());
    }
  }
  std::error_code ec;
  fs::rename(tmp, ObjectFile(bucket, key), ec);
  if (ec) {
    fs::remove(tmp, ec);
    return zarq::base::Errorf("cannot store object %s: %s", key, ec.message());
  }
  return nullptr;
}

std::optional<std::string> State::ReadObject(const std::string& bucket, const std::string& key,
                                             const StoredObject& object) const {
  // Objects kept in memory carry their data; for the others the whole file is read on each call,
  // and nullopt means it could not be opened.
  if (object.data) return *object.data;
  std::ifstream in(ObjectFile(bucket, key), std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return std::move(s).str();
}

void State::RemoveObjectFile(const std::string& bucket, const std::string& key) {
  std::error_code ignored;
  fs::remove(ObjectFile(bucket, key), ignored);
}

void State::LoadFolder() {
  std::error_code ec;
  fs::create_directories(config.storage_dir, ec);
  // If the folder cannot be opened, the iterator starts at its end and no bucket is loaded.
  for (const auto& dir : fs::directory_iterator(config.storage_dir, ec)) {
    if (!dir.is_directory()) continue;
    std::string bucket_name = PercentDecode(dir.path().filename().string(), false);
    Bucket& bucket = buckets[bucket_name];
    bucket.region = config.home_region;
    bucket.created = Clock::now();
    for (const auto& file : fs::directory_iterator(dir.path(), ec)) {
      std::string name = file.path().filename().string();
      if (!file.is_regular_file() || name.starts_with('.')) continue;
      std::string key = PercentDecode(name, false);
      StoredObject obj;
      obj.modified = Clock::now();
      // `obj` has no data yet, so this reads the file, under the name FileName gives the decoded
      // key. A file put there by hand as "a b" is looked for as "a%20b" and skipped.
      auto data = ReadObject(bucket_name, key, obj);
      if (!data) continue;
      obj.size = static_cast<std::int64_t>(data->size());
      obj.etag = "\"" + Hex(Md5(*data)) + "\"";
      // Only size, hash and time are kept; the contents stay on disk for ReadObject.
      bucket.objects[key] = std::move(obj);
    }
  }
}

}  // namespace fakezarq
