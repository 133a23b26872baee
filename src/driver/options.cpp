/*
 * Turns the command line into an Options value and builds the usage texts, both from one table of
 * option entries. parseOptions walks the arguments, lets takeValue find the entry an argument
 * spells, and runs that entry's handler, which checks the value and writes it through an untyped
 * pointer to a Parsed. `action` carries the outcome: it stays UsageError until help, a version or
 * a complete run is settled, so an early return with `error` set is a refusal. usageText walks the
 * same table, where the order counts, because an entry with an empty `help` is shown together with
 * the one before it.
 */
#include "driver/options.h"

#include <cstdint>
#include <span>
#include <string_view>

#include "binning/parallel_rows.h"
#include "binning/simd/kernels.h"

namespace colbin {

namespace {

// A whole number in decimal from 0 to 2^64 - 1, such as a seed.
std::optional<std::uint64_t> parseWhole(std::string_view text) {
  // The largest value, 18446744073709551615, has 20 digits, so a longer text is refused at once,
  // even one that is long through leading zeros.
  if (text.empty() || text.size() > 20) return std::nullopt;
  std::uint64_t v = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tested before the multiplication, which would wrap around silently. With v at
    // 1844674407370955161, a digit 5 passes and gives exactly 2^64 - 1, while for a digit 6 the
    // quotient is 1844674407370955160 and the text is refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// A thread count is a decimal number from 1 to ParallelRows::kMaxThreads.
std::optional<unsigned> parseThreads(const std::string& text) {
  // The length limit keeps `v` from overflowing in the loop, which has no check of its own. With a
  // limit of 1024, "0008" is taken as 8 and "00008" is refused.
  if (text.empty() || text.size() > std::to_string(ParallelRows::kMaxThreads).size()) return std::nullopt;
  unsigned v = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  // Zero gets through the loop, as does a number above the limit with no more digits than it, such
  // as 9999 for 1024; both end here.
  if (v < 1 || v > ParallelRows::kMaxThreads) return std::nullopt;
  return v;
}

// A shard is K/N: two whole numbers, N at least 1 and K from 0 to N - 1.
std::optional<Shard> parseShard(std::string_view text) {
  // The split is at the first slash, so a second one falls into the count and parseWhole refuses
  // it, as in "1/2/3". An empty side, as in "/4" or "1/", is refused there too.
  const std::size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::optional<std::uint64_t> index = parseWhole(text.substr(0, slash));
  const std::optional<std::uint64_t> count = parseWhole(text.substr(slash + 1));
  // The comparison also refuses a count of 0, since no index is below it. "0/1" and "3/4" pass,
  // "4/4" does not.
  if (!index || !count || *index >= *count) return std::nullopt;
  return Shard{*index, *count};
}

// Used in both the help and the refusal of --threads, so that they state the limit parseThreads
// applies.
std::string maxThreadsText() { return std::to_string(ParallelRows::kMaxThreads); }

// What an option's handler writes to: the options, and what is checked once
// every argument is read.
struct Parsed {
  Options options;
  // Kept apart from the options because -o may follow --shard on the command line: whether the
  // pair is complete can be told only after the last argument.
  bool shardGiven = false;
};

// The options, in the order of the help. An option with a value names what
// its value is when it is missing ("--seed needs a value"); an empty value
// counts as missing when `emptyIsMissing` (an empty name names no file).
// A handler takes the value ("" for a flag) and gives the usage error, or
// nothing when the value is taken.
const std::vector<OptionSpec>& table() {
  using Error = std::optional<std::string>;
  // Built once, on the first call, and not changed afterwards, so parseOptions can hold a pointer
  // to an entry. An entry whose help is empty has to stand directly after the one that describes
  // it, since the usage text joins it to that one. Each handler casts its pointer to Parsed
  // without a check, so it must be given the address of a Parsed.
  static const std::vector<OptionSpec> options = {
      {"seed", '\0', "S", "a value", false, OptionSpec::Completion::None,
       "draw the bins reproducibly from S (0 to 18446744073709551615):\n"
       "the same seed gives the same bins for the same file name",
       R"roff(Draw the bins reproducibly from
.I S
(0 to 18446744073709551615): the same seed gives the same bins for the same
file name, on every platform and whatever the directory.
Without it, the bins are drawn from the clock.)roff",
       [](void* to, const std::string& value) -> Error {
         Options& o = static_cast<Parsed*>(to)->options;
         // A refused value leaves the seed unset, which is what the next line tests.
         o.run.seed = parseWhole(value);
         if (!o.run.seed) return "--seed takes a whole number from 0 to 18446744073709551615, not \"" + value + "\"";
         return std::nullopt;
       }},
      {"bins", '\0', "N", "a value", false, OptionSpec::Completion::None,
       "draw N bins in each file (1 to 100000; by default, 100)",
       R"roff(Draw
.I N
bins in each file (1 to 100000; by default, 100); the output has a column
for each, named
.B bin1
to
.BI bin N\fR.)roff",
       [](void* to, const std::string& value) -> Error {
         const std::optional<std::uint64_t> count = parseWhole(value);
         // The message takes the limit from kMostBins, while both help texts spell it out as
         // 100000, so a new limit has to be written there as well.
         if (!count || *count < 1 || *count > static_cast<std::uint64_t>(BinShape::kMostBins)) {
           return "--bins takes a whole number from 1 to " + std::to_string(BinShape::kMostBins) + ", not \"" + value +
                  "\"";
         }
         static_cast<Parsed*>(to)->options.run.shape.count = static_cast<std::int64_t>(*count);
         return std::nullopt;
       }},
      {"bin-size", '\0', "K", "a value", false, OptionSpec::Completion::None,
       "draw K distinct column positions into each bin (1 or more; by\n"
       "default, 10): a header with fewer than K + 2 non-empty fields\n"
       "leaves every bin empty",
       R"roff(Draw
.I K
distinct column positions into each bin (1 or more; by default, 10).
A header with fewer than
.IR K +2
non\-empty fields leaves every bin empty (see
.BR INPUT ).)roff",
       [](void* to, const std::string& value) -> Error {
         const std::optional<std::uint64_t> size = parseWhole(value);
         // parseWhole reads up to 2^64 - 1, but the size is kept signed: without this bound
         // 9223372036854775808 would become negative in the cast below.
         if (!size || *size < 1 || *size > static_cast<std::uint64_t>(INT64_MAX)) {
           return "--bin-size takes a whole number from 1 to " + std::to_string(INT64_MAX) + ", not \"" + value + "\"";
         }
         static_cast<Parsed*>(to)->options.run.shape.size = static_cast<std::int64_t>(*size);
         return std::nullopt;
       }},
      {"disjoint", '\0', "", "", false, OptionSpec::Completion::Flag,
       "put no column position in two bins of one file; a file with\n"
       "fewer than N x K positions to draw from fails",
       R"roff(Put no column position in two bins of one file, as for random
pseudo\-replicates: a position drawn into an earlier bin of the file is
drawn again.
A file whose header has fewer than
.IR N \(mu K
positions to draw from
.RI ( cols \-2)
fails: the account says so, its output is not written (an earlier output
at its name stays), and the exit status is 1.)roff",
       [](void* to, const std::string&) -> Error {
         // Nothing can be checked here: whether a file has N x K positions to draw from depends on
         // its own header.
         static_cast<Parsed*>(to)->options.run.shape.disjoint = true;
         return std::nullopt;
       }},
      {"layer", '\0', "NAME", "a value", true, OptionSpec::Completion::None,
       "bin the counts of layers/NAME of each AnnData .h5ad file\n"
       "instead of X (\"raw\": raw/X); a 10x .h5 file, which holds\n"
       "one matrix, fails saying it has no layers",
       R"roff(Bin the counts of
.I layers/NAME
of each AnnData
.I .h5ad
file instead of its
.BR X ;
.B \-\-layer raw
takes
.I raw/X
with the gene names of
.IR raw/var .
A file without that layer fails, its message listing the layers it has.
A 10x
.I .h5
file holds one matrix, its counts: with
.B \-\-layer
it fails saying it has no layers, so bin 10x files in a run without it.
See
.BR "SPARSE MATRICES" .)roff",
       [](void* to, const std::string& value) -> Error {
         // An empty name does not get here, because the entry sets `emptyIsMissing` and
         // parseOptions refuses it first. The same holds for --manifest, --report and
         // --output-dir.
         static_cast<Parsed*>(to)->options.run.layer = value;
         return std::nullopt;
       }},
      {"manifest", '\0', "FILE", "a file", true, OptionSpec::Completion::File,
       "also write FILE, a tab-separated table with a row for every\n"
       "position of every bin drawn: file, bin, position, column\n"
       "name. A FILE ending in \".gz\" is written gzip-compressed.\n"
       "Inside DIR, a FILE whose name holds \".txt\" would be\n"
       "read as a matrix by the next run (this run skips it)",
       R"roff(Also write
.IR FILE ,
a tab\-separated table with a row for every position of every bin drawn:
file, bin, position, column name (see
.BR "THE MANIFEST" ).
A
.I FILE
whose name ends in
.B .gz
is written gzip\-compressed.
Inside
.IR DIR ,
a
.I FILE
whose name holds
.B .txt
would be read as a matrix by the next run (this run skips it).
A FIFO that no process reads yet is waited for before anything else, and
standard error says so:
.BR "colbin: waiting for a reader of the manifest " \fIFILE\fR.)roff",
       [](void* to, const std::string& value) -> Error {
         static_cast<Parsed*>(to)->options.manifest = value;
         return std::nullopt;
       }},
      {"report", '\0', "FILE", "a file", true, OptionSpec::Completion::File,
       "also write FILE, a JSON Lines report of the run: an object\n"
       "for every listed input, then one for the run. It is put at\n"
       "its name, whole, when the run ends",
       R"roff(Also write
.IR FILE ,
the report of the run in JSON Lines: one object for every listed input,
then one for the run (see
.BR "THE REPORT" ),
for a program (a workflow manager) to check the run without reading the
account.
It is put at its name when the run ends, whole.)roff",
       [](void* to, const std::string& value) -> Error {
         static_cast<Parsed*>(to)->options.report = value;
         return std::nullopt;
       }},
      {"output-dir", 'o', "DIR", "a directory", true, OptionSpec::Completion::Directory,
       "write the outputs into DIR (made if missing, one level)\n"
       "instead of beside their inputs, under the same names;\n"
       "the inputs' directory is then only read",
       R"roff(Write each output, and its temporary file, into
.I DIR
under the output's name instead of beside its input; the inputs' directory
is then only read (it may be read\-only), and a next run over it does not
find these outputs among its inputs.
A missing
.I DIR
is made, one level, as
.BR mkdir (1)
would make it, before anything else (the manifest may lie in it); many
jobs may make it at once.
Its parent must exist: a
.I DIR
that cannot be made, or a file at its name, ends the run before any input
is touched, with status 2.
.I DIR
may lie inside the inputs' directory: a directory is never an input.
An output in
.I DIR
that is an input (a link to it, another spelling of its name) is never
replaced before that input is read.
Everything else (the account, the manifest, the skips, the exit status) is
as without
.BR \-o .)roff",
       [](void* to, const std::string& value) -> Error {
         // That this is set at all is what --shard is checked against once the arguments are read.
         static_cast<Parsed*>(to)->options.run.outputDir = value;
         return std::nullopt;
       }},
      {"shard", '\0', "K/N", "a value", false, OptionSpec::Completion::None,
       "bin only the inputs that fall to job K of N (dealt by a\n"
       "hash of each output name): N jobs with K from 0 to N - 1\n"
       "share DIR. Needs -o with a directory other than DIR.\n"
       "With --seed they write what one run would, each a\n"
       "manifest of its own inputs' rows",
       R"roff(Bin only the inputs dealt to job
.I K
of
.I N
(0 to
.IR N \-1),
for
.I N
jobs run over the same
.IR DIR .
Requires
.B \-o
naming a directory other than
.IR DIR ;
without it
.B colbin
refuses with a usage error (see
.BR SHARDS ).)roff",
       [](void* to, const std::string& value) -> Error {
         // This handler needs the whole Parsed, not just its options, because it also records that
         // --shard was given.
         Parsed& p = *static_cast<Parsed*>(to);
         const std::optional<Shard> shard = parseShard(value);
         if (!shard) return "--shard takes K/N, whole numbers with K from 0 to N - 1, not \"" + value + "\"";
         p.options.run.shard = *shard;
         p.shardGiven = true;
         return std::nullopt;
       }},
      {"threads", 't', "N", "a value", false, OptionSpec::Completion::Threads,
       "write rows on N threads (1 to " + maxThreadsText() +
           "; by default, as many as\n"
           "the processors this process may run on)",
       R"roff(Write rows on
.I N
threads (1 to 1024; by default, as many as the processors this process
may run on); a gzip output is compressed on as many.
The outputs and the account are the same for every number of threads (see
.BR THREADS ).)roff",
       [](void* to, const std::string& value) -> Error {
         Options& o = static_cast<Parsed*>(to)->options;
         // As with the seed, a refused count leaves the field empty, and that is the sign of
         // failure tested next.
         o.threads = parseThreads(value);
         if (!o.threads)
           return "--threads takes a whole number from 1 to " + maxThreadsText() + ", not \"" + value + "\"";
         return std::nullopt;
       }},
      {"progress", '\0', "", "", false, OptionSpec::Completion::Flag,
       "show, or do not show, a progress line on standard error while\n"
       "a long file is read (by default: when it is a terminal)",
       R"roff(Show, or do not show, a progress line on standard error while a long file
is read (by default: when standard error is a terminal; see
.BR PROGRESS ).)roff",
       [](void* to, const std::string&) -> Error {
         // --no-progress writes the same field, so the last of the two on the command line wins.
         static_cast<Parsed*>(to)->options.progress = true;
         return std::nullopt;
       }},
      {"no-progress", '\0', "", "", false, OptionSpec::Completion::Flag, "", "",  // described with --progress
       [](void* to, const std::string&) -> Error {
         static_cast<Parsed*>(to)->options.progress = false;
         return std::nullopt;
       }},
      {"help", 'h', "", "", false, OptionSpec::Completion::Flag, "show this text", R"roff(Show the help and exit.)roff",
       [](void* to, const std::string&) -> Error {
         // A changed `action` makes parseOptions return right after this handler, so the arguments
         // behind --help are not looked at: "--help --nonsense" shows the help, "--nonsense
         // --help" is an error.
         static_cast<Parsed*>(to)->options.action = Options::Action::Help;
         return std::nullopt;
       }},
      {"version", '\0', "", "", false, OptionSpec::Completion::Flag,
       "show the version, the kernel set and the compression in use",
       R"roff(Show the version, then the kernel set this run would use
.RB ( "kernels: avx2" ,
honouring
.BR COLBIN_KERNELS )
and the compression library with its version
.RB ( "compression: isal 2.30.0" ,
the same in every build), and exit.)roff",
       [](void* to, const std::string&) -> Error {
         static_cast<Parsed*>(to)->options.action = Options::Action::Version;
         return std::nullopt;
       }},
  };
  return options;
}

