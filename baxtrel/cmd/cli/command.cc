/*
 * Turns a list of argument words into the run of one command in a tree. Execute first adds the
 * built-in commands and help switches, Find then walks down the tree and strips the command words,
 * and ExecuteCommand parses what remains, applies the checks and calls the run action. Parents own
 * their children, and each child points back to its parent; streams, layouts, inherited options
 * and the pre-run hook are found by following these links upwards. Option sets are put together on
 * demand from shared Flag objects, so parsing a temporary set still updates the options of the
 * commands.
 */
#include "baxtrel/cmd/cli/command.h"

#include <algorithm>
#include <cctype>
#include <iostream>

#include "baxtrel/cmd/cli/completion.h"
#include "zarqsdk/base/strfmt/strfmt.h"

namespace baxtrel::cmd::cli {
namespace {

// Short names still get a column this wide: "run" is padded with eight blanks, and DefaultUsage
// adds one more before the short text.
constexpr size_t kMinNamePadding = 11;

std::string Lower(std::string s) {
  // The cast is needed because tolower is undefined for negative char values.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Counts the single-character edits between two words while keeping just two rows of the table:
// prev[j] is the distance from the letters of a handled so far to the first j letters of b. For
// "rn" and "run" the rows are 0 1 2 3, then 1 0 1 2, then 2 1 1 1, so the result is 1.
size_t Levenshtein(const std::string& a, const std::string& b) {
  std::vector<size_t> prev(b.size() + 1), cur(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) prev[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    cur[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + cost});
    }
    // After the swap the finished row is in prev, which is why the result is read from there; with
    // an empty a it is the starting row, giving the length of b.
    std::swap(prev, cur);
  }
  return prev[b.size()];
}

// Whether `word` is an option that takes the next word as its value.
bool TakesValue(const FlagSet& set, const std::string& word) {
  // A word with "=" carries its own value, so the word after it stands for itself.
  if (word.find('=') != std::string::npos) return false;
  if (word.rfind("--", 0) == 0) {
    const Flag* f = set.Lookup(word.substr(2));
    return f && f->kind() == Flag::Kind::kString;
  }
  // Just the bare two-character form looks ahead; in "-tv" the value is already attached.
  if (word.size() == 2 && word[0] == '-') {
    const Flag* f = set.LookupShort(word[1]);
    return f && f->kind() == Flag::Kind::kString;
  }
  return false;
}

// Adds the Flag objects themselves, so marks such as required and changed are shared between the
// merged set and the command that defined the option.
void Merge(FlagSet& into, const FlagSet& from) {
  for (const auto& f : from.flags()) into.Add(f);
}

}  // namespace

ArgsRule ExactArgs(int n) {
  return [n](const Command&, const std::vector<std::string>& args) -> zarq::base::Error {
    if (static_cast<int>(args.size()) != n) {
      return zarq::base::Errorf("accepts %d arg(s), received %d", n, static_cast<int>(args.size()));
    }
    return nullptr;
  };
}

ArgsRule MaximumNArgs(int n) {
  return [n](const Command&, const std::vector<std::string>& args) -> zarq::base::Error {
    if (static_cast<int>(args.size()) > n) {
      return zarq::base::Errorf("accepts at most %d arg(s), received %d", n,
                                static_cast<int>(args.size()));
    }
    return nullptr;
  };
}

std::string TrimTrailingWhitespaces(std::string s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  return s;
}

std::string Rpad(const std::string& s, size_t width) {
  // Width is counted in characters, not bytes, so names with non-ASCII letters line up; text that
  // is already wide enough is returned uncut.
  const size_t n = zarq::base::strfmt::RuneCount(s);
  return n >= width ? s : s + std::string(width - n, ' ');
}

