/*
 * Writes the manual page as one string, from top to bottom, out of the texts and flags that the
 * help also uses. manPage takes the flattened tree from summarizeTree, whose first entry is the
 * root, and appends the root's flags, a section for each other command and the reference lists.
 * Help texts and flag names pass through roffLine before font and layout markup is put around
 * them; escaping after that would destroy the markup.
 */
#include "cli/man_page.h"

#include <fmt/format.h>

#include <ostream>
#include <string_view>
#include <vector>

#include "cli/command_tree.h"
#include "cli/help.h"
#include "cli/root.h"

namespace kelvane::cli {
namespace {

// One line of text that roff shows as it is: backslashes and hyphens escaped,
// and a leading dot or quote kept from reading as a request.
std::string roffLine(std::string_view line) {
  std::string out = line.starts_with('.') || line.starts_with('\'') ? "\\&" : "";
  for (const char c : line) {
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      // A bare hyphen may print as a typographic one; `\-` gives the minus sign that still works
      // when a flag is copied into a shell.
      out += "\\-";
    } else {
      out += c;
    }
  }
  return out;
}

// The views point into `text`, which must outlive them. There is always at least one: an empty
// text gives one empty line, and "a\n" gives "a" and an empty line.
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> all;
  while (true) {
    const std::size_t end = text.find('\n');
    all.push_back(text.substr(0, end));
    if (end == std::string_view::npos) return all;
    text.remove_prefix(end + 1);
  }
}

// Paragraphs as the help shows them, separated by blank lines; roff fills
// the lines of each.
std::string paragraphs(std::string_view text) {
  std::string out;
  bool opened = false;
  for (const std::string_view line : lines(text)) {
    if (line.empty()) {
      opened = false;
      continue;
    }
    // The request goes out just before a paragraph's first line, so several blank lines in a row
    // make one break: "a\nb\n\nc" becomes .PP, a, b, .PP, c.
    if (!opened) out += ".PP\n";
    opened = true;
    out += roffLine(line) + "\n";
  }
  return out;
}

std::string flagEntry(const FlagSummary& flag) {
  std::vector<std::string> spellings;
  if (!flag.shortName.empty()) spellings.push_back(fmt::format("\\fB{}\\fR", roffLine(flag.shortName)));
  if (!flag.longName.empty()) spellings.push_back(fmt::format("\\fB{}\\fR", roffLine(flag.longName)));
  std::string head;
  for (const std::string& spelling : spellings) head += (head.empty() ? "" : ", ") + spelling;
  if (flag.takesValue && !flag.typeName.empty()) head += fmt::format(" \\fI{}\\fR", roffLine(flag.typeName));
  std::string help = flag.help;
  if (flag.takesValue && !flag.defaultText.empty()) help += defaultSuffix(flag.defaultText);
  // .TP takes the next input line as the tag and the text after it as the indented body, so the
  // head has to stay on one line.
  return fmt::format(".TP\n{}\n{}\n", head, roffLine(help));
}

std::string examples(std::string_view text) {
  // .nf stops roff from filling, which keeps the line breaks of the examples; .fi and .RE at the
  // end restore filling and the margin for what follows.
  std::string out = ".PP\nExamples:\n.PP\n.RS 4\n.nf\n";
  for (const std::string_view line : lines(text)) out += roffLine(line) + "\n";
  return out + ".fi\n.RE\n";
}

// "--mongo-uri and --db", in bold, as a list in running text.
std::string boldList(const std::vector<std::string>& words) {
  std::string text;
  for (std::size_t i = 0; i < words.size(); ++i) {
    // The last word is joined with "and", the ones before it with commas: two words give "a and
    // b", three give "a, b and c".
    if (i > 0) text += i + 1 == words.size() ? " and " : ", ";
    text += fmt::format("\\fB{}\\fR", roffLine(words[i]));
  }
  return text;
}

std::vector<std::string> longNames(const std::vector<FlagSummary>& flags) {
  std::vector<std::string> names;
  for (const FlagSummary& flag : flags) names.push_back(flag.longName);
  return names;
}

