#include "platform/windows_api.h"

#include <algorithm>
#include <cwchar>
#include <utility>

#include "platform/win32_text.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace colbin::testing {

namespace {

// One argument as the C runtime's command-line parser will read it back:
// quoted when it is empty or holds a space, tab or quote; inside quotes, a
// quote is escaped with a backslash, and backslashes are doubled only where
// they come before a quote (the closing one included).
void appendArgument(std::wstring& line, const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line += L'"';
  for (auto it = arg.begin();; ++it) {
    std::size_t backslashes = 0;
    while (it != arg.end() && *it == L'\\') {
      ++it;
      ++backslashes;
    }
    if (it == arg.end()) {
      line.append(backslashes * 2, L'\\');
      break;
    }
    if (*it == L'"') {
      line.append(backslashes * 2 + 1, L'\\');
    } else {
      line.append(backslashes, L'\\');
    }
    line += *it;
  }
  line += L'"';
}

// A handle the child inherits as one of its standard handles.
HANDLE inheritable(const std::wstring& path, DWORD access, DWORD disposition) {
  SECURITY_ATTRIBUTES sa{};
  sa.nLength = sizeof sa;
  sa.bInheritHandle = TRUE;
  return ::CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, disposition,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

// This process's environment with `overrides` set on top, as the block
// CreateProcessW takes: NAME=VALUE strings, each ended by a NUL, then a NUL.
std::wstring environmentWith(const std::vector<std::pair<std::string, std::string>>& overrides) {
  std::wstring block;
  wchar_t* const strings = ::GetEnvironmentStringsW();
  for (const wchar_t* e = strings; e != nullptr && *e != L'\0'; e += std::wcslen(e) + 1) {
    const std::wstring entry = e;
    bool replaced = false;
    for (const auto& [name, value] : overrides) replaced = replaced || entry.rfind(platform::widen(name + "="), 0) == 0;
    if (!replaced) block += entry + L'\0';
  }
  if (strings != nullptr) ::FreeEnvironmentStringsW(strings);
  for (const auto& [name, value] : overrides) block += platform::widen(name + "=" + value) + L'\0';
  return block + L'\0';
}

// The application's path and the command line that starts it with `args`.
std::pair<std::wstring, std::wstring> commandLine(const std::string& program, const std::vector<std::string>& args) {
  std::wstring application = platform::widen(program);
  std::replace(application.begin(), application.end(), L'/', L'\\');
  // The program's name is read up to the closing quote, with no escapes.
  std::wstring line = L"\"" + application + L"\"";
  for (const std::string& arg : args) {
    line += L' ';
    appendArgument(line, platform::widen(arg));
  }
  return {application, line};
}

}  // namespace

RunningProgram::RunningProgram(const std::string& program, const std::vector<std::string>& args) {
  auto [application, line] = commandLine(program, args);
  const HANDLE nul = inheritable(L"NUL", GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = startup.hStdOutput = startup.hStdError = nul;
  PROCESS_INFORMATION process{};
  // Under wine a start now and then fails in wine's own start-up of the
  // new process, before any of the program runs (ERROR_INTERNAL_ERROR: 2 of
  // about 1,600 starts of the killed-run test, on a busy machine); it is
  // tried once more.
  bool started = false;
  DWORD code = ERROR_SUCCESS;
  for (int attempt = 0; attempt < 2 && !started; ++attempt) {
    started = ::CreateProcessW(application.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                               &process) != 0;
    code = started ? ERROR_SUCCESS : ::GetLastError();
    if (code != ERROR_INTERNAL_ERROR) break;
  }
  if (started) {
    ::CloseHandle(process.hThread);
    process_ = process.hProcess;
  } else {
    ADD_FAILURE() << "cannot start " << program << ": " << platform::describeSystemError(code);
  }
  if (nul != INVALID_HANDLE_VALUE) ::CloseHandle(nul);
}

RunningProgram::~RunningProgram() {
  if (process_ == nullptr) return;
  terminate(1);
  ::CloseHandle(static_cast<HANDLE>(process_));
}

void RunningProgram::terminate(unsigned code) {
  if (process_ == nullptr) return;
  ::TerminateProcess(static_cast<HANDLE>(process_), code);
  ::WaitForSingleObject(static_cast<HANDLE>(process_), INFINITE);
}

bool RunningProgram::running() const {
  return process_ != nullptr && ::WaitForSingleObject(static_cast<HANDLE>(process_), 0) == WAIT_TIMEOUT;
}

int RunningProgram::wait() {
  if (process_ == nullptr) return -1;
  ::WaitForSingleObject(static_cast<HANDLE>(process_), INFINITE);
  DWORD code = 0;
  return ::GetExitCodeProcess(static_cast<HANDLE>(process_), &code) ? static_cast<int>(code) : -1;
}

ProcessResult runProcess(const std::string& program, const std::vector<std::string>& args, const RunOptions& options) {
  using platform::widen;
  if (options.closedStdout) ADD_FAILURE() << "a closed standard output is a POSIX case";
  TempDir capture;
  const std::filesystem::path outPath = capture.path() / "out", errPath = capture.path() / "err";

  auto [application, line] = commandLine(program, args);

  const HANDLE in = inheritable(L"NUL", GENERIC_READ, OPEN_EXISTING);
  const HANDLE out = inheritable(outPath.wstring(), GENERIC_WRITE, CREATE_ALWAYS);
  const HANDLE err = inheritable(errPath.wstring(), GENERIC_WRITE, CREATE_ALWAYS);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = in;
  startup.hStdOutput = out;
  startup.hStdError = err;
  PROCESS_INFORMATION process{};
  const std::wstring directory = widen(options.workingDir);
  std::wstring environment = environmentWith(options.env);

  ProcessResult result;
  const BOOL started =
      ::CreateProcessW(application.c_str(), line.data(), nullptr, nullptr, TRUE, CREATE_UNICODE_ENVIRONMENT,
                       environment.data(), directory.empty() ? nullptr : directory.c_str(), &startup, &process);
  for (const HANDLE h : {in, out, err}) {
    if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
  }
  if (started) {
    ::WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 0;
    if (::GetExitCodeProcess(process.hProcess, &code)) result.status = static_cast<int>(code);
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);
  } else {
    ADD_FAILURE() << "cannot start " << program << ": " << platform::describeSystemError(::GetLastError());
  }
  result.out = readFile(outPath);
  result.err = readFile(errPath);
  return result;
}

}  // namespace colbin::testing
