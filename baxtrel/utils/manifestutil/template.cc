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

Value Value::Record(std::string type_name, std::vector<Field> fields) {
  Value v;
  v.kind_ = Kind::kRecord;
  v.s_ = std::move(type_name);
  v.fields_ = std::make_shared<const std::vector<Field>>(std::move(fields));
  return v;
}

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
    case Kind::kRecord:
      return s_;
  }
  return "nil";
}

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
    case Kind::kRecord: {
      std::string out = "{";
      for (size_t i = 0; i < fields_->size(); ++i) {
        if (i > 0) out += ' ';
        out += (*fields_)[i].value.Print();
      }
      return out + "}";
    }
  }
  return "";
}

namespace {

// Nesting limits: parenthesised pipelines while parsing, template calls
// while filling. Neither may grow the call stack with the input.
constexpr int kMaxParenDepth = 100;
constexpr int kMaxExecDepth = 100;

struct Pipeline;

struct Operand {
  enum class Kind { kField, kLiteral, kFunc, kPipe };
  Kind kind = Kind::kLiteral;
  std::vector<std::string> chain;  // kField: the names after the dot
  Value literal;                   // kLiteral
  std::string func;                // kFunc
  std::shared_ptr<Pipeline> pipe;  // kPipe
  std::string source;              // as written, for error texts
};

struct Command {
  std::vector<Operand> args;
};

struct Pipeline {
  std::vector<Command> cmds;
};

struct Node {
  enum class Kind { kText, kAction, kTemplate };
  Kind kind = Kind::kText;
  std::string text;  // kText
  std::string name;  // kTemplate: the template called
  std::optional<Pipeline> pipe;
  int line = 1;
  std::string source;  // the action as written
};

struct Tree {
  std::vector<Node> nodes;
};

using Expected = std::expected<std::string, zarq::base::Error>;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool IsIdentStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool IsIdentChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Parses one template text.
class Parser {
 public:
  Parser(std::string name, std::string_view text, const FuncMap& funcs)
      : name_(std::move(name)), text_(text), funcs_(funcs) {}

  std::expected<Tree, zarq::base::Error> Parse() {
    Tree tree;
    size_t pos = 0;
    bool trim_next_text = false;
    while (pos <= text_.size()) {
      size_t open = text_.find("{{", pos);
      std::string_view chunk =
          text_.substr(pos, open == std::string_view::npos ? std::string_view::npos : open - pos);
      if (trim_next_text) {
        while (!chunk.empty() && IsSpace(chunk.front())) chunk.remove_prefix(1);
      }
      const bool trim_before = open != std::string_view::npos && open + 3 < text_.size() &&
                               text_[open + 2] == '-' && IsSpace(text_[open + 3]);
      if (trim_before) {
        while (!chunk.empty() && IsSpace(chunk.back())) chunk.remove_suffix(1);
      }
      if (!chunk.empty()) tree.nodes.push_back(Node{Node::Kind::kText, std::string(chunk)});
      if (open == std::string_view::npos) break;
      line_ = LineAt(open);
      pos_ = open + 2 + (trim_before ? 2 : 0);
      action_start_ = open;
      auto node = ParseAction(trim_next_text);
      if (!node) return std::unexpected(node.error());
      if (*node) tree.nodes.push_back(std::move(**node));
      pos = pos_;
    }
    return tree;
  }

 private:
  int LineAt(size_t offset) const {
    int line = 1;
    for (size_t i = 0; i < offset && i < text_.size(); ++i) line += text_[i] == '\n';
    return line;
  }

  zarq::base::Error Fail(const std::string& message) const {
    return zarq::base::Errorf("template: %s:%d: %s", name_, line_, message);
  }

  void SkipSpace() {
    while (pos_ < text_.size() && IsSpace(text_[pos_])) ++pos_;
  }

