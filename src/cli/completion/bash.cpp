/*
 * Writes the bash completion script: fixed text around two functions generated from the command
 * tree. In the script, _kelvanectl rebuilds the words up to the cursor, then walks them to find
 * the command, the number of arguments so far and a flag still waiting for its value. It asks
 * __kelvanectl_command for the command's flags and argument limit, and __kelvanectl_values for
 * what a value or an argument may be. The candidates end up in COMPREPLY, cut to the part that
 * readline replaces.
 */
#include <fmt/format.h>

#include "cli/completion/scripts.h"

namespace kelvane::cli::completion {
namespace {

constexpr const char* kHead = R"script(# bash completion for kelvanectl, generated from its command tree by
# "kelvanectl completion bash". Load it into the running shell with
#   source <(kelvanectl completion bash)
# or install it as /usr/share/bash-completion/completions/kelvanectl.
)script";

// Reads the words of the line, the command they name and how many arguments
// it has so far, then offers what may come at the cursor.
constexpr const char* kBody = R"script(
# Bash splits a line at "=" and ":" as well, so "--out=DIR" and a URI arrive
# in pieces; joins the pieces that touch into the words kelvanectl will see,
# the last one ending at the cursor.
__kelvanectl_words() {
  words=()
  if [[ -z ${COMP_LINE-} ]]; then
    words=("${COMP_WORDS[@]:0:COMP_CWORD+1}")
    return
  fi
  local line=${COMP_LINE:0:COMP_POINT} rest piece i
  for ((i = 0; i <= COMP_CWORD; i++)); do
    rest=${line#"${line%%[![:space:]]*}"}
    piece=${COMP_WORDS[i]}
    if ((i == COMP_CWORD)); then
      piece=$rest
    elif [[ $rest != "$piece"* ]]; then
      words=("${COMP_WORDS[@]:0:COMP_CWORD+1}")
      return
    fi
    if ((i > 0 && ${#rest} == ${#line})); then
      words[${#words[@]}-1]+=$piece
    else
      words+=("$piece")
    fi
    line=${rest:${#piece}}
  done
}

# Adds to COMPREPLY what starts with $1: the words in $2, directories when $3
# is set, and files ending in $4 (with the directories on the way to them).
__kelvanectl_offer() {
  local candidate
  if [[ -n $2 ]]; then
    while IFS= read -r candidate; do COMPREPLY+=("$candidate"); done < <(compgen -W "$2" -- "$1")
  fi
  if [[ -n $3 || -n $4 ]]; then
    compopt -o filenames 2>/dev/null
    while IFS= read -r candidate; do COMPREPLY+=("$candidate"); done < <(compgen -d -- "$1")
  fi
  if [[ -n $4 ]]; then
    while IFS= read -r candidate; do
      [[ -d $candidate ]] || COMPREPLY+=("$candidate")
    done < <(compgen -f -X "!*$4" -- "$1")
  fi
}

_kelvanectl() {
  COMPREPLY=()
  local -a words
  __kelvanectl_words
  local cur=${words[${#words[@]}-1]}
  local command= named= ended= expect= args=0 flags value_flags max_args word i
  __kelvanectl_command ''
  for ((i = 1; i < ${#words[@]} - 1; i++)); do
    word=${words[i]}
    if [[ -n $expect ]]; then
      expect=
    elif [[ -z $ended && $word == -- ]]; then
      ended=1
    elif [[ -z $ended && $word == -?* ]]; then
      if [[ $word != *=* && $value_flags == *" $word "* ]]; then expect=$word; fi
    elif [[ -z $named && -z $ended && $args -eq 0 && " $__kelvanectl_commands " == *" $word "* ]]; then
      command=$word
      named=1
      __kelvanectl_command "$command"
    else
      ((args++))
    fi
  done

  local prefix=
  if [[ -n $expect ]]; then
    __kelvanectl_values "$command" "$expect" "$cur"
  elif [[ -z $ended && $cur == --*=* ]]; then
    local flag=${cur%%=*}
    if [[ $value_flags == *" $flag "* ]]; then
      prefix=$flag=
      __kelvanectl_values "$command" "$flag" "${cur#*=}"
    fi
  elif [[ -z $ended && $cur == -* ]]; then
    __kelvanectl_offer "$cur" "$flags"
    # "-" may be an argument too: standard input.
    if [[ -n $named ]] && ((args < max_args)); then __kelvanectl_values "$command" '' "$cur"; fi
  elif [[ -z $named && -z $ended && $args -eq 0 ]]; then
    __kelvanectl_offer "$cur" "$__kelvanectl_commands"
  elif ((args < max_args)); then
    __kelvanectl_values "$command" '' "$cur"
  elif [[ -z $ended ]]; then
    __kelvanectl_offer "$cur" "$flags"
  fi

  # Readline replaces only the text after the last "=" or ":" of the word,
  # so each candidate goes without what comes before that.
  local text=$cur
  if [[ $COMP_WORDBREAKS == *=* ]]; then text=${text##*=}; fi
  if [[ $COMP_WORDBREAKS == *:* ]]; then text=${text##*:}; fi
  local before=${cur:0:${#cur}-${#text}}
  if [[ -n $prefix$before ]]; then
    local -a full=("${COMPREPLY[@]}")
    COMPREPLY=()
    for word in "${full[@]}"; do
      word=$prefix$word
      if [[ $word == "$before"* ]]; then COMPREPLY+=("${word:${#before}}"); fi
    done
  fi
  return 0
}

complete -F _kelvanectl kelvanectl
)script";

// Joins with single spaces, the form that compgen -W splits again, so a name must hold no space
// itself. An empty list gives an empty string.
std::string words(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) text += (text.empty() ? "" : " ") + name;
  return text;
}

// "flags", "value_flags" and "max_args" of each command, "" for kelvanectl.
std::string commandFunction(const std::vector<CommandSummary>& tree) {
  // The generated function assigns flags, value_flags and max_args, which _kelvanectl has declared
  // local. Bash scopes variables dynamically, so the assignments reach the caller's locals; the
  // names here and in kBody must stay the same.
  std::string text =
      "\n# What each command accepts; \"\" is kelvanectl itself.\n__kelvanectl_command() {\n  case $1 in\n";
  for (const CommandSummary& command : tree) {
    std::vector<std::string> flags;
    std::vector<std::string> valueFlags;
    for (const FlagSummary& flag : command.allFlags()) {
      for (const std::string& name : flagNames(flag)) {
        flags.push_back(name);
        if (flag.takesValue) valueFlags.push_back(name);
      }
    }
    // kBody looks for " $word " inside value_flags, so the list needs a space at each end: with "
    // --out " the word "--out" is found and "--ou" is not. Without such flags the text is two
    // spaces, which match no word. max_args stays a bare number for the arithmetic tests.
    text +=
        fmt::format("    {})\n      flags={}\n      value_flags={}\n      max_args={} ;;\n", singleQuoted(command.name),
                    singleQuoted(words(flags)), singleQuoted(" " + words(valueFlags) + " "), command.maxArgs);
  }
  return text + "  esac\n}\n";
}

std::string offer(const Candidates& candidates) {
  // Fills parameters two to four of __kelvanectl_offer, while "$3" is the text typed so far. The
  // list of shells gives __kelvanectl_offer "$3" 'bash zsh fish powershell' '' ''; the empty
  // quotes hold their places, since the function tells its parameters apart by position.
  return fmt::format("__kelvanectl_offer \"$3\" {} {} {}", singleQuoted(words(candidates.words)),
                     candidates.directories ? "1" : "''", singleQuoted(candidates.fileSuffix));
}

// What a flag's value ($2) or an argument ($2 empty) of command $1 may be.
std::string valuesFunction(const std::vector<CommandSummary>& tree) {
  std::string text =
      "\n# Offers what the value of flag $2 of command $1 may be, or an argument\n"
      "# when $2 is empty, for the text $3.\n__kelvanectl_values() {\n  case \"$1 $2\" in\n";
  for (const CommandSummary& command : tree) {
    for (const FlagSummary& flag : command.allFlags()) {
      // A value without candidates gets no case, so the script offers nothing for it.
      if (!flag.takesValue || flag.values.empty()) continue;
      for (const std::string& name : flagNames(flag)) {
        // The pattern is the command, a space and the flag name. For the root the command is
        // empty, so the pattern starts with the space. The quotes make bash compare it literally.
        text += fmt::format("    {}) {} ;;\n", singleQuoted(command.name + " " + name), offer(flag.values));
      }
    }
    if (!command.args.empty()) {
      // With $2 empty, "$1 $2" ends in a space, so the key for arguments must keep it: 'restore '
      // rather than 'restore'.
      text += fmt::format("    {}) {} ;;\n", singleQuoted(command.name + " "), offer(command.args));
    }
  }
  return text + "  esac\n}\n";
}

}  // namespace

std::string bashScript(const std::vector<CommandSummary>& tree) {
  // kBody comes last because it ends with the complete call that puts _kelvanectl to use, once the
  // variable and functions it relies on are defined.
  return std::string(kHead) + fmt::format("\n__kelvanectl_commands={}\n", singleQuoted(words(commandNames(tree)))) +
         commandFunction(tree) + valuesFunction(tree) + kBody;
}

}  // namespace kelvane::cli::completion