// Whether `arg` spells `option`, and its value: for a flag "--name" or "-x"
// exactly; for an option with a value, in the spellings of getopt:
// "--name=VALUE", "--name VALUE", and for a short name "-x VALUE" and
// "-xVALUE". The next argument is the value whatever it holds, as with
// getopt: "-t -1" gives "-1", refused as a count rather than taken as an
// option.
enum class Valued { No, Taken, Missing };

// `i` moves on only when the value is the next argument, so that the caller's loop does not read
// it again as an option. `value` is left untouched for a flag and when the answer is No or
// Missing.
Valued takeValue(const std::vector<std::string>& args, std::size_t& i, const OptionSpec& option, std::string& value) {
  const std::string_view arg = args[i];
  const std::string_view longName = option.longName;
  const char shortName = option.shortName;
  if (option.valueName.empty()) {
    // A flag has to match to the last character, so "--help=x" and "-hx" spell nothing and end as
    // unknown options.
    const bool spelled = (arg.substr(0, 2) == "--" && arg.substr(2) == longName) ||
                         (shortName != '\0' && arg.size() == 2 && arg[0] == '-' && arg[1] == shortName);
    return spelled ? Valued::Taken : Valued::No;
  }
  bool attached = false;
  if (arg.size() > 2 && arg.substr(0, 2) == "--" && arg.substr(2, longName.size()) == longName) {
    const std::string_view rest = arg.substr(2 + longName.size());
    // The name matched only as the beginning of a longer word: "--seeds=1" tried against "seed"
    // leaves "s=1", which is not a value.
    if (!rest.empty() && rest[0] != '=') return Valued::No;
    // "--seed=" counts as attached with an empty value, so the next argument is not used in its
    // place.
    attached = !rest.empty();
    if (attached) value = rest.substr(1);
  } else if (shortName != '\0' && arg.size() >= 2 && arg[0] == '-' && arg[1] == shortName) {
    // Everything after the letter is the value, an equals sign included: "-t8" gives "8", but
    // "-t=8" gives "=8", which parseThreads refuses.
    attached = arg.size() > 2;
    if (attached) value = arg.substr(2);
  } else {
    return Valued::No;
  }
  if (attached) return Valued::Taken;
  if (i + 1 == args.size()) return Valued::Missing;
  value = args[++i];
  return Valued::Taken;
}