  // At the closing delimiter (after optional blanks)? Consumes it and sets
  // `trim_after` when it is " -}}".
  bool AtClose(bool& trim_after) {
    size_t p = pos_;
    while (p < text_.size() && IsSpace(text_[p])) ++p;
    std::string_view rest = text_.substr(p);
    if (rest.starts_with("}}")) {
      pos_ = p + 2;
      trim_after = false;
      return true;
    }
    if (p > pos_ && rest.starts_with("-}}")) {
      pos_ = p + 3;
      trim_after = true;
      return true;
    }
    return false;
  }

  // The node of the action at pos_ (after "{{" and a trim marker); none for
  // a comment.
  std::expected<std::optional<Node>, zarq::base::Error> ParseAction(bool& trim_after) {
    if (text_.substr(pos_).starts_with("/*")) {
      size_t end = text_.find("*/", pos_ + 2);
      if (end == std::string_view::npos) return std::unexpected(Fail("unclosed comment"));
      pos_ = end + 2;
      std::string_view rest = text_.substr(pos_);
      if (rest.starts_with("}}")) {
        pos_ += 2;
        trim_after = false;
      } else if (rest.starts_with(" -}}")) {
        pos_ += 4;
        trim_after = true;
      } else {
        return std::unexpected(Fail("comment ends before closing delimiter"));
      }
      return std::optional<Node>();
    }
    Node node;
    node.kind = Node::Kind::kAction;
    node.line = line_;
    SkipSpace();
    size_t word_end = pos_;
    while (word_end < text_.size() && IsIdentChar(text_[word_end])) ++word_end;
    std::string_view word = text_.substr(pos_, word_end - pos_);
    static constexpr std::string_view kUnsupported[] = {
        "if", "else", "end", "range", "with", "define", "block", "break", "continue"};
    for (std::string_view k : kUnsupported) {
      if (word == k) {
        return std::unexpected(Fail(
            zarq::base::Sprintf("unsupported action %q: only fields, literals, function calls, "
                                "pipelines and template calls can be used",
                                std::string(word))));
      }
    }
    if (word == "template") {
      pos_ = word_end;
      SkipSpace();
      auto tok = Lex();
      if (!tok) return std::unexpected(tok.error());
      if (tok->kind != Tok::kString) {
        return std::unexpected(Fail("unexpected " + Describe(*tok) + " in template clause"));
      }
      node.kind = Node::Kind::kTemplate;
      node.name = tok->literal.string_value();
      if (!AtClose(trim_after)) {
        auto pipe = ParsePipeline(0, /*in_paren=*/false);
        if (!pipe) return std::unexpected(pipe.error());
        node.pipe = std::move(*pipe);
        if (!AtClose(trim_after)) return std::unexpected(Fail("unclosed action"));
      }
    } else {
      auto pipe = ParsePipeline(0, /*in_paren=*/false);
      if (!pipe) return std::unexpected(pipe.error());
      if (pipe->cmds.empty()) return std::unexpected(Fail("missing value for command"));
      node.pipe = std::move(*pipe);
      if (!AtClose(trim_after)) return std::unexpected(Fail("unclosed action"));
    }
    node.source = std::string(text_.substr(action_start_, pos_ - action_start_));
    return std::optional<Node>(std::move(node));
  }

  struct Tok {
    enum Kind { kEnd, kClose, kField, kIdent, kString, kNumber, kPipe, kLParen, kRParen };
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