// Each section brings its own leading blank line, so a section that is left out leaves no gap.
std::string DefaultUsage(const Command& c) {
  std::string out = "Usage:";
  if (c.Runnable()) out += "\n  " + c.UseLine();
  if (c.HasAvailableSubCommands()) {
    out += "\n  " + c.CommandPath() + " [command]\n\nAvailable Commands:";
    for (Command* sub : c.Commands()) {
      // The built-in help command does not count as available, so it has to be let in by name.
      if (sub->IsAvailableCommand() || sub->Name() == "help") {
        out += "\n  " + Rpad(sub->Name(), sub->NamePadding()) + " " + sub->short_text();
      }
    }
  }
  if (c.HasAvailableLocalFlags()) {
    out += "\n\nFlags:\n" + TrimTrailingWhitespaces(c.LocalFlags().FlagUsages());
  }
  if (c.HasAvailableInheritedFlags()) {
    out += "\n\nGlobal Flags:\n" + TrimTrailingWhitespaces(c.InheritedFlags().FlagUsages());
  }
  if (c.HasAvailableSubCommands()) {
    out += "\n\nUse \"" + c.CommandPath() +
           " [command] --help\" for more information about a command.";
  }
  return out + "\n";
}

std::string DefaultHelp(const Command& cmd) {
  std::string out;
  const std::string& text = cmd.long_text().empty() ? cmd.short_text() : cmd.long_text();
  if (!text.empty()) out = TrimTrailingWhitespaces(text) + "\n\n";
  // A command with neither a run action nor children gets no usage text, so its help may be empty.
  if (cmd.Runnable() || !cmd.Commands().empty()) out += cmd.UsageString();
  return out;
}

std::string Command::annotation(const std::string& key) const {
  auto it = annotations_.find(key);
  // A missing key and a key with an empty value look the same to the caller.
  return it == annotations_.end() ? std::string() : it->second;
}

// The nearest stream on the way up wins, so a child's own stream takes precedence over the root's.
// The streams are not owned and must outlive their use here.
std::ostream& Command::out() const {
  for (const Command* c = this; c; c = c->parent_) {
    if (c->out_) return *c->out_;
  }
  return std::cout;
}

std::ostream& Command::err() const {
  for (const Command* c = this; c; c = c->parent_) {
    if (c->err_) return *c->err_;
  }
  return std::cerr;
}

zarq::base::Error Command::MarkFlagRequired(const std::string& name) {
  // Persistent options are searched first, so a name defined in both sets is marked there.
  Flag* f = persistent_.Lookup(name);
  if (!f) f = local_.Lookup(name);
  if (!f) return zarq::base::Errorf("no such flag -%v", name);
  f->set_required(true);
  return nullptr;
}

zarq::base::Error Command::MarkFlagHidden(const std::string& name) {
  Flag* f = persistent_.Lookup(name);
  if (!f) f = local_.Lookup(name);
  if (!f) return zarq::base::Errorf("flag %q does not exist", name);
  f->set_hidden(true);
  return nullptr;
}

// The child must not be null. The returned reference stays valid when more children are added,
// because growing the vector moves the owning pointers and not the commands.
Command& Command::AddCommand(std::unique_ptr<Command> child) {
  child->parent_ = this;
  max_child_name_ = std::max(max_child_name_, child->Name().size());
  children_.push_back(std::move(child));
  return *children_.back();
}

std::vector<Command*> Command::Commands() const {
  std::vector<Command*> out;
  for (const auto& c : children_) out.push_back(c.get());
  // Children with equal names keep the order in which they were added; FindChild returns the first
  // of them.
  std::stable_sort(out.begin(), out.end(),
                   [](Command* a, Command* b) { return a->Name() < b->Name(); });
  return out;
}

const Command& Command::Root() const {
  const Command* c = this;
  while (c->parent_) c = c->parent_;
  return *c;
}

Command* Command::FindChild(std::string_view name) const {
  for (const auto& c : children_) {
    if (c->Name() == name) return c.get();
  }
  return nullptr;
}

// Without a blank, find returns npos and the whole text is the name: "run --id <x>" gives "run",
// "go" gives "go".
std::string Command::Name() const { return use_.substr(0, use_.find(' ')); }

std::string Command::CommandPath() const {
  return parent_ ? parent_->CommandPath() + " " + Name() : Name();
}

std::string Command::UseLine() const {
  std::string line = parent_ ? parent_->CommandPath() + " " + use_ : use_;
  FlagSet all = LocalFlags();
  Merge(all, InheritedFlags());
  // A use text that already contains "[flags]" does not get it twice.
  if (all.HasVisible() && line.find("[flags]") == std::string::npos) line += " [flags]";
  return line;
}

