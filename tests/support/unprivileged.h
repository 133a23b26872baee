// Runs the built program as a user without privileges, where a test needs
// permissions to hold (root reads and writes whatever the permission bits
// say). POSIX only.
#pragma once

#ifndef _WIN32

#include <unistd.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace colbin::testing {

// The user and group "nobody", as whom root runs the program.
inline constexpr unsigned kNobody = 65534;

// The command that runs `program` with `args` without privileges: as it
// stands when this process is not root; as "nobody", through setpriv, from
// a copy in `copyDir` (which that user must be able to reach) when it is.
// `whyNot` says why it cannot be run so, for the test to skip.
struct UnprivilegedCommand {
  std::string program;
  std::vector<std::string> args;
  std::string whyNot;
};

inline UnprivilegedCommand unprivileged(const std::filesystem::path& copyDir, const std::string& program,
                                        std::vector<std::string> args) {
  namespace fs = std::filesystem;
  if (::geteuid() != 0) return {program, std::move(args), ""};
  if (!fs::exists("/usr/bin/setpriv")) return {"", {}, "running as root, with no setpriv to drop privileges"};
  for (fs::path p = copyDir; p != p.parent_path(); p = p.parent_path()) {
    if ((fs::status(p).permissions() & fs::perms::others_exec) == fs::perms::none) {
      return {"", {}, "running as root, and " + p.string() + " is closed to other users"};
    }
  }
  const fs::path copy = copyDir / "colbin";
  fs::copy_file(program, copy, fs::copy_options::overwrite_existing);
  const std::string id = std::to_string(kNobody);
  args.insert(args.begin(), {"--reuid=" + id, "--regid=" + id, "--clear-groups", copy.string()});
  return {"/usr/bin/setpriv", std::move(args), ""};
}

}  // namespace colbin::testing

#endif
