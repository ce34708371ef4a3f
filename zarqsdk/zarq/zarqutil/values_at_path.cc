// ValuesAtPath: a JMESPath evaluator over record descriptors.
//
// Supported: identifiers (bare and "quoted"), "@", sub-expressions ".",
// indexes "[n]" (negative from the end), list projections "[*]", object
// projections "*", flatten "[]", pipes "|", "||", "&&", "!", parentheses,
// comparisons == != < <= > >=, `JSON` scalar literals and 'raw' texts.
// Multi-selects, filters, slices and functions are refused with an error.

#include <cctype>
#include <cmath>
#include <memory>
#include <optional>

#include "zarqsdk/base/json/json.h"
#include "zarqsdk/zarq/zarqutil/zarqutil.h"

namespace zarq::zarqutil {
namespace {

using shape::ConstValue;
using shape::Kind;

// --- Values ---------------------------------------------------------------

struct JNode {
  // A node is either a reference into the record (kView, kRecord) or a result computed during
  // evaluation. A list member of a record stays a kView, and kList is used only for lists that the
  // evaluator builds.
  enum class T { kNull, kView, kRecord, kBool, kNumber, kString, kList };
  T t = T::kNull;
  // Refers to a slot without owning it, so nodes are cheap to copy but must not outlive the
  // record.
  ConstValue view;                     // kView; kRecord: the reference it came from
  // The root node has this pointer but no view, which is how Append recognizes the record itself.
  const shape::Record* rec = nullptr;  // kRecord
  bool b = false;
  double n = 0;
  std::string s;
  std::vector<JNode> items;  // kList (computed)
};

// Invalid and unset slots both become kNull, so the evaluator has one notion of absence. It
// follows that a kView or kRecord node made here is set and can be dereferenced without another
// check.
JNode FromSlot(ConstValue v) {
  JNode out;
  if (!v.IsValid() || !v.IsSet()) return out;
  if (v.kind() == Kind::kRecord) {
    out.t = JNode::T::kRecord;
    out.rec = shape::AsRecord(v);
    out.view = v;
    return out;
  }
  out.t = JNode::T::kView;
  out.view = v;
  return out;
}

JNode Bool(bool b) {
  JNode out;
  out.t = JNode::T::kBool;
  out.b = b;
  return out;
}

// A list has two representations, and ListLen and ListAt hide the difference. Both require that
// this returned true, since they would otherwise read a view that is no list.
bool IsList(const JNode& x) {
  return x.t == JNode::T::kList || (x.t == JNode::T::kView && x.view.kind() == Kind::kList);
}

size_t ListLen(const JNode& x) {
  return x.t == JNode::T::kList ? x.items.size() : shape::ListSize(x.view);
}

// The index must be below ListLen. An element of a view passes through FromSlot, so an unset
// element arrives as kNull.
JNode ListAt(const JNode& x, size_t i) {
  return x.t == JNode::T::kList ? x.items[i] : FromSlot(shape::ListElem(x.view, i));
}

// Scalars as the comparison sees them.
std::optional<double> AsNumber(const JNode& x) {
  // Numbers are compared as doubles, which lets an integer member match a literal: Count holding 3
  // equals `3`. Integers are represented exactly up to 2^53 in magnitude.
  if (x.t == JNode::T::kNumber) return x.n;
  if (x.t == JNode::T::kView && x.view.kind() == Kind::kInt64)
    return static_cast<double>(*shape::AsInt64(x.view));
  if (x.t == JNode::T::kView && x.view.kind() == Kind::kFloat64) return shape::AsFloat64(x.view);
  return std::nullopt;
}
std::optional<std::string_view> AsText(const JNode& x) {
  // The result points into x or into the record, so x must stay alive while the text is in use.
  if (x.t == JNode::T::kString) return std::string_view(x.s);
  if (x.t == JNode::T::kView && x.view.kind() == Kind::kString)
    return std::string_view(*shape::AsString(x.view));
  return std::nullopt;
}
std::optional<bool> AsFlag(const JNode& x) {
  if (x.t == JNode::T::kBool) return x.b;
  if (x.t == JNode::T::kView && x.view.kind() == Kind::kBool) return shape::AsBool(x.view);
  return std::nullopt;
}

// Decides ||, && and !. Null, false and empty texts, lists and maps are false; a number is true
// even when it is 0, so Count || Name yields 0 for a Count of 0.
bool Truthy(const JNode& x) {
  switch (x.t) {
    case JNode::T::kNull:
      return false;
    case JNode::T::kBool:
      return x.b;
    case JNode::T::kString:
      return !x.s.empty();
    case JNode::T::kList:
      return !x.items.empty();
    case JNode::T::kNumber:
    case JNode::T::kRecord:
      return true;
    case JNode::T::kView:
      break;
  }
  // Only views get here, and they are set, so the dereferences below have a value to read.
  switch (x.view.kind()) {
    case Kind::kString:
      return !shape::AsString(x.view)->empty();
    case Kind::kBool:
      return *shape::AsBool(x.view);
    case Kind::kList:
      return shape::ListSize(x.view) > 0;
    case Kind::kMap:
      return x.view.type->map->size(x.view.slot) > 0;
    default:
      return true;
  }
}

// Null equals nothing but null. After that the left operand picks the comparison: if it is a text
// and the right one is not, AsText(b) is empty and the result is false. No conversion between
// kinds takes place, so '3' and `3` differ.
bool Equal(const JNode& a, const JNode& b) {
  if (a.t == JNode::T::kNull || b.t == JNode::T::kNull) return a.t == b.t;
  if (auto x = AsText(a)) return AsText(b) == x;
  if (auto x = AsNumber(a)) return AsNumber(b) == x;
  if (auto x = AsFlag(a)) return AsFlag(b) == x;
  // Lists are compared element by element through ListAt, so a computed list can equal one stored
  // in the record.
  if (IsList(a) || IsList(b)) {
    if (!IsList(a) || !IsList(b) || ListLen(a) != ListLen(b)) return false;
    for (size_t i = 0; i < ListLen(a); ++i) {
      if (!Equal(ListAt(a, i), ListAt(b, i))) return false;
    }
    return true;
  }
  // Two records are equal by content, not by identity.
  if (a.t == JNode::T::kRecord && b.t == JNode::T::kRecord) return DeepEqual(*a.rec, *b.rec);
  if (a.t == JNode::T::kView && b.t == JNode::T::kView) return DeepEqual(a.view, b.view);
  return false;
}

// --- Tokens -----------------------------------------------------------------

enum class Tok {
  // Closes each token list, so the parser can look at the current token without testing for the
  // end.
  kEnd,
  kIdent,
  kQuoted,
  kNumber,
  kLiteral,
  kRaw,
  kDot,
  kStar,
  kLBracket,
  kRBracket,
  // Lexed as one token, so the brackets must be adjacent. With a blank between them they become
  // two tokens, which the parser refuses.
  kFlatten,
  kOr,
  kAnd,
  kNot,
  kPipe,
  kLParen,
  kRParen,
  kCurrent,
  kEq,
  kNe,
  kLt,
  kLe,
  kGt,
  kGe,
};

struct Token {
  Tok kind;
  std::string text;
  // Meaningful for kNumber tokens only; the others leave it at 0.
  int64_t number = 0;
};

// Splits the whole expression before parsing starts and stops at the first error. The tokens own
// their text, so they do not depend on the input afterwards.
std::expected<std::vector<Token>, zarq::base::Error> Lex(std::string_view in) {
  std::vector<Token> out;
  size_t i = 0;
  // Captures i by reference. Since i moves on only after a token is complete, the reported
  // position is the start of the offending token; for a missing closing quote that is the opening
  // one.
  auto fail = [&](std::string_view what) {
    return std::unexpected(zarq::base::Errorf("SyntaxError: %s at position %d in %q", what,
                                              static_cast<int64_t>(i), in));
  };
  while (i < in.size()) {
    const char c = in[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      ++i;
      continue;
    }
    if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
      size_t j = i;
      while (j < in.size() && (std::isalnum(static_cast<unsigned char>(in[j])) || in[j] == '_'))
        ++j;
      out.push_back({Tok::kIdent, std::string(in.substr(i, j - i))});
      i = j;
      continue;
    }
    // A minus sign counts only when a digit follows it directly. There is no subtraction, so a
    // lone one falls through to the unexpected character error.
    if (std::isdigit(static_cast<unsigned char>(c)) ||
        (c == '-' && i + 1 < in.size() && std::isdigit(static_cast<unsigned char>(in[i + 1])))) {
      size_t j = i + 1;
      while (j < in.size() && std::isdigit(static_cast<unsigned char>(in[j]))) ++j;
      Token t{Tok::kNumber, std::string(in.substr(i, j - i))};
      t.number = std::stoll(t.text);
      out.push_back(std::move(t));
      i = j;
      continue;
    }
    if (c == '"' || c == '`' || c == '\'') {
      size_t j = i + 1;
      std::string text;
      while (j < in.size() && in[j] != c) {
        // An escaped character is stepped over together with its backslash, so an escaped quote
        // does not end the text. Double-quoted names keep the backslash for the JSON parser, while
        // in the other two forms it is dropped: 'it\'s' gives it's.
        if (in[j] == '\\' && j + 1 < in.size()) {
          if (c == '"') text += in[j];  // JSON escapes are decoded below
          ++j;
        }
        text += in[j++];
      }
      if (j >= in.size()) return fail("unterminated quote");
      if (c == '"') {
        auto v = zarq::base::json::Parse("\"" + text + "\"");
        if (!v) return fail("invalid quoted identifier");
        out.push_back({Tok::kQuoted, v->text()});
      } else {
        out.push_back({c == '`' ? Tok::kLiteral : Tok::kRaw, text});
      }
      i = j + 1;
      continue;
    }
    const std::string_view rest = in.substr(i);
    auto two = [&](std::string_view op) { return rest.substr(0, 2) == op; };
    // Two-character operators are tried before their one-character beginnings. In the other order
    // || would become two pipes and <= would leave a stray equals sign. A single & or = matches
    // nothing and ends in the error.
    if (two("||"))
      out.push_back({Tok::kOr, "||"}), i += 2;
    else if (two("&&"))
      out.push_back({Tok::kAnd, "&&"}), i += 2;
    else if (two("=="))
      out.push_back({Tok::kEq, "=="}), i += 2;
    else if (two("!="))
      out.push_back({Tok::kNe, "!="}), i += 2;
    else if (two("<="))
      out.push_back({Tok::kLe, "<="}), i += 2;
    else if (two(">="))
      out.push_back({Tok::kGe, ">="}), i += 2;
    else if (two("[]"))
      out.push_back({Tok::kFlatten, "[]"}), i += 2;
    else if (c == '<')
      out.push_back({Tok::kLt, "<"}), ++i;
    else if (c == '>')
      out.push_back({Tok::kGt, ">"}), ++i;
    else if (c == '!')
      out.push_back({Tok::kNot, "!"}), ++i;
    else if (c == '|')
      out.push_back({Tok::kPipe, "|"}), ++i;
    else if (c == '.')
      out.push_back({Tok::kDot, "."}), ++i;
    else if (c == '*')
      out.push_back({Tok::kStar, "*"}), ++i;
    else if (c == '[')
      out.push_back({Tok::kLBracket, "["}), ++i;
    else if (c == ']')
      out.push_back({Tok::kRBracket, "]"}), ++i;
    else if (c == '(')
      out.push_back({Tok::kLParen, "("}), ++i;
    else if (c == ')')
      out.push_back({Tok::kRParen, ")"}), ++i;
    else if (c == '@')
      out.push_back({Tok::kCurrent, "@"}), ++i;
    else
      return fail("unexpected character");
  }
  // Peek and Next in the parser rely on this last token being there, also for empty input.
  out.push_back({Tok::kEnd, ""});
  return out;
}

// --- Syntax tree ------------------------------------------------------------

struct Ast {
  enum class T {
    kField,
    kCurrent,
    kLiteral,
    kSub,
    kIndex,
    kListProject,
    kValueProject,
    kFlatten,
    kPipe,
    kOr,
    kAnd,
    kNot,
    kCmp
  };
  // Has no default; nodes are created through Make, which sets it.
  T t;
  std::string name;  // kField
  int64_t index = 0;
  Tok op = Tok::kEnd;  // kCmp
  // Starts as null, which is also the value of the literal `null`.
  JNode literal;
  // kIndex, kFlatten and kNot use l only. For the two projections l gives the collection and r is
  // evaluated once per element. kField, kCurrent and kLiteral are leaves.
  std::unique_ptr<Ast> l, r;
};
using AstPtr = std::unique_ptr<Ast>;

AstPtr Make(Ast::T t, AstPtr l = nullptr, AstPtr r = nullptr) {
  auto a = std::make_unique<Ast>();
  a->t = t;
  a->l = std::move(l);
  a->r = std::move(r);
  return a;
}

// A higher number binds tighter, and 0 means that the token cannot continue an expression. For a
// || b && c the 3 of && beats the 2 of ||, which groups it as a || (b && c). The values of the
// operators that end a projection must stay below the limit of 10 in ProjectionRhs.
int BindingPower(Tok t) {
  switch (t) {
    case Tok::kPipe:
      return 1;
    case Tok::kOr:
      return 2;
    case Tok::kAnd:
      return 3;
    case Tok::kEq:
    case Tok::kNe:
    case Tok::kLt:
    case Tok::kLe:
    case Tok::kGt:
    case Tok::kGe:
      return 5;
    case Tok::kFlatten:
      return 9;
    case Tok::kStar:
      return 20;
    case Tok::kDot:
      return 40;
    case Tok::kNot:
      return 45;
    case Tok::kLBracket:
      return 55;
    // After an operand this brings the parenthesis to Led, which has no case for it, so a function
    // call such as f(a) is refused.
    case Tok::kLParen:
      return 60;
    default:
      return 0;
  }
}

// A precedence-climbing parser: Expr drives the loop, Nud parses what can begin an expression, and
// Led extends a finished left side with the operator that follows. Errors do not unwind the
// recursion; they are recorded in err_, and Parse reports them at the end. An instance serves one
// Parse call, because the position is not reset.
class Parser {
 public:
  Parser(std::vector<Token> toks, std::string_view src) : toks_(std::move(toks)), src_(src) {}