// The help's column of names: "--seed S", "-o, --output-dir DIR", with a
// flag described with the one before it joined to that one's
// ("--progress, --no-progress").
std::string helpName(const OptionSpec& option) {
  std::string name;
  if (option.shortName != '\0') {
    name += '-';
    name += option.shortName;
    name += ", ";
  }
  name += "--";
  name += option.longName;
  if (!option.valueName.empty()) {
    name += ' ';
    name += option.valueName;
  }
  return name;
}

// The options' part of the help: each name two spaces in, its description
// from column 14, on the name's line when the name leaves room for it.
std::string helpOptions() {
  constexpr std::size_t kColumn = 14;
  const std::string indent(kColumn, ' ');
  std::string text;
  const std::vector<OptionSpec>& options = table();
  for (std::size_t k = 0; k < options.size(); ++k) {
    // The loop below moves `k` past the entries it joins, so the outer loop does not list them a
    // second time. For --progress it takes in --no-progress, and `first` then walks back to the
    // entry that has the description.
    std::string name = helpName(options[k]);
    while (k + 1 < options.size() && options[k + 1].help.empty()) name += ", " + helpName(options[++k]);
    // The description of the entry whose names were just joined is that of
    // the first of them.
    std::size_t first = k;
    while (first > 0 && options[first].help.empty()) --first;
    text += "  " + name;
    // Two spaces before the name and at least two after it must fit in 14 columns, so a name of up
    // to 10 characters shares its line. "-h, --help" just fits; "--shard K/N", with 11, has its
    // description start on the next line.
    if (2 + name.size() + 2 <= kColumn) {
      text += std::string(kColumn - 2 - name.size(), ' ');
    } else {
      text += "\n" + indent;
    }
    const std::string& help = options[first].help;
    // Each pass copies one line of the description. At the last line find gives npos, which min
    // turns into the length, so `at` becomes one more than the length and the loop ends. An end on
    // "\n" would add a line holding just the indent, so the help texts have none.
    for (std::size_t at = 0; at <= help.size();) {
      const std::size_t nl = std::min(help.find('\n', at), help.size());
      // The first line already stands at the column, through the padding or the indent added
      // above.
      if (at > 0) text += indent;
      text.append(help, at, nl - at);
      text += '\n';
      at = nl + 1;
    }
  }
  return text;
}

