// A tree of commands with options, argument rules, usage and help layouts:
// the tool's own command-line parser.
//
// Execute finds the command named by the first word that is not an option,
// parses the options of that command (its own, its ancestors' persistent
// ones and the help switch "-h/--help"), checks the argument rule and the
// required options, and runs it. Errors are printed as "Error: <text>" on the
// error stream; errors found while locating the command or parsing options
// are followed by "Run '<path> --help' for usage.". The usage text is never
// printed after a failure. A root with sub-commands gets the parser's own
// `help` and `completion` commands (completion.h).
//
// Thread-safety: none; the tree is built and run on the main thread.
#pragma once

#include <expected>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "baxtrel/cmd/cli/flags.h"
#include "zarqsdk/base/errors/error.h"

namespace baxtrel::cmd::cli {

class Command;

using RunFunc =
    std::function<zarq::base::Error(Command& cmd, const std::vector<std::string>& args)>;
using ArgsRule =
    std::function<zarq::base::Error(const Command& cmd, const std::vector<std::string>& args)>;
using TextFunc = std::function<std::string(const Command& cmd)>;

// "accepts %d arg(s), received %d" unless exactly n arguments are given.
ArgsRule ExactArgs(int n);
// "accepts at most %d arg(s), received %d" when more than n are given.
ArgsRule MaximumNArgs(int n);

class Command {
 public:
  explicit Command(std::string use) : use_(std::move(use)) {}
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  // Texts.
  const std::string& use() const { return use_; }
  const std::string& short_text() const { return short_; }
  const std::string& long_text() const { return long_; }
  void set_short(std::string s) { short_ = std::move(s); }
  void set_long(std::string s) { long_ = std::move(s); }
  void set_annotation(const std::string& key, std::string value) {
    annotations_[key] = std::move(value);
  }
  std::string annotation(const std::string& key) const;

  void set_run(RunFunc run) { run_ = std::move(run); }
  // Runs before the run action of this command and of every descendant
  // without one of its own, once the options are parsed and checked.
  void set_persistent_pre_run(std::function<void(Command&)> f) {
    persistent_pre_run_ = std::move(f);
  }
  void set_args(ArgsRule rule) { args_ = std::move(rule); }
  // Usage and help layouts; a command without its own uses its parent's
  // usage layout and the default help layout.
  void set_usage_func(TextFunc f) { usage_func_ = std::move(f); }
  void set_help_func(TextFunc f) { help_func_ = std::move(f); }

  // Output streams; children use their root's.
  void set_output(std::ostream* out, std::ostream* err) {
    out_ = out;
    err_ = err;
  }
  std::ostream& out() const;
  std::ostream& err() const;

  // Options. Persistent options are valid on this command and every
  // descendant; local ones only here.
  FlagSet& PersistentFlags() { return persistent_; }
  FlagSet& LocalOnlyFlags() { return local_; }
  // Marks a defined option required; an error when it does not exist.
  zarq::base::Error MarkFlagRequired(const std::string& name);
  zarq::base::Error MarkFlagHidden(const std::string& name);

  // The tree.
  Command& AddCommand(std::unique_ptr<Command> child);
  // Children sorted by name.
  std::vector<Command*> Commands() const;
  Command* parent() const { return parent_; }
  const Command& Root() const;
  Command* FindChild(std::string_view name) const;

  // Derived texts.
  std::string Name() const;         // first word of the use text
  std::string CommandPath() const;  // "baxtrel inventory"
  std::string UseLine() const;      // path, use text and " [flags]"
  bool Runnable() const { return static_cast<bool>(run_); }
  bool IsAvailableCommand() const;  // runnable and not the help command
  bool HasAvailableSubCommands() const;
  // Width of the name column when this command's children are listed.
  size_t NamePadding() const;

  // The options that belong to this command (its own persistent and local
  // ones and the help switch), and those inherited from its ancestors.
  FlagSet LocalFlags() const;
  FlagSet InheritedFlags() const;
  bool HasAvailableLocalFlags() const { return LocalFlags().HasVisible(); }
  bool HasAvailableInheritedFlags() const { return InheritedFlags().HasVisible(); }

  std::string UsageString() const;
  std::string HelpString() const;

  // Runs the command line (without the program name) from this root;
  // returns the error that ended it, or none.
  zarq::base::Error Execute(const std::vector<std::string>& args);

 private:
  void EnsureHelp();
  std::expected<std::pair<Command*, std::vector<std::string>>, zarq::base::Error> Find(
      const std::vector<std::string>& args);
  zarq::base::Error ExecuteCommand(const std::vector<std::string>& args);
  std::string Suggestions(const std::string& typed) const;

  std::string use_, short_, long_;
  std::map<std::string, std::string> annotations_;
  RunFunc run_;
  std::function<void(Command&)> persistent_pre_run_;
  ArgsRule args_;
  TextFunc usage_func_, help_func_;
  std::ostream* out_ = nullptr;
  std::ostream* err_ = nullptr;
  FlagSet persistent_, local_;
  std::shared_ptr<Flag> help_flag_;
  bool help_value_ = false;
  std::vector<std::unique_ptr<Command>> children_;
  Command* parent_ = nullptr;
  bool is_help_command_ = false;
  size_t max_child_name_ = 0;
};

// Removes trailing white space (blanks, tabs, line breaks).
std::string TrimTrailingWhitespaces(std::string s);
// Left-aligns `s` in `width` columns.
std::string Rpad(const std::string& s, size_t width);

// The default usage layout: the use line, the available sub-commands, the
// command's own options ("Flags:") and the inherited ones ("Global Flags:").
std::string DefaultUsage(const Command& cmd);

// The default help layout: the long text (or the short one) with trailing
// white space removed and an empty line, then the usage text.
std::string DefaultHelp(const Command& cmd);

}  // namespace baxtrel::cmd::cli
