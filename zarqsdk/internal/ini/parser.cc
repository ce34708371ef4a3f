#include <algorithm>
#include <array>
#include <utility>

#include "zarqsdk/base/strfmt/strfmt.h"
#include "zarqsdk/internal/ini/ast.h"
#include "zarqsdk/internal/ini/parse_error.h"

namespace zarq::internal::ini {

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

// Removes white space (not LF or CR) from both ends of a UTF-8 text.
void TrimWhitespace(std::string& text) {
  std::u32string cps = DecodeUTF8(text);
  size_t begin = 0, end = cps.size();
  while (begin < end && IsWhitespace(cps[begin])) ++begin;
  while (end > begin && IsWhitespace(cps[end - 1])) --end;
  if (begin == 0 && end == cps.size()) return;
  text.clear();
  AppendUTF8(text, std::u32string_view(cps).substr(begin, end - begin));
}

AST Wrapper(ASTKind kind, AST child, int line) {
  AST node{.Kind = kind, .Line = line};
  node.Children.push_back(std::move(child));
  return node;
}

AST Wrapper(ASTKind kind, AST child) {
  const int line = child.Line;
  return Wrapper(kind, std::move(child), line);
}

AST StartNode() { return Wrapper(ASTKind::kStart, AST{}); }

AST ExprNode(const Token& token) {
  return AST{.Kind = ASTKind::kExpr, .Root = token, .RootToken = true, .Line = token.line};
}

}  // namespace

ParseState ActionFor(ASTKind node, TokenType token) {
  return kParseTable[static_cast<size_t>(node)][static_cast<size_t>(token)];
}

std::expected<std::vector<AST>, zarq::base::Error> ParseTokens(std::span<const Token> tokens) {
  static const Token kNoneToken;
  std::vector<AST> stack;
  stack.reserve(3);
  std::vector<AST> completed;
  completed.reserve(tokens.size());
  bool skip = false;
  TokenType previous = TokenType::kNone;
  size_t next = 0;

  auto complete = [&completed](AST& node) {
    if (node.Kind != ASTKind::kStart) completed.push_back(std::move(node));
  };

  // The line of the end of the input.
  int end_line = 1;
  if (!tokens.empty()) {
    const Token& last = tokens.back();
    end_line = last.line + static_cast<int>(std::count(last.raw.begin(), last.raw.end(), '\n'));
  }

  stack.push_back(StartNode());
  while (!stack.empty()) {
    AST k = std::move(stack.back());
    stack.pop_back();
    const bool consumed = next >= tokens.size();
    const Token& token = consumed ? kNoneToken : tokens[next];
    ParseState step = ActionFor(k.Kind, token.t);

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

    bool stop = false;
    switch (step) {
      case P::kStartStatement:
        complete(k);
        stack.push_back(ExprNode(token));
        break;
      case P::kStartAssignment: {
        TrimWhitespace(k.Root.raw);
        AST assignment{
            .Kind = ASTKind::kAssignment, .Root = token, .RootToken = true, .Line = k.Line};
        assignment.Children.push_back(std::move(k));
        stack.push_back(std::move(assignment));
        break;
      }
      case P::kAppendValue:
        if (k.Kind == ASTKind::kAssignment) {
          k.Children.push_back(ExprNode(token));
          stack.push_back(Wrapper(ASTKind::kExprStatement, std::move(k)));
          break;
        }
        if (k.Kind == ASTKind::kExpr) {
          k.Root.raw += token.raw;
        } else {  // expression statement: extend the assignment's value
          Token& value = k.Children.front().Children.back().Root;
          if (value.ValueType != ValueType::kQuotedString) {
            value.ValueType = ValueType::kString;
            value.raw += token.raw;
          }
        }
        stack.push_back(std::move(k));
        break;
      case P::kOpenSection:
        if (token.raw != "[") return std::unexpected(NewParseError("expected '['", token.line));
        complete(k);
        stack.push_back(Wrapper(ASTKind::kStmt, AST{}, token.line));
        break;
      case P::kSectionName:
        if (k.Kind == ASTKind::kStmt) {
          stack.push_back(AST{.Kind = ASTKind::kSectionStatement,
                              .Root = token,
                              .RootToken = true,
                              .Line = k.Line});
        } else {
          k.Root.raw += token.raw;
          stack.push_back(std::move(k));
        }
        break;
      case P::kCloseSection:
        if (token.raw != "]") return std::unexpected(NewParseError("expected ']'", token.line));
        TrimWhitespace(k.Root.raw);
        stack.push_back(Wrapper(ASTKind::kCompletedSection, std::move(k)));
        break;
      case P::kStartSkip:
        stack.push_back(Wrapper(ASTKind::kSkip, std::move(k)));
        skip = true;
        break;
      case P::kSkipToken:
        stack.push_back(std::move(k));
        break;
      case P::kStartComment:
        if (k.Kind == ASTKind::kStart) {
          stack.push_back(std::move(k));
        } else {
          complete(k);
        }
        stack.push_back(Wrapper(ASTKind::kComment, ExprNode(token)));
        break;
      case P::kMarkComplete:
        complete(k);
        if (stack.empty()) stack.push_back(StartNode());
        break;
      case P::kFinish:
        complete(k);
        stop = true;
        break;
      case P::kInvalid:
        return std::unexpected(
            NewParseError(zarq::base::Sprintf("invalid state with ASTKind %v and TokenType %v",
                                              k.String(), TokenTypeName(token.t)),
                          consumed ? end_line : token.line));
    }
    if (stop) break;
    if (!consumed) ++next;
  }
  return completed;
}

}  // namespace zarq::internal::ini
