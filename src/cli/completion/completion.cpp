/*
 * Provides the command that prints a completion script, and the small text helpers that the shell
 * generators share. When it runs, it summarizes the command tree under the root, passes the result
 * with the requested shell name to completionScript, and writes the script to the console. An
 * unsupported shell name comes back as an error that lists the choices.
 */
#include "cli/completion/completion.h"

#include <fmt/format.h>

#include <ostream>

#include "cli/completion/scripts.h"
#include "cli/root.h"
#include "support/text/quote.h"

namespace kelvane::cli {

// These names serve as the argument's candidates and in the error text, so they must match the
// branches of completionScript.
const std::vector<std::string> kCompletionShells{"bash", "zsh", "fish", "powershell"};

namespace {

constexpr const char* kCompletionShort = "Generate the autocompletion script for the specified shell";
constexpr const char* kCompletionLong =
    "completion prints a script that teaches a shell to complete kelvanectl's\n"
    "commands and flags, directories for --out and archives for ARCHIVE.\n"
    "The script is made from the commands themselves, so no flag is missing.\n"
    "\n"
    "SHELL is one of bash, zsh, fish and powershell.";
constexpr const char* kCompletionExamples =
    "# Complete in this bash session (or in every one, from ~/.bashrc)\n"
    "source <(kelvanectl completion bash)\n"
    "\n"
    "# Install for zsh, in a folder of $fpath\n"
    "kelvanectl completion zsh > \"${fpath[1]}/_kelvanectl\"\n"
    "\n"
    "# Install for fish\n"
    "kelvanectl completion fish > ~/.config/fish/completions/kelvanectl.fish";

std::string shellList() {
  std::string list;
  for (std::size_t i = 0; i < kCompletionShells.size(); ++i) {
    // The last name is joined with "or": "bash, zsh, fish or powershell".
    if (i > 0) list += (i + 1 == kCompletionShells.size()) ? " or " : ", ";
    list += kCompletionShells[i];
  }
  return list;
}

}  // namespace

namespace completion {

std::string singleQuoted(std::string_view text) {
  std::string out = "'";
  // A single quote cannot be escaped inside single quotes, so the string is closed, an escaped
  // quote added and the string reopened: it's becomes 'it'\''s'.
  for (const char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::vector<std::string> commandNames(const std::vector<CommandSummary>& tree) {
  std::vector<std::string> names;
  for (const CommandSummary& command : tree) {
    // The root's entry has an empty name and is not a word to complete.
    if (!command.name.empty()) names.push_back(command.name);
  }
  return names;
}

std::vector<std::string> flagNames(const FlagSummary& flag) {
  std::vector<std::string> names;
  if (!flag.longName.empty()) names.push_back(flag.longName);
  if (!flag.shortName.empty()) names.push_back(flag.shortName);
  return names;
}

}  // namespace completion

Result<std::string> completionScript(std::string_view shell, const std::vector<CommandSummary>& tree) {
  if (shell == "bash") return completion::bashScript(tree);
  if (shell == "zsh") return completion::zshScript(tree);
  if (shell == "fish") return completion::fishScript(tree);
  if (shell == "powershell") return completion::powershellScript(tree);
  return fail(fmt::format("unsupported shell {}: choose {}", quote(shell), shellList()));
}

std::unique_ptr<Command> newCompletionCmd(CLI::App& app, const CommandEnv& env, const Root& root) {
  auto command = addCommand(app, "completion SHELL", kCompletionShort, kCompletionLong);
  command->examples = kCompletionExamples;
  command->argCandidates = {.words = kCompletionShells, .directories = false, .fileSuffix = {}};
  command->checkArgs = [](const Command& self) { return exactArgs(self, 1); };
  // The tree is read when the command runs, not when it is built. The console and root are held by
  // reference and must outlive the command; args.front() needs the one argument that checkArgs
  // asks for.
  command->run = [&console = env.console, &root](const Command& self) -> Status {
    const Result<std::string> script = completionScript(self.args.front(), summarizeTree(root));
    if (!script) return fail(script.error());
    console.out << *script << std::flush;
    return {};
  };
  return command;
}

}  // namespace kelvane::cli