  std::expected<AstPtr, zarq::base::Error> Parse() {
    AstPtr a = Expr(0);
    // Catches input left over after a complete expression: in "a b" the second name has binding
    // power 0, so Expr stops before it.
    if (!err_ && Peek() != Tok::kEnd) Fail("unexpected token " + toks_[pos_].text);
    if (err_) return std::unexpected(err_);
    return a;
  }

 private:
  Tok Peek() const { return toks_[pos_].kind; }
  // Does not move past the closing kEnd token, so repeated calls at the end of input keep
  // returning it and pos_ stays valid.
  const Token& Next() { return toks_[pos_ < toks_.size() - 1 ? pos_++ : pos_]; }
  // Keeps the first error, since later ones are mostly its consequences. The returned placeholder
  // lets callers go on building a tree without null checks; that tree is thrown away by Parse.
  AstPtr Fail(const std::string& what) {
    if (!err_) err_ = zarq::base::Errorf("SyntaxError: %s in %q", what, src_);
    return Make(Ast::T::kCurrent);
  }
  void Expect(Tok t, std::string_view what) {
    if (Peek() != t) {
      Fail("expected " + std::string(what));
    } else {
      Next();
    }
  }

  // Takes operators that bind tighter than bp. The strict comparison makes equal operators group
  // to the left: in a || b || c the right side is parsed with 2, stops at the second ||, and the
  // outer loop picks it up.
  AstPtr Expr(int bp) {
    AstPtr left = Nud();
    while (!err_ && bp < BindingPower(Peek())) left = Led(std::move(left));
    return left;
  }

