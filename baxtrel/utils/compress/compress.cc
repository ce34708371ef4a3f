#include "baxtrel/utils/compress/compress.h"

#include <sys/stat.h>

#include <vector>

namespace baxtrel::compress {
namespace {

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

// Calls fn for every element of `text`, "/" and "\\" both separating.
template <class F>
void ForEachElement(std::string_view text, F fn) {
  size_t i = 0;
  while (i <= text.size()) {
    size_t j = text.find_first_of("/\\", i);
    if (j == std::string_view::npos) j = text.size();
    fn(text.substr(i, j - i));
    i = j + 1;
  }
}

bool HasParentElement(std::string_view text) {
  bool found = false;
  ForEachElement(text, [&found](std::string_view part) { found = found || part == ".."; });
  return found;
}

// Rooted on either system: a leading separator or a drive ("C:").
bool IsRooted(std::string_view text) {
  if (!text.empty() && IsSeparator(text[0])) return true;
  return text.size() >= 2 && text[1] == ':' &&
         ((text[0] >= 'A' && text[0] <= 'Z') || (text[0] >= 'a' && text[0] <= 'z'));
}

// Whether a link whose entry is `entry_name` (elements joined by "\\", the
// first one the archived folder) points outside the archived folder once
// extracted: an absolute target, or one that climbs above that folder.
bool LinkLeavesTree(std::string_view entry_name, std::string_view target) {
  if (IsRooted(target)) return true;
  // The depth of the link's folder below the archived folder.
  long depth = -1;
  for (char c : entry_name) depth += c == '\\';
  bool leaves = false;
  ForEachElement(target, [&](std::string_view part) {
    if (part == "..") {
      leaves = leaves || --depth < 0;
    } else if (!part.empty() && part != ".") {
      ++depth;
    }
  });
  return leaves;
}

}  // namespace

std::string WinJoinClean(std::string_view base, std::string_view rest) {
  std::vector<std::string_view> parts;
  auto add = [&parts](std::string_view text) {
    size_t i = 0;
    while (i <= text.size()) {
      size_t j = text.find_first_of("/\\", i);
      if (j == std::string_view::npos) j = text.size();
      std::string_view part = text.substr(i, j - i);
      if (part == "..") {
        if (!parts.empty() && parts.back() != "..") {
          parts.pop_back();
        } else {
          parts.push_back(part);
        }
      } else if (!part.empty() && part != ".") {
        parts.push_back(part);
      }
      i = j + 1;
    }
  };
  add(base);
  add(rest);
  if (parts.empty()) return ".";
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '\\';
    out.append(parts[i]);
  }
  return out;
}

compressUtilsImpl::compressUtilsImpl(std::shared_ptr<const zipHelper> helper)
    : zip_helper_(helper ? std::move(helper) : std::make_shared<zipHelperImpl>()) {}

zarq::base::Error compressUtilsImpl::CompressWind(const zarq::Context& ctx,
                                                  const std::string& path) {
  return CompressWithNameWind(ctx, path, path + ".zip");
}

zarq::base::Error compressUtilsImpl::CompressWithNameWind(const zarq::Context& ctx,
                                                          const std::string& source,
                                                          const std::string& archive_path) {
  if (ctx.Done()) return ctx.Err();
  source_ = source;
  base_dir_.clear();
  ctx_ = &ctx;
  auto created = ZipArchive::Create(archive_path);
  if (!created) return created.error();
  archive_ = std::move(*created);

  zarq::base::Error walk_error;
  struct stat st;
  if (stat(source.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) base_dir_ = BaseName(source);
    walk_error = zip_helper_->Walk(
        source, [this](const std::string& path, const FileInfo* info,
                       const zarq::base::Error& err) { return AddPath(path, info, err); });
  }
  ctx_ = nullptr;
  // Cancelled: nothing half-written stays behind.
  if (walk_error && ctx.Done()) {
    archive_->Discard();
    archive_.reset();
    return ctx.Err();
  }
  zarq::base::Error finish_error = archive_->Finish();
  archive_.reset();
  return walk_error ? walk_error : finish_error;
}

zarq::base::Error compressUtilsImpl::AddPath(const std::string& path, const FileInfo* info,
                                             const zarq::base::Error& err) {
  if (ctx_->Done()) return ctx_->Err();
  if (err) return err;
  FileHeader header = zip_helper_->FileInfoHeader(*info);
  // A POSIX name may hold "\\", which separates once the archive is
  // extracted on Windows: no element may climb out of the archive's root.
  bool climbs = HasParentElement(header.name);
  if (!base_dir_.empty()) {
    const std::string_view rest = std::string_view(path).substr(source_.size());
    climbs = HasParentElement(base_dir_) || HasParentElement(rest);
    header.name = WinJoinClean(base_dir_, rest);
  }
  if (climbs || IsRooted(header.name)) {
    return zarq::base::Errorf(
        "cannot archive %s: its entry name %q would leave the archive's folder", path, header.name);
  }

  if (zip_helper_->IsDir(*info)) {
    header.name += '/';
    header.method = Method::kStore;
    return zip_helper_->CreateHeader(*archive_, header);
  }
  header.method = Method::kDeflate;
  if (S_ISLNK(header.mode)) {
    if (LinkLeavesTree(header.name, header.link_target)) {
      return zarq::base::Errorf(
          "cannot archive %s: the link target %q is outside the archived folder", path,
          header.link_target);
    }
    return zip_helper_->CreateHeader(*archive_, header);
  }

  // The file is opened before its entry is added so that the entry carries
  // the size of what is read; a file that cannot be opened still gets its
  // (empty) entry before the walk stops.
  // The source itself was named by the caller, so a link there is followed.
  auto file = InputFile::Open(path, /*follow_link=*/path == source_);
  header.size = file ? file->Size() : 0;
  if (auto add_error = zip_helper_->CreateHeader(*archive_, header)) return add_error;
  if (!file) return file.error();
  return zip_helper_->Copy(*archive_, *file, *ctx_);
}

}  // namespace baxtrel::compress
