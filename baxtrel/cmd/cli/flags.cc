/*
 * Defines command-line options and parses arguments into them. An option does not own its value:
 * it writes through a pointer into a variable of the caller, which must outlive it and which holds
 * the default from the moment of definition. ParseFlags splits the arguments, finds each option by
 * its long or short name and hands the text to Flag::Set, which converts it and marks the option
 * as changed. Parsing ends at the first error, and values stored before it stay stored.
 */
#include "baxtrel/cmd/cli/flags.h"

#include <algorithm>

#include "zarqsdk/base/strfmt/strfmt.h"

namespace baxtrel::cmd::cli {

// `target` must point to a bool for kBool and to a std::string for kString, because Set and
// ValueText cast it by kind alone. The constructor does not write to it; AddBool and AddString
// store the default.
Flag::Flag(Kind kind, std::string name, std::string shorthand, std::string usage,
           std::string default_text, void* target)
    : kind_(kind),
      name_(std::move(name)),
      shorthand_(std::move(shorthand)),
      usage_(std::move(usage)),
      default_text_(std::move(default_text)),
      target_(target) {}

// Only these exact spellings count: "yes", "tRUE" and an empty text give nullopt.
std::optional<bool> ParseBool(std::string_view t) {
  if (t == "1" || t == "t" || t == "T" || t == "TRUE" || t == "true" || t == "True") return true;
  if (t == "0" || t == "f" || t == "F" || t == "FALSE" || t == "false" || t == "False")
    return false;
  return std::nullopt;
}

zarq::base::Error Flag::Set(std::string_view value) {
  if (kind_ == Kind::kBool) {
    auto b = ParseBool(value);
    // Returns before the target or changed_ is touched, so a refused value leaves the option as it
    // was.
    if (!b) {
      return zarq::base::Errorf(
          "invalid argument %q for %q flag: strconv.ParseBool: parsing %q: invalid syntax", value,
          "--" + name_, value);
    }
    *static_cast<bool*>(target_) = *b;
  } else {
    *static_cast<std::string*>(target_) = std::string(value);
  }
  // Set even when the given value equals the default.
  changed_ = true;
  return nullptr;
}

// Reads the target at the time of the call, so it also shows a value the caller stored there
// directly.
std::string Flag::ValueText() const {
  if (kind_ == Kind::kBool) return *static_cast<bool*>(target_) ? "true" : "false";
  return *static_cast<std::string*>(target_);
}

Flag& FlagSet::AddBool(std::string name, std::string shorthand, bool default_value,
                       std::string usage, bool* target) {
  *target = default_value;
  auto f = std::make_shared<Flag>(Flag::Kind::kBool, std::move(name), std::move(shorthand),
                                  std::move(usage), default_value ? "true" : "false", target);
  // Appended without a check for a duplicate name; Lookup would find the earlier one. The returned
  // reference stays valid when the vector grows, because the Flag lives on the heap.
  flags_.push_back(f);
  return *f;
}

Flag& FlagSet::AddString(std::string name, std::string shorthand, std::string default_value,
                         std::string usage, std::string* target) {
  *target = default_value;
  // default_value is moved from here, so the copy into *target has to come first.
  auto f = std::make_shared<Flag>(Flag::Kind::kString, std::move(name), std::move(shorthand),
                                  std::move(usage), std::move(default_value), target);
  flags_.push_back(f);
  return *f;
}

// The first option of a name stays and a later one is dropped. `flag` must not be null, as its
// name is read at once.
void FlagSet::Add(std::shared_ptr<Flag> flag) {
  if (!Lookup(flag->name())) flags_.push_back(std::move(flag));
}

Flag* FlagSet::Lookup(std::string_view name) const {
  for (const auto& f : flags_) {
    if (f->name() == name) return f.get();
  }
  return nullptr;
}

Flag* FlagSet::LookupShort(char c) const {
  for (const auto& f : flags_) {
    // Options without a short form, or with one longer than a character, never match.
    if (f->shorthand().size() == 1 && f->shorthand()[0] == c) return f.get();
  }
  return nullptr;
}

bool FlagSet::HasVisible() const {
  return std::any_of(flags_.begin(), flags_.end(), [](const auto& f) { return !f->hidden(); });
}

// Works in two passes: the first builds the left column and finds its greatest width, the second
// pads each line to it.
std::string FlagSet::FlagUsages() const {
  std::vector<const Flag*> visible;
  for (const auto& f : flags_) {
    if (!f->hidden()) visible.push_back(f.get());
  }
  std::sort(visible.begin(), visible.end(),
            [](const Flag* a, const Flag* b) { return a->name() < b->name(); });
  struct Line {
    std::string head, usage;
  };
  std::vector<Line> lines;
  size_t width = 0;
  for (const Flag* f : visible) {
    Line l;
    l.head = f->shorthand().empty() ? "      --" + f->name()
                                    : "  -" + f->shorthand() + ", --" + f->name();
    // A name in back quotes inside the help text names the value; else the kind does.
    std::string usage = f->usage();
    std::string varname = f->kind() == Flag::Kind::kString ? "string" : "";
    // "Write to `file` now" gives the value name "file" and the text "Write to file now". A single
    // back quote without a partner leaves the text unchanged.
    if (auto open = usage.find('`'); open != std::string::npos) {
      if (auto close = usage.find('`', open + 1); close != std::string::npos) {
        varname = usage.substr(open + 1, close - open - 1);
        usage = usage.substr(0, open) + varname + usage.substr(close + 1);
      }
    }
    if (!varname.empty()) l.head += " " + varname;
    width = std::max(width, l.head.size());
    l.usage = usage;
    // A default of false or of empty text is not worth showing and gets no "(default ...)" suffix.
    const bool zero =
        f->kind() == Flag::Kind::kBool ? f->default_text() == "false" : f->default_text().empty();
    if (!zero) {
      l.usage += f->kind() == Flag::Kind::kString
                     ? zarq::base::Sprintf(" (default %q)", f->default_text())
                     : " (default " + f->default_text() + ")";
    }
    lines.push_back(std::move(l));
  }
  std::string out;
  for (const Line& l : lines) {
    // The widest head is followed by three blanks. With "      --type string" (19 characters) as
    // the widest, "  -h, --help" (12) gets 19 - 12 + 3 = 10.
    out += l.head + std::string(width - l.head.size() + 3, ' ') + l.usage + "\n";
  }
  return out;
}

std::expected<std::vector<std::string>, zarq::base::Error> ParseFlags(
    const FlagSet& set, const std::vector<std::string>& args) {
  std::vector<std::string> positional;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Everything after "--" is positional, even words that begin with a dash; the "--" itself is
    // dropped.
    if (a == "--") {
      positional.insert(positional.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                        args.end());
      break;
    }
    // An empty argument and a lone "-" are positional. Parsing goes on after them, so options and
    // positional arguments may be mixed.
    if (a.size() < 2 || a[0] != '-') {
      positional.push_back(a);
      continue;
    }
    if (a[1] == '-') {
      std::string_view body = std::string_view(a).substr(2);
      if (body.empty() || body[0] == '-' || body[0] == '=') {
        return std::unexpected(zarq::base::Errorf("bad flag syntax: %s", a));
      }
      const size_t eq = body.find('=');
      // Without "=" the count is npos and the whole body is the name.
      const std::string name(body.substr(0, eq));
      Flag* f = set.Lookup(name);
      if (!f) return std::unexpected(zarq::base::Errorf("unknown flag: --%s", name));
      std::string value;
      if (eq != std::string_view::npos) {
        // Only the first "=" separates: "--type=a=b" gives "a=b", and "--type=" gives an empty
        // value.
        value = std::string(body.substr(eq + 1));
      } else if (f->kind() == Flag::Kind::kBool) {
        // A switch never takes the next argument: in "--nofilter false" the word "false" becomes
        // positional.
        value = "true";
      } else if (i + 1 < args.size()) {
        // The next argument is taken as it stands, even if it begins with a dash, and ++i keeps
        // the loop from reading it again.
        value = args[++i];
      } else {
        return std::unexpected(zarq::base::Errorf("flag needs an argument: --%s", name));
      }
      if (zarq::base::Error e = f->Set(value)) return std::unexpected(e);
      continue;
    }
    // One or more short forms: "-h", "-hx", "-x=v".
    std::string_view shorts = std::string_view(a).substr(1);
    // Each round uses up one letter or the whole rest. For "-hx" with a switch h, the first round
    // sets h and leaves "x" for the second; for a text option o, "-ofile" takes "file" and ends
    // the loop.
    while (!shorts.empty()) {
      const char c = shorts[0];
      if (c == '=') return std::unexpected(zarq::base::Errorf("bad flag syntax: %s", a));
      Flag* f = set.LookupShort(c);
      if (!f) {
        return std::unexpected(zarq::base::Errorf("unknown shorthand flag: %q in -%s", c, shorts));
      }
      std::string value;
      if (shorts.size() > 2 && shorts[1] == '=') {
        value = std::string(shorts.substr(2));
        shorts = {};
      } else if (f->kind() == Flag::Kind::kBool) {
        value = "true";
        shorts.remove_prefix(1);
      } else if (shorts.size() > 1) {
        value = std::string(shorts.substr(1));
        shorts = {};
      } else if (i + 1 < args.size()) {
        value = args[++i];
        shorts = {};
      } else {
        return std::unexpected(
            zarq::base::Errorf("flag needs an argument: %q in -%s", c, std::string(1, c)));
      }
      if (zarq::base::Error e = f->Set(value)) return std::unexpected(e);
    }
  }
  return positional;
}

}  // namespace baxtrel::cmd::cli
