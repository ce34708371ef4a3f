#include "zarqsdk/internal/ini/ini.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <iterator>
#include <string>

#include "zarqsdk/base/errors/errno_text.h"
#include "zarqsdk/zarq/zarqerr/zarqerr.h"

namespace zarq::internal::ini {

namespace {

zarq::base::Error FailedRead(std::string message, zarq::base::Error cause) {
  return zarqerr::New("FailedRead", std::move(message), std::move(cause));
}

zarq::base::Error OSError(std::string_view op, const std::filesystem::path& path, int errnum) {
  return zarq::base::NewError(
      zarq::base::Sprintf("%s %s: %s", op, path.string(), zarq::base::ErrnoText(errnum)));
}

// An open file descriptor, closed on every way out.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

std::expected<Sections, zarq::base::Error> Visit(
    std::expected<std::vector<AST>, zarq::base::Error> nodes) {
  if (!nodes) return std::unexpected(nodes.error());
  DefaultVisitor visitor;
  if (zarq::base::Error err = Walk(*nodes, visitor)) return std::unexpected(err);
  return std::move(visitor.Sections);
}

}  // namespace

std::expected<std::vector<AST>, zarq::base::Error> ParseAST(std::string_view bytes) {
  auto tokens = Tokenize(bytes);
  if (!tokens) return std::unexpected(tokens.error());
  return ParseTokens(*tokens);
}

std::expected<std::vector<AST>, zarq::base::Error> ParseAST(std::istream& in) {
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) {
    return std::unexpected(
        FailedRead("unable to read file", zarq::base::NewError("stream read error")));
  }
  return ParseAST(bytes);
}

std::expected<Sections, zarq::base::Error> Parse(std::string_view bytes) {
  return Visit(ParseAST(bytes));
}

std::expected<Sections, zarq::base::Error> Parse(std::istream& in) { return Visit(ParseAST(in)); }

std::expected<Sections, zarq::base::Error> OpenFile(const std::filesystem::path& path) {
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0)
    return std::unexpected(FailedRead("unable to open file", OSError("open", path, errno)));
  std::string bytes;
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(FailedRead("unable to read file", OSError("read", path, errno)));
    }
    bytes.append(buffer, static_cast<size_t>(n));
  }
  auto sections = Parse(bytes);
  if (!sections) {
    // A syntax error names the file it was found in.
    if (auto parse = zarq::base::As<ParseError>(sections.error())) {
      return std::unexpected(parse->InFile(path.string()));
    }
  }
  return sections;
}

}  // namespace zarq::internal::ini
