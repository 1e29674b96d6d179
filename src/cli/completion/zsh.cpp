/*
 * Writes the zsh completion script, built on _arguments. The flags and arguments of each command
 * become specification strings, and those with candidates call helper functions that are collected
 * while the specifications are made. The generated _kelvanectl handles the root's flags and the
 * command name, then branches on the command to a second _arguments call. The script text is put
 * together only after the specifications of the whole tree exist, since the helpers are defined
 * ahead of the function that uses them.
 */
#include <fmt/format.h>

#include <cctype>

#include "cli/completion/scripts.h"

namespace kelvane::cli::completion {
namespace {

// compinit reads the #compdef tag from the first line of an autoloaded file, so nothing may come
// before it.
constexpr const char* kHead = R"script(#compdef kelvanectl
# zsh completion for kelvanectl, generated from its command tree by
# "kelvanectl completion zsh". Install it as _kelvanectl in a folder of
# $fpath (/usr/share/zsh/vendor-completions on Debian), or load it after
# compinit with
#   source <(kelvanectl completion zsh)
)script";

// Called as an autoloaded completion function it completes at once;
// sourced, it registers itself.
constexpr const char* kTail = R"script(
if [[ $funcstack[1] == _kelvanectl ]]; then
  _kelvanectl "$@"
else
  compdef _kelvanectl kelvanectl
fi
)script";

