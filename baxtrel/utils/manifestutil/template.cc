/*
 * Fills text templates of the {{...}} kind from a tree of Values. FillTemplate first builds the
 * function table, because Parser refuses a name that is not in it, then turns the main text and
 * the sub-templates into lists of Nodes kept by name in a Set. Set::Execute walks such a list with
 * a fresh Walker, appending text and printed values to a string; template calls and include come
 * back through Execute, so the depth counters in Set cover them together. Parse and run errors
 * travel back as std::expected or Error values and end the work at once, and partial output is
 * dropped.
 */
#include "baxtrel/utils/manifestutil/template.h"

#include <cctype>
#include <charconv>

#include "baxtrel/utils/log/logger.h"
#include "zarqsdk/base/strfmt/strfmt.h"

namespace baxtrel::manifestutil {

Value Value::Bool(bool b) {
  Value v;
  v.kind_ = Kind::kBool;
  v.b_ = b;
  return v;
}

Value Value::Int(int64_t i) {
  Value v;
  v.kind_ = Kind::kInt;
  v.i_ = i;
  return v;
}

Value Value::String(std::string s) {
  Value v;
  v.kind_ = Kind::kString;
  v.s_ = std::move(s);
  return v;
}

// The vector is moved into shared, const storage, so copying a list Value copies a pointer and the
// copies show the same items. Nothing may change the items after this point.
Value Value::List(std::vector<Value> items) {
  Value v;
  v.kind_ = Kind::kList;
  v.items_ = std::make_shared<const std::vector<Value>>(std::move(items));
  return v;
}

// The type name goes into s_, the same member that holds a string's text, so kind_ has to be
// checked before s_ is read as either one. TypeText gives it back for error texts, and Equal
// compares it.
Value Value::Record(std::string type_name, std::vector<Field> fields) {
  Value v;
  v.kind_ = Kind::kRecord;
  v.s_ = std::move(type_name);
  v.fields_ = std::make_shared<const std::vector<Field>>(std::move(fields));
  return v;
}

// The span borrows the shared vector: it stays valid while some Value holding this list is alive.
// Other kinds give an empty span, so a caller that must tell an empty list from a non-list has to
// look at kind().
std::span<const Value> Value::items() const {
  if (kind_ != Kind::kList) return {};
  return *items_;
}

// Searches in order, so with duplicate names the first field wins. Null means either "not a
// record" or "no such field"; Walker::Fields looks at the kind afterwards to word its error. The
// pointer leads into the shared fields and lives as long as they do.
const Value* Value::FieldOf(std::string_view name) const {
  if (kind_ != Kind::kRecord) return nullptr;
  for (const Field& f : *fields_) {
    if (f.name == name) return &f.value;
  }
  return nullptr;
}

std::string Value::TypeText() const {
  switch (kind_) {
    case Kind::kNil:
      return "nil";
    case Kind::kBool:
      return "bool";
    case Kind::kInt:
      return "int";
    case Kind::kString:
      return "string";
    case Kind::kList:
      return "list";
    case Kind::kRecord:
      return s_;
  }
  return "nil";
}

// Nested values print through the same method, separated by one blank and without quotes or field
// names: a list of 1 and 2 gives "[1 2]", a record with the fields "web" and 3 gives "{web 3}".
std::string Value::Print() const {
  switch (kind_) {
    case Kind::kNil:
      return "<no value>";
    case Kind::kBool:
      return b_ ? "true" : "false";
    case Kind::kInt:
      return std::to_string(i_);
    case Kind::kString:
      return s_;
    case Kind::kList:
    case Kind::kRecord: {
      const bool list = kind_ == Kind::kList;
      std::string out = list ? "[" : "{";
      const size_t n = list ? items_->size() : fields_->size();
      for (size_t i = 0; i < n; ++i) {
        if (i > 0) out += ' ';
        out += (list ? (*items_)[i] : (*fields_)[i].value).Print();
      }
      return out + (list ? "]" : "}");
    }
  }
  return "";
}

// Decides if, with, and, or and not. Nil, false, 0, the empty string and the empty list count as
// false; a record counts as true even when it has no fields.
bool Value::Truth() const {
  switch (kind_) {
    case Kind::kNil:
      return false;
    case Kind::kBool:
      return b_;
    case Kind::kInt:
      return i_ != 0;
    case Kind::kString:
      return !s_.empty();
    case Kind::kList:
      return !items_->empty();
    case Kind::kRecord:
      return true;
  }
  return false;
}

namespace {

// Nesting limits: parenthesised pipelines and actions while parsing,
// template calls while filling. None may grow the call stack with the input.
constexpr int kMaxParenDepth = 100;
// Checked by ParseControl. An {{else if}} adds a level too, since it is parsed as an if nested in
// the else part: one if followed by 99 else-ifs reaches depth 100 and is accepted, one more is
// refused.
constexpr int kMaxActionDepth = 100;
// Counted in Set::depth_, with the main template as the first call: 100 nested calls may be open,
// and the next one fails.
constexpr int kMaxExecDepth = 100;
// Template calls and the actions inside them, together.
constexpr int kMaxWalkDepth = 1000;

struct Pipeline;

// `kind` says which of the members below carry meaning. The default is kLiteral, and the parser
// relies on it by setting only `literal` for strings, numbers, true, false and nil. `pipe` is a
// shared_ptr because Pipeline is still an incomplete type here, and so that operands can be
// copied.
struct Operand {
  enum class Kind { kField, kVariable, kLiteral, kFunc, kPipe };
  Kind kind = Kind::kLiteral;
  std::string variable;            // kVariable: "$" or "$name"
  std::vector<std::string> chain;  // kField, kVariable: the names after the dot
  Value literal;                   // kLiteral
  std::string func;                // kFunc
  std::shared_ptr<Pipeline> pipe;  // kPipe
  std::string source;              // as written, for error texts
};

// The first operand is the function or the value, the rest are its arguments. ParseCommands stores
// no command without operands, and EvalCommand depends on that when it takes args.front().
struct Command {
  std::vector<Operand> args;
};

// Commands run from left to right, the result of one becoming the last argument of the next. When
// `decl` is not empty the final result goes into those variables and an action prints nothing.
struct Pipeline {
  std::vector<std::string> decl;  // the variables it declares or assigns
  bool assign = false;            // "=" rather than ":="
  std::vector<Command> cmds;
};

// Declared ahead so that Node can hold lists of itself: std::vector accepts an element type that
// is still incomplete, provided it is complete before the vector's members are used.
struct Node;
using List = std::vector<Node>;

// One piece of a parsed template. `pipe` is empty for text and for a template call without an
// argument; the walker dereferences it unchecked for the other kinds, so the parser must have set
// it there. `source` includes the delimiters and appears in run-time errors.
struct Node {
  enum class Kind { kText, kAction, kIf, kRange, kWith, kTemplate };
  Kind kind = Kind::kText;
  std::string text;  // kText
  std::string name;  // kTemplate: the template called
  std::optional<Pipeline> pipe;
  List list;       // kIf, kRange, kWith: the body
  List else_list;  // and the {{else}} part
  int line = 1;
  std::string source;  // the action as written
};

using Expected = std::expected<std::string, zarq::base::Error>;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
// The cast matters for bytes above 127: where char is signed they would be negative, and
// std::isalpha and std::isalnum are undefined for such values.
bool IsIdentStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool IsIdentChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// How a list of nodes ended.
enum class End { kEOF, kEnd, kElse, kElseIf };

// Parses one template text.
class Parser {
 public:
  // Keeps a view of the text and a reference to the table, so both must outlive the parser. The
  // nodes copy what they need into their own strings, so the resulting tree may outlive the text.
  Parser(std::string name, std::string_view text, const FuncMap& funcs)
      : name_(std::move(name)), text_(text), funcs_(funcs) {}