// Works recursively: a command without a run action is still available if something below it can
// run.
bool Command::IsAvailableCommand() const {
  return !is_help_command_ && (Runnable() || HasAvailableSubCommands());
}

bool Command::HasAvailableSubCommands() const {
  return std::any_of(children_.begin(), children_.end(),
                     [](const auto& c) { return c->IsAvailableCommand(); });
}

// The width comes from the parent, so all commands in one listing share the same column.
size_t Command::NamePadding() const {
  if (!parent_) return kMinNamePadding;
  return std::max(parent_->max_child_name_, kMinNamePadding);
}

FlagSet Command::LocalFlags() const {
  FlagSet set;
  Merge(set, persistent_);
  Merge(set, local_);
  // The help switch is missing until EnsureHelp has created it.
  if (help_flag_) set.Add(help_flag_);
  return set;
}

FlagSet Command::InheritedFlags() const {
  FlagSet set;
  // Ancestors pass down just their persistent options; their local ones and help switches stay
  // with them.
  for (const Command* c = parent_; c; c = c->parent_) Merge(set, c->persistent_);
  return set;
}

std::string Command::UsageString() const {
  for (const Command* c = this; c; c = c->parent_) {
    // The layout may belong to an ancestor, but it is called with this command, so it describes
    // the right one.
    if (c->usage_func_) return c->usage_func_(*this);
  }
  return DefaultUsage(*this);
}

std::string Command::HelpString() const {
  for (const Command* c = this; c; c = c->parent_) {
    if (c->help_func_) return c->help_func_(*this);
  }
  return DefaultHelp(*this);
}

void Command::EnsureHelp() {
  // The checks for existing entries let Execute run repeatedly without adding anything twice, and
  // leave a help command defined by the caller in place. A root without children gets no built-in
  // commands.
  if (!parent_ && !children_.empty() && !FindChild("help")) {
    auto help = std::make_unique<Command>("help [command]");
    help->set_short("Help about any command");
    help->set_long("Help provides help for any command in the application.\nSimply type " + Name() +
                   " help [path to command] for full details.");
    help->is_help_command_ = true;
    help->set_run([](Command& self, const std::vector<std::string>& args) -> zarq::base::Error {
      // Find is not const but Root returns a const reference; the tree itself is mutable, since it
      // is reached through a non-const command.
      Command& root = const_cast<Command&>(self.Root());
      auto found = root.Find(args);
      // With an argument rule on the root, Find returns the root for an unmatched word instead of
      // failing, so that case is caught here. With no words at all, the root's own help is shown.
      if (!found || (found->first == &root && !args.empty())) {
        std::string list = "[";
        for (size_t i = 0; i < args.size(); ++i) list += (i ? " `" : "`") + args[i] + "`";
        self.out() << "Unknown help topic " << list << "]\n" << root.UsageString();
        return nullptr;
      }
      found->first->EnsureHelp();
      self.out() << found->first->HelpString();
      return nullptr;
    });
    AddCommand(std::move(help));
  }
  if (!parent_ && !children_.empty() && !FindChild("completion"))
    AddCommand(NewCompletionCommand());
  if (!help_flag_) {
    const std::string name = Name().empty() ? "this command" : Name();
    help_flag_ = std::make_shared<Flag>(Flag::Kind::kBool, "help", "h", "help for " + name, "false",
                                        &help_value_);
  }
  // Comes last so that the help and completion commands added above get a help switch as well.
  for (auto& c : children_) c->EnsureHelp();
}

