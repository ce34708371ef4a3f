/*
 * Holds the parser's transition table and turns the engine's nodes into printable syntax trees.
 * ActionFor looks up the next step from the kind of a node and the kind of the token that follows.
 * Text gathers bytes as a view of their buffer while the pieces adjoin, and copies them when they
 * do not. ToAST builds a nested tree from a flat Node, and InvalidState prints that tree in its
 * error. Literals and comments appear there without their text, because Token::String leaves it
 * out.
 */
#include <array>
#include <utility>

#include "zarqsdk/base/strfmt/strfmt.h"
#include "zarqsdk/internal/ini/ast.h"
#include "zarqsdk/internal/ini/engine.h"
#include "zarqsdk/internal/ini/parse_error.h"

namespace zarq::internal::ini {

// These names reach error texts through AST::String, so changing one changes messages. An
// assignment prints with an empty name, and a value outside the enumeration ends at "unknown".
std::string_view ASTKindName(ASTKind kind) {
  switch (kind) {
    case ASTKind::kNone:
      return "none";
    case ASTKind::kStart:
      return "start";
    case ASTKind::kExpr:
      return "expr";
    case ASTKind::kAssignment:
      return "";
    case ASTKind::kStmt:
      return "stmt";
    case ASTKind::kSkip:
      return "skip";
    case ASTKind::kExprStatement:
      return "expr_stmt";
    case ASTKind::kSectionStatement:
      return "section_stmt";
    case ASTKind::kComment:
      return "comment";
    case ASTKind::kCompletedSection:
      return "completed_stmt";
  }
  return "unknown";
}

namespace {

// Writes a node as "{kind root [children]}", depth first, with '-' in place of a missing root
// token. The expression for a literal of one byte prints as "{expr {literal string <1 bytes>}
// []}".
void AppendNode(std::string& out, const AST& node) {
  out += '{';
  out += ASTKindName(node.Kind);
  out += ' ';
  if (node.RootToken) {
    out += node.Root.String();
  } else {
    out += '-';
  }
  out += " [";
  for (size_t i = 0; i < node.Children.size(); ++i) {
    if (i > 0) out += ' ';
    AppendNode(out, node.Children[i]);
  }
  out += "]}";
}

}  // namespace

std::string AST::String() const {
  std::string out;
  AppendNode(out, *this);
  return out;
}

namespace {

using P = ParseState;
// Marks pairs of node and token without a step, such as a comma in the start row. Cells are found
// by position alone, so a new kind needs its row or column at the same place as in its
// enumeration; a row left short would be filled with zero values without a compile error.
constexpr P kInv = P::kInvalid;

// Rows: node kinds in the order of ASTKind. Columns: token kinds in the order
// of TokenType: none, literal, separator, comma, operator, ws, newline, comment.
constexpr std::array<std::array<P, kTokenTypeCount>, kASTKindCount> kParseTable = {{
    // none (never on the stack)
    {kInv, kInv, kInv, kInv, kInv, kInv, kInv, kInv},
    // start
    {P::kFinish, P::kStartStatement, P::kOpenSection, kInv, kInv, P::kSkipToken, P::kSkipToken,
     P::kStartComment},
    // expression
    {P::kMarkComplete, P::kAppendValue, P::kOpenSection, kInv, P::kStartAssignment, P::kAppendValue,
     P::kStartSkip, P::kStartComment},
    // assignment
    {P::kStartSkip, P::kAppendValue, P::kAppendValue, kInv, P::kAppendValue, P::kSkipToken,
     P::kStartSkip, kInv},
    // statement
    {P::kMarkComplete, P::kSectionName, P::kCloseSection, kInv, kInv, P::kSkipToken, P::kSkipToken,
     P::kStartComment},
    // skip
    {P::kFinish, P::kStartStatement, P::kOpenSection, kInv, kInv, P::kSkipToken, P::kSkipToken,
     P::kStartComment},
    // expression statement
    {P::kFinish, P::kAppendValue, P::kAppendValue, P::kStartSkip, P::kAppendValue, P::kAppendValue,
     P::kMarkComplete, P::kStartComment},
    // section statement
    {kInv, P::kSectionName, P::kCloseSection, kInv, P::kSectionName, P::kSectionName, P::kSkipToken,
     kInv},
    // comment
    {P::kMarkComplete, P::kStartStatement, P::kOpenSection, kInv, kInv, P::kSkipToken,
     P::kSkipToken, P::kStartComment},
    // completed section
    {P::kMarkComplete, P::kStartStatement, P::kOpenSection, kInv, kInv, P::kSkipToken,
     P::kSkipToken, P::kStartComment},
}};

}  // namespace

// Both values index the table unchecked, so they must be real enumerators. For "k = v" the start
// row answers the key with kStartStatement, the expression row answers '=' with kStartAssignment,
// and the assignment row answers the value with kAppendValue.
ParseState ActionFor(ASTKind node, TokenType token) {
  return kParseTable[static_cast<size_t>(node)][static_cast<size_t>(token)];
}

namespace engine {

// Pieces that lie next to each other in memory are joined without a copy: "ab" followed by "cd" at
// the very next address becomes one view of four bytes. A gap between them forces a copy, and
// later pieces are then copied too. Until that happens, the text is valid only as long as the
// buffer it points into.
void Text::Append(std::string_view more) {
  if (!owned_) {
    if (view_.empty()) {
      view_ = more;
      return;
    }
    if (view_.data() + view_.size() == more.data()) {
      view_ = std::string_view(view_.data(), view_.size() + more.size());
      return;
    }
    own_.assign(view_);
    owned_ = true;
  }
  own_.append(more);
}

namespace {

// The length of the last code point of valid UTF-8 text (not empty).
size_t LastCodePoint(std::string_view text) {
  // Steps back over continuation bytes (binary 10xxxxxx) to the lead byte. For C2 A0 the loop
  // passes A0, stops at C2 and gives 2.
  size_t len = 1;
  while (len < text.size() &&
         (static_cast<unsigned char>(text[text.size() - len]) & 0xC0) == 0x80) {
    ++len;
  }
  return len;
}

}  // namespace

void Text::TrimWhitespace() {
  std::string_view v = view();
  while (!v.empty()) {
    const size_t len = WhitespaceAt(v, 0);
    if (len == 0) break;
    v.remove_prefix(len);
  }
  while (!v.empty()) {
    const size_t len = LastCodePoint(v);
    // The last code point is cut only when it is white space over its whole length.
    if (WhitespaceAt(v, v.size() - len) != len) break;
    v.remove_suffix(len);
  }
  if (!owned_) {
    view_ = v;
  } else if (v.size() != own_.size()) {
    // v points into own_, so the shorter text is built as a separate string before it replaces
    // own_.
    own_ = std::string(v);
  }
}

namespace {

Token TokenOf(const Tok& t) {
  return Token{
      .t = t.t, .ValueType = t.ValueType, .raw = std::string(t.text.view()), .line = t.line};
}

AST ExprAST(const Tok& t) {
  return AST{.Kind = ASTKind::kExpr, .Root = TokenOf(t), .RootToken = true, .Line = t.line};
}

AST WrapperAST(ASTKind kind, AST child, int line) {
  AST node{.Kind = kind, .Line = line};
  node.Children.push_back(std::move(child));
  return node;
}

// The node of `kind` made of the parts of `n` (its own kind, or the kind a
// wrapper holds).
AST PartAST(const Node& n, ASTKind kind) {
  switch (kind) {
    case ASTKind::kStart:
      return WrapperAST(ASTKind::kStart, AST{}, 0);
    case ASTKind::kExpr:
      return ExprAST(n.root);
    case ASTKind::kAssignment:
    case ASTKind::kExprStatement: {
      AST assignment{
          .Kind = ASTKind::kAssignment, .Root = TokenOf(n.root), .RootToken = true, .Line = n.line};
      assignment.Children.push_back(ExprAST(n.key));
      // An assignment alone carries just its key; n.value is read only for the full expression
      // statement.
      if (kind == ASTKind::kAssignment) return assignment;
      assignment.Children.push_back(ExprAST(n.value));
      // For "k = v" this gives a statement around the '=' assignment, whose children are the key
      // and then the value.
      return WrapperAST(ASTKind::kExprStatement, std::move(assignment), n.line);
    }
    case ASTKind::kStmt:
      return WrapperAST(ASTKind::kStmt, AST{}, n.line);
    case ASTKind::kSectionStatement:
      return AST{.Kind = ASTKind::kSectionStatement,
                 .Root = TokenOf(n.root),
                 .RootToken = true,
                 .Line = n.line};
    case ASTKind::kComment:
      return WrapperAST(ASTKind::kComment, ExprAST(n.root), n.line);
    case ASTKind::kSkip:
    case ASTKind::kCompletedSection:
      // The same node is read again as its inner kind. That kind must not itself be one of these
      // two, or the recursion would not end.
      return WrapperAST(kind, PartAST(n, n.inner), n.line);
    case ASTKind::kNone:
      break;
  }
  return AST{};
}

}  // namespace

AST ToAST(const Node& node) { return PartAST(node, node.kind); }

// The line goes into the error's own field, so the message names the node and token kinds but not
// the place.
zarq::base::Error InvalidState(const Node& k, TokenType token, int line) {
  return NewParseError(zarq::base::Sprintf("invalid state with ASTKind %v and TokenType %v",
                                           ToAST(k).String(), TokenTypeName(token)),
                       line);
}

}  // namespace engine

}  // namespace zarq::internal::ini
