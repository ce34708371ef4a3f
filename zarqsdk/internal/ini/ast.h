// The statement tree of the INI reader and its table-driven parser.
//
// The parser reads the tokens with one token of look-ahead, a stack of at
// most two nodes and a skip mode. Each step pops a node and looks up the
// action for (kind of the node, kind of the current token) in a fixed table;
// statements that are done go to the completed list, which is the result.
// Skip mode starts at a line that ends a key without a value (or a value
// interrupted by a comma after white space) and swallows every following line
// that begins with white space: such nested blocks are not read.
//
// Thread-safety: the table is a constant.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "zarqsdk/base/errors/error.h"
#include "zarqsdk/internal/ini/token.h"

namespace zarq::internal::ini {

// Node kinds. kNone is the empty node that the start and statement wrappers
// hold; the others are made by the parser.
enum class ASTKind : uint8_t {
  kNone,
  kStart,             // "start": the one start node
  kExpr,              // "expr": a key being read, or a value
  kAssignment,        // "": the operator; children key and value
  kStmt,              // "stmt": an opened section header
  kSkip,              // "skip": wraps what was being read when skip mode began
  kExprStatement,     // "expr_stmt": wraps a complete assignment
  kSectionStatement,  // "section_stmt": a section name being read
  kComment,           // "comment": wraps the comment's expression
  kCompletedSection,  // "completed_stmt": wraps a closed header
};
inline constexpr int kASTKindCount = 10;

std::string_view ASTKindName(ASTKind kind);

struct AST {
  ASTKind Kind = ASTKind::kNone;
  Token Root{};
  // False for wrappers, whose first child plays the root's part.
  bool RootToken = false;
  std::vector<AST> Children{};
  // The line the statement begins on, from 1 (0 for the start node).
  int Line = 0;

  // The default textual form used in parse errors, such as
  //   {expr_stmt - [{ {op "="} [{expr {literal string <1 bytes>}} {expr {literal string <1
  //   bytes>}}]}]}
  // Only operators and separators are shown as written; the texts of keys,
  // values, section names and comments are left out, so that no secret of a
  // credentials file reaches an error message (a key without its operator
  // runs on into the value, a header without its ']' into the next lines).
  std::string String() const;
};

// The parser's actions.
enum class ParseState : uint8_t {
  kInvalid,
  kStartStatement,
  kStartAssignment,
  kAppendValue,
  kOpenSection,
  kSectionName,
  kCloseSection,
  kStartSkip,
  kSkipToken,
  kStartComment,
  kMarkComplete,
  kFinish,
};

// The action for a node kind and a token kind (kInvalid for pairs the table
// lacks).
ParseState ActionFor(ASTKind node, TokenType token);

// Asked every so often while a text is parsed: the error it returns (the
// caller gave up) ends the parse, which returns that error as it is.
using StopCheck = std::function<zarq::base::Error()>;

}  // namespace zarq::internal::ini
