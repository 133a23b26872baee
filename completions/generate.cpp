// Makes the bash completion from its template and the table of options:
// @OPTIONS@ becomes every spelling of every option, then "--"; @VALUE_ARMS@
// a case arm for each kind of value, naming the options whose value
// completes that way.
//   colbin_completion TEMPLATE OUTPUT
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "driver/options.h"

namespace {

using Completion = colbin::OptionSpec::Completion;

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

void replace(std::string& text, const std::string& from, const std::string& to) {
  const std::size_t at = text.find(from);
  if (at != std::string::npos) text.replace(at, from.size(), to);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: colbin_completion TEMPLATE OUTPUT\n";
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  if (!in) {
    std::cerr << "colbin_completion: cannot read " << argv[1] << "\n";
    return 1;
  }
  std::string script = text.str();

  std::string options;
  std::string arms;
  for (const Completion kind : {Completion::File, Completion::Directory, Completion::Threads, Completion::None}) {
    std::string names;
    auto add = [&names](const std::string& name) {
      if (!names.empty()) names += " | ";
      names += name;
    };
    for (const colbin::OptionSpec& option : colbin::optionTable()) {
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
  for (const colbin::OptionSpec& option : colbin::optionTable()) {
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
  replace(script, "@OPTIONS@", options);
  replace(script, "@VALUE_ARMS@", arms);

  std::ofstream out(argv[2], std::ios::binary);
  out << script;
  out.close();
  if (!out) {
    std::cerr << "colbin_completion: cannot write " << argv[2] << "\n";
    return 1;
  }
  return 0;
}
