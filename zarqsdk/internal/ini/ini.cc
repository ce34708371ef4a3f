#include "zarqsdk/internal/ini/ini.h"

#include <time.h>

#include <algorithm>
#include <iterator>
#include <mutex>
#include <string>
#include <unordered_map>

#include "zarqsdk/internal/ini/engine.h"
#include "zarqsdk/internal/ini/lexer.h"
#include "zarqsdk/internal/sdkio/readfile.h"
#include "zarqsdk/zarq/zarqerr/zarqerr.h"

namespace zarq::internal::ini {

namespace {

zarq::base::Error FailedRead(std::string message, zarq::base::Error cause) {
  return zarqerr::New("FailedRead", std::move(message), std::move(cause));
}

// A file that could not be read, as OpenFile reports it.
zarq::base::Error FailedReadOf(const zarq::base::Error& err) {
  return FailedRead(sdkio::IsOpenError(err) ? "unable to open file" : "unable to read file", err);
}

// A syntax error names the file it was found in.
zarq::base::Error InFile(const zarq::base::Error& err, const std::filesystem::path& path) {
  if (auto parse = zarq::base::As<ParseError>(err)) return parse->InFile(path.string());
  return err;
}

// About how many section headers a text has: the '[' that begin a line or
// follow a ']'. Only a size to reserve: a header further in on its line is
// not counted, a line of a value that begins with '[' is.
size_t LikelyHeaders(std::string_view text) {
  size_t n = 0;
  for (size_t at = text.find('['); at != std::string_view::npos; at = text.find('[', at + 1)) {
    if (at == 0 || text[at - 1] == '\n' || text[at - 1] == ']') ++n;
  }
  return n;
}

// The shared files: the sections of the files read last, by path, each with
// the stamp of the file they were read from.
class SharedFiles {
 public:
  std::expected<std::shared_ptr<const Sections>, zarq::base::Error> Get(
      const std::filesystem::path& path, const StopCheck& stop);

 private:
  // How many files are kept.
  static constexpr size_t kMaxFiles = 8;
  // How long after its last change a file's stamp alone tells whether it is
  // the one read: beyond the granularity of any file system's times and the
  // lag of the clock the kernel stamps them with. Within it two writes may
  // leave the same stamp, so the bytes are compared.
  static constexpr int64_t kSettleNs = int64_t{2} * 1000 * 1000 * 1000;

  struct Entry {
    sdkio::FileStamp stamp;
    std::shared_ptr<const Sections> sections;
    // The file's bytes, while the stamp alone cannot tell (then null).
    std::shared_ptr<const std::string> bytes;
    // When the read began that last found these bytes in the file.
    int64_t confirmed_ns = 0;
    uint64_t used = 0;
  };

  static int64_t Now() {
    timespec t{};
    clock_gettime(CLOCK_REALTIME, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000 * 1000 * 1000 + t.tv_nsec;
  }

  void StoreLocked(std::string key, Entry entry) {
    entry.used = ++uses_;
    entries_.insert_or_assign(std::move(key), std::move(entry));
    if (entries_.size() <= kMaxFiles) return;
    auto oldest = std::min_element(
        entries_.begin(), entries_.end(),
        [](const auto& a, const auto& b) { return a.second.used < b.second.used; });
    entries_.erase(oldest);
  }

  std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
  uint64_t uses_ = 0;
};

std::expected<std::shared_ptr<const Sections>, zarq::base::Error> SharedFiles::Get(
    const std::filesystem::path& path, const StopCheck& stop) {
  std::string key = path.string();
  auto file = sdkio::OpenedFile::Open(key);
  if (!file) return std::unexpected(FailedReadOf(file.error()));
  const sdkio::FileStamp stamp = file->Stamp();

  // What is known of the file as it stands, when its stamp is the same.
  std::shared_ptr<const Sections> known;
  std::shared_ptr<const std::string> known_bytes;
  {
    std::lock_guard lock(mu_);
    auto it = entries_.find(key);
    if (it != entries_.end() && it->second.stamp == stamp) {
      Entry& e = it->second;
      e.used = ++uses_;
      if (stamp.changed_ns + kSettleNs < e.confirmed_ns) {
        e.bytes.reset();  // the stamp tells from now on
        return e.sections;
      }
      known = e.sections;
      known_bytes = e.bytes;
    }
  }

  const int64_t read_at = Now();
  auto bytes = file->ReadAll();
  if (!bytes) return std::unexpected(FailedReadOf(bytes.error()));
  // A file written while it was read is parsed as read but not kept.
  auto after = file->Restat();
  const bool steady = after && *after == stamp;
  if (known_bytes && steady && *known_bytes == *bytes) {
    std::lock_guard lock(mu_);
    if (auto it = entries_.find(key); it != entries_.end() && it->second.stamp == stamp) {
      it->second.confirmed_ns = std::max(it->second.confirmed_ns, read_at);
    }
    return known;
  }

  auto parsed = Parse(*bytes, stop);
  if (!parsed) return std::unexpected(InFile(parsed.error(), path));
  auto sections = std::make_shared<const Sections>(std::move(*parsed));
  if (steady) {
    std::lock_guard lock(mu_);
    StoreLocked(std::move(key),
                Entry{.stamp = stamp,
                      .sections = sections,
                      .bytes = std::make_shared<const std::string>(std::move(*bytes)),
                      .confirmed_ns = read_at});
  }
  return sections;
}

// Never destroyed: the sections of a large file would take their time at
// the program's exit, for nothing.
SharedFiles& TheSharedFiles() {
  static SharedFiles* files = new SharedFiles();
  return *files;
}

}  // namespace

std::expected<Sections, zarq::base::Error> Parse(std::string_view bytes, const StopCheck& stop) {
  std::string storage;
  const std::string_view text = ValidUTF8(bytes, storage);
  Lexer lexer(text);
  Sections sections;
  sections.Reserve(LikelyHeaders(text));
  engine::SectionsSink sink(sections);
  if (zarq::base::Error err = engine::Run(lexer, sink, stop)) return std::unexpected(err);
  sink.Finish();
  if (sink.error()) return std::unexpected(sink.error());
  return sections;
}

std::expected<Sections, zarq::base::Error> Parse(std::istream& in) {
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) {
    return std::unexpected(
        FailedRead("unable to read file", zarq::base::NewError("stream read error")));
  }
  return Parse(bytes);
}

std::expected<Sections, zarq::base::Error> OpenFile(const std::filesystem::path& path,
                                                    const StopCheck& stop) {
  // Read as every file from outside is read: a regular file within the size
  // limit, opened without waiting, so that a pipe, a device or a huge file
  // is refused rather than waited on or read without end.
  auto bytes = sdkio::ReadFile(path.string());
  if (!bytes) return std::unexpected(FailedReadOf(bytes.error()));
  auto sections = Parse(*bytes, stop);
  if (!sections) return std::unexpected(InFile(sections.error(), path));
  return sections;
}

std::expected<std::shared_ptr<const Sections>, zarq::base::Error> OpenFileShared(
    const std::filesystem::path& path, const StopCheck& stop) {
  return TheSharedFiles().Get(path, stop);
}

}  // namespace zarq::internal::ini