// Goes down one level per pass and returns the command reached with the words left over, options
// included. For {"--id=b", "run"} the root finds its word at index 1, removes it, and "run" is
// left with {"--id=b"}.
std::expected<std::pair<Command*, std::vector<std::string>>, zarq::base::Error> Command::Find(
    const std::vector<std::string>& args) {
  Command* cmd = this;
  std::vector<std::string> rest = args;
  for (;;) {
    FlagSet known = cmd->LocalFlags();
    Merge(known, cmd->InheritedFlags());
    std::vector<std::string> words;
    size_t word_at = std::string::npos;
    for (size_t i = 0; i < rest.size(); ++i) {
      const std::string& w = rest[i];
      // Words after "--" are positional and cannot name a command.
      if (w == "--") break;
      if (w.size() > 1 && w[0] == '-') {
        // Skips the value of a known text option, which would otherwise be taken for the command
        // word.
        if (TakesValue(known, w)) ++i;
        continue;
      }
      if (word_at == std::string::npos) word_at = i;
      words.push_back(w);
    }
    if (words.empty()) break;
    Command* child = cmd->FindChild(words[0]);
    if (!child || cmd->children_.empty()) {
      // Just a root with children and no argument rule rejects an unknown word; elsewhere it stays
      // in the list as an argument for the command's own rule.
      if (!cmd->parent_ && !cmd->children_.empty() && !cmd->args_) {
        return std::unexpected(zarq::base::Errorf("unknown command %q for %q%s", words[0],
                                                  cmd->CommandPath(), cmd->Suggestions(words[0])));
      }
      break;
    }
    // Erases by position, so an option value spelled like the command is kept.
    rest.erase(rest.begin() + static_cast<std::ptrdiff_t>(word_at));
    cmd = child;
  }
  return std::make_pair(cmd, std::move(rest));
}

std::string Command::Suggestions(const std::string& typed) const {
  std::string out;
  for (Command* c : Commands()) {
    if (!c->IsAvailableCommand()) continue;
    const std::string name = Lower(c->Name());
    const std::string t = Lower(typed);
    // The prefix test catches unfinished words: "comp" is six edits from "completion" but is still
    // suggested.
    if (Levenshtein(t, name) <= 2 || name.rfind(t, 0) == 0) out += "\t" + c->Name() + "\n";
  }
  return out.empty() ? out : "\n\nDid you mean this?\n" + out;
}

zarq::base::Error Command::ExecuteCommand(const std::vector<std::string>& args) {
  FlagSet set = LocalFlags();
  Merge(set, InheritedFlags());
  auto positional = ParseFlags(set, args);
  if (!positional) {
    err() << "Error: " << positional.error()->Error() << "\n";
    return positional.error();
  }
  // Help comes before the argument and required checks, so "run -h" works without --id. A command
  // without a run action shows its help and counts as a success.
  if (help_value_ || !Runnable()) {
    out() << HelpString();
    return nullptr;
  }
  zarq::base::Error e;
  // The argument rule goes first, and the required options are checked just if it passes, so one
  // error is reported at a time.
  if (args_) e = args_(*this, *positional);
  if (!e) {
    std::vector<std::string> missing;
    std::vector<const Flag*> sorted;
    for (const auto& f : set.flags()) sorted.push_back(f.get());
    // Sorting by name keeps the message independent of the order in which options were defined.
    std::sort(sorted.begin(), sorted.end(),
              [](const Flag* a, const Flag* b) { return a->name() < b->name(); });
    for (const Flag* f : sorted) {
      if (f->required() && !f->changed()) missing.push_back(f->name());
    }
    if (!missing.empty()) {
      std::string names;
      // The separator closes one quote and opens the next, while the format supplies the outer
      // pair: a and b give "a", "b".
      for (size_t i = 0; i < missing.size(); ++i) names += (i ? "\", \"" : "") + missing[i];
      e = zarq::base::Errorf("required flag(s) \"%s\" not set", names);
    }
  }
  if (!e) {
    // One hook runs at most, the nearest on the way up, and it receives the command being run, not
    // the one that holds the hook.
    for (Command* c = this; c; c = c->parent_) {
      if (c->persistent_pre_run_) {
        c->persistent_pre_run_(*this);
        break;
      }
    }
    e = run_(*this, *positional);
  }
  // Errors from the rule, the required check and the run action are printed here and also
  // returned, so a caller that prints the result shows them twice.
  if (e) err() << "Error: " << e->Error() << "\n";
  return e;
}

zarq::base::Error Command::Execute(const std::vector<std::string>& args) {
  // Must come before Find, which can match "help" and "completion" just once they are in the tree.
  EnsureHelp();
  auto found = Find(args);
  if (!found) {
    err() << "Error: " << found.error()->Error() << "\n"
          << "Run '" << CommandPath() << " --help' for usage.\n";
    return found.error();
  }
  return found->first->ExecuteCommand(found->second);
}

}  // namespace baxtrel::cmd::cli