// The synopsis: every option but --help and --version, short names where
// there are, a flag described with the one before it as an alternative to
// it, wrapped at 80 columns under the first.
std::string synopsis() {
  std::vector<std::string> items;
  const std::vector<OptionSpec>& options = table();
  for (std::size_t k = 0; k < options.size(); ++k) {
    const OptionSpec& o = options[k];
    if (o.longName == "help" || o.longName == "version") continue;
    // The short name is preferred to save room, giving "[-o DIR]"; flags joined by the loop below
    // give "[--progress | --no-progress]".
    std::string item = o.shortName != '\0' ? std::string("-") + o.shortName : "--" + std::string(o.longName);
    if (!o.valueName.empty()) item += " " + std::string(o.valueName);
    while (k + 1 < options.size() && options[k + 1].help.empty()) item += " | --" + std::string(options[++k].longName);
    items.push_back("[" + item + "]");
  }
  items.emplace_back("[--]");
  items.emplace_back("DIR");
  const std::string start = "usage: colbin";
  // One more than the length of "usage: colbin", so wrapped items line up under the first item,
  // which follows a space.
  const std::string indent(start.size() + 1, ' ');
  std::string text = start;
  std::size_t lineStart = 0;
  for (const std::string& item : items) {
    // The 1 is the space before the item, and a line holds at most 79 characters. The first line
    // is 78 long after "[--layer NAME]"; "[--manifest FILE]" would make it 96 and so starts the
    // next line.
    if (text.size() - lineStart + 1 + item.size() > 79) {
      text += "\n";
      lineStart = text.size();
      text += indent + item;
    } else {
      text += " " + item;
    }
  }
  return text + "\n";
}

}  // namespace