  // At the top level the list may end only with the text itself; an {{end}} or {{else}} found here
  // has no open action to belong to. Call it once per Parser, because the positions are not reset.
  std::expected<List, zarq::base::Error> Parse() {
    List list;
    auto end = ParseList(list, 0);
    if (!end) return std::unexpected(end.error());
    if (*end == End::kEnd) return std::unexpected(Fail("unexpected {{end}}"));
    if (*end != End::kEOF) return std::unexpected(Fail("unexpected {{else}}"));
    return list;
  }

 private:
  int LineAt(size_t offset) const {
    int line = 1;
    for (size_t i = 0; i < offset && i < text_.size(); ++i) line += text_[i] == '\n';
    return line;
  }

  // Reports the line where the latest action opened, not the place inside it where parsing
  // stopped. For an action left open to the end of the text this is the line of the last action
  // seen.
  zarq::base::Error Fail(const std::string& message) const {
    return zarq::base::Errorf("template: %s:%d: %s", name_, line_, message);
  }

  void SkipSpace() {
    while (pos_ < text_.size() && IsSpace(text_[pos_])) ++pos_;
  }

  // At the closing delimiter (after optional blanks)? Consumes it and notes
  // whether it is " -}}".
  bool AtClose() {
    // Works on a copy of pos_, so a failed check moves nothing. On success it changes
    // trim_next_text_ as well as pos_, which a caller that is only looking ahead has to undo, as
    // Lex does.
    size_t p = pos_;
    while (p < text_.size() && IsSpace(text_[p])) ++p;
    std::string_view rest = text_.substr(p);
    if (rest.starts_with("}}")) {
      pos_ = p + 2;
      trim_next_text_ = false;
      return true;
    }
    // "-}}" needs a blank before it: p > pos_ is true only if one was skipped. A caller that has
    // already skipped the blanks would therefore miss this form.
    if (p > pos_ && rest.starts_with("-}}")) {
      pos_ = p + 3;
      trim_next_text_ = true;
      return true;
    }
    return false;
  }

  // Appends the text up to the next action to `out` and moves past its
  // opening delimiter; false at the end of the text.
  bool NextAction(List& out) {
    const size_t open = text_.find("{{", scan_);
    std::string_view chunk =
        text_.substr(scan_, open == std::string_view::npos ? std::string_view::npos : open - scan_);
    // Set by the closing delimiter of the action before: with " -}}" the blanks and newlines at
    // the start of this chunk are dropped.
    if (trim_next_text_) {
      while (!chunk.empty() && IsSpace(chunk.front())) chunk.remove_prefix(1);
    }
    // "{{-" trims only when a blank follows the dash, which leaves "{{-3}}" free to mean the
    // number -3. For "a  {{- .X}}" the chunk becomes "a".
    const bool trim_before = open != std::string_view::npos && open + 3 < text_.size() &&
                             text_[open + 2] == '-' && IsSpace(text_[open + 3]);
    if (trim_before) {
      while (!chunk.empty() && IsSpace(chunk.back())) chunk.remove_suffix(1);
    }
    // A chunk that is empty, perhaps through trimming, produces no node.
    if (!chunk.empty()) out.push_back(Node{Node::Kind::kText, std::string(chunk)});
    if (open == std::string_view::npos) {
      scan_ = text_.size();
      return false;
    }
    line_ = LineAt(open);
    pos_ = open + 2 + (trim_before ? 2 : 0);
    action_start_ = open;
    return true;
  }

  // Forgets, when it goes, the variables declared while it lived.
  struct Scope {
    // Records the current number of variables; the destructor cuts the vector back to it, on error
    // returns too. Scopes nest, so an inner one has restored its own mark before the outer one
    // goes.
    explicit Scope(std::vector<std::string>& v) : vars(v), mark(v.size()) {}
    ~Scope() { vars.resize(mark); }
    std::vector<std::string>& vars;
    size_t mark;
  };

  // The word at pos_, without moving.
  std::string_view PeekWord() const {
    // Empty when the next character cannot be part of a name. Reading the whole word keeps a
    // function called "endpoint" from being taken for "end".
    size_t end = pos_;
    while (end < text_.size() && IsIdentChar(text_[end])) ++end;
    return text_.substr(pos_, end - pos_);
  }

  std::string Source() const {
    return std::string(text_.substr(action_start_, pos_ - action_start_));
  }

  // Parses nodes into `out` until the text ends or an {{end}} or {{else}}
  // (which is consumed) closes the list.
  std::expected<End, zarq::base::Error> ParseList(List& out, int depth) {
    // Variables declared in a body end with that body, so those of an if part are unknown in its
    // else part. The variables of the controlling pipeline belong to the scope in ParseControl and
    // survive both.
    const Scope scope(vars_);
    while (NextAction(out)) {
      // Tested before blanks are skipped: a comment has to follow "{{" or "{{- " directly. With a
      // further blank in front, the "/" would reach Lex and be refused.
      if (text_.substr(pos_).starts_with("/*")) {
        if (zarq::base::Error err = SkipComment()) return std::unexpected(err);
        scan_ = pos_;
        continue;
      }
      SkipSpace();
      const std::string_view word = PeekWord();
      if (word == "end" || word == "else") {
        pos_ += word.size();
        End end = word == "end" ? End::kEnd : End::kElse;
        if (word == "else") {
          const size_t save = pos_;
          SkipSpace();
          if (PeekWord() == "if") {
            pos_ += 2;
            end = End::kElseIf;
          } else {
            // Goes back over the blanks so that AtClose can still see the one that " -}}" needs;
            // without this {{else -}} would be an error.
            pos_ = save;
          }
        }
        // After "else if" the condition is still to come, so the closing delimiter is left for the
        // pipeline that ParseControl reads. The other two must close right here.
        if (end != End::kElseIf && !AtClose()) {
          return std::unexpected(
              Fail(zarq::base::Sprintf("unexpected %q in %s", Rest(), std::string(word))));
        }
        scan_ = pos_;
        return end;
      }
      auto node = ParseAction(word, depth);
      if (!node) return std::unexpected(node.error());
      out.push_back(std::move(*node));
      scan_ = pos_;
    }
    return End::kEOF;
  }

