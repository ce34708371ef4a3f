// The parser's engine: the table-driven loop of ast.h over a stream of
// tokens, which hands every completed statement to a sink as soon as it is
// complete. Parse runs it over the lexer with the sink that fills the
// sections. Not for use outside the package.
//
// The engine holds no list of tokens or statements. A node is kept flat (a
// statement is at most a wrapper around an assignment of two expressions),
// and its texts are views into the input for as long as the tokens appended
// to them lie one after another there, as they do but for a section header
// that runs over lines; ToAST gives a node's tree form, for the texts of
// errors.
//
// Errors come in the order the three stages would give them one after
// another: the lexer's (a quoted string without its end, which lies at the
// end of the input), then the parser's, then the sink's (which goes on
// reading, and keeps its first error, as a pass over the statements that
// follows the whole parse would).
//
// Thread-safety: reentrant; a run belongs to one thread.
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "zarqsdk/base/errors/error.h"
#include "zarqsdk/base/strfmt/strfmt.h"
#include "zarqsdk/internal/ini/ast.h"
#include "zarqsdk/internal/ini/lexer.h"
#include "zarqsdk/internal/ini/parse_error.h"
#include "zarqsdk/internal/ini/sections.h"
#include "zarqsdk/internal/ini/token.h"

namespace zarq::internal::ini::engine {

// A text that grows by tokens appended to it: a view while they lie one
// after another in the input, a copy of its own once one does not.
class Text {
 public:
  std::string_view view() const { return owned_ ? std::string_view(own_) : view_; }
  // Takes the text of `other` to keep: its view into the input, or a copy of
  // its own text.
  void Keep(const Text& other) {
    if (other.owned_) {
      own_.assign(other.own_);
      owned_ = true;
    } else {
      Set(other.view_);
    }
  }
  void Set(std::string_view v) {
    view_ = v;
    owned_ = false;
  }
  void Append(std::string_view more);
  // Removes white space in the lexer's sense (not LF or CR) from both ends.
  void TrimWhitespace();

 private:
  std::string_view view_;
  std::string own_;
  bool owned_ = false;
};

struct Tok {
  TokenType t = TokenType::kNone;
  ini::ValueType ValueType = ini::ValueType::kNone;
  Text text;
  int line = 0;

  void Set(const TokenView& v) {
    t = v.t;
    ValueType = v.ValueType;
    text.Set(v.raw);
    line = v.line;
  }
  void Clear() { Set(TokenView{}); }
};

// One node of the parser's stack, flat. Its kind and Line are the node's;
// a wrapper (skip, completed section) keeps the kind of the node it wraps in
// `inner` and the wrapped node's parts in place.
struct Node {
  ASTKind kind = ASTKind::kNone;
  ASTKind inner = ASTKind::kNone;
  int line = 0;
  // An expression's or section statement's token (its text grows), an
  // assignment's operator, a comment's token.
  Tok root;
  // An assignment's key and, once it has one, its value.
  Tok key;
  Tok value;
};

// The tree form of a node, as the texts of errors show it.
AST ToAST(const Node& node);

// Fills sections from completed statements (sections.h tells how); after
// its first error it only keeps that error.
//
// Statements wait in a short queue before they are applied: a header's
// slot in the index is asked of the memory when the header comes and used
// some headers later, so that the waits of a file of many sections overlap
// rather than follow one another.
class SectionsSink {
 public:
  explicit SectionsSink(Sections& out) : out_(out) {}
  void Statement(const Node& node);
  // Applies what still waits; once the run has ended.
  void Finish();
  const zarq::base::Error& error() const { return err_; }

 private:
  static constexpr size_t kBatch = 16;  // headers
  static constexpr size_t kMaxPending = 256;

  // A header, or a key and its value.
  struct Pending {
    bool header = false;
    Text name;  // the section's or the key's
    ini::ValueType type = ini::ValueType::kNone;
    Text raw;
    uint64_t hash = 0;  // of a header's name
  };
  void Apply();

