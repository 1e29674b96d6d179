/*
 * Writes the PowerShell completion script: one registered script block with its data in hash
 * tables at the top. The generator fills tables for flags, value-taking flags, argument limits and
 * candidates, and the fixed body reads them by command name, with the empty string for the root.
 * The body walks the words that end before the cursor, then offers a value, flags, command names
 * or an argument, depending on what may follow.
 */
#include <fmt/format.h>

#include "cli/completion/scripts.h"

namespace kelvane::cli::completion {
namespace {

// The script block opened here is closed by the last brace of kBody, so the tables written between
// the two become its local variables.
constexpr const char* kHead = R"script(# powershell completion for kelvanectl, generated from its command tree by
# "kelvanectl completion powershell". Load it into the session, or from
# $PROFILE into every one, with
#   kelvanectl completion powershell | Out-String | Invoke-Expression

Register-ArgumentCompleter -Native -CommandName 'kelvanectl' -ScriptBlock {
    param($wordToComplete, $commandAst, $cursorPosition)
)script";

// Reads the words before the cursor the way kelvanectl will (flags and their
// values, "--", the command, then its arguments) and offers what may come.
constexpr const char* kBody = R"script(
    $words = @($commandAst.CommandElements | Select-Object -Skip 1 |
        Where-Object { $_.Extent.EndOffset -lt $cursorPosition } | ForEach-Object { $_.Extent.Text })
    $command = ''
    $named = $false
    $ended = $false
    $expect = $null
    $argCount = 0
    foreach ($word in $words) {
        if ($null -ne $expect) {
            $expect = $null
        } elseif (-not $ended -and $word -eq '--') {
            $ended = $true
        } elseif (-not $ended -and $word.Length -gt 1 -and $word.StartsWith('-')) {
            if (-not $word.Contains('=') -and $valueFlags[$command] -contains $word) { $expect = $word }
        } elseif (-not $named -and -not $ended -and $argCount -eq 0 -and $commands -contains $word) {
            $command = $word
            $named = $true
        } else {
            $argCount++
        }
    }

    # What a flag's value or an argument may be, as completion results.
    $offer = {
        param($key, $text, $prefix)
        $choice = $values[$key]
        if ($null -eq $choice) { return }
        foreach ($word in $choice.Words) {
            if ($word -like "$text*") {
                [System.Management.Automation.CompletionResult]::new("$prefix$word", $word, 'ParameterValue', $word)
            }
        }
        if ($choice.Directories -or $choice.Suffix) {
            foreach ($found in [System.Management.Automation.CompletionCompleters]::CompleteFilename($text)) {
                $isDirectory = $found.ResultType -eq 'ProviderContainer'
                if ($isDirectory -or ($choice.Suffix -and $found.ListItemText -like "*$($choice.Suffix)")) {
                    [System.Management.Automation.CompletionResult]::new(
                        "$prefix$($found.CompletionText)", $found.ListItemText, $found.ResultType, $found.ToolTip)
                }
            }
        }
    }
    $offerWords = { param($list) $list | Where-Object { $_ -like "$wordToComplete*" } |
        ForEach-Object { [System.Management.Automation.CompletionResult]::new($_, $_, 'ParameterName', $_) } }

    if ($null -ne $expect) {
        & $offer "$command $expect" $wordToComplete ''
    } elseif (-not $ended -and $wordToComplete -like '--*=*') {
        $flag, $value = $wordToComplete -split '=', 2
        & $offer "$command $flag" $value "$flag="
    } elseif (-not $ended -and $wordToComplete.StartsWith('-')) {
        & $offerWords $flags[$command]
    } elseif (-not $named -and -not $ended -and $argCount -eq 0) {
        & $offerWords $commands
    } elseif ($argCount -lt $maxArgs[$command]) {
        & $offer "$command " $wordToComplete ''
    } elseif (-not $ended) {
        & $offerWords $flags[$command]
    }
}
)script";

std::string psQuoted(std::string_view text) {
  std::string out = "'";
  // Inside single quotes PowerShell reads a doubled quote as one: it's becomes 'it''s'. Dollar
  // signs and backticks stay literal there.
  for (const char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

std::string array(const std::vector<std::string>& items) {
  // The @( ) form keeps a single item an array and turns an empty list into @(), so the body can
  // use -contains and foreach whatever the count.
  std::string text = "@(";
  for (std::size_t i = 0; i < items.size(); ++i) text += (i > 0 ? ", " : "") + psQuoted(items[i]);
  return text + ")";
}

std::string candidates(const Candidates& values) {
  // Doubled braces are how fmt writes one brace. A value that takes directories alone gives @{
  // Words = @(); Directories = $true; Suffix = '' }; the empty suffix counts as false in the
  // body's tests.
  return fmt::format("@{{ Words = {}; Directories = {}; Suffix = {} }}", array(values.words),
                     values.directories ? "$true" : "$false", psQuoted(values.fileSuffix));
}

}  // namespace

std::string powershellScript(const std::vector<CommandSummary>& tree) {
  // Each table is left open here and closed in the return statement, after the loop has added its
  // entries.
  std::string flags = "    $flags = @{\n";
  std::string valueFlags = "    $valueFlags = @{\n";
  std::string maxArgs = "    $maxArgs = @{\n";
  std::string values = "    $values = @{\n";
  for (const CommandSummary& command : tree) {
    std::vector<std::string> all;
    std::vector<std::string> taking;
    for (const FlagSummary& flag : command.allFlags()) {
      for (const std::string& name : flagNames(flag)) {
        all.push_back(name);
        if (flag.takesValue) taking.push_back(name);
        if (flag.takesValue && !flag.values.empty()) {
          // The key is the command, a space and the flag, just as the body builds it in "$command
          // $expect"; for the root it starts with the space. A flag without candidates gets no
          // key, so the lookup gives $null and nothing is offered.
          values += fmt::format("        {} = {}\n", psQuoted(command.name + " " + name), candidates(flag.values));
        }
      }
    }
    if (command.maxArgs > 0 && !command.args.empty()) {
      // The trailing space stands where a flag name would follow: the body looks up "restore " for
      // the arguments of restore.
      values += fmt::format("        {} = {}\n", psQuoted(command.name + " "), candidates(command.args));
    }
    flags += fmt::format("        {} = {}\n", psQuoted(command.name), array(all));
    valueFlags += fmt::format("        {} = {}\n", psQuoted(command.name), array(taking));
    // Left unquoted so that the body compares $argCount with a number.
    maxArgs += fmt::format("        {} = {}\n", psQuoted(command.name), command.maxArgs);
  }
  // $commands and the four tables must precede kBody, whose first loop already reads some of them.
  return std::string(kHead) + fmt::format("    $commands = {}\n", array(commandNames(tree))) + flags + "    }\n" +
         valueFlags + "    }\n" + maxArgs + "    }\n" + values + "    }\n" + kBody;
}

}  // namespace kelvane::cli::completion