// Hands out the table itself, for its names and texts. Its handlers can be run only from this
// source, as they need a Parsed, which is private to it.
const std::vector<OptionSpec>& optionTable() { return table(); }

// `args` must not hold the program's name, which would count as an operand. The first refusal ends
// the parse, and the options then keep whatever was set before it, so a caller has to look at
// `action` before using them.
Options parseOptions(const std::vector<std::string>& args) {
  Parsed parsed;
  Options& options = parsed.options;
  std::vector<std::string> operands;
  bool optionsEnded = false;  // after "--", every argument is an operand
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
      operands.push_back(arg);  // "-" alone is an operand, as is ""
      continue;
    }
    // A second "--" does not get here: the test above has already taken it as an operand.
    if (arg == "--") {
      optionsEnded = true;
      continue;
    }
    const OptionSpec* matched = nullptr;
    // Fresh for each argument, so a flag's handler gets "" and not the value of an earlier option.
    std::string value;
    Valued valued = Valued::No;
    for (const OptionSpec& option : table()) {
      valued = takeValue(args, i, option, value);
      // The search must stop at the match: takeValue may have moved `i` on to the value, and
      // trying another entry would read that value as an option.
      if (valued != Valued::No) {
        matched = &option;
        break;
      }
    }
    if (matched == nullptr) {
      options.error = "unknown option " + arg;
      return options;
    }
    // An empty value of an entry without `emptyIsMissing`, such as "--seed=", goes on to the
    // handler, which refuses it in its own words.
    if (valued == Valued::Missing || (matched->emptyIsMissing && value.empty())) {
      // Named as it was spelled: "-o needs a directory".
      const std::string spelled =
          arg.rfind("--", 0) == 0 ? "--" + std::string(matched->longName) : std::string("-") + matched->shortName;
      options.error = spelled + " needs " + std::string(matched->missing);
      return options;
    }
    // The address must be that of `parsed`, not of `options`: the pointer loses its type on the
    // way, and the handlers cast it back to Parsed.
    if (std::optional<std::string> error = matched->take(&parsed, value)) {
      options.error = std::move(*error);
      return options;
    }
    // Returning before the operands are counted is what lets "colbin --help" do without a DIR.
    if (options.action != Options::Action::UsageError) return options;  // --help, --version
  }
  // Operands are counted only now because options may come after DIR.
  if (operands.empty()) {
    options.error = "missing DIR, the directory of matrices to bin";
    return options;
  }
  if (operands.size() > 1) {
    options.error = "one directory only, not \"" + operands[0] + "\" and \"" + operands[1] + "\"";
    return options;
  }
  if (parsed.shardGiven && !options.run.outputDir) {
    // Beside the inputs, the outputs of the jobs that run first become
    // inputs of those that list DIR after them.
    options.error = "--shard needs -o DIR, a directory for the outputs other than the inputs' own";
    return options;
  }
  // The one place where a run is allowed, reached after every check has passed.
  options.action = Options::Action::Run;
  options.dirPth = operands[0];
  return options;
}