  // The next token; the closing delimiter is left in place (kClose).
  std::expected<Tok, zarq::base::Error> Lex() {
    Tok t;
    bool trim = false;
    size_t save = pos_;
    if (AtClose(trim)) {
      pos_ = save;
      t.kind = Tok::kClose;
      return t;
    }
    SkipSpace();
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
    } else if (c == '.') {
      t.kind = Tok::kField;
      ++pos_;
      while (pos_ < text_.size() && IsIdentChar(text_[pos_])) {
        size_t s = pos_;
        while (pos_ < text_.size() && IsIdentChar(text_[pos_])) ++pos_;
        t.chain.emplace_back(text_.substr(s, pos_ - s));
        if (pos_ + 1 < text_.size() && text_[pos_] == '.' && IsIdentChar(text_[pos_ + 1])) ++pos_;
      }
    } else if (c == '"') {
      t.kind = Tok::kString;
      std::string out;
      ++pos_;
      while (true) {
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
      ++pos_;
      while (pos_ < text_.size() && IsIdentChar(text_[pos_])) ++pos_;
      if (pos_ < text_.size() && text_[pos_] == '.') {
        while (pos_ < text_.size() && (IsIdentChar(text_[pos_]) || text_[pos_] == '.')) ++pos_;
        return std::unexpected(
            Fail(zarq::base::Sprintf("unsupported number %q: only decimal integers can be used",
                                     std::string(text_.substr(start, pos_ - start)))));
      }
      std::string_view digits = text_.substr(start, pos_ - start);
      if (digits.front() == '+') digits.remove_prefix(1);
      int64_t n = 0;
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
      if (ec != std::errc() || end != digits.data() + digits.size()) {
        return std::unexpected(Fail(zarq::base::Sprintf(
            "bad number syntax: %q", std::string(text_.substr(start, pos_ - start)))));
      }
      t.literal = Value::Int(n);
    } else if (IsIdentStart(c)) {
      t.kind = Tok::kIdent;
      while (pos_ < text_.size() && IsIdentChar(text_[pos_])) ++pos_;
    } else if (c == '$') {
      return std::unexpected(Fail("unsupported variable: variables cannot be used"));
    } else {
      return std::unexpected(
          Fail(zarq::base::Sprintf("unexpected %q in command", std::string(1, c))));
    }
    t.text = std::string(text_.substr(start, pos_ - start));
    return t;
  }