  AstPtr Nud() {
    const Token tok = Next();
    switch (tok.kind) {
      case Tok::kIdent:
      case Tok::kQuoted: {
        auto a = Make(Ast::T::kField);
        a->name = tok.text;
        return a;
      }
      case Tok::kCurrent:
        return Make(Ast::T::kCurrent);
      case Tok::kRaw: {
        auto a = Make(Ast::T::kLiteral);
        a->literal.t = JNode::T::kString;
        a->literal.s = tok.text;
        return a;
      }
      case Tok::kLiteral:
        return Literal(tok.text);
      case Tok::kStar:
        // Without a left side the projection applies to the current node, as if @ had been written
        // before it.
        return Make(Ast::T::kValueProject, Make(Ast::T::kCurrent),
                    ProjectionRhs(BindingPower(Tok::kStar)));
      case Tok::kFlatten:
        return Make(Ast::T::kListProject, Make(Ast::T::kFlatten, Make(Ast::T::kCurrent)),
                    ProjectionRhs(BindingPower(Tok::kFlatten)));
      case Tok::kLBracket:
        return Bracket(Make(Ast::T::kCurrent));
      case Tok::kNot:
        return Make(Ast::T::kNot, Expr(BindingPower(Tok::kNot)));
      case Tok::kLParen: {
        // Starting again from 0 admits any operator inside. The parentheses also end a projection:
        // in (Children[*]).Key the name is looked up on the finished list, which gives null, and
        // not on each child.
        AstPtr a = Expr(0);
        Expect(Tok::kRParen, "\")\"");
        return a;
      }
      default:
        return Fail("unexpected token " + tok.text);
    }
  }