  Sections& out_;
  // The section being filled; null before the first header.
  Section* current_ = nullptr;
  std::vector<Pending> pending_;
  size_t headers_ = 0;
  zarq::base::Error err_;
};

// The sink of completed statements: Statement(const Node&) for each, in
// order, except the start node.
template <class Sink>
concept StatementSink = requires(Sink s, const Node& n) {
  s.Statement(n);
};

// Where tokens come from: Next(TokenView&) as Lexer has it, and the line of
// the end of the input.
template <class Source>
concept TokenSource = requires(Source s, TokenView& v) {
  { s.Next(v) } -> std::same_as<std::expected<bool, zarq::base::Error>>;
  { s.line() } -> std::same_as<int>;
};

zarq::base::Error InvalidState(const Node& k, TokenType token, int line);

// Runs the parser over the tokens of `source`; `sink` gets every completed
// statement. Returns the first lexer or parser error, the stop check's, or
// null.
template <TokenSource Source, StatementSink Sink>
zarq::base::Error Run(Source& source, Sink& sink, const StopCheck& stop = {}) {
  using P = ParseState;
  // How many tokens go by between two stop checks.
  constexpr uint32_t kCheckEvery = 1u << 13;
  // The grammar never holds more than two nodes; the third slot is room.
  std::array<Node, 3> stack;
  int top = 0;
  auto push_start = [&] {
    Node& n = stack[top++];
    n.kind = ASTKind::kStart;
    n.inner = ASTKind::kNone;
    n.line = 0;
    n.root.Clear();
    n.key.Clear();
    n.value.Clear();
  };
  // Makes `n` a fresh node of `kind` around `token`.
  auto become = [](Node& n, ASTKind kind, const TokenView& token, int line) {
    n.kind = kind;
    n.inner = ASTKind::kNone;
    n.line = line;
    n.root.Set(token);
    n.key.Clear();
    n.value.Clear();
  };
  auto complete = [&sink](const Node& n) {
    if (n.kind != ASTKind::kStart) sink.Statement(n);
  };
  // A parser error; a lexer error further on takes its place.
  auto fail = [&source](zarq::base::Error err) -> zarq::base::Error {
    for (TokenView rest;;) {
      auto more = source.Next(rest);
      if (!more) return more.error();
      if (!*more) return err;
    }
  };

  TokenView token;
  bool consumed = false;
  auto advance = [&]() -> zarq::base::Error {
    auto more = source.Next(token);
    if (!more) return more.error();
    consumed = !*more;
    if (consumed) token = TokenView{};
    return nullptr;
  };
  if (zarq::base::Error err = advance()) return err;

  bool skip = false;
  TokenType previous = TokenType::kNone;
  uint32_t until_check = kCheckEvery;
  push_start();
  while (top > 0) {
    if (stop && --until_check == 0) {
      until_check = kCheckEvery;
      if (zarq::base::Error err = stop()) return err;
    }
    Node& k = stack[--top];
    ParseState step = ActionFor(k.kind, token.t);

    if (skip && previous == TokenType::kNL && token.t != TokenType::kWS) {
      skip = false;
      previous = TokenType::kNone;
    } else {
      previous = token.t;
      if (skip) {
        if (consumed) break;
        step = P::kSkipToken;
      }
    }

    bool stop_loop = false;
    switch (step) {
      case P::kStartStatement:
        complete(k);
        become(k, ASTKind::kExpr, token, token.line);
        ++top;
        break;
      case P::kStartAssignment:
        // The key's expression moves under the operator.
        k.root.text.TrimWhitespace();
        std::swap(k.key, k.root);
        k.root.Set(token);
        k.kind = ASTKind::kAssignment;
        ++top;
        break;
      case P::kAppendValue:
        if (k.kind == ASTKind::kAssignment) {
          k.value.Set(token);
          k.kind = ASTKind::kExprStatement;
        } else if (k.kind == ASTKind::kExpr) {
          k.root.text.Append(token.raw);
        } else if (k.value.ValueType != ValueType::kQuotedString) {
          // An expression statement: its value grows.
          k.value.ValueType = ValueType::kString;
          k.value.text.Append(token.raw);
        }
        ++top;
        break;
      case P::kOpenSection:
        if (token.raw != "[") return fail(NewParseError("expected '['", token.line));
        complete(k);
        become(k, ASTKind::kStmt, TokenView{}, token.line);
        ++top;
        break;
      case P::kSectionName:
        if (k.kind == ASTKind::kStmt) {
          become(k, ASTKind::kSectionStatement, token, k.line);
        } else {
          k.root.text.Append(token.raw);
        }
        ++top;
        break;
      case P::kCloseSection:
        if (token.raw != "]") return fail(NewParseError("expected ']'", token.line));
        k.root.text.TrimWhitespace();
        k.inner = k.kind;
        k.kind = ASTKind::kCompletedSection;
        ++top;
        break;
      case P::kStartSkip:
        k.inner = k.kind;
        k.kind = ASTKind::kSkip;
        skip = true;
        ++top;
        break;
      case P::kSkipToken:
        ++top;
        break;
      case P::kStartComment:
        if (k.kind == ASTKind::kStart) {
          ++top;
        } else {
          complete(k);
        }
        become(stack[top++], ASTKind::kComment, token, token.line);
        break;
      case P::kMarkComplete:
        complete(k);
        if (top == 0) push_start();
        break;
      case P::kFinish:
        complete(k);
        stop_loop = true;
        break;
      case P::kInvalid:
        return fail(InvalidState(k, token.t, consumed ? source.line() : token.line));
    }
    if (stop_loop) break;
    if (!consumed) {
      if (zarq::base::Error err = advance()) return err;
    }
  }
  return nullptr;
}

}  // namespace zarq::internal::ini::engine
