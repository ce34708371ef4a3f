/*
 * Turns the command tree into completion scripts for four shells. Collect walks the tree depth
 * first into a flat list of nodes, and each generator prints that list as lookup tables in its
 * shell's syntax, followed by code that runs at completion time. That shell code does the same
 * walk in each script: it starts at the root's name, skips the value of a text option, extends the
 * path by each word that is a known sub-command, and offers the words of the path it reached. The
 * path string joins the two halves, so what the shell builds up must equal the CommandPath() of a
 * node.
 */
#include "baxtrel/cmd/cli/completion.h"

#include <algorithm>
#include <cctype>
#include <vector>

#include "baxtrel/cmd/cli/command.h"

namespace baxtrel::cmd::cli {
namespace {

// A candidate word with its help text. Only the fish script prints the description; the others use
// the text alone.
struct Word {
  std::string text;
  std::string description;
};

// One command path of the tree with what may follow it.
struct Node {
  std::string path;                 // "baxtrel analyze"
  std::vector<Word> commands;       // sub-command names
  std::vector<Word> options;        // "--name" and "-x" forms of the visible options
  std::vector<std::string> values;  // the option words that take the next word as value
};

// Appends the node of `cmd`, then those of its descendants, so a parent stands before its children
// and the root comes first.
void Collect(const Command& cmd, std::vector<Node>& out) {
  Node node;
  node.path = cmd.CommandPath();
  for (const Command* sub : cmd.Commands()) {
    // "help" is let in by name, even when IsAvailableCommand() is false for it.
    if (sub->IsAvailableCommand() || sub->Name() == "help") {
      node.commands.push_back({sub->Name(), sub->short_text()});
    }
  }
  // A local copy of the set: the inherited options added below do not change the command's own
  // set, although the Flag objects themselves are shared.
  FlagSet all = cmd.LocalFlags();
  const FlagSet inherited = cmd.InheritedFlags();
  for (const auto& f : inherited.flags()) {
    // A local option wins over an inherited one of the same name.
    if (!all.Lookup(f->name())) all.Add(f);
  }
  // Plain pointers are enough here, because `all` keeps the flags alive until the end of the
  // function.
  std::vector<const Flag*> flags;
  for (const auto& f : all.flags()) {
    if (!f->hidden()) flags.push_back(f.get());
  }
  // Sorting by name makes the script independent of the order in which options were defined.
  std::sort(flags.begin(), flags.end(),
            [](const Flag* a, const Flag* b) { return a->name() < b->name(); });
  for (const Flag* f : flags) {
    // A text option "type" without a short form gives "--type" in both options and values. A
    // switch "help" with the short form "h" gives "--help" and "-h" in options only, since a
    // switch does not take the next word.
    std::vector<std::string> forms = {"--" + f->name()};
    if (!f->shorthand().empty()) forms.push_back("-" + f->shorthand());
    for (const std::string& form : forms) {
      node.options.push_back({form, f->usage()});
      if (f->kind() == Flag::Kind::kString) node.values.push_back(form);
    }
  }
  // `node` must not be read after this move. The recursion below may reallocate `out`, so no
  // reference to one of its elements may be held across it.
  out.push_back(std::move(node));
  // This visits every sub-command, including those left out of node.commands above.
  for (const Command* sub : cmd.Commands()) Collect(*sub, out);
}

std::vector<Node> Tree(const Command& root) {
  std::vector<Node> nodes;
  Collect(root, nodes);
  return nodes;
}

// The root's name as part of a shell function name.
std::string Ident(const Command& root) {
  std::string id = root.Name();
  for (char& c : id) {
    // The cast is needed because isalnum is undefined for negative char values. A name such as
    // "my-tool" becomes "my_tool".
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return id;
}

// A POSIX shell word in single quotes.
std::string ShQuote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    // Nothing can be escaped inside POSIX single quotes, so the quote is closed, an escaped quote
    // added and the quote opened again: it's becomes 'it'\''s'.
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// A fish or PowerShell single-quoted string: PowerShell doubles a quote, fish
// escapes it and the backslash; a line feed becomes a blank.
std::string Quote(std::string_view text, bool powershell) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      // The text it's becomes 'it''s' for PowerShell and 'it\'s' for fish.
      out += powershell ? "''" : "\\'";
    } else if (c == '\\' && !powershell) {
      out += "\\\\";
    } else if (c == '\n') {
      // This keeps a help text of several lines within one line of the script.
      out += ' ';
    } else {
      out += c;
    }
  }
  return out + "'";
}

