// Which inputs of a run are read, which are passed over, which may be read
// ahead of their turn (and when what was read ahead still stands), and when
// an output may replace what is at its name: every rule that keeps the run
// from overwriting an input, its manifest or an output it wrote, in one
// place. It decides; the batch loop tells the account.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "driver/account.h"
#include "driver/list_dir.h"
#include "driver/output_path.h"
#include "driver/shard.h"
#include "platform/files.h"

namespace colbin {

// What a run reaches beyond its own inputs.
struct InputScope {
  // The inputs of the listing that other jobs read (the other shards of
  // --shard): to this run, inputs never read yet, which no output may
  // replace, since their job may not have read them.
  std::vector<Input> elsewhere;
  // The outputs go into a directory of their own (-o) under their
  // inputs' names made output names; else beside their inputs, under
  // their listed paths made output paths.
  bool outputsByName = false;
  // The file at the report's name when the run starts (--report), which
  // no input is read as and no output replaces.
  std::optional<platform::FileId> report = std::nullopt;
};

class InputPolicy {
 public:
  using Scope = InputScope;

  // The inputs of this job and those of the other jobs that share its
  // listing (`listed`, in order), for `shard`: by their output names (see
  // Shard), each list in listing order.
  struct Dealt {
    std::vector<Input> mine;
    std::vector<Input> elsewhere;
  };
  static Dealt deal(std::vector<Input> listed, const Shard& shard);

  // The rules over the listed `inputfiles` (kept by reference), for a run
  // whose manifest is the file `manifest` (none without one), reading ahead
  // regular files of at most `smallFile` bytes, within `scope`.
  InputPolicy(const std::vector<Input>& inputfiles, std::optional<platform::FileId> manifest, std::uint64_t smallFile,
              Scope scope = {});

  // Why input `i` is passed over whatever its output's name leads to: it is
  // the manifest or the report, the names file of a Matrix Market file (read
  // with it), or its output would have its name (see outputNameOf: a name
  // with no ".txt", beside it).
  std::optional<Account::Skip> skipByName(std::size_t i) const;

  // Why the output of input `i`, `outPath`, must not replace `atOutput`, the
  // file its name leads to now (none when there is none): that file is the
  // manifest, the report, an output this run has put at its name (and that is still at its
  // name: once another process has replaced it, its file's identity may
  // be another file's), or an input not yet read (`i` itself included, and
  // every input of another job), through a link or another spelling of its
  // name (a case-insensitive file system). Asked before the input is read, and again just before its
  // output is put at its name.
  std::optional<Account::Skip> skipForOutput(std::size_t i, const std::string& outPath,
                                             const std::optional<platform::FileStatus>& atOutput) const;

  // Why the output `outSystemPath` cannot be made at all, `atOutput` being
  // the file its name leads to now: a directory, which no file can replace.
  // Told as the output's creation failure, before the input is read rather
  // than after it is read whole. Looks at the file system; safe on any
  // thread.
  static std::optional<IoError> creationRefused(const std::string& outSystemPath,
                                                const std::optional<platform::FileStatus>& atOutput);

  // Whether input `i` may be read ahead of its turn: a regular file of at
  // most the small size when listed, and not passed over by name. Reading
  // ahead changes nothing on the disk but a temporary file, and no output
  // put at its name before an input's turn can be that input (its own rules
  // would have passed it over), so what is read ahead is what would be read
  // at the input's turn.
  bool mayReadAhead(std::size_t i) const;

  // How an output is made where its folder takes no new file from this
  // user (a folder without write permission, or an append-only one), which
  // leaves no room for a temporary file: the earlier output at its name, a
  // regular file of one link that this user may write, is rewritten in its
  // file, keeping its owner and permission bits (OutputFile::create).
  static constexpr platform::OutputFile::Rewrite kRewrite = platform::OutputFile::Rewrite::WhenFolderRefuses;
  // Whether an output found to need that rewrite may be written now. The
  // rewrite destroys the earlier output as the first rows come, so only at
  // the input's turn, once the rules asked then allow it: an input read
  // ahead (`readAhead`) is left unread, for its turn.
  static bool mayRewrite(bool readAhead) { return !readAhead; }

  // Remembers that the output `names`, the file `id`, was put at its name: no
  // later output may replace it while its name still leads to it.
  void outputPut(const OutputNames& names, const platform::FileId& id);

  // Whether what was read of an input ahead of its turn stands for reading
  // it now: its file then (`before`, looked at just before it was read) is
  // its file now, unchanged (identity, size, modification time), and its
  // output was written whole (a write may fail for want of the space that
  // the outputs read ahead hold, which one thread would have had). When it
  // does not, the input is read again at its turn, alone, as one thread
  // would read it.
  static bool aheadStands(const std::optional<platform::FileStatus>& before,
                          const std::optional<platform::FileStatus>& now, bool writeFailed);

  // The first of `inputfiles` that is the file `id` (through any name, link
  // or spelling), or null: a manifest that is an input would lose that input
  // before it is read, so such a run is refused before anything is made.
  static const Input* inputThatIs(const std::vector<Input>& inputfiles, const std::optional<platform::FileId>& id);

 private:
  struct FileIdHash {
    std::size_t operator()(const platform::FileId& id) const;
  };

  const std::vector<Input>& inputfiles_;
  std::optional<platform::FileId> manifest_;
  std::uint64_t smallFile_;
  Scope scope_;
  // For every file among the inputs, the position in the list of the last
  // input that leads to it: an output that is that file may be written
  // only once that input has been read.
  std::unordered_map<platform::FileId, std::size_t, FileIdHash> lastReadAt_;
  // For every file among the other jobs' inputs, the first of them.
  std::unordered_map<platform::FileId, std::size_t, FileIdHash> elsewhereAt_;
  // The outputs put at their names so far, by their files.
  std::unordered_map<platform::FileId, OutputNames, FileIdHash> outputs_;
};

}  // namespace colbin