// The root's flags that the command reads are only named here, with a pointer to OPTIONS, where
// manPage describes them.
std::string commandSection(const CommandSummary& summary) {
  const Command& command = *summary.command;
  std::string out = fmt::format(".SS \"kelvanectl {} [flags]\"\n", roffLine(command.use));
  out += paragraphs(command.longHelp.empty() ? command.shortHelp : command.longHelp);
  if (!command.examples.empty()) out += examples(command.examples);
  out += ".PP\nFlags:\n";
  for (const FlagSummary& flag : summary.flags) out += flagEntry(flag);
  if (!summary.inherited.empty())
    out += fmt::format(".PP\nIt reads {} too (see OPTIONS).\n", boldList(longNames(summary.inherited)));
  return out;
}

// Which commands read the root's connection flags, as the tree says; a
// command that reads only some of them is named apart.
std::string globalsSentence(const std::vector<CommandSummary>& tree) {
  std::vector<std::string> globals;
  // Skips the root's own entry. The tree must not be empty, or begin() + 1 would step past its
  // end.
  for (auto command = tree.begin() + 1; command != tree.end(); ++command) {
    // The longest inherited list stands for the full set of connection flags; among equally long
    // ones the first is kept.
    if (command->inherited.size() > globals.size()) globals = longNames(command->inherited);
  }
  if (globals.empty()) return {};
  std::vector<std::string> readers;
  std::string some;
  for (auto command = tree.begin() + 1; command != tree.end(); ++command) {
    if (command->inherited.empty()) continue;
    const std::vector<std::string> names = longNames(command->inherited);
    // Compares names and order. The command that supplied `globals` matches here, so `readers` is
    // never empty when the sentence is written.
    if (names == globals) {
      readers.push_back(command->name);
    } else {
      some += fmt::format("; {} reads {} alone", boldList({command->name}), boldList(names));
    }
  }
  return fmt::format("{} go before the command or after it; {} read them{}.\n", boldList(globals), boldList(readers),
                     some);
}

// Changes ASCII letters alone, whatever the locale; other bytes, such as those of UTF-8 letters,
// stay as they are.
std::string upperCase(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

std::string referenceSection(const ReferenceList& list) {
  std::string out = fmt::format(".SH {}\n", upperCase(list.title));
  for (const ReferenceEntry& entry : list.entries) {
    out += fmt::format(".TP\n\\fB{}\\fR\n{}\n", roffLine(entry.name), roffLine(entry.text));
  }
  return out;
}

}  // namespace

std::string manPage(const Root& root) {
  const std::vector<CommandSummary> tree = summarizeTree(root);
  std::string page = fmt::format(".TH KELVANECTL 1 \"\" \"kelvanectl {}\" \"User Commands\"\n", roffLine(root.version));
  page += ".nh\n.ad l\n";  // no hyphens inserted, no stretched blanks: flag names stay whole
  page += fmt::format(".SH NAME\nkelvanectl \\- {}\n", roffLine(root.command.shortHelp));
  page += ".SH SYNOPSIS\n.B kelvanectl\n[\\fIcommand\\fR] [\\fIflags\\fR]\n";
  page += ".SH DESCRIPTION\n" + paragraphs(root.command.longHelp);
  page += ".SH OPTIONS\n" + globalsSentence(tree);
  // The first entry is the root, so these are the flags listed under OPTIONS; the loop below
  // starts from the second.
  for (const FlagSummary& flag : tree.front().flags) page += flagEntry(flag);
  page += ".SH COMMANDS\n";
  for (auto command = tree.begin() + 1; command != tree.end(); ++command) page += commandSection(*command);
  for (const ReferenceList& list : root.command.reference) page += referenceSection(list);
  return page;
}

// The run operation holds references to the console and to `root`, so both must outlive the
// command and `root` must not be moved. The tree is read when the command runs, not here, so it
// may still be incomplete at this point.
std::unique_ptr<Command> newManualCmd(CLI::App& app, const CommandEnv& env, const Root& root) {
  auto command = addCommand(app, "__man", "Print the manual page", "");
  command->checkArgs = noArgs;
  command->run = [&console = env.console, &root](const Command&) -> Status {
    // Flushed at once, so the whole page is handed on before success is returned.
    console.out << manPage(root) << std::flush;
    return {};
  };
  return command;
}

}  // namespace kelvane::cli
