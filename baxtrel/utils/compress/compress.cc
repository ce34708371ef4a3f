#include "baxtrel/utils/compress/compress.h"

#include <sys/stat.h>

#include <vector>

namespace baxtrel::compress {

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

base::Error compressUtilsImpl::CompressWind(const std::string& path) {
  return CompressWithNameWind(path, path + ".zip");
}

base::Error compressUtilsImpl::CompressWithNameWind(const std::string& source,
                                                    const std::string& archive_path) {
  source_ = source;
  base_dir_.clear();
  auto created = ZipArchive::Create(archive_path);
  if (!created) return created.error();
  archive_ = std::move(*created);

  base::Error walk_error;
  struct stat st;
  if (stat(source.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) base_dir_ = BaseName(source);
    walk_error = zip_helper_->Walk(
        source, [this](const std::string& path, const FileInfo* info, const base::Error& err) {
          return AddPath(path, info, err);
        });
  }
  base::Error finish_error = archive_->Finish();
  archive_.reset();
  return walk_error ? walk_error : finish_error;
}

base::Error compressUtilsImpl::AddPath(const std::string& path, const FileInfo* info,
                                       const base::Error& err) {
  if (err) return err;
  FileHeader header = zip_helper_->FileInfoHeader(*info);
  if (!base_dir_.empty()) header.name = WinJoinClean(base_dir_, path.substr(source_.size()));

  if (zip_helper_->IsDir(*info)) {
    header.name += '/';
    header.method = Method::kStore;
    return zip_helper_->CreateHeader(*archive_, header);
  }
  header.method = Method::kDeflate;
  if (S_ISLNK(header.mode)) return zip_helper_->CreateHeader(*archive_, header);

  // The file is opened before its entry is added so that the entry carries
  // the size of what is read; a file that cannot be opened still gets its
  // (empty) entry before the walk stops.
  // The source itself was named by the caller, so a link there is followed.
  auto file = InputFile::Open(path, /*follow_link=*/path == source_);
  header.size = file ? file->Size() : 0;
  if (auto add_error = zip_helper_->CreateHeader(*archive_, header)) return add_error;
  if (!file) return file.error();
  return zip_helper_->Copy(*archive_, *file);
}

}  // namespace baxtrel::compress