// `text` with a backslash before each character in `special`.
std::string escaped(std::string_view text, std::string_view special) {
  std::string out;
  for (const char c : text) {
    if (special.find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

// A word inside the "(a b)" list of an _arguments action.
std::string listWord(std::string_view word) {
  std::string out;
  for (const char c : word) {
    if (std::isalnum(static_cast<unsigned char>(c)) == 0 &&
        std::string_view("_./-").find(c) == std::string_view::npos) {
      out += '\\';
    }
    out += c;
  }
  return out;
}

std::string identifier(std::string_view text) {
  std::string out;
  for (const char c : text) out += std::isalnum(static_cast<unsigned char>(c)) != 0 ? c : '_';
  return out;
}

// The function offering `candidates` for the value or argument `what` of
// `command`, and its name.
struct Helper {
  std::string name;
  std::string definition;
};

Helper helperFor(const CommandSummary& command, std::string_view what, const Candidates& candidates) {
  Helper helper;
  // For "--out" of a command named backup this gives _kelvanectl_backup_out; the root uses "root"
  // in place of its empty name.
  helper.name = fmt::format("_kelvanectl_{}_{}", command.name.empty() ? "root" : identifier(command.name),
                            identifier(what.substr(what.find_first_not_of('-'))));
  std::vector<std::string> parts;
  if (!candidates.words.empty()) {
    std::string list;
    for (const std::string& word : candidates.words) list += (list.empty() ? "" : " ") + listWord(word);
    parts.push_back(fmt::format("values:value:({})", list));
  }
  if (candidates.directories) parts.emplace_back("directories:directory:_files -/");
  if (!candidates.fileSuffix.empty()) {
    // The qualifier (-.) limits the glob to regular files, following symbolic links. The suffix is
    // escaped so that pattern characters in it match themselves.
    parts.push_back(
        fmt::format("files:file:_files -g \"*{}(-.)\"", escaped(candidates.fileSuffix, "*?[]()<>#~^|\\\"$`")));
  }
  helper.definition = fmt::format("\n{}() {{\n  _alternative", helper.name);
  for (const std::string& part : parts) helper.definition += " \\\n    " + singleQuoted(part);
  helper.definition += "\n}\n";
  return helper;
}

// One flag as _arguments takes it; both of its names exclude each other.
std::string flagSpec(const FlagSummary& flag, const std::string& action) {
  const std::vector<std::string> names = flagNames(flag);
  std::string description = fmt::format("[{}]", escaped(flag.help, "[]\\"));
  if (flag.takesValue) {
    description += fmt::format(":{}:{}", escaped(flag.typeName.empty() ? "value" : flag.typeName, ":\\"), action);
  }
  const std::string repeat = flag.repeatable ? "*" : "";
  auto spelled = [&](const std::string& name) {
    if (!flag.takesValue) return name;
    // The = accepts both "--out DIR" and "--out=DIR"; the + accepts both "-o DIR" and "-oDIR".
    return name + (name.starts_with("--") ? "=" : "+");
  };
  if (names.size() == 1) return singleQuoted(repeat + spelled(names.front()) + description);
  std::string exclusion = "(";
  std::string alternatives = "{";
  for (const std::string& name : names) {
    exclusion += (exclusion.size() > 1 ? " " : "") + name;
    alternatives += (alternatives.size() > 1 ? "," : "") + spelled(name);
  }
  // The braces stand outside the quotes so that zsh expands them into one specification per name:
  // '(--help -h)'{--help,-h}'[...]' turns into two, each excluding both names.
  return singleQuoted(repeat + exclusion + ")") + alternatives + "}" + singleQuoted(description);
}

// The _arguments specifications of one command, and the helpers they call.
std::vector<std::string> argumentSpecs(const CommandSummary& command, std::vector<Helper>& helpers) {
  std::vector<std::string> specs;
  for (const FlagSummary& flag : command.allFlags()) {
    std::string action;
    if (!flag.values.empty()) {
      helpers.push_back(helperFor(command, flag.longName.empty() ? flag.shortName : flag.longName, flag.values));
      action = helpers.back().name;
    }
    specs.push_back(flagSpec(flag, action));
  }
  // The use line names the arguments: "restore ARCHIVE".
  std::string action = " ";
  // Without candidates the action stays a lone space, which tells _arguments that an argument
  // belongs here though no matches can be offered.
  if (command.maxArgs > 0 && !command.args.empty()) {
    helpers.push_back(helperFor(command, "args", command.args));
    action = helpers.back().name;
  }
  std::string_view use = command.command->use;
  for (std::size_t position = 1; position <= command.maxArgs; ++position) {
    // Each round drops the word in front and takes the next as the label, so "restore ARCHIVE"
    // gives '1:ARCHIVE:_kelvanectl_restore_args' when there are candidates. maxArgs counts the
    // spaces of this same text, so find succeeds here; for the last word the second find returns
    // npos and substr takes the rest.
    use.remove_prefix(use.find(' ') + 1);
    std::string label(use.substr(0, use.find(' ')));
    std::erase(label, '[');
    std::erase(label, ']');
    specs.push_back(singleQuoted(fmt::format("{}:{}:{}", position, escaped(label, ":\\"), action)));
  }
  return specs;
}

std::string argumentsCall(const std::vector<std::string>& specs, const std::string& indent) {
  std::string call = "_arguments";
  for (const std::string& spec : specs) call += fmt::format(" \\\n{}  {}", indent, spec);
  return call;
}

}  // namespace

std::string zshScript(const std::vector<CommandSummary>& tree) {
  std::vector<Helper> helpers;
  // The tree must not be empty and must start with the root, as summarizeTree builds it.
  std::vector<std::string> rootSpecs = argumentSpecs(tree.front(), helpers);
  // -C is an option of _arguments itself and has to precede the specifications; it lets the "->"
  // actions change curcontext.
  rootSpecs.insert(rootSpecs.begin(), "-C");
  rootSpecs.emplace_back("'1: :->command'");
  // The double colon narrows $words to the normal arguments, so that the _arguments call in the
  // branch works on the command's own part of the line.
  rootSpecs.emplace_back("'*:: :->argument'");

  std::string commands;
  std::string branches;
  for (auto command = tree.begin() + 1; command != tree.end(); ++command) {
    // _describe splits at the first unescaped colon, so a colon in the name is escaped while one
    // in the help may stay.
    commands += "        " + singleQuoted(escaped(command->name, ":\\") + ":" + command->command->shortHelp) + "\n";
    branches += fmt::format("        {})\n          {} && ret=0\n          ;;\n", singleQuoted(command->name),
                            argumentsCall(argumentSpecs(*command, helpers), "          "));
  }

  std::string script = kHead;
  for (const Helper& helper : helpers) script += helper.definition;
  // Doubled braces come out as single ones in the shell text; each {} is a place for the root
  // call, the command list and the branches, in that order.
  script += fmt::format(R"(
_kelvanectl() {{
  local curcontext=$curcontext state line ret=1
  typeset -A opt_args
  {} && ret=0
  case $state in
    command)
      local -a commands=(
{}      )
      _describe -t commands 'kelvanectl command' commands && ret=0
      ;;
    argument)
      curcontext=${{curcontext%:*:*}}:kelvanectl-$line[1]:
      case $line[1] in
{}      esac
      ;;
  esac
  return ret
}}
)",
                        argumentsCall(rootSpecs, "  "), commands, branches);
  // kTail calls or registers _kelvanectl, so it must follow the definition.
  return script + kTail;
}

}  // namespace kelvane::cli::completion