  // The text between backquotes must be JSON, so a string needs its own double quotes inside them.
  // Arrays and objects are refused because the node holds one scalar.
  AstPtr Literal(const std::string& json) {
    auto v = zarq::base::json::Parse(json);
    auto a = Make(Ast::T::kLiteral);
    if (!v) return Fail("invalid literal");
    using T = zarq::base::json::Value::Type;
    switch (v->type()) {
      case T::kNull:
        break;
      case T::kBool:
        a->literal = Bool(v->bool_value());
        break;
      case T::kNumber:
        a->literal.t = JNode::T::kNumber;
        a->literal.n = v->AsDouble().value_or(0);
        break;
      case T::kString:
        a->literal.t = JNode::T::kString;
        a->literal.s = v->text();
        break;
      default:
        return Fail("only scalar literals are supported");
    }
    return a;
  }

  // After "[" (already consumed): "n]" or "*]".
  AstPtr Bracket(AstPtr left) {
    // A plain index is not a projection. It returns at once, and the loop in Expr attaches
    // whatever follows to the single element.
    if (Peek() == Tok::kNumber) {
      auto a = Make(Ast::T::kIndex, std::move(left));
      a->index = Next().number;
      Expect(Tok::kRBracket, "\"]\"");
      return a;
    }
    if (Peek() == Tok::kStar) {
      Next();
      Expect(Tok::kRBracket, "\"]\"");
      return Make(Ast::T::kListProject, std::move(left), ProjectionRhs(BindingPower(Tok::kStar)));
    }
    return Fail("unsupported bracket expression");
  }