// Puts a blank before each word but the first, so an empty list gives an empty string. The scripts
// split the result at blanks again, so a word must not contain one.
std::string Joined(const std::vector<Word>& words) {
  std::string out;
  for (const Word& w : words) out += (out.empty() ? "" : " ") + w.text;
  return out;
}

std::string Joined(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

// The three lookup functions shared by the bash and zsh scripts: each prints
// the words of a command path separated by blanks.
std::string ShTables(const std::vector<Node>& nodes, const std::string& id) {
  std::string out;
  // `words` maps a node to its blank-separated words; the three functions differ only in this and
  // in their name. A path without a case prints nothing.
  const auto table = [&](const char* name, auto words) {
    out += "__" + id + "_" + name + "() {\n  case \"$1\" in\n";
    // The quotes make the path a literal case pattern, so blanks and glob characters in it have no
    // special meaning.
    for (const Node& n : nodes)
      out += "    " + ShQuote(n.path) + ") echo " + ShQuote(words(n)) + " ;;\n";
    out += "  esac\n}\n\n";
  };
  table("commands", [](const Node& n) { return Joined(n.commands); });
  table("options", [](const Node& n) { return Joined(n.options); });
  table("value_options", [](const Node& n) { return Joined(n.values); });
  return out;
}

// The start of the bash and zsh scripts: `header`, the lookup tables, and the
// completion function up to the walk over the typed words. The walk leaves
// the command path in `cmdpath`, and skip=1 when the word under the cursor is
// the value of a text option. `first` and `words` name the first word after
// the program and the shell's word array, `current` the index of the word
// under the cursor (also in `cur`).
std::string ShStart(const Command& root, const std::string& header, const char* first,
                    const char* words, const char* current) {
  const std::string id = Ident(root);
  // `words` and `current` are spliced in as shell variable names, giving ${COMP_WORDS[COMP_CWORD]}
  // for bash. The loop stops before `current`, so the word still being typed never extends the
  // path. The blanks around both the list and the word force a whole-word match: "analyze" is not
  // found inside "analyze-all". A word that matches no sub-command leaves the path as it is.
  return header + ShTables(Tree(root), id) + "_" + id + "() {\n" + "  local cur=${" + words + "[" +
         current +
         "]}\n"
         "  local cmdpath=" +
         ShQuote(root.Name()) + " word\n" +
         "  local skip=0 i\n"
         "  for ((i = " +
         first + "; i < " + current +
         "; i++)); do\n"
         "    word=${" +
         words +
         "[i]}\n"
         "    if ((skip)); then\n"
         "      skip=0\n"
         "      continue\n"
         "    fi\n"
         "    case $word in\n"
         "      -*) [[ \" $(__" +
         id +
         "_value_options \"$cmdpath\") \" == *\" $word \"* ]] && skip=1 ;;\n"
         "      *) [[ \" $(__" +
         id +
         "_commands \"$cmdpath\") \" == *\" $word \"* ]] && cmdpath=\"$cmdpath $word\" ;;\n"
         "    esac\n"
         "  done\n";
}

std::string Bash(const Command& root) {
  const std::string id = Ident(root);
  // Bash arrays start at 0 with the program's name, so the first typed word has index 1.
  std::string out = ShStart(root,
                            "# bash completion for " + root.Name() + "\n# Load it with: source <(" +
                                root.Name() + " completion bash)\n\n",
                            "1", "COMP_WORDS", "COMP_CWORD");
  // compgen keeps the candidates that begin with $cur. The "--" before it stops a $cur such as
  // "--ty" from being read as an option of compgen itself.
  out +=
      "  if ((skip)); then\n"
      "    COMPREPLY=($(compgen -f -- \"$cur\"))\n"
      "  elif [[ $cur == -* ]]; then\n"
      "    COMPREPLY=($(compgen -W \"$(__" +
      id +
      "_options \"$cmdpath\")\" -- \"$cur\"))\n"
      "  else\n"
      "    COMPREPLY=($(compgen -W \"$(__" +
      id +
      "_commands \"$cmdpath\")\" -- \"$cur\"))\n"
      "  fi\n"
      "}\n\n";
  // Registration comes last, after the function it names has been defined.
  out += "complete -F _" + id + " " + ShQuote(root.Name()) + "\n";
  return out;
}

std::string Zsh(const Command& root) {
  const std::string id = Ident(root);
  // Zsh arrays start at 1 with the program's name, so the walk begins at 2. The "#compdef" tag has
  // to be the very first line for zsh to recognise a file saved in $fpath.
  std::string out =
      ShStart(root,
              "#compdef " + root.Name() + "\n# zsh completion for " + root.Name() +
                  "\n# Load it with: source <(" + root.Name() +
                  " completion zsh), or save it as _" + root.Name() + " in a folder of $fpath\n\n",
              "2", "words", "CURRENT");
  // ${=...} asks zsh to split the blank-separated text into array elements. compadd matches
  // against the typed prefix itself, so $cur only decides between options and sub-commands; its
  // "--" lets candidates begin with a dash.
  out +=
      "  if ((skip)); then\n"
      "    _files\n"
      "    return\n"
      "  fi\n"
      "  local -a candidates\n"
      "  if [[ $cur == -* ]]; then\n"
      "    candidates=(${=$(__" +
      id +
      "_options \"$cmdpath\")})\n"
      "  else\n"
      "    candidates=(${=$(__" +
      id +
      "_commands \"$cmdpath\")})\n"
      "  fi\n"
      "  compadd -- $candidates\n"
      "}\n\n";
  // When zsh autoloads the file as the function itself, $funcstack[1] is that function's name and
  // the newly defined function is called at once. When the script is sourced the names differ, and
  // compdef registers the function instead.
  out += "if [ \"$funcstack[1]\" = \"_" + id + "\" ]; then\n  _" + id +
         " \"$@\"\nelse\n  compdef _" + id + " " + ShQuote(root.Name()) + "\nfi\n";
  return out;
}

std::string Fish(const Command& root) {
  const std::vector<Node> nodes = Tree(root);
  const std::string id = Ident(root);
  const std::string name = Quote(root.Name(), false);
  std::string out = "# fish completion for " + root.Name() + "\n";
  out += "# Load it with: " + root.Name() + " completion fish | source\n\n";
  const auto table = [&](const char* fn, auto words) {
    out += "function __" + id + "_" + fn + "\n    switch $argv[1]\n";
    for (const Node& n : nodes) {
      out += "        case " + Quote(n.path, false) + "\n";
      const std::vector<std::string> list = words(n);
      // Fish splits command output at line feeds, so each word is printed on its own line for
      // `contains`. An empty list gets no printf, because printf without arguments would still
      // print a line feed and yield one empty word.
      if (!list.empty()) out += "            printf '%s\\n' " + Joined(list) + "\n";
    }
    out += "    end\nend\n\n";
  };
  table("commands", [](const Node& n) {
    std::vector<std::string> v;
    for (const Word& w : n.commands) v.push_back(w.text);
    return v;
  });
  table("value_options", [](const Node& n) { return n.values; });
  // commandline -opc gives the words before the cursor, and [2..-1] drops the program's name. A
  // word such as "--type=iis" is not in the value table, so the word after it is not skipped.
  out += "function __" + id +
         "_path\n"
         "    set -l cmdpath " +
         name +
         "\n"
         "    set -l skip 0\n"
         "    for word in (commandline -opc)[2..-1]\n"
         "        if test $skip = 1\n"
         "            set skip 0\n"
         "            continue\n"
         "        end\n"
         "        switch $word\n"
         "            case '-*'\n"
         "                contains -- $word (__" +
         id +
         "_value_options $cmdpath); and set skip 1\n"
         "            case '*'\n"
         "                contains -- $word (__" +
         id +
         "_commands $cmdpath); and set cmdpath \"$cmdpath $word\"\n"
         "        end\n"
         "    end\n"
         "    echo $cmdpath\n"
         "end\n\n";
  // "$argv" joins the arguments with blanks: __baxtrel_at baxtrel analyze is true when the walk
  // ends at "baxtrel analyze".
  out += "function __" + id + "_at\n    test (__" + id + "_path) = \"$argv\"\nend\n\n";
  // Turns file names off for the whole command; -F below turns them on again for the values of
  // text options.
  out += "complete -c " + name + " -f\n";
  for (const Node& n : nodes) {
    // The condition is quoted as one string, which fish evaluates at completion time.
    const std::string cond = " -n " + Quote("__" + id + "_at " + n.path, false);
    for (const Word& w : n.commands) {
      out += "complete -c " + name + cond + " -a " + Quote(w.text, false) + " -d " +
             Quote(w.description, false) + "\n";
    }
    for (const Word& w : n.options) {
      // Fish wants bare names: "--type" becomes -l 'type' and "-h" becomes -s 'h'.
      const bool is_long = w.text.starts_with("--");
      const bool takes_value =
          std::find(n.values.begin(), n.values.end(), w.text) != n.values.end();
      // The long and short forms of one option are listed once each.
      out += "complete -c " + name + cond + (is_long ? " -l " : " -s ") +
             Quote(w.text.substr(is_long ? 2 : 1), false) + (takes_value ? " -r -F" : "") + " -d " +
             Quote(w.description, false) + "\n";
    }
  }
  return out;
}

std::string PowerShell(const Command& root) {
  const std::vector<Node> nodes = Tree(root);
  std::string out = "# PowerShell completion for " + root.Name() + "\n";
  out += "# Load it with: " + root.Name() +
         " completion powershell | Out-String | Invoke-Expression\n\n";
  out += "Register-ArgumentCompleter -Native -CommandName " + Quote(root.Name(), true) + ", " +
         Quote(root.Name() + ".exe", true) + " -ScriptBlock {\n";
  out += "    param($wordToComplete, $commandAst, $cursorPosition)\n";
  const auto table = [&](const char* var, auto words) {
    out += "    $" + std::string(var) + " = @{\n";
    for (const Node& n : nodes) {
      // @( ) keeps the value an array even with no word or a single one.
      out += "        " + Quote(n.path, true) + " = @(";
      const std::vector<std::string> list = words(n);
      for (size_t i = 0; i < list.size(); ++i) out += (i ? ", " : "") + Quote(list[i], true);
      out += ")\n";
    }
    out += "    }\n";
  };
  // Brings the Word lists into the plain string form that n.values already has, so one table
  // function serves all three.
  const auto texts = [](const std::vector<Word>& words) {
    std::vector<std::string> v;
    for (const Word& w : words) v.push_back(w.text);
    return v;
  };
  table("commands", [&](const Node& n) { return texts(n.commands); });
  table("options", [&](const Node& n) { return texts(n.options); });
  table("valueOptions", [](const Node& n) { return n.values; });
  out += "    $path = " + Quote(root.Name(), true) + "\n";
  // The EndOffset test leaves out the word under the cursor, which ends at the cursor and not
  // before it. -contains compares whole elements, so "analyze" does not match "analyze-all". If
  // the last word before the cursor was a text option, $skip is still set and the block returns no
  // candidates.
  out +=
      "    $skip = $false\n"
      "    $typed = $commandAst.CommandElements | Select-Object -Skip 1 |\n"
      "        Where-Object { $_.Extent.EndOffset -lt $cursorPosition }\n"
      "    foreach ($element in $typed) {\n"
      "        $word = $element.Extent.Text\n"
      "        if ($skip) { $skip = $false; continue }\n"
      "        if ($word.StartsWith('-')) {\n"
      "            if ($valueOptions[$path] -contains $word) { $skip = $true }\n"
      "        } elseif ($commands[$path] -contains $word) {\n"
      "            $path = \"$path $word\"\n"
      "        }\n"
      "    }\n"
      "    if ($skip) { return }\n"
      "    $candidates = if ($wordToComplete.StartsWith('-')) { $options[$path] } else { "
      "$commands[$path] }\n"
      "    $candidates | Where-Object { $_.StartsWith($wordToComplete) } | ForEach-Object {\n"
      "        [System.Management.Automation.CompletionResult]::new($_, $_, 'ParameterValue', $_)\n"
      "    }\n"
      "}\n";
  return out;
}

}  // namespace