// `why` comes without the program's name or a line end, as parseOptions leaves it in `error`; both
// are added here.
std::string usageErrorText(const std::string& why) {
  return "colbin: " + why + "\nTry 'colbin --help' for more information.\n";
}

namespace {

// The kernel sets of this build, plainest first: "scalar, sse2, ...".
std::string kernelSetNames() {
  std::string names;
  const std::span<const simd::KernelSet> sets = simd::kernelSets();
  // Walked from the back, so the names come in the reverse of the order in which
  // simd::kernelSets() gives them.
  for (auto set = sets.rbegin(); set != sets.rend(); ++set) {
    if (!names.empty()) names += ", ";
    names += set->name;
  }
  return names;
}

}  // namespace

// synopsis() and helpOptions() both end with a line feed, so the "\n" after each makes an empty
// line. The defaults of 100 bins and 10 positions are plain words here and in the table, so a
// changed default has to be edited in both; the kernel names are read from the build.
std::string usageText() {
  return synopsis() +
         "\n"
         "For every file in DIR (a tab-separated count matrix: a header of column\n"
         "names, then rows of a label and integer counts), draws 100 bins of 10\n"
         "random column positions (--bins, --bin-size) and writes the per-row bin\n"
         "sums beside it, the name's \".txt\" replaced by \".bin.txt\". The account\n"
         "of the run, bins included, goes to standard output.\n"
         "\n" +
         helpOptions() +
         "\n"
         "A value follows its option as the next argument or joined to it:\n"
         "--seed=S, --manifest=FILE, --report=FILE, --threads=N, -tN,\n"
         "--output-dir=DIR, -oDIR, --shard=K/N. Options may come after DIR;\n"
         "\"--\" ends them, for a DIR whose name starts with \"-\".\n"
         "\n"
         "Environment: COLBIN_KERNELS=NAME scans lines with the kernel set NAME\n"
         "(" +
         kernelSetNames() +
         ") instead of the best this CPU runs.\n"
         "\n"
         "Exit status: 0 when the run reported no failure, 1 when it reported one,\n"
         "2 for a usage error.\n";
}

}  // namespace colbin