  // The next few characters of the action, for error texts.
  std::string Rest() const {
    size_t p = pos_;
    while (p < text_.size() && IsSpace(text_[p])) ++p;
    size_t e = p;
    while (e < text_.size() && e < p + 20 && !IsSpace(text_[e]) && text_[e] != '}') ++e;
    return std::string(text_.substr(p, e - p));
  }

  zarq::base::Error SkipComment() {
    size_t end = text_.find("*/", pos_ + 2);
    if (end == std::string_view::npos) return Fail("unclosed comment");
    pos_ = end + 2;
    std::string_view rest = text_.substr(pos_);
    if (rest.starts_with("}}")) {
      pos_ += 2;
      trim_next_text_ = false;
    } else if (rest.starts_with(" -}}")) {
      pos_ += 4;
      trim_next_text_ = true;
    } else {
      return Fail("comment ends before closing delimiter");
    }
    return nullptr;
  }

  // `word` has been peeked at but not consumed. The keyword branches step over it; otherwise it
  // stays in place and ParsePipeline reads it as the first token of the action.
  std::expected<Node, zarq::base::Error> ParseAction(std::string_view word, int depth) {
    static constexpr std::string_view kUnsupported[] = {"define", "block", "break", "continue"};
    // Refused by name up front, so that these keywords get a message about what can be used rather
    // than being looked up as functions.
    for (std::string_view k : kUnsupported) {
      if (word == k) {
        return std::unexpected(Fail(zarq::base::Sprintf(
            "unsupported action %q: only fields, variables, literals, function calls, "
            "pipelines, if, range, with and template calls can be used",
            std::string(word))));
      }
    }
    Node node;
    node.line = line_;
    if (word == "if" || word == "range" || word == "with") {
      pos_ += word.size();
      node.kind = word == "if"      ? Node::Kind::kIf
                  : word == "range" ? Node::Kind::kRange
                                    : Node::Kind::kWith;
      if (zarq::base::Error err = ParseControl(node, depth + 1)) return std::unexpected(err);
      return node;
    }
    if (word == "template") {
      pos_ += word.size();
      SkipSpace();
      auto tok = Lex();
      if (!tok) return std::unexpected(tok.error());
      // The name must be written as a string, quoted or raw. It is not looked up here, so a
      // template may call itself or one that is parsed later; an unknown name fails in
      // Set::Execute.
      if (tok->kind != Tok::kString) {
        return std::unexpected(Fail("unexpected " + Describe(*tok) + " in template clause"));
      }
      node.kind = Node::Kind::kTemplate;
      node.name = tok->literal.string_value();
      // Without a pipeline the call passes nil as the data of the called template.
      if (!AtClose()) {
        auto pipe = ParsePipeline("template");
        if (!pipe) return std::unexpected(pipe.error());
        node.pipe = std::move(*pipe);
      }
      node.source = Source();
      return node;
    }
    node.kind = Node::Kind::kAction;
    auto pipe = ParsePipeline("command");
    if (!pipe) return std::unexpected(pipe.error());
    if (pipe->cmds.empty()) return std::unexpected(Fail("missing value for command"));
    node.pipe = std::move(*pipe);
    node.source = Source();
    return node;
  }

  // if, range or with: the pipeline, the body, and the {{else}} part. The
  // pipeline's variables live to the {{end}}.
  zarq::base::Error ParseControl(Node& node, int depth) {
    if (depth > kMaxActionDepth) return Fail("actions nested too deeply");
    const char* what = node.kind == Node::Kind::kIf      ? "if"
                       : node.kind == Node::Kind::kRange ? "range"
                                                         : "with";
    // Must come before the pipeline is parsed, so that its mark lies below the variables the
    // pipeline declares.
    const Scope scope(vars_);
    auto pipe = ParsePipeline(what);
    if (!pipe) return pipe.error();
    if (pipe->cmds.empty()) return Fail(zarq::base::Sprintf("missing value for %s", what));
    node.pipe = std::move(*pipe);
    node.source = Source();
    // Moves the text scan behind the delimiter that ParsePipeline consumed. If scan_ stayed
    // behind, NextAction would find this same action again.
    scan_ = pos_;
    auto end = ParseList(node.list, depth);
    if (!end) return end.error();
    if (*end == End::kElseIf) {
      if (node.kind != Node::Kind::kIf) return Fail("else if is only allowed after if");
      // {{else if Q}} is an {{if Q}} inside the {{else}} that shares its {{end}}.
      Node inner;
      inner.kind = Node::Kind::kIf;
      inner.line = line_;
      // The inner call consumes the shared {{end}}, which is why the outer one returns straight
      // away. {{if A}}1{{else if B}}2{{else}}3{{end}} becomes an if on A with body "1", whose else
      // part is a single if on B with body "2" and else part "3".
      if (zarq::base::Error err = ParseControl(inner, depth + 1)) return err;
      node.else_list.push_back(std::move(inner));
      return nullptr;
    }
    if (*end == End::kElse) {
      end = ParseList(node.else_list, depth);
      if (!end) return end.error();
      if (*end == End::kElse || *end == End::kElseIf) return Fail("expected end; found {{else}}");
    }
    // Covers the end of the text in the body as well as in the else part, since `end` holds the
    // result of whichever list was parsed last.
    if (*end == End::kEOF) return Fail("unexpected EOF");
    return nullptr;
  }

  // `text` is the spelling in the source, while `literal` holds the decoded string or number. For
  // a variable, `literal` is its name with the "$": "$x.a.b" gives the name "$x" and the chain a,
  // b.
  struct Tok {
    enum Kind {
      kEnd,
      kClose,
      kField,
      kVariable,
      kIdent,
      kString,
      kNumber,
      kPipe,
      kLParen,
      kRParen,
      kDeclare,
      kAssign,
      kComma
    };
    Kind kind = kEnd;
    std::string text;
    Value literal;
    std::vector<std::string> chain;
  };

  static std::string Describe(const Tok& t) {
    switch (t.kind) {
      case Tok::kEnd:
        return "EOF";
      case Tok::kClose:
        return "\"}}\"";
      default:
        return zarq::base::Sprintf("%q", t.text);
    }
  }

  // ".A.B" after a dot or a variable: the names.
  std::vector<std::string> LexChain() {
    // A dot counts only when a name character follows it; otherwise it is left in place for the
    // next token.
    std::vector<std::string> chain;
    while (pos_ + 1 < text_.size() && text_[pos_] == '.' && IsIdentChar(text_[pos_ + 1])) {
      ++pos_;
      size_t s = pos_;
      while (pos_ < text_.size() && IsIdentChar(text_[pos_])) ++pos_;
      chain.emplace_back(text_.substr(s, pos_ - s));
    }
    return chain;
  }