  AstPtr Led(AstPtr left) {
    const Token tok = Next();
    switch (tok.kind) {
      case Tok::kDot:
        if (Peek() == Tok::kStar) {
          Next();
          return Make(Ast::T::kValueProject, std::move(left),
                      ProjectionRhs(BindingPower(Tok::kStar)));
        }
        // The right side is parsed with the power of the dot itself, so a.b.c groups as (a.b).c.
        return Make(Ast::T::kSub, std::move(left), DotRhs(BindingPower(Tok::kDot)));
      case Tok::kLBracket:
        return Bracket(std::move(left));
      case Tok::kFlatten:
        // Flattening takes the complete left side, including a projection in it. In a[*].b[] the
        // lists collected from every b are merged into one, and a new projection starts from
        // there.
        return Make(Ast::T::kListProject, Make(Ast::T::kFlatten, std::move(left)),
                    ProjectionRhs(BindingPower(Tok::kFlatten)));
      case Tok::kPipe:
        // The pipe ends a projection, so its right side sees the whole result. Children[*].Key |
        // [0] gives the first key, whereas Children[*].Key[0] would index each key.
        return Make(Ast::T::kPipe, std::move(left), Expr(BindingPower(Tok::kPipe)));
      case Tok::kOr:
        return Make(Ast::T::kOr, std::move(left), Expr(BindingPower(Tok::kOr)));
      case Tok::kAnd:
        return Make(Ast::T::kAnd, std::move(left), Expr(BindingPower(Tok::kAnd)));
      case Tok::kEq:
      case Tok::kNe:
      case Tok::kLt:
      case Tok::kLe:
      case Tok::kGt:
      case Tok::kGe: {
        auto a = Make(Ast::T::kCmp, std::move(left), Expr(BindingPower(tok.kind)));
        a->op = tok.kind;
        return a;
      }
      default:
        return Fail("unexpected token " + tok.text);
    }
  }

