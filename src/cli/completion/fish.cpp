/*
 * Writes the fish completion script: helper functions, then complete lines for the flags, the
 * command names and the arguments. Fish evaluates the condition on each of those lines while
 * completing. The conditions call __kelvanectl_state, which walks the words before the cursor and
 * asks the generated __kelvanectl_value_flags whether a flag is followed by its value.
 */
#include <fmt/format.h>

#include "cli/completion/scripts.h"

namespace kelvane::cli::completion {
namespace {

constexpr const char* kHead = R"script(# fish completion for kelvanectl, generated from its command tree by
# "kelvanectl completion fish". Install it as
# ~/.config/fish/completions/kelvanectl.fish, or load it with
#   kelvanectl completion fish | source
)script";

// Fish asks a condition of every candidate; these read the words before the
// cursor the way kelvanectl will: flags and their values, "--", the command,
// then its arguments.
constexpr const char* kState = R"script(
# Prints whether a command is named (1 or 0), how many arguments follow it,
# whether "--" has ended the flags, and the command, on one line.
function __kelvanectl_state
    set -l words (commandline -opc)
    set -e words[1]
    set -l command
    set -l named 0
    set -l args 0
    set -l ended 0
    set -l expect 0
    for word in $words
        if test $expect = 1
            set expect 0
        else if test $ended = 0 -a "$word" = --
            set ended 1
        else if test $ended = 0; and string match -q -- '-?*' $word
            if not string match -q -- '*=*' $word; and contains -- $word (__kelvanectl_value_flags "$command")
                set expect 1
            end
        else if test $named = 0 -a $ended = 0 -a $args = 0; and contains -- $word $__kelvanectl_commands
            set command $word
            set named 1
        else
            set args (math $args + 1)
        end
    end
    echo $named $args $ended $command
end

# Whether the flags of command $argv[1] ("" for kelvanectl itself) apply.
function __kelvanectl_flags_of
    set -l state (string split ' ' -- (__kelvanectl_state))
    test "$state[4]" = "$argv[1]" -a "$state[3]" = 0
end

# Whether a command name may come next.
function __kelvanectl_needs_command
    set -l state (string split ' ' -- (__kelvanectl_state))
    test "$state[1]" = 0 -a "$state[2]" = 0 -a "$state[3]" = 0
end

# Whether command $argv[1] takes another argument.
function __kelvanectl_args_of
    set -l state (string split ' ' -- (__kelvanectl_state))
    test "$state[1]" = 1 -a "$state[4]" = "$argv[1]"; and test "$state[2]" -lt (__kelvanectl_max_args $argv[1])
end

# Files ending in $argv[1], and directories to reach them: fish's own helper
# offers every other file too.
function __kelvanectl_files
    string match -r -- '^.*(?:/|'(string escape --style=regex -- $argv[1])')$' (__fish_complete_suffix $argv[1])
end

complete -c kelvanectl -f
)script";

// Inside fish's single quotes only the quote and the backslash are special.
std::string fishQuoted(std::string_view text) {
  std::string out = "'";
  for (const char c : text) {
    // The text it's becomes 'it\'s'. When quoted text is quoted again, as the lists and conditions
    // below are, each layer adds its own backslashes and fish removes one layer at a time.
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

// The "-a" list of a value or an argument: fixed words, then what fish's own
// helpers find in the file system.
std::string arguments(const Candidates& candidates) {
  std::string list;
  auto add = [&list](const std::string& item) { list += (list.empty() ? "" : " ") + item; };
  for (const std::string& word : candidates.words) add(fishQuoted(word));
  if (candidates.directories) add("(__fish_complete_directories)");
  if (!candidates.fileSuffix.empty()) add("(__kelvanectl_files " + fishQuoted(candidates.fileSuffix) + ")");
  // The list is quoted as a whole on top of its quoted words, because fish takes -a as one string
  // and expands it when completing. The words bash and zsh give '\'bash\' \'zsh\'', and a command
  // in parentheses is not run while the script loads.
  return fishQuoted(list);
}

std::string switchFunction(const std::string& name, const std::string& comment,
                           const std::vector<std::pair<std::string, std::string>>& cases) {
  std::string text = fmt::format("\n# {}\nfunction {}\n    switch \"$argv[1]\"\n", comment, name);
  // Each body is one fish command whose output is the answer the caller reads. A name without a
  // case yields no output.
  for (const auto& [command, body] : cases) {
    text += fmt::format("        case {}\n            {}\n", fishQuoted(command), body);
  }
  return text + "    end\nend\n";
}

}  // namespace

std::string fishScript(const std::vector<CommandSummary>& tree) {
  std::vector<std::pair<std::string, std::string>> valueFlags;
  std::vector<std::pair<std::string, std::string>> maxArgs;
  std::string completes;
  for (const CommandSummary& command : tree) {
    std::string names;
    for (const FlagSummary& flag : command.allFlags()) {
      if (!flag.takesValue) continue;
      for (const std::string& name : flagNames(flag)) names += (names.empty() ? "" : " ") + fishQuoted(name);
    }
    // Without such flags the function must print nothing: printf '%s\n' alone would still write an
    // empty line, which the caller would get as one item.
    valueFlags.emplace_back(command.name, names.empty() ? "return" : "printf '%s\\n' " + names);
    maxArgs.emplace_back(command.name, fmt::format("echo {}", command.maxArgs));

    // For the root the name is empty and matches while no command is typed, as the state line then
    // has no fourth field. Once a command is typed these lines stop applying, so each command
    // needs its own lines for inherited flags too.
    const std::string condition = fishQuoted("__kelvanectl_flags_of " + fishQuoted(command.name));
    for (const FlagSummary& flag : command.allFlags()) {
      std::string line = "complete -c kelvanectl -n " + condition;
      // Fish wants the names without dashes: "-h" gives -s h and "--out" gives -l out.
      if (!flag.shortName.empty()) line += " -s " + flag.shortName.substr(1);
      if (!flag.longName.empty()) line += " -l " + flag.longName.substr(2);
      // -x makes the value required and keeps file names out of the offer, so paths come only from
      // the helpers named in -a.
      if (flag.takesValue) line += " -x";
      if (flag.takesValue && !flag.values.empty()) line += " -a " + arguments(flag.values);
      completes += line + " -d " + fishQuoted(flag.help) + "\n";
    }
    if (!command.name.empty()) {
      completes += fmt::format("complete -c kelvanectl -n __kelvanectl_needs_command -a {} -d {}\n",
                               fishQuoted(command.name), fishQuoted(command.command->shortHelp));
      // __kelvanectl_args_of ends the offer once the limit is reached: with maxArgs 1 it holds for
      // the first argument and fails for a second.
      if (command.maxArgs > 0 && !command.args.empty()) {
        completes +=
            fmt::format("complete -c kelvanectl -n {} -a {}\n",
                        fishQuoted("__kelvanectl_args_of " + fishQuoted(command.name)), arguments(command.args));
      }
    }
  }
  std::string commands;
  for (const std::string& name : commandNames(tree)) commands += " " + fishQuoted(name);
  // commands already starts with a space, so it follows the variable's name directly. kState ends
  // by turning off file completion for kelvanectl, and the complete lines come after the functions
  // that their conditions name.
  return std::string(kHead) + "\nset -g __kelvanectl_commands" + commands + "\n" +
         switchFunction("__kelvanectl_value_flags", "The flags of command $argv[1] that take a value.", valueFlags) +
         switchFunction("__kelvanectl_max_args", "How many arguments command $argv[1] takes.", maxArgs) + kState +
         "\n" + completes;
}

}  // namespace kelvane::cli::completion
