// Makes, from a template and the table of options, what is written about the
// options outside the program:
//   colbin_generate completion TEMPLATE OUTPUT
//     the bash completion: @OPTIONS@ becomes every spelling of every option,
//     then "--"; @VALUE_ARMS@ a case arm for each kind of value, naming the
//     options whose value completes that way.
//   colbin_generate manual TEMPLATE OUTPUT
//     the manual page: the line @OPTIONS@ becomes an entry (.TP, the term,
//     the option's manual text) for each option, an option without text
//     named in the term of the one before it ("--progress, --no-progress").
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "driver/options.h"

namespace {

using colbin::OptionSpec;
using Completion = OptionSpec::Completion;

// What an arm does for each kind of value; a flag has no arm.
const char* armBody(Completion kind) {
  switch (kind) {
    case Completion::File:
      return "_colbin_files \"$cur\"; return";
    case Completion::Directory:
      return "_colbin_directories \"$cur\"; return";
    case Completion::Threads:
      return "_colbin_threads \"$cur\"; return";
    case Completion::None:
      return "return";
    case Completion::Flag:
      break;
  }
  return nullptr;
}

// Replaces the one `from` of the template; false when it has none.
bool replace(std::string& text, const std::string& from, const std::string& to) {
  const std::size_t at = text.find(from);
  if (at == std::string::npos) return false;
  text.replace(at, from.size(), to);
  return true;
}

std::string completion(std::string script) {
  std::string options;
  std::string arms;
  for (const Completion kind : {Completion::File, Completion::Directory, Completion::Threads, Completion::None}) {
    std::string names;
    auto add = [&names](const std::string& name) {
      if (!names.empty()) names += " | ";
      names += name;
    };
    for (const OptionSpec& option : colbin::optionTable()) {
      if (option.completion != kind) continue;
      if (option.shortName != '\0') add(std::string{'-', option.shortName});
      add("--" + std::string(option.longName));
    }
    if (names.empty()) continue;
    arms += "    ";
    arms += names;
    arms += ") ";
    arms += armBody(kind);
    arms += " ;;\n";
  }
  for (const OptionSpec& option : colbin::optionTable()) {
    options += "--";
    options += option.longName;
    options += ' ';
    if (option.shortName != '\0') {
      options += '-';
      options += option.shortName;
      options += ' ';
    }
  }
  options += "--";
  if (!arms.empty()) arms.pop_back();  // the template's line feed ends the last arm
  if (!replace(script, "@OPTIONS@", options) || !replace(script, "@VALUE_ARMS@", arms)) return "";
  return script;
}

// A name as roff prints it: each "-" a minus sign, not a hyphen.
std::string roff(std::string_view name) {
  std::string text;
  for (const char c : name) {
    if (c == '-') text += '\\';
    text += c;
  }
  return text;
}

std::string spelling(const OptionSpec& option) {
  return option.shortName != '\0' ? roff(std::string{'-', option.shortName})
                                  : roff("--" + std::string(option.longName));
}

// The term of an entry: ".BI \-\-seed " S"", ".B \-\-disjoint",
// ".BR \-o ", " \-\-output\-dir " \fIDIR\fR"", ".BR \-\-progress ", " \-\-no\-progress".
std::string term(const std::vector<const OptionSpec*>& named) {
  const OptionSpec& first = *named.front();
  std::vector<std::string> spellings;
  for (const OptionSpec* option : named) {
    if (option->shortName != '\0') spellings.push_back(spelling(*option));
    spellings.push_back(roff("--" + std::string(option->longName)));
  }
  if (spellings.size() == 1) {
    if (first.valueName.empty()) return ".B " + spellings[0];
    return ".BI " + spellings[0] + " \" " + std::string(first.valueName) + "\"";
  }
  std::string line = ".BR";
  for (std::size_t k = 0; k < spellings.size(); ++k) line += (k == 0 ? " " : " \", \" ") + spellings[k];
  if (!first.valueName.empty()) line += " \" \\fI" + std::string(first.valueName) + "\\fR\"";
  return line;
}

std::string manual(std::string page) {
  std::string entries;
  const std::vector<OptionSpec>& table = colbin::optionTable();
  for (std::size_t k = 0; k < table.size(); ++k) {
    std::vector<const OptionSpec*> named{&table[k]};
    while (k + 1 < table.size() && table[k + 1].manual.empty()) named.push_back(&table[++k]);
    entries += ".TP\n" + term(named) + "\n" + std::string(named.front()->manual) + "\n";
  }
  if (!entries.empty()) entries.pop_back();  // the template's line feed ends the last entry
  if (!replace(page, "@OPTIONS@", entries)) return "";
  return page;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc == 4 ? argv[1] : "";
  if (mode != "completion" && mode != "manual") {
    std::cerr << "usage: colbin_generate completion|manual TEMPLATE OUTPUT\n";
    return 2;
  }
  std::ifstream in(argv[2], std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  if (!in) {
    std::cerr << "colbin_generate: cannot read " << argv[2] << "\n";
    return 1;
  }
  const std::string made = mode == "completion" ? completion(text.str()) : manual(text.str());
  if (made.empty()) {
    std::cerr << "colbin_generate: " << argv[2] << " lacks the places the " << mode << " is written into\n";
    return 1;
  }
  std::ofstream out(argv[3], std::ios::binary);
  out << made;
  out.close();
  if (!out) {
    std::cerr << "colbin_generate: cannot write " << argv[3] << "\n";
    return 1;
  }
  return 0;
}