  // Parses the part that applies to each element. Tokens with a power below 10, among them
  // comparisons, ||, a closing bracket and the end, finish the projection, and the element itself
  // is then the result. For this reason Children[*].Key == 'k0' compares the whole list with the
  // text.
  AstPtr ProjectionRhs(int bp) {
    if (BindingPower(Peek()) < 10) return Make(Ast::T::kCurrent);
    if (Peek() == Tok::kLBracket) return Expr(bp);
    if (Peek() == Tok::kDot) {
      Next();
      return DotRhs(bp);
    }
    return Fail("unexpected token after a projection");
  }

  // Admits a name or a star after the dot. Multi-select forms such as a.[b] end here with an
  // error.
  AstPtr DotRhs(int bp) {
    if (Peek() == Tok::kIdent || Peek() == Tok::kQuoted || Peek() == Tok::kStar) return Expr(bp);
    return Fail("unsupported expression after \".\"");
  }

  std::vector<Token> toks_;
  // Used for error texts only. It is a view, so the expression must outlive the parser.
  std::string_view src_;
  size_t pos_ = 0;
  zarq::base::Error err_;
};

// --- Evaluation ---------------------------------------------------------------

JNode Eval(const Ast& a, const JNode& cur) {
  // Computes a node relative to cur, the value that @ stands for. Applying an operation to the
  // wrong kind of value yields null and not an error, so errors come only from parsing and from
  // Append. Results may refer to slots of the record.
  switch (a.t) {
    case Ast::T::kCurrent:
      return cur;
    case Ast::T::kLiteral:
      return a.literal;
    case Ast::T::kField: {
      if (cur.t == JNode::T::kRecord) {
        // An unknown member name gives null, the same as a member that is unset.
        const shape::Member* m = cur.rec->Descriptor().FindForPath(a.name);
        return m ? FromSlot(shape::MemberValue(*cur.rec, *m)) : JNode{};
      }
      if (cur.t == JNode::T::kView && cur.view.kind() == Kind::kMap) {
        JNode out;
        // Map keys are compared exactly, without the leniency about the first letter that member
        // names enjoy.
        shape::ForEachEntry(cur.view, [&](const std::string& key, const void* value) {
          if (key == a.name) out = FromSlot(ConstValue{value, cur.view.type->elem});
        });
        return out;
      }
      return {};
    }
    // Both feed the left result into the right side. They differ in parsing alone, where the pipe
    // cuts off a projection.
    case Ast::T::kSub:
    case Ast::T::kPipe:
      return Eval(*a.r, Eval(*a.l, cur));
    case Ast::T::kIndex: {
      const JNode base = Eval(*a.l, cur);
      if (!IsList(base)) return {};
      const auto len = static_cast<int64_t>(ListLen(base));
      // With three elements, -1 becomes 2 and -4 becomes -1, which the range test below turns into
      // null.
      const int64_t i = a.index < 0 ? len + a.index : a.index;
      return i >= 0 && i < len ? ListAt(base, static_cast<size_t>(i)) : JNode{};
    }
    // Removes one level of nesting: lists among the elements are spliced in, others are kept as
    // they are. Nulls are kept here too and disappear in the projection that the parser wraps
    // around this node.
    case Ast::T::kFlatten: {
      const JNode base = Eval(*a.l, cur);
      if (!IsList(base)) return {};
      JNode out;
      out.t = JNode::T::kList;
      for (size_t i = 0; i < ListLen(base); ++i) {
        JNode e = ListAt(base, i);
        if (IsList(e)) {
          for (size_t j = 0; j < ListLen(e); ++j) out.items.push_back(ListAt(e, j));
        } else {
          out.items.push_back(std::move(e));
        }
      }
      return out;
    }
    case Ast::T::kListProject:
    case Ast::T::kValueProject: {
      // The elements are collected first, so that lists, records and maps share the loop below. A
      // base of another kind makes the whole projection null, which differs from an empty list.
      const JNode base = Eval(*a.l, cur);
      std::vector<JNode> elems;
      if (a.t == Ast::T::kListProject) {
        if (!IsList(base)) return {};
        for (size_t i = 0; i < ListLen(base); ++i) elems.push_back(ListAt(base, i));
      } else if (base.t == JNode::T::kRecord) {
        for (const shape::Member& m : base.rec->Descriptor().members)
          elems.push_back(FromSlot(shape::MemberValue(*base.rec, m)));
      } else if (base.t == JNode::T::kView && base.view.kind() == Kind::kMap) {
        shape::ForEachEntry(base.view, [&](const std::string&, const void* value) {
          elems.push_back(FromSlot(ConstValue{value, base.view.type->elem}));
        });
      } else {
        return {};
      }
      JNode out;
      out.t = JNode::T::kList;
      for (const JNode& e : elems) {
        JNode r = Eval(*a.r, e);
        // Null results are dropped, so positions in the output need not match those in the source.
        // With a null second child, Children[*].Key gives two keys for three elements.
        if (r.t != JNode::T::kNull) out.items.push_back(std::move(r));
      }
      return out;
    }
    case Ast::T::kOr: {
      JNode l = Eval(*a.l, cur);
      // Yields the operand itself, not a flag, and evaluates the right side only when the left one
      // is falsy.
      return Truthy(l) ? l : Eval(*a.r, cur);
    }
    case Ast::T::kAnd: {
      JNode l = Eval(*a.l, cur);
      return Truthy(l) ? Eval(*a.r, cur) : l;
    }
    case Ast::T::kNot:
      return Bool(!Truthy(Eval(*a.l, cur)));
    case Ast::T::kCmp: {
      const JNode l = Eval(*a.l, cur), r = Eval(*a.r, cur);
      if (a.op == Tok::kEq) return Bool(Equal(l, r));
      if (a.op == Tok::kNe) return Bool(!Equal(l, r));
      // Ordering is defined for numbers only. With an operand of another kind, or null, the result
      // is null and therefore falsy.
      const auto x = AsNumber(l), y = AsNumber(r);
      if (!x || !y) return {};
      switch (a.op) {
        case Tok::kLt:
          return Bool(*x < *y);
        case Tok::kLe:
          return Bool(*x <= *y);
        case Tok::kGt:
          return Bool(*x > *y);
        // Stands for >=, the one operator left, because Led sets op to one of the six comparison
        // tokens.
        default:
          return Bool(*x >= *y);
      }
    }
  }
  return {};
}

// A computed scalar as a value the PathValue owns.
template <class T>
PathValue Owned(T v, const shape::TypeDesc& type) {
  // The value goes into an optional because that is the layout a scalar slot points at. The
  // PathValue shares ownership of this cell, so the slot stays valid after evaluation. The type
  // descriptor must match T.
  auto cell = std::make_shared<const std::optional<T>>(std::move(v));
  return PathValue(ConstValue{cell.get(), &type}, cell);
}

// Adds one result to out and returns nullptr on success. Null adds nothing, which is why an absent
// member gives no values and no error. A list that is still a view of the record counts as one
// value; a computed list in this place is refused.
zarq::base::Error Append(const JNode& x, std::vector<PathValue>& out) {
  switch (x.t) {
    case JNode::T::kNull:
      return nullptr;
    case JNode::T::kBool:
      out.push_back(Owned(x.b, shape::kBoolType));
      return nullptr;
    case JNode::T::kString:
      out.push_back(Owned(x.s, shape::kStringType));
      return nullptr;
    case JNode::T::kNumber:
      // Whole numbers become integers, so `3` is returned as an int64 and `0.5` as a double. The
      // limit lies just under 2^63, about 9.22e18, and keeps the cast in range; infinities and NaN
      // take the other branch.
      if (std::trunc(x.n) == x.n && std::fabs(x.n) < 9.2e18) {
        out.push_back(Owned(static_cast<int64_t>(x.n), shape::kInt64Type));
      } else {
        out.push_back(Owned(x.n, shape::kFloat64Type));
      }
      return nullptr;
    case JNode::T::kRecord:
      // Only the root lacks a view, as with the expression @. There is no slot to hand out for it.
      if (!x.view.IsValid())
        return zarq::base::NewError("the expression selects the record itself");
      out.emplace_back(x.view);
      return nullptr;
    case JNode::T::kView:
      out.emplace_back(x.view);
      return nullptr;
    case JNode::T::kList:
      return zarq::base::NewError("the expression selects a list of lists");
  }
  return nullptr;
}

}  // namespace