  // The next token; the closing delimiter is left in place (kClose).
  std::expected<Tok, zarq::base::Error> Lex() {
    Tok t;
    const bool trim = trim_next_text_;
    size_t save = pos_;
    // AtClose is used only to look ahead, so its effects on the position and the trim flag are
    // undone; ParsePipeline consumes the delimiter later. The check comes before SkipSpace because
    // " -}}" is recognised by its blank.
    if (AtClose()) {
      pos_ = save;
      trim_next_text_ = trim;
      t.kind = Tok::kClose;
      return t;
    }
    SkipSpace();
    // The text ran out inside the action: the token keeps its default kind, kEnd.
    if (pos_ >= text_.size()) return t;
    const char c = text_[pos_];
    const size_t start = pos_;
    if (c == '|') {
      ++pos_;
      t.kind = Tok::kPipe;
    } else if (c == '(') {
      ++pos_;
      t.kind = Tok::kLParen;
    } else if (c == ')') {
      ++pos_;
      t.kind = Tok::kRParen;
    } else if (c == ',') {
      ++pos_;
      t.kind = Tok::kComma;
    } else if (c == ':' && pos_ + 1 < text_.size() && text_[pos_ + 1] == '=') {
      pos_ += 2;
      t.kind = Tok::kDeclare;
    } else if (c == '=') {
      ++pos_;
      t.kind = Tok::kAssign;
    } else if (c == '.') {
      t.kind = Tok::kField;
      if (pos_ + 1 < text_.size() && IsIdentChar(text_[pos_ + 1])) {
        t.chain = LexChain();
      } else {
        // A dot on its own has an empty chain, which Walker::Fields evaluates to the current data
        // itself.
        ++pos_;
      }
    } else if (c == '$') {
      t.kind = Tok::kVariable;
      ++pos_;
      while (pos_ < text_.size() && IsIdentChar(text_[pos_])) ++pos_;
      t.literal = Value::String(std::string(text_.substr(start, pos_ - start)));
      t.chain = LexChain();
    } else if (c == '"') {
      t.kind = Tok::kString;
      std::string out;
      ++pos_;
      while (true) {
        // A quoted string must close on its own line. The raw form in backquotes may span lines
        // and takes its content as written, without escapes.
        if (pos_ >= text_.size() || text_[pos_] == '\n') {
          return std::unexpected(Fail("unterminated quoted string"));
        }
        char d = text_[pos_++];
        if (d == '"') break;
        if (d != '\\') {
          out += d;
          continue;
        }
        if (pos_ >= text_.size()) return std::unexpected(Fail("unterminated quoted string"));
        char e = text_[pos_++];
        switch (e) {
          case 'n':
            out += '\n';
            break;
          case 't':
            out += '\t';
            break;
          case 'r':
            out += '\r';
            break;
          case '\\':
            out += '\\';
            break;
          case '"':
            out += '"';
            break;
          case '\'':
            out += '\'';
            break;
          default:
            return std::unexpected(
                Fail(zarq::base::Sprintf("unsupported escape \\%c in quoted string", e)));
        }
      }
      t.literal = Value::String(std::move(out));
    } else if (c == '`') {
      t.kind = Tok::kString;
      size_t end = text_.find('`', pos_ + 1);
      if (end == std::string_view::npos)
        return std::unexpected(Fail("unterminated raw quoted string"));
      t.literal = Value::String(std::string(text_.substr(pos_ + 1, end - pos_ - 1)));
      pos_ = end + 1;
    } else if (std::isdigit(static_cast<unsigned char>(c)) ||
               ((c == '-' || c == '+') && pos_ + 1 < text_.size() &&
                std::isdigit(static_cast<unsigned char>(text_[pos_ + 1])))) {
      t.kind = Tok::kNumber;
      // Takes the sign or first digit and then the letters, digits and underscores after it, so
      // "12ab" is reported whole as one bad number instead of splitting into 12 and a name.
      ++pos_;
      while (pos_ < text_.size() && IsIdentChar(text_[pos_])) ++pos_;
      if (pos_ < text_.size() && text_[pos_] == '.') {
        while (pos_ < text_.size() && (IsIdentChar(text_[pos_]) || text_[pos_] == '.')) ++pos_;
        return std::unexpected(
            Fail(zarq::base::Sprintf("unsupported number %q: only decimal integers can be used",
                                     std::string(text_.substr(start, pos_ - start)))));
      }
      std::string_view digits = text_.substr(start, pos_ - start);
      // std::from_chars accepts a leading minus but not a plus.
      if (digits.front() == '+') digits.remove_prefix(1);
      int64_t n = 0;
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
      // Both checks are needed: `ec` catches values that do not fit int64_t, and `end` catches
      // trailing characters, as in "0x10", where from_chars stops after the 0.
      if (ec != std::errc() || end != digits.data() + digits.size()) {
        return std::unexpected(Fail(zarq::base::Sprintf(
            "bad number syntax: %q", std::string(text_.substr(start, pos_ - start)))));
      }
      t.literal = Value::Int(n);
    } else if (IsIdentStart(c)) {
      t.kind = Tok::kIdent;
      while (pos_ < text_.size() && IsIdentChar(text_[pos_])) ++pos_;
    } else {
      return std::unexpected(
          Fail(zarq::base::Sprintf("unexpected %q in command", std::string(1, c))));
    }
    t.text = std::string(text_.substr(start, pos_ - start));
    return t;
  }

  bool Declared(std::string_view name) const {
    for (const std::string& v : vars_) {
      if (v == name) return true;
    }
    return false;
  }

  // The declarations at the start of a pipeline ("$x :=", "$x =", and in
  // range "$i, $e :="); pos_ is left after them, or where it was.
  zarq::base::Error ParseDeclarations(Pipeline& pipe, std::string_view context) {
    // Reads ahead for declarations and rewinds if there are none: in "$x | f" the token after $x
    // is neither a comma nor an assignment, so the position goes back and ParseCommands reads $x
    // again as an operand.
    const size_t start = pos_;
    const bool trim = trim_next_text_;
    std::vector<std::string> names;
    while (true) {
      auto var = Lex();
      if (!var) return var.error();
      // "$" itself and a variable with a field chain cannot be declared or assigned to; they begin
      // an ordinary command.
      if (var->kind != Tok::kVariable || !var->chain.empty() || var->text == "$") break;
      names.push_back(var->text);
      auto op = Lex();
      if (!op) return op.error();
      if (op->kind == Tok::kComma) {
        // Only range takes two names, so a comma is an error in other actions, and in range after
        // the second name.
        if (context != "range" || names.size() == 2)
          return Fail(zarq::base::Sprintf("too many declarations in %s", std::string(context)));
        continue;
      }
      if (op->kind == Tok::kDeclare || op->kind == Tok::kAssign) {
        pipe.assign = op->kind == Tok::kAssign;
        for (const std::string& n : names) {
          // "=" needs a variable that is already known. Walker::Assign counts on this check, as it
          // does nothing for a name it cannot find.
          if (pipe.assign && !Declared(n))
            return Fail(zarq::base::Sprintf("undefined variable %q", n));
        }
        pipe.decl = std::move(names);
        return nullptr;
      }
      break;
    }
    // A list of names joined by commas cannot be read as a command, so rewinding would not help
    // here.
    if (names.size() > 1) return Fail("missing := after the range variables");
    pos_ = start;
    trim_next_text_ = trim;
    return nullptr;
  }

