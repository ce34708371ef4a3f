// The parser's own `completion` command: shell completion scripts for bash,
// zsh, fish and PowerShell, made from the command tree.
//
// Each script holds, for every command path of the tree, its sub-commands
// and its visible options (its own and the inherited ones, with the help
// switch), and completes the word under the cursor from the path that the
// words before it name: sub-commands, or options after a "-". The value of
// a text option is left to the shell (file names where the shell offers
// them).
//
// Thread-safety: none; used on the main thread with the tree.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace baxtrel::cmd::cli {

class Command;

// The shells a script can be made for, in the order of the sub-commands.
inline constexpr std::string_view kCompletionShells[] = {"bash", "fish", "powershell", "zsh"};

// The completion script of the tree below `root` for `shell`; empty for a
// shell not in kCompletionShells.
std::string CompletionScript(const Command& root, std::string_view shell);

// The `completion` command with one sub-command per shell, each printing its
// script on the command's output. It carries no group annotation.
std::unique_ptr<Command> NewCompletionCommand();

}  // namespace baxtrel::cmd::cli
