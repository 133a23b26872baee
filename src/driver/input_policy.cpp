/*
 * Decides, chiefly by file identity, which inputs a run passes over and which existing files its
 * outputs must not replace. The constructor indexes this job's inputs by their last position and
 * the other jobs' inputs by their first; outputPut adds each finished output to a third index.
 * skipForOutput consults all three, so its answer depends on the turn it is asked about and on the
 * outputs recorded so far. An input without an identity is in no index and matches nothing there.
 */
#include "driver/input_policy.h"

#include <system_error>
#include <utility>

#include "driver/output_path.h"
#include "driver/sparse_inputs.h"

namespace colbin {

std::size_t InputPolicy::FileIdHash::operator()(const platform::FileId& id) const {
  return std::hash<std::uint64_t>()(id.index * 0x9E3779B97F4A7C15ULL ^ id.volume);
}

InputPolicy::Dealt InputPolicy::deal(std::vector<Input> listed, const Shard& shard) {
  Dealt dealt;
  for (std::size_t i = 0; i < listed.size(); ++i) {
    // Settled before the move below, which may leave the input without the name the shard is asked
    // about.
    const bool mine = shard.holds(outputNameOf(listed[i]));
    (mine ? dealt.mine : dealt.elsewhere).push_back(std::move(listed[i]));
  }
  return dealt;
}

InputPolicy::InputPolicy(const std::vector<Input>& inputfiles, std::optional<platform::FileId> manifest,
                         std::uint64_t smallFile, Scope scope)
    : inputfiles_(inputfiles), manifest_(manifest), smallFile_(smallFile), scope_(std::move(scope)) {
  for (std::size_t i = 0; i < inputfiles.size(); ++i) {
    // Later positions overwrite earlier ones: when inputs 2 and 5 are links to one file, 5 stays,
    // so the file counts as unread until turn 5 is over.
    if (inputfiles[i].id) lastReadAt_[*inputfiles[i].id] = i;
  }
  // Walks backwards so that the lowest index is stored last and stays. The condition tests k
  // before decrementing it, so an empty list never enters the body.
  for (std::size_t k = scope_.elsewhere.size(); k-- > 0;) {
    if (scope_.elsewhere[k].id) elsewhereAt_[*scope_.elsewhere[k].id] = k;
  }
}

std::optional<Account::Skip> InputPolicy::skipByName(std::size_t i) const {
  const Input& input = inputfiles_[i];
  // Two empty optionals compare equal, so without the first test a run with no manifest would take
  // every input lacking an identity for its manifest. The report's test is guarded likewise.
  if (manifest_ && input.id == manifest_) return Account::Skip{Account::Skip::Why::IsManifest, {}, {}};
  if (scope_.report && input.id == scope_.report) return Account::Skip{Account::Skip::Why::IsReport, {}, {}};
  if (!input.namesOf.empty()) return Account::Skip{Account::Skip::Why::NamesOfMatrix, {}, input.namesOf};
  const std::string& named = scope_.outputsByName ? input.name : input.path;
  if ((scope_.outputsByName ? outputNameOf(input) : outputPathOf(input)) == named) {
    return Account::Skip{
        scope_.outputsByName ? Account::Skip::Why::NoTxtForOutputDir : Account::Skip::Why::NoTxt, {}, {}};
  }
  return std::nullopt;
}

std::optional<Account::Skip> InputPolicy::skipForOutput(std::size_t i, const std::string& outPath,
                                                        const std::optional<platform::FileStatus>& atOutput) const {
  if (!atOutput) return std::nullopt;
  const platform::FileId& out = atOutput->id;
  if (manifest_ && out == *manifest_) return Account::Skip{Account::Skip::Why::OutputIsManifest, outPath, {}};
  if (scope_.report && out == *scope_.report) return Account::Skip{Account::Skip::Why::OutputIsReport, outPath, {}};
  if (const auto earlier = outputs_.find(out);
      earlier != outputs_.end() && platform::fileIdOf(earlier->second.outSystemPath) == out) {
    return Account::Skip{Account::Skip::Why::OutputIsEarlierOutput, outPath, earlier->second.outPath};
  }
  // The first input from `i` on that is that file: `i` itself, or one not
  // yet read. Replacing it would take that input away before it is read.
  const auto last = lastReadAt_.find(out);
  // Once this run's last input that is the file lies before i, only another job's input can still
  // forbid the replacement.
  if (last == lastReadAt_.end() || last->second < i) {
    const auto elsewhere = elsewhereAt_.find(out);
    if (elsewhere == elsewhereAt_.end()) return std::nullopt;
    return Account::Skip{Account::Skip::Why::OutputIsUnreadInput, outPath, scope_.elsewhere[elsewhere->second].path};
  }
  // With i = 1 and the file at inputs 3 and 4, the last is 4 and the scan names 3. With the last
  // at 1 the loop does not run: the file is input 1 itself.
  for (std::size_t k = i + 1; k <= last->second; ++k) {
    if (inputfiles_[k].id == out) {
      return Account::Skip{Account::Skip::Why::OutputIsUnreadInput, outPath, inputfiles_[k].path};
    }
  }
  return Account::Skip{Account::Skip::Why::OutputIsInput, outPath, {}};
}

std::optional<IoError> InputPolicy::creationRefused(const std::string& outSystemPath,
                                                    const std::optional<platform::FileStatus>& atOutput) {
  // A regular file is no directory; anything else is one when it lists.
  if (!atOutput || atOutput->regularSize || !platform::readDirectory(outSystemPath).ok()) return std::nullopt;
  return IoError{"open", std::make_error_code(std::errc::is_a_directory).message()};
}

bool InputPolicy::mayReadAhead(std::size_t i) const {
  const Input& input = inputfiles_[i];
  // The size is tested for presence, not for zero, so an empty regular file qualifies, as does one
  // of exactly smallFile_ bytes.
  if (!input.id || !input.regularSize || *input.regularSize > smallFile_) return false;
  return !skipByName(i);
}

void InputPolicy::outputPut(const OutputNames& names, const platform::FileId& id) { outputs_[id] = names; }

bool InputPolicy::aheadStands(const std::optional<platform::FileStatus>& before,
                              const std::optional<platform::FileStatus>& now, bool writeFailed) {
  if (writeFailed || before.has_value() != now.has_value()) return false;
  return !before ||
         (before->id == now->id && before->regularSize == now->regularSize && before->modified == now->modified);
}

const Input* InputPolicy::inputThatIs(const std::vector<Input>& inputfiles, const std::optional<platform::FileId>& id) {
  if (!id) return nullptr;
  for (const Input& input : inputfiles) {
    if (input.id == id) return &input;
  }
  return nullptr;
}

}  // namespace colbin
