// The reader of the shared config and credentials files.
//
// The files are written in a narrow INI dialect:
//
//   [profile dev]                 ; a section; "[a] k=v" puts k into a
//   region = zi-voro-1            # stored as "zi-voro-1" (a " #" starts a comment)
//   role_urx = urx:zarq:iam::1:role/x
//   s3 =                          ; a key with no value stores nothing, and
//     max_concurrency = 10        ; the indented block below it is skipped
//   quoted = "a;b # c\n"           ; quotes keep everything, escapes are read
//
// Parsing runs in three stages: the lexer (token.h) cuts code points into
// tokens, the table-driven parser (ast.h) turns them into completed
// statements, and a visitor (sections.h) fills the sections. Value readings
// (text, bool, int, float) are in value.h.
//
// Errors: a file that cannot be opened or read gives the SDK's coded error
// "FailedRead" (the OS error as cause); a syntax error a ParseError
// ("INIParseError: ..."); no partial sections are ever returned.
//
// Thread-safety: all functions are reentrant.
#pragma once

#include <expected>
#include <filesystem>
#include <istream>
#include <string_view>
#include <vector>

#include "zarqsdk/base/errors/error.h"
#include "zarqsdk/internal/ini/ast.h"
#include "zarqsdk/internal/ini/parse_error.h"
#include "zarqsdk/internal/ini/sections.h"
#include "zarqsdk/internal/ini/token.h"
#include "zarqsdk/internal/ini/value.h"

namespace zarq::internal::ini {

// Reads and parses a file, which must be a regular file of at most 16 MiB
// (sdkio::ReadFile; opened without blocking, so a FIFO never waits for a
// writer). Open failures are "FailedRead" "unable to open file"; read
// failures, a file that is not regular or too large included, "FailedRead"
// "unable to read file".
std::expected<Sections, zarq::base::Error> OpenFile(const std::filesystem::path& path);

// Parses the whole content of a stream (a read failure is "FailedRead").
std::expected<Sections, zarq::base::Error> Parse(std::istream& in);
// Parses bytes already in memory.
std::expected<Sections, zarq::base::Error> Parse(std::string_view bytes);

// The completed statements of a stream or of bytes.
std::expected<std::vector<AST>, zarq::base::Error> ParseAST(std::istream& in);
std::expected<std::vector<AST>, zarq::base::Error> ParseAST(std::string_view bytes);

}  // namespace zarq::internal::ini