  // A pipeline up to and including the closing delimiter, with its
  // declarations; the declared variables are known from here on.
  std::expected<Pipeline, zarq::base::Error> ParsePipeline(std::string_view context) {
    Pipeline pipe;
    if (zarq::base::Error err = ParseDeclarations(pipe, context)) return std::unexpected(err);
    auto cmds = ParseCommands(0, /*in_paren=*/false);
    if (!cmds) return std::unexpected(cmds.error());
    pipe.cmds = std::move(cmds->cmds);
    if (!pipe.decl.empty() && pipe.cmds.empty())
      return std::unexpected(Fail("missing value for command"));
    if (!AtClose()) return std::unexpected(Fail("unclosed action"));
    // The names become known only after the commands are parsed, so in "$x := $x" the right side
    // means an earlier $x, and is an error if there is none. EvalPipeline keeps the same order
    // when it runs. "=" adds no name, since the variable exists.
    if (!pipe.assign) {
      for (const std::string& n : pipe.decl) vars_.push_back(n);
    }
    return pipe;
  }

  // Commands up to the closing delimiter (left in place) or, in
  // parentheses, up to and including ")".
  std::expected<Pipeline, zarq::base::Error> ParseCommands(int depth, bool in_paren) {
    // Collects operands into `cmd` until "|", ")" or the closing delimiter ends the command: `f .A
    // | g 1` gives the commands [f, .A] and [g, 1]. Each pair of parentheses recurses one level
    // deeper, so the limit also bounds the call stack.
    if (depth > kMaxParenDepth) return std::unexpected(Fail("parentheses nested too deeply"));
    Pipeline pipe;
    Command cmd;
    while (true) {
      auto tok = Lex();
      if (!tok) return std::unexpected(tok.error());
      switch (tok->kind) {
        case Tok::kEnd:
          return std::unexpected(Fail(in_paren ? "unclosed left paren" : "unclosed action"));
        case Tok::kClose:
          if (in_paren) return std::unexpected(Fail("unclosed left paren"));
          if (!cmd.args.empty()) pipe.cmds.push_back(std::move(cmd));
          return pipe;
        case Tok::kRParen:
          if (!in_paren) return std::unexpected(Fail("unexpected right paren"));
          if (cmd.args.empty()) return std::unexpected(Fail("missing value for command"));
          pipe.cmds.push_back(std::move(cmd));
          return pipe;
        case Tok::kPipe:
          if (cmd.args.empty()) return std::unexpected(Fail("missing value for command"));
          pipe.cmds.push_back(std::move(cmd));
          // The old command was moved from, so it is replaced by a new, empty one before the next
          // operand.
          cmd = Command();
          break;
        case Tok::kComma:
        case Tok::kDeclare:
        case Tok::kAssign:
          return std::unexpected(Fail(zarq::base::Sprintf("unexpected %q in command", tok->text)));
        case Tok::kLParen: {
          auto sub = ParseCommands(depth + 1, /*in_paren=*/true);
          if (!sub) return std::unexpected(sub.error());
          Operand op;
          op.kind = Operand::Kind::kPipe;
          // A whole parenthesised pipeline becomes one operand. This is how a call that has
          // arguments of its own can be an argument of another.
          op.pipe = std::make_shared<Pipeline>(std::move(*sub));
          op.source = "(...)";
          cmd.args.push_back(std::move(op));
          break;
        }
        case Tok::kField: {
          Operand op;
          op.kind = Operand::Kind::kField;
          op.chain = std::move(tok->chain);
          op.source = tok->text;
          cmd.args.push_back(std::move(op));
          break;
        }
        case Tok::kVariable: {
          const std::string& name = tok->literal.string_value();
          // "$" needs no declaration, because Execute starts its variables with it.
          if (name != "$" && !Declared(name)) {
            return std::unexpected(Fail(zarq::base::Sprintf("undefined variable %q", name)));
          }
          Operand op;
          op.kind = Operand::Kind::kVariable;
          op.variable = name;
          op.chain = std::move(tok->chain);
          op.source = tok->text;
          cmd.args.push_back(std::move(op));
          break;
        }
        case Tok::kString:
        case Tok::kNumber: {
          Operand op;
          op.literal = tok->literal;
          op.source = tok->text;
          cmd.args.push_back(std::move(op));
          break;
        }
        case Tok::kIdent: {
          Operand op;
          op.source = tok->text;
          // These three words are matched before the function table, so a table entry with one of
          // these names cannot be called from a template.
          if (tok->text == "true" || tok->text == "false") {
            op.literal = Value::Bool(tok->text == "true");
          } else if (tok->text == "nil") {
            // A default Value is nil.
            op.literal = Value();
          } else if (funcs_.contains(tok->text)) {
            op.kind = Operand::Kind::kFunc;
            op.func = tok->text;
          } else {
            return std::unexpected(Fail(zarq::base::Sprintf("function %q not defined", tok->text)));
          }
          cmd.args.push_back(std::move(op));
          break;
        }
      }
    }
  }

  std::string name_;
  std::string_view text_;
  const FuncMap& funcs_;
  size_t scan_ = 0;  // where the next text chunk starts
  size_t pos_ = 0;   // inside an action
  size_t action_start_ = 0;
  bool trim_next_text_ = false;
  int line_ = 1;
  std::vector<std::string> vars_;  // the variables known at this point (besides $)
};

using Result = std::expected<Value, zarq::base::Error>;

// The comparison and logic functions. and and or are evaluated by the
// filler itself (they stop at the first argument that decides); these are
// their plain forms, for a caller's table to shadow.
Result Truthy(std::span<const Value> args, bool want) {
  // Returns the first argument whose truth differs from `want`, or else the last one. With want =
  // true, 1, 0, 5 gives 0; with want = false, 0, "", 7 gives 7. At least one argument is required,
  // since back() on an empty span is undefined; the callers check that first.
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i].Truth() != want) return args[i];
  }
  return args.back();
}

zarq::base::Error CountError(const char* fn, size_t want, size_t got, bool at_least = false) {
  return zarq::base::Errorf("wrong number of args for %s: want %s%d got %d", std::string(fn),
                            std::string(at_least ? "at least " : ""), static_cast<int>(want),
                            static_cast<int>(got));
}

bool Comparable(const Value& v) {
  return v.kind() == Value::Kind::kBool || v.kind() == Value::Kind::kInt ||
         v.kind() == Value::Kind::kString;
}