// Lexes, parses and evaluates the expression, then spreads the result into a flat list. Values
// selected from the record refer to its slots, so it must outlive them and keep those members in
// place, while computed scalars are owned by the results.
std::expected<std::vector<PathValue>, zarq::base::Error> ValuesAtPath(const shape::Record& record,
                                                                      std::string_view expr) {
  auto toks = Lex(expr);
  if (!toks) return std::unexpected(toks.error());
  Parser parser(std::move(*toks), expr);
  auto ast = parser.Parse();
  if (!ast) return std::unexpected(ast.error());
  JNode root;
  root.t = JNode::T::kRecord;
  root.rec = &record;
  const JNode result = Eval(**ast, root);

  std::vector<PathValue> out;
  if (result.t == JNode::T::kList) {
    for (const JNode& item : result.items) {
      // One item that cannot be represented fails the whole call, and the values gathered before
      // it are discarded.
      if (auto err = Append(item, out)) return std::unexpected(err);
    }
    return out;
  }
  // A list member selected directly is spread without passing through FromSlot, so its unset
  // elements are kept. For three children of which one is null, Children gives three values and
  // Children[*] gives two.
  if (result.t == JNode::T::kView && result.view.kind() == Kind::kList) {
    for (size_t i = 0; i < shape::ListSize(result.view); ++i)
      out.emplace_back(shape::ListElem(result.view, i));
    return out;
  }
  // An empty map counts as no value, in line with an empty list. A map with entries is returned as
  // a single value.
  if (result.t == JNode::T::kView && result.view.kind() == Kind::kMap &&
      result.view.type->map->size(result.view.slot) == 0) {
    return out;
  }
  if (auto err = Append(result, out)) return std::unexpected(err);
  return out;
}

}  // namespace zarq::zarqutil
