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
// Parsing is one pass over the text: the lexer (lexer.h) cuts code points
// into tokens, the table-driven parser (ast.h, engine.h) turns them into
// completed statements, and its sink fills the sections (sections.h). Value
// readings (text, bool, int, float) are in value.h.
//
// Errors: a file that cannot be opened or read gives the SDK's coded error
// "FailedRead" (the OS error as cause); a syntax error a ParseError
// ("INIParseError: ..."); no partial sections are ever returned.
//
// Reading takes time in proportion to the text and holds no more than the
// sections it makes and the bytes of the file. A caller that may give up
// passes a stop check, which the parse asks every few thousand tokens; the
// error it returns (the caller's context has ended) ends the parse at once.
//
// OpenFileShared reads a file once for as long as it stays the same: the
// process keeps the sections of the files it read last, and gives them
// again while a file is the same file of the same size with the same times
// of change. A file changed close to the moment it was read (where two
// writes could share a time) is compared byte for byte instead, so that a
// file that changed is never answered with what it held before.
//
// Thread-safety: all functions are reentrant; the shared files' cache has a
// lock of its own and never holds it while a file is read or parsed.
#pragma once

#include <expected>
#include <filesystem>
#include <istream>
#include <memory>
#include <string_view>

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
// `stop` (ast.h), when given, is asked now and then while the text is
// parsed.
std::expected<Sections, zarq::base::Error> OpenFile(const std::filesystem::path& path,
                                                    const StopCheck& stop = {});

// OpenFile's sections of the file, shared: while the file stays the same,
// every call answers the same sections without parsing it again. Errors
// are OpenFile's (and are not kept).
std::expected<std::shared_ptr<const Sections>, zarq::base::Error> OpenFileShared(
    const std::filesystem::path& path, const StopCheck& stop = {});

// Parses the whole content of a stream (a read failure is "FailedRead").
std::expected<Sections, zarq::base::Error> Parse(std::istream& in);
// Parses bytes already in memory.
std::expected<Sections, zarq::base::Error> Parse(std::string_view bytes,
                                                 const StopCheck& stop = {});

}  // namespace zarq::internal::ini