// a == b for eq: basic values of one kind, nil against nil, records field
// by field.
std::expected<bool, zarq::base::Error> Equal(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) {
    // Nil may be compared with a value of another kind and is simply unequal to it, whereas an
    // integer against a string is an error.
    if (a.kind() == Value::Kind::kNil || b.kind() == Value::Kind::kNil) return false;
    return std::unexpected(zarq::base::NewError("incompatible types for comparison"));
  }
  switch (a.kind()) {
    case Value::Kind::kNil:
      return true;
    case Value::Kind::kBool:
      return a.bool_value() == b.bool_value();
    case Value::Kind::kInt:
      return a.int_value() == b.int_value();
    case Value::Kind::kString:
      return a.string_value() == b.string_value();
    case Value::Kind::kList:
      return std::unexpected(zarq::base::NewError("non-comparable type list"));
    case Value::Kind::kRecord:
      if (a.type_name() != b.type_name() || a.Print() != b.Print()) return false;
      return true;
  }
  return false;
}

Result Eq(std::span<const Value> args) {
  if (args.empty()) return std::unexpected(CountError("eq", 1, 0, true));
  if (args.size() == 1)
    return std::unexpected(zarq::base::NewError("missing argument for comparison"));
  // The first argument is compared with the others in turn, and the first match decides. Later
  // arguments are then not looked at: eq 1 1 "a" is true, but eq 1 "a" 1 fails at the string.
  for (const Value& other : args.subspan(1)) {
    auto same = Equal(args[0], other);
    if (!same) return std::unexpected(same.error());
    if (*same) return Value::Bool(true);
  }
  return Value::Bool(false);
}

// a < b for lt: integers and texts of one kind.
std::expected<bool, zarq::base::Error> Less(const Value& a, const Value& b) {
  // Bools are comparable for eq but have no order, hence the extra test. Strings compare byte by
  // byte, so "B" comes before "a".
  for (const Value* v : {&a, &b}) {
    if (!Comparable(*v) || v->kind() == Value::Kind::kBool)
      return std::unexpected(zarq::base::NewError("invalid type for comparison"));
  }
  if (a.kind() != b.kind())
    return std::unexpected(zarq::base::NewError("incompatible types for comparison"));
  if (a.kind() == Value::Kind::kInt) return a.int_value() < b.int_value();
  return a.string_value() < b.string_value();
}

// lt, le, gt, ge: `less` and `equal` say which outcomes are true.
Func Order(const char* name, bool when_less, bool when_equal, bool when_greater) {
  // Captures by value, so the returned function can outlive this call; of `name` only the pointer
  // is kept, which suits the string literals passed by Builtins. Example: le on 2 and 2 finds Less
  // false and Equal true, and so returns when_equal, which is true.
  return [=](std::span<const Value> args) -> Result {
    if (args.size() != 2) return std::unexpected(CountError(name, 2, args.size()));
    auto less = Less(args[0], args[1]);
    if (!less) return std::unexpected(less.error());
    if (*less) return Value::Bool(when_less);
    auto equal = Equal(args[0], args[1]);
    if (!equal) return std::unexpected(equal.error());
    return Value::Bool(*equal ? when_equal : when_greater);
  };
}

// "and" and "or" have to be in the table even though Call usually evaluates them itself, because
// the parser accepts only function names it finds there.
FuncMap Builtins() {
  FuncMap f;
  f["eq"] = Eq;
  f["ne"] = [](std::span<const Value> args) -> Result {
    if (args.size() != 2) return std::unexpected(CountError("ne", 2, args.size()));
    auto same = Equal(args[0], args[1]);
    if (!same) return std::unexpected(same.error());
    return Value::Bool(!*same);
  };
  f["lt"] = Order("lt", true, false, false);
  f["le"] = Order("le", true, true, false);
  f["gt"] = Order("gt", false, false, true);
  f["ge"] = Order("ge", false, true, true);
  f["not"] = [](std::span<const Value> args) -> Result {
    if (args.size() != 1) return std::unexpected(CountError("not", 1, args.size()));
    return Value::Bool(!args[0].Truth());
  };
  f["and"] = [](std::span<const Value> args) -> Result {
    if (args.empty()) return std::unexpected(CountError("and", 1, 0, true));
    return Truthy(args, true);
  };
  f["or"] = [](std::span<const Value> args) -> Result {
    if (args.empty()) return std::unexpected(CountError("or", 1, 0, true));
    return Truthy(args, false);
  };
  return f;
}

// The parsed templates of one set and their functions.
class Set {
 public:
  // Must be filled before parsing and keep its entries while templates run, as the parsed nodes
  // refer to functions by name.
  FuncMap funcs;
  // Whether "and" and "or" are still the built-in ones (evaluated lazily).
  bool lazy_and = true, lazy_or = true;
  std::map<std::string, List, std::less<>> trees;

  // Fills the template `name`. Template calls and include nest through
  // here; the nesting is bounded.
  Expected Execute(const std::string& name, const Value& data) {
    auto it = trees.find(name);
    if (it == trees.end()) {
      return std::unexpected(zarq::base::Errorf(
          "template: no template %q associated with template %q", name, std::string("template")));
    }
    // Checked before the counters go up, so a refused call leaves them unchanged. This is what
    // stops a template that calls itself, directly or through include.
    if (depth_ >= kMaxExecDepth || nest_ >= kMaxWalkDepth) {
      return std::unexpected(zarq::base::Errorf(
          "template: %s: exceeded maximum template depth (%d)", name, kMaxExecDepth));
    }
    ++depth_;
    ++nest_;
    // Lowers both counters on the error return as well as on success; without that, a failed call
    // would keep using up depth.
    struct Leave {
      int& d;
      int& n;
      ~Leave() {
        --d;
        --n;
      }
    } leave{depth_, nest_};
    // A new Walker for each call: the called template sees only "$", set to its own data, and none
    // of the caller's variables.
    Walker w{this, &name, {{"$", data}}};
    std::string out;
    if (zarq::base::Error err = w.Walk(it->second, data, out)) return std::unexpected(err);
    return out;
  }

 private:
  struct Walker {
    Set* set;
    const std::string* name;
    std::vector<std::pair<std::string, Value>> vars;
    // The node being filled, from which Fail takes the line number. WalkNode sets it, so it is
    // null until the first node, and Fail must not be called before then.
    const Node* node = nullptr;

    zarq::base::Error Fail(const std::string& at, const std::string& message) const {
      return zarq::base::Errorf("template: %s:%d: executing %q at <%s>: %s", *name, node->line,
                                *name, at, message);
    }

    zarq::base::Error Walk(const List& list, const Value& dot, std::string& out) {
      for (const Node& n : list) {
        if (zarq::base::Error err = WalkNode(n, dot, out)) return err;
      }
      return nullptr;
    }

