#include "zarqsdk/internal/ini/ini.h"

#include <iterator>
#include <string>

#include "zarqsdk/internal/sdkio/readfile.h"
#include "zarqsdk/zarq/zarqerr/zarqerr.h"

namespace zarq::internal::ini {

namespace {

zarq::base::Error FailedRead(std::string message, zarq::base::Error cause) {
  return zarqerr::New("FailedRead", std::move(message), std::move(cause));
}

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
  // Read as every file from outside is read: a regular file within the size
  // limit, opened without waiting, so that a pipe, a device or a huge file
  // is refused rather than waited on or read without end.
  auto bytes = sdkio::ReadFile(path.string());
  if (!bytes) {
    return std::unexpected(FailedRead(
        sdkio::IsOpenError(bytes.error()) ? "unable to open file" : "unable to read file",
        bytes.error()));
  }
  auto sections = Parse(*bytes);
  if (!sections) {
    // A syntax error names the file it was found in.
    if (auto parse = zarq::base::As<ParseError>(sections.error())) {
      return std::unexpected(parse->InFile(path.string()));
    }
  }
  return sections;
}

}  // namespace zarq::internal::ini
