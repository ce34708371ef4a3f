// The ZIP writer of the application: rotated logs and the ContainerFiles
// archives of extract-all.
//
// A folder source S whose last element is B becomes the entries B + "/",
// then for every path P below S the Windows-style name B "\" <rest of P>
// (cleaned, "\" as separator), folders with a trailing "/". Files are
// deflated, folders stored; each entry keeps the modification time and the
// permission bits. Symbolic links below the source are stored as link
// entries and never followed. A file source gives one entry named by its
// last path element.
//
// Nothing in an archive may point outside the folder it is extracted into:
// a path whose entry name would hold a ".." element or be rooted ("\" or
// "/" first, or a drive such as "C:"), whatever the separators inside a
// POSIX file name, and a link whose target is absolute or climbs above the
// archived folder, stop the walk with an error that names the path.
//
// Failures: an archive that cannot be created is an error and nothing is
// written. A source that cannot be examined gives a valid empty archive and
// no error. A path the walk cannot reach, an entry that cannot be added, and
// a file that cannot be opened or read stop the walk with that failure; a
// file that fails to open still leaves its (empty) entry. The archive is
// finished in every case after it was created, so a cut-short archive is a
// valid ZIP of what was written; failing to finish it is reported too.
//
// Cancellation: both writers stop once their context is done, before the
// next entry and before the next 64 KiB block of a file, remove the archive
// they were writing and return the context's error. A context done before
// the call creates nothing. There is no form without a context.
//
// Thread-safety: one compressUtilsImpl writes one archive at a time (it keeps
// per-call state); give each caller its own.
#pragma once

#include <memory>
#include <string>

#include "baxtrel/utils/compress/zip_helper.h"
#include "zarqsdk/base/errors/error.h"
#include "zarqsdk/zarq/context.h"

namespace baxtrel::compress {

class CompressUtils {
 public:
  virtual ~CompressUtils() = default;
  // Archives the file or folder at `path` into `path` + ".zip"; gives up
  // (and removes the archive) once `ctx` is done.
  virtual zarq::base::Error CompressWind(const zarq::Context& ctx, const std::string& path) = 0;
  // Archives the file or folder `source` into the file `archive_path`; gives
  // up (and removes the archive) once `ctx` is done.
  virtual zarq::base::Error CompressWithNameWind(const zarq::Context& ctx,
                                                 const std::string& source,
                                                 const std::string& archive_path) = 0;
};

class compressUtilsImpl final : public CompressUtils {
 public:
  explicit compressUtilsImpl(std::shared_ptr<const zipHelper> helper = nullptr);

  zarq::base::Error CompressWind(const zarq::Context& ctx, const std::string& path) override;
  zarq::base::Error CompressWithNameWind(const zarq::Context& ctx, const std::string& source,
                                         const std::string& archive_path) override;

 private:
  zarq::base::Error AddPath(const std::string& path, const FileInfo* info,
                            const zarq::base::Error& err);

  std::shared_ptr<const zipHelper> zip_helper_;
  std::string base_dir_;
  std::unique_ptr<ZipArchive> archive_;
  std::string source_;
  const zarq::Context* ctx_ = nullptr;  // the current call's
};

// The Windows path join of a folder name and a relative path, cleaned: "/"
// and "\" both separate, "." elements go, ".." removes the element before
// it, and the result is joined with "\" ("." when nothing is left).
std::string WinJoinClean(std::string_view base, std::string_view rest);

}  // namespace baxtrel::compress