    // Text, template calls and plain actions finish inside the switch. if, with and range leave it
    // and share the steps below: check the depth, mark the variables, evaluate the pipeline and
    // choose a body.
    zarq::base::Error WalkNode(const Node& n, const Value& dot, std::string& out) {
      node = &n;
      switch (n.kind) {
        case Node::Kind::kText:
          out += n.text;
          return nullptr;
        case Node::Kind::kTemplate: {
          Value arg;
          if (n.pipe) {
            auto v = EvalPipeline(*n.pipe, dot);
            if (!v) return v.error();
            arg = std::move(*v);
          }
          // An error from the called template is passed on unchanged, so it names the template and
          // line where it arose.
          auto sub = set->Execute(n.name, arg);
          if (!sub) return sub.error();
          out += *sub;
          return nullptr;
        }
        case Node::Kind::kAction: {
          auto v = EvalPipeline(*n.pipe, dot);
          if (!v) return v.error();
          // A pipeline that declares or assigns is evaluated for its effect on the variables and
          // prints nothing.
          if (n.pipe->decl.empty()) out += v->Print();
          return nullptr;
        }
        case Node::Kind::kIf:
        case Node::Kind::kWith:
        case Node::Kind::kRange:
          break;
      }
      // Nested control actions recurse on the call stack just as template calls do, so they share
      // nest_ with them. Execute alone would not notice deep nesting within the templates.
      if (set->nest_ >= kMaxWalkDepth) {
        return Fail(n.source,
                    zarq::base::Sprintf("exceeded maximum template depth (%d)", kMaxWalkDepth));
      }
      // Taken before the pipeline runs, so that Pop removes the variables it declares along with
      // those left by the body. This mirrors the scopes the parser used.
      const size_t mark = vars.size();
      struct Pop {
        std::vector<std::pair<std::string, Value>>& vars;
        size_t mark;
        int& nest;
        ~Pop() {
          vars.resize(mark);
          --nest;
        }
      } pop{vars, mark, ++set->nest_};
      auto v = EvalPipeline(*n.pipe, dot);
      if (!v) return v.error();
      if (n.kind == Node::Kind::kRange) return WalkRange(n, *v, dot, out);
      if (!v->Truth()) return Walk(n.else_list, dot, out);
      // with makes the value the new dot, while if keeps the old one. The body gets a reference to
      // `v`, which lives in this frame until Walk returns. In the else part dot is unchanged for
      // both.
      return Walk(n.list, n.kind == Node::Kind::kWith ? *v : dot, out);
    }

    zarq::base::Error WalkRange(const Node& n, const Value& v, const Value& dot, std::string& out) {
      const Pipeline& pipe = *n.pipe;
      // Taken after EvalPipeline pushed the loop variables, which therefore survive from turn to
      // turn, while variables declared in the body are dropped after each one. The loop variables
      // first hold the whole ranged value; `turn` overwrites them before the body runs.
      const size_t mark = vars.size();
      auto turn = [&](const Value& index, const Value& elem) -> zarq::base::Error {
        // One variable takes the element; two take the index and the element.
        if (pipe.decl.size() == 1) Assign(pipe.decl[0], elem);
        if (pipe.decl.size() == 2) {
          Assign(pipe.decl[0], index);
          Assign(pipe.decl[1], elem);
        }
        zarq::base::Error err = Walk(n.list, elem, out);
        vars.resize(mark);
        return err;
      };
      switch (v.kind()) {
        case Value::Kind::kNil:
          return Walk(n.else_list, dot, out);
        case Value::Kind::kList: {
          const std::span<const Value> items = v.items();
          if (items.empty()) return Walk(n.else_list, dot, out);
          for (size_t i = 0; i < items.size(); ++i) {
            if (zarq::base::Error err = turn(Value::Int(static_cast<int64_t>(i)), items[i]))
              return err;
          }
          return nullptr;
        }
        case Value::Kind::kInt: {
          if (pipe.decl.size() > 1) {
            node = &n;
            return Fail(n.source,
                        zarq::base::Sprintf("can't use %s to iterate over more than one variable",
                                            v.Print()));
          }
          // An integer n runs the body for 0 to n - 1: 3 gives 0, 1 and 2, as the dot and as the
          // loop variable. Zero and negative values take the else part, as an empty list does.
          if (v.int_value() <= 0) return Walk(n.else_list, dot, out);
          for (int64_t i = 0; i < v.int_value(); ++i) {
            if (zarq::base::Error err = turn(Value::Int(i), Value::Int(i))) return err;
          }
          return nullptr;
        }
        default:
          node = &n;
          return Fail(n.source, "range can't iterate over " + v.Print());
      }
    }

    // Sets the nearest variable of that name (one a pipeline pushed, or an
    // existing one for "=").
    void Assign(const std::string& name, const Value& v) {
      // Searches from the back, so an inner variable hides an outer one of the same name and "="
      // changes the innermost.
      for (auto it = vars.rbegin(); it != vars.rend(); ++it) {
        if (it->first == name) {
          it->second = v;
          return;
        }
      }
    }

    std::expected<Value, zarq::base::Error> EvalPipeline(const Pipeline& pipe, const Value& dot) {
      // Optional rather than a plain Value, to tell "no command before this one" from a command
      // whose result was nil. A nil result is still passed on as an argument.
      std::optional<Value> carried;
      for (const Command& cmd : pipe.cmds) {
        auto v = EvalCommand(cmd, dot, carried);
        if (!v) return v;
        carried = std::move(*v);
      }
      Value result = carried ? *carried : Value();
      for (const std::string& name : pipe.decl) {
        if (pipe.assign) {
          Assign(name, result);
        } else {
          // Pushed after the commands have run, so they cannot see the new variable. It stays
          // until the enclosing action or template call ends, or the current range turn does.
          vars.emplace_back(name, result);
        }
      }
      return result;
    }

    // Follows the chain by pointer and copies only the final value. For .A.B it goes from dot to A
    // and then to B; if A is nil the error says that there is no entry for "B", if A is another
    // kind or lacks B it names A's type. An empty chain returns the starting value.
    std::expected<Value, zarq::base::Error> Fields(const Operand& op, const Value* v) {
      for (const std::string& f : op.chain) {
        const Value* next = v->FieldOf(f);
        if (next == nullptr) {
          if (v->kind() == Value::Kind::kNil) {
            return std::unexpected(
                Fail(op.source, "nil data; no entry for key " + zarq::base::Sprintf("%q", f)));
          }
          return std::unexpected(
              Fail(op.source,
                   zarq::base::Sprintf("can't evaluate field %s in type %s", f, v->TypeText())));
        }
        v = next;
      }
      return *v;
    }

    std::expected<Value, zarq::base::Error> EvalOperand(const Operand& op, const Value& dot) {
      switch (op.kind) {
        case Operand::Kind::kLiteral:
          return op.literal;
        case Operand::Kind::kPipe:
          return EvalPipeline(*op.pipe, dot);
        case Operand::Kind::kField:
          return Fields(op, &dot);
        case Operand::Kind::kVariable:
          for (auto it = vars.rbegin(); it != vars.rend(); ++it) {
            if (it->first == op.variable) return Fields(op, &it->second);
          }
          return std::unexpected(Fail(op.source, "undefined variable: " + op.variable));
        case Operand::Kind::kFunc:
          // A function that stands as an argument is called without arguments: `f g 1` passes f
          // the result of g and the number 1. To give g arguments, parentheses are needed.
          return Call(op, {}, dot, std::nullopt);
      }
      return Value();
    }

