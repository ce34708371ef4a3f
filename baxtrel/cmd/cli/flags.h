// Command-line options: switches and text options with long names, an
// optional one-letter short form, hidden and required marks.
//
// Parsing follows the usual GNU-style conventions of the tool's parser:
// "--name=value", "--name value" for text options, "--name" or
// "--name=false" for switches, "-h" short forms, "--" ends the options.
//
// Thread-safety: none; options are defined and parsed on the main thread.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zarqsdk/base/errors/error.h"

namespace baxtrel::cmd::cli {

class Flag {
 public:
  enum class Kind { kBool, kString };

  Flag(Kind kind, std::string name, std::string shorthand, std::string usage,
       std::string default_text, void* target);

  Kind kind() const { return kind_; }
  const std::string& name() const { return name_; }
  const std::string& shorthand() const { return shorthand_; }
  const std::string& usage() const { return usage_; }
  // The default value as text ("true", "false", or the text default).
  const std::string& default_text() const { return default_text_; }
  bool hidden() const { return hidden_; }
  bool required() const { return required_; }
  // True once a value was given on the command line.
  bool changed() const { return changed_; }

  void set_hidden(bool v) { hidden_ = v; }
  void set_required(bool v) { required_ = v; }

  // Stores a value given on the command line.
  zarq::base::Error Set(std::string_view value);
  // The value as text.
  std::string ValueText() const;

 private:
  Kind kind_;
  std::string name_;
  std::string shorthand_;
  std::string usage_;
  std::string default_text_;
  void* target_;
  bool hidden_ = false;
  bool required_ = false;
  bool changed_ = false;
};

// An ordered set of options. Several sets may share one Flag (a command's
// parse set holds its own and its ancestors' persistent options).
class FlagSet {
 public:
  Flag& AddBool(std::string name, std::string shorthand, bool default_value, std::string usage,
                bool* target);
  Flag& AddString(std::string name, std::string shorthand, std::string default_value,
                  std::string usage, std::string* target);
  void Add(std::shared_ptr<Flag> flag);

  Flag* Lookup(std::string_view name) const;
  Flag* LookupShort(char c) const;
  const std::vector<std::shared_ptr<Flag>>& flags() const { return flags_; }
  bool HasVisible() const;

  // The listing of the visible options, sorted by name, one per line:
  //   "  -h, --help          help for x"
  //   "      --type string   Only include ..."
  std::string FlagUsages() const;

 private:
  std::vector<std::shared_ptr<Flag>> flags_;
};

// Parses `args` against `set`; returns the positional arguments. Errors use
// the parser's wording ("unknown flag: --x", "flag needs an argument: --x",
// "invalid argument \"v\" for \"--x\" flag: ...").
std::expected<std::vector<std::string>, zarq::base::Error> ParseFlags(
    const FlagSet& set, const std::vector<std::string>& args);

// Boolean spellings the parser accepts: 1 t T TRUE true True, 0 f F FALSE false False.
std::optional<bool> ParseBool(std::string_view text);

}  // namespace baxtrel::cmd::cli