  // A pipeline up to the closing delimiter (left in place) or, in
  // parentheses, up to and including ")".
  std::expected<Pipeline, zarq::base::Error> ParsePipeline(int depth, bool in_paren) {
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
          cmd = Command();
          break;
        case Tok::kLParen: {
          auto sub = ParsePipeline(depth + 1, /*in_paren=*/true);
          if (!sub) return std::unexpected(sub.error());
          Operand op;
          op.kind = Operand::Kind::kPipe;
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
          if (tok->text == "true" || tok->text == "false") {
            op.literal = Value::Bool(tok->text == "true");
          } else if (tok->text == "nil") {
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
  size_t pos_ = 0;
  size_t action_start_ = 0;
  int line_ = 1;
};

// The parsed templates of one set and their functions.
class Set {
 public:
  FuncMap funcs;
  std::map<std::string, Tree, std::less<>> trees;

  // Fills the template `name`. Template calls and include nest through
  // here; the nesting is bounded.
  Expected Execute(const std::string& name, const Value& data) {
    auto it = trees.find(name);
    if (it == trees.end()) {
      return std::unexpected(zarq::base::Errorf(
          "template: no template %q associated with template %q", name, std::string("template")));
    }
    if (depth_ >= kMaxExecDepth) {
      return std::unexpected(zarq::base::Errorf(
          "template: %s: exceeded maximum template depth (%d)", name, kMaxExecDepth));
    }
    ++depth_;
    struct Leave {
      int& d;
      ~Leave() { --d; }
    } leave{depth_};
    std::string out;
    for (const Node& node : it->second.nodes) {
      if (node.kind == Node::Kind::kText) {
        out += node.text;
        continue;
      }
      Context ctx{this, &name, &node};
      if (node.kind == Node::Kind::kTemplate) {
        Value arg;
        if (node.pipe) {
          auto v = ctx.EvalPipeline(*node.pipe, data);
          if (!v) return std::unexpected(v.error());
          arg = std::move(*v);
        }
        auto sub = Execute(node.name, arg);
        if (!sub) return sub;
        out += *sub;
        continue;
      }
      auto v = ctx.EvalPipeline(*node.pipe, data);
      if (!v) return std::unexpected(v.error());
      out += v->Print();
    }
    return out;
  }

 private:
  struct Context {
    Set* set;
    const std::string* name;
    const Node* node;

    zarq::base::Error Fail(const std::string& at, const std::string& message) const {
      return zarq::base::Errorf("template: %s:%d: executing %q at <%s>: %s", *name, node->line,
                                *name, at, message);
    }

    std::expected<Value, zarq::base::Error> EvalPipeline(const Pipeline& pipe, const Value& dot) {
      std::optional<Value> carried;
      for (const Command& cmd : pipe.cmds) {
        auto v = EvalCommand(cmd, dot, carried);
        if (!v) return v;
        carried = std::move(*v);
      }
      return carried ? *carried : Value();
    }

    std::expected<Value, zarq::base::Error> EvalOperand(const Operand& op, const Value& dot) {
      switch (op.kind) {
        case Operand::Kind::kLiteral:
          return op.literal;
        case Operand::Kind::kPipe:
          return EvalPipeline(*op.pipe, dot);
        case Operand::Kind::kField: {
          const Value* v = &dot;
          for (const std::string& f : op.chain) {
            const Value* next = v->FieldOf(f);
            if (next == nullptr) {
              if (v->kind() == Value::Kind::kNil) {
                return std::unexpected(
                    Fail(op.source, "nil data; no entry for key " + zarq::base::Sprintf("%q", f)));
              }
              return std::unexpected(Fail(
                  op.source,
                  zarq::base::Sprintf("can't evaluate field %s in type %s", f, v->TypeText())));
            }
            v = next;
          }
          return *v;
        }
        case Operand::Kind::kFunc:
          return Call(op, {}, dot, std::nullopt);
      }
      return Value();
    }

    std::expected<Value, zarq::base::Error> Call(const Operand& fn, std::span<const Operand> rest,
                                                 const Value& dot,
                                                 const std::optional<Value>& carried) {
      std::vector<Value> args;
      for (const Operand& a : rest) {
        auto v = EvalOperand(a, dot);
        if (!v) return v;
        args.push_back(std::move(*v));
      }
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
    funcs["include"] =
        [this](std::span<const Value> args) -> std::expected<Value, zarq::base::Error> {
      if (args.size() != 2) {
        return std::unexpected(zarq::base::Errorf("wrong number of args for include: want 2 got %d",
                                                  static_cast<int>(args.size())));
      }
      if (args[0].kind() != Value::Kind::kString) {
        return std::unexpected(zarq::base::Errorf("wrong type for value; expected string; got %s",
                                                  args[0].TypeText()));
      }
      auto out = Execute(args[0].string_value(), args[1]);
      if (!out) return std::unexpected(out.error());
      return Value::String(std::move(*out));
    };
    funcs["indent"] = [](std::span<const Value> args) -> std::expected<Value, zarq::base::Error> {
      if (args.size() != 2) {
        return std::unexpected(zarq::base::Errorf("wrong number of args for indent: want 2 got %d",
                                                  static_cast<int>(args.size())));
      }
      if (args[0].kind() != Value::Kind::kInt) {
        return std::unexpected(
            zarq::base::Errorf("wrong type for value; expected int; got %s", args[0].TypeText()));
      }
      if (args[1].kind() != Value::Kind::kString) {
        return std::unexpected(zarq::base::Errorf("wrong type for value; expected string; got %s",
                                                  args[1].TypeText()));
      }
      const int64_t n = args[0].int_value();
      if (n < 0 || n > 4096)
        return std::unexpected(zarq::base::Errorf("indent width %d out of range", n));
      const std::string pad(static_cast<size_t>(n), ' ');
      std::string out = pad;
      for (char c : args[1].string_value()) {
        out += c;
        if (c == '\n') out += pad;
      }
      return Value::String(std::move(out));
    };
  }

 private:
  int depth_ = 0;
};

}  // namespace

std::expected<std::string, zarq::base::Error> FillTemplate(
    std::string_view text, const Value& data,
    const std::optional<std::map<std::string, std::string>>& sub_templates,
    const std::vector<FuncMap>& funcs) {
  Set set;
  for (const FuncMap& table : funcs) {
    for (const auto& [name, fn] : table) set.funcs[name] = fn;
  }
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
  auto out = set.Execute("template", data);
  if (!out) {
    log::Errorf("Error executing data to the template: %v", out.error());
    return out;
  }
  return out;
}

}  // namespace baxtrel::manifestutil