// The match is exact and case-sensitive. A shell added to kCompletionShells also needs a branch
// here, or its sub-command prints nothing.
std::string CompletionScript(const Command& root, std::string_view shell) {
  if (shell == "bash") return Bash(root);
  if (shell == "zsh") return Zsh(root);
  if (shell == "fish") return Fish(root);
  if (shell == "powershell") return PowerShell(root);
  return "";
}

std::unique_ptr<Command> NewCompletionCommand() {
  auto cmd = std::make_unique<Command>("completion");
  cmd->set_short("Generate the autocompletion script for the specified shell");
  cmd->set_usage_func(DefaultUsage);
  for (std::string_view shell : kCompletionShells) {
    auto sub = std::make_unique<Command>(std::string(shell));
    sub->set_short("Generate the autocompletion script for " + std::string(shell));
    sub->set_args(ExactArgs(0));
    // Captures nothing: the shell is the sub-command's own name and the tree is read from the root
    // when the command runs, so commands added after this one was built are in the script too.
    sub->set_run([](Command& self, const std::vector<std::string>&) -> zarq::base::Error {
      self.out() << CompletionScript(self.Root(), self.Name());
      return nullptr;
    });
    cmd->AddCommand(std::move(sub));
  }
  return cmd;
}

}  // namespace baxtrel::cmd::cli