    std::expected<Value, zarq::base::Error> Call(const Operand& fn, std::span<const Operand> rest,
                                                 const Value& dot,
                                                 const std::optional<Value>& carried) {
      const bool lazy_and = fn.func == "and" && set->lazy_and;
      if (lazy_and || (fn.func == "or" && set->lazy_or)) {
        // The first argument that decides ends the evaluation.
        const size_t n = rest.size() + (carried ? 1 : 0);
        if (n == 0)
          return std::unexpected(
              Fail(fn.source, zarq::base::Sprintf("error calling %s: %v", fn.func,
                                                  CountError(fn.func.c_str(), 1, 0, true))));
        // The result is the deciding argument itself, not a bool: `or .Name "x"` gives .Name when
        // it is not empty and "x" otherwise. Arguments after the deciding one are not evaluated,
        // so errors in them do not show. A piped value comes last.
        Value v;
        for (size_t i = 0; i < n; ++i) {
          if (i < rest.size()) {
            auto arg = EvalOperand(rest[i], dot);
            if (!arg) return arg;
            v = std::move(*arg);
          } else {
            v = *carried;
          }
          // lazy_and is true for "and" and false for "or", so one test serves both: "and" stops at
          // the first false value, "or" at the first true one.
          if (v.Truth() != lazy_and) break;
        }
        return v;
      }
      std::vector<Value> args;
      for (const Operand& a : rest) {
        auto v = EvalOperand(a, dot);
        if (!v) return v;
        args.push_back(std::move(*v));
      }
      // The piped value goes last: `.Text | indent 4` calls indent with 4 and then the text.
      if (carried) args.push_back(*carried);
      auto it = set->funcs.find(fn.func);
      auto result = it->second(args);
      if (!result) {
        return std::unexpected(
            Fail(fn.source, zarq::base::Sprintf("error calling %s: %v", fn.func, result.error())));
      }
      return result;
    }

    std::expected<Value, zarq::base::Error> EvalCommand(const Command& cmd, const Value& dot,
                                                        const std::optional<Value>& carried) {
      const Operand& first = cmd.args.front();
      if (first.kind == Operand::Kind::kFunc) {
        return Call(first, std::span<const Operand>(cmd.args).subspan(1), dot, carried);
      }
      // A plain value takes neither arguments nor a piped value, so `"a" | .X` is an error rather
      // than dropping "a" silently.
      if (cmd.args.size() > 1 || carried) {
        return std::unexpected(
            Fail(first.source, "can't give argument to non-function " + first.source));
      }
      return EvalOperand(first, dot);
    }
  };

 public:
  // include NAME DATA and indent N TEXT, bound to this set.
  void AddBuiltins() {
    // The function holds a pointer to this Set, so the Set must not be copied or moved once it is
    // added. Unlike a {{template}} call, include returns the text as a value that can be piped on,
    // for instance to indent, and its Execute call counts toward the same depth limits.
    funcs["include"] = [this](std::span<const Value> args) -> Result {
      if (args.size() != 2) return std::unexpected(CountError("include", 2, args.size()));
      if (args[0].kind() != Value::Kind::kString) {
        return std::unexpected(zarq::base::Errorf("wrong type for value; expected string; got %s",
                                                  args[0].TypeText()));
      }
      auto out = Execute(args[0].string_value(), args[1]);
      if (!out) return std::unexpected(out.error());
      return Value::String(std::move(*out));
    };
    funcs["indent"] = [](std::span<const Value> args) -> Result {
      if (args.size() != 2) return std::unexpected(CountError("indent", 2, args.size()));
      if (args[0].kind() != Value::Kind::kInt) {
        return std::unexpected(
            zarq::base::Errorf("wrong type for value; expected int; got %s", args[0].TypeText()));
      }
      if (args[1].kind() != Value::Kind::kString) {
        return std::unexpected(zarq::base::Errorf("wrong type for value; expected string; got %s",
                                                  args[1].TypeText()));
      }
      const int64_t n = args[0].int_value();
      // Bounds the padding added per line; 0 and 4096 are both allowed.
      if (n < 0 || n > 4096)
        return std::unexpected(zarq::base::Errorf("indent width %d out of range", n));
      const std::string pad(static_cast<size_t>(n), ' ');
      std::string out = pad;
      // Pads the start and the place after each newline, a trailing one included: indent 2 on
      // "a\nb\n" gives "  a\n  b\n  ". An empty text yields just the padding.
      for (char c : args[1].string_value()) {
        out += c;
        if (c == '\n') out += pad;
      }
      return Value::String(std::move(out));
    };
  }

 private:
  // Kept in the Set and not in Walker, because each template call gets a new Walker and the count
  // has to span them. Both are back at their earlier value when a call returns.
  int depth_ = 0;  // template calls
  int nest_ = 0;   // template calls and the actions being filled
};

}  // namespace

std::expected<std::string, zarq::base::Error> FillTemplate(
    std::string_view text, const Value& data,
    const std::optional<std::map<std::string, std::string>>& sub_templates,
    const std::vector<FuncMap>& funcs) {
  Set set;
  set.funcs = Builtins();
  for (const FuncMap& table : funcs) {
    for (const auto& [name, fn] : table) {
      // Later tables replace entries of earlier ones and of the built-ins. A table that brings its
      // own "and" or "or" also switches off the lazy form of that function, which then receives
      // its arguments fully evaluated.
      set.funcs[name] = fn;
      set.lazy_and &= name != "and";
      set.lazy_or &= name != "or";
    }
  }
  // Runs after the caller's tables, so include and indent replace functions of those names, and
  // before the first Parser, which needs to know them.
  set.AddBuiltins();

  if (text.empty()) {
    zarq::base::Error err = zarq::base::NewError("empty template string provided");
    log::Errorf("Error parsing the template: %v", err);
    return std::unexpected(err);
  }
  auto main = Parser("template", text, set.funcs).Parse();
  if (!main) {
    log::Errorf("Error parsing the template: %v", main.error());
    return std::unexpected(main.error());
  }
  set.trees["template"] = std::move(*main);
  if (sub_templates) {
    for (const auto& [name, body] : *sub_templates) {
      // Only the name must be non-empty. An empty body is accepted and parses to an empty list
      // that prints nothing.
      if (name.empty()) {
        zarq::base::Error err = zarq::base::NewError("empty template string provided");
        log::Errorf("Error parsing sub template: %v", err);
        return std::unexpected(err);
      }
      auto tree = Parser(name, body, set.funcs).Parse();
      if (!tree) {
        log::Errorf("Error parsing sub template: %v", tree.error());
        return std::unexpected(tree.error());
      }
      set.trees[name] = std::move(*tree);
    }
  }
  // Runs once the sub-templates are parsed, so the order in which they were added does not matter
  // to the calls between them.
  auto out = set.Execute("template", data);
  if (!out) {
    log::Errorf("Error executing data to the template: %v", out.error());
    return out;
  }
  return out;
}

}  // namespace baxtrel::manifestutil
