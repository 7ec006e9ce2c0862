// Child processes: pipes to their standard streams are named pipes whose end in this
// process is overlapped (so Close wakes a blocked read), and every child runs in a job
// object, so that a kill ends what it started too.
#include "internal/platform/process.h"
#include "internal/platform/named_pipe.h"
#include "internal/platform/win32_windows.h"

#include <algorithm>
#include <atomic>
#include <cwchar>
#include <map>
#include <optional>
#include <mutex>
#include <vector>

namespace qn::platform {

std::uint32_t CurrentProcessId() { return ::GetCurrentProcessId(); }

namespace {

// Exit status of a killed child, as a kill signal gives it on Linux.
constexpr UINT kKilledExitCode = 128 + 9;

// True for anything that exists and is not a directory. Whether it can be run is not checked.
bool isFile(const std::wstring& path) {
  DWORD attrs = ::GetFileAttributesW(path.c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && !(attrs & FILE_ATTRIBUTE_DIRECTORY);
}

// Only a dot after the last separator counts. "dir.d\tool" has no extension, while "tool.exe" and
// ".hidden" each have one.
bool hasExtension(const std::wstring& name) {
  auto slash = name.find_last_of(L"\\/");
  auto dot = name.find_last_of(L'.');
  return dot != std::wstring::npos && (slash == std::wstring::npos || dot > slash);
}

// Empty fields are kept, because the loop runs while start <= size. "a;;b" gives a, "", b, and an
// empty text gives one empty string.
std::vector<std::wstring> split(const std::wstring& text, wchar_t sep) {
  std::vector<std::wstring> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto end = text.find(sep, start);
    if (end == std::wstring::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// The first call returns the size needed, which counts the terminating NUL. The second returns the
// length without it, so the resize drops that NUL. An unset variable gives an empty string.
std::wstring envValue(const wchar_t* name) {
  DWORD n = ::GetEnvironmentVariableW(name, nullptr, 0);
  if (n == 0) return {};
  std::wstring v(n, L'\0');
  n = ::GetEnvironmentVariableW(name, v.data(), n);
  v.resize(n);
  return v;
}

// The candidates for a name: itself, then with each extension of PATHEXT when it has none.
std::vector<std::wstring> withExtensions(const std::wstring& path) {
  std::vector<std::wstring> out{path};
  // A name that already has an extension is tried only as given.
  if (hasExtension(path)) return out;
  std::wstring exts = envValue(L"PATHEXT");
  // Falls back to a fixed list when PATHEXT is unset or empty.
  if (exts.empty()) exts = L".COM;.EXE;.BAT;.CMD";
  for (const auto& e : split(exts, L';')) {
    // Empty fields from doubled or trailing semicolons are skipped, so the bare name is not tried
    // twice.
    if (!e.empty()) out.push_back(path + e);
  }
  return out;
}

// Quotes one argument so that the child's CommandLineToArgvW gives it back unchanged.
void appendQuoted(std::wstring& line, const std::wstring& arg) {
  // An argument with no space, tab, newline, vertical tab or quote goes in bare. An empty argument
  // is quoted, or it would vanish from the command line.
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line.push_back(L'"');
  // Backslashes matter only before a quote. A run of n before a literal quote becomes 2n+1, which
  // escapes the quote; a run at the end becomes 2n, so the closing quote stays a delimiter; any
  // other run is copied as is. For example, a\"b (a, backslash, quote, b) becomes "a\\\"b".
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
    line.push_back(*it);
  }
  line.push_back(L'"');
}

// The inherited environment with the extra variables added or replaced, as the sorted
// block CreateProcess takes.
std::wstring environmentBlock(const std::map<std::string, std::string>& extra) {
  std::vector<std::wstring> entries;
  // The block is a run of NUL-terminated key=value strings ending in an empty string. The loop
  // steps over each string and its NUL.
  if (wchar_t* env = ::GetEnvironmentStringsW()) {
    for (const wchar_t* p = env; *p != L'\0'; p += std::wcslen(p) + 1) {
      std::wstring kv(p);
      auto eq = kv.find(L'=', 1);  // "=C:=C:\..." entries start with '='
      // With no '=' after the first character, eq is npos and the whole entry counts as the key.
      std::wstring key = kv.substr(0, eq);
      // Keys compare without regard to case, so an extra "path" replaces an inherited "Path"
      // rather than adding a second entry.
      bool replaced = std::any_of(extra.begin(), extra.end(), [&](const auto& e) {
        return ::_wcsicmp(win::Wide(e.first).c_str(), key.c_str()) == 0;
      });
      if (!replaced) entries.push_back(kv);
    }
    ::FreeEnvironmentStringsW(env);
  }
  // Extra variables are appended after the filtering, so each appears once, with its new value.
  for (const auto& [k, v] : extra) entries.push_back(win::Wide(k) + L"=" + win::Wide(v));
  // The comparison ignores case and runs over whole entries, '=' and values included.
  std::sort(entries.begin(), entries.end(), [](const std::wstring& a, const std::wstring& b) {
    return ::_wcsicmp(a.c_str(), b.c_str()) < 0;
  });
  std::wstring block;
  for (const auto& e : entries) {
    block += e;
    block.push_back(L'\0');
  }
  // This extra NUL follows the last entry's own terminator and ends the block.
  block.push_back(L'\0');
  return block;
}

// Counts the pipes this process has made, so each name is new. Together with the pid in the name,
// it keeps names apart between processes.
std::atomic<unsigned> pipeCounter{0};

// A pipe whose parent end is overlapped and whose child end is inheritable and blocking.
struct StdPipe {
  HANDLE parent = INVALID_HANDLE_VALUE;
  HANDLE child = INVALID_HANDLE_VALUE;
};

Result<StdPipe> makePipe(bool childReads) {
  std::wstring name = L"\\\\.\\pipe\\qn-process-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                      std::to_wstring(pipeCounter.fetch_add(1));
  // childReads means the child reads this pipe (its stdin), so our server end is outbound; for
  // stdout and stderr it is inbound. FILE_FLAG_FIRST_PIPE_INSTANCE makes creation fail if the name
  // already exists, instead of adding an instance to that pipe.
  DWORD access = (childReads ? PIPE_ACCESS_OUTBOUND : PIPE_ACCESS_INBOUND) | FILE_FLAG_OVERLAPPED |
                 FILE_FLAG_FIRST_PIPE_INSTANCE;
  StdPipe p;
  // Byte mode, a single instance and 64 KiB buffers each way. Remote clients are refused.
  p.parent = ::CreateNamedPipeW(name.c_str(), access, PIPE_TYPE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
                                64 * 1024, 64 * 1024, 0, nullptr);
  if (p.parent == INVALID_HANDLE_VALUE) return win::LastError("create pipe");
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  // The child end opens the same name as a client, with inheritable attributes and no
  // FILE_FLAG_OVERLAPPED, so I/O on it blocks in the child.
  p.child = ::CreateFileW(name.c_str(), childReads ? GENERIC_READ : GENERIC_WRITE, 0, &inherit, OPEN_EXISTING,
                          FILE_ATTRIBUTE_NORMAL, nullptr);
  if (p.child == INVALID_HANDLE_VALUE) {
    // The error is captured before CloseHandle, which could overwrite the last-error value.
    Error e = win::LastError("open pipe");
    ::CloseHandle(p.parent);
    return e;
  }
  return p;
}

// Returns INVALID_HANDLE_VALUE for no handle or a failed duplicate, and Start then falls back to
// NUL.
HANDLE inheritableCopy(HANDLE h) {
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return INVALID_HANDLE_VALUE;
  HANDLE copy = INVALID_HANDLE_VALUE;
  if (!::DuplicateHandle(::GetCurrentProcess(), h, ::GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS)) {
    return INVALID_HANDLE_VALUE;
  }
  return copy;
}

// NUL opened as inheritable stands in for an unpiped stream: reads see end of input and writes are
// discarded.
HANDLE openNul(bool write) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  return ::CreateFileW(L"NUL", write ? GENERIC_WRITE : GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

}  // namespace

Result<std::string> LookPath(const std::string& name) {
  // An empty name is rejected before any lookup.
  if (name.empty()) return Error("exec: no program name given", ErrorKind::kInvalidArgument);
  std::wstring w = win::Wide(name);
  // A name with a separator or drive colon is a path. It is tried as given and with PATHEXT
  // extensions, never searched for; with the default list, ...\cmd is tried as cmd, cmd.COM,
  // cmd.EXE and so on.
  if (w.find_first_of(L"\\/:") != std::wstring::npos) {
    for (const auto& c : withExtensions(w)) {
      if (isFile(c)) return win::Utf8(c);
    }
    return Error("exec: \"" + name + "\": not an executable file", ErrorKind::kNotFound);
  }
  // Directories are searched in PATH order and the first match wins. The current directory is
  // searched only if PATH names it.
  for (const auto& dir : split(envValue(L"PATH"), L';')) {
    if (dir.empty()) continue;
    std::wstring base = dir;
    // A separator is added when the entry lacks one, so "C:\bin" and "C:\bin\" give the same
    // candidates.
    if (base.back() != L'\\' && base.back() != L'/') base.push_back(L'\\');
    for (const auto& c : withExtensions(base + w)) {
      if (isFile(c)) return win::Utf8(c);
    }
  }
  return Error("exec: \"" + name + "\": executable file not found in %PATH%", ErrorKind::kNotFound);
}

struct PipeEnd::Impl {
  explicit Impl(std::intptr_t h) : conn(h) {}
  PipeConnection conn;
};

PipeEnd::PipeEnd(std::intptr_t handle) : impl_(std::make_unique<Impl>(handle)) {}
PipeEnd::~PipeEnd() = default;

void PipeEnd::Close() { impl_->conn.Close(); }

Result<std::size_t> PipeEnd::Read(std::span<std::uint8_t> buffer) { return impl_->conn.Read(buffer); }

Status PipeEnd::Write(std::span<const std::uint8_t> data) { return impl_->conn.Write(data); }

struct Process::Impl {
  win::Handle process;
  win::Handle job;  // none for a detached child
  DWORD pid = 0;
  // mu guards exitStatus. The blocking waits in Wait and WaitFor run without it, so Kill can take
  // the lock while another thread waits.
  std::mutex mu;
  // Set once the child has been seen to end. After that, every wait returns it without touching
  // the handle.
  std::optional<int> exitStatus;
  std::unique_ptr<PipeEnd> in, out, err;

  // Returns the recorded status, or waits up to waitMs and records the exit code. nullopt means
  // the wait did not see the process end. Callers hold mu.
  std::optional<int> reapLocked(DWORD waitMs) {
    if (exitStatus) return exitStatus;
    if (::WaitForSingleObject(process.get(), waitMs) != WAIT_OBJECT_0) return std::nullopt;
    // If GetExitCodeProcess fails, code stays 1.
    DWORD code = 1;
    ::GetExitCodeProcess(process.get(), &code);
    exitStatus = static_cast<int>(code);
    return exitStatus;
  }
};

Process::Process() : impl_(std::make_unique<Impl>()) {}

// A child still running when its Process is destroyed is terminated with the killed status. Its
// whole job is ended when it has one, and the destructor then waits for it before the handles
// close.
Process::~Process() {
  // A Process with no process handle has nothing to end.
  if (!impl_->process.valid()) return;
  std::lock_guard lk(impl_->mu);
  if (!impl_->reapLocked(0)) {
    if (impl_->job.valid()) {
      ::TerminateJobObject(impl_->job.get(), kKilledExitCode);
    } else {
      ::TerminateProcess(impl_->process.get(), kKilledExitCode);
    }
    // Waits without a limit, so the termination has completed and exitStatus is set before the
    // destructor returns.
    impl_->reapLocked(INFINITE);
  }
}

int Process::Pid() const { return static_cast<int>(impl_->pid); }
PipeEnd* Process::Stdin() { return impl_->in.get(); }
PipeEnd* Process::Stdout() { return impl_->out.get(); }
PipeEnd* Process::Stderr() { return impl_->err.get(); }

Result<std::unique_ptr<Process>> Process::Start(const ProcessOptions& options) {
  std::wstring program = win::Wide(options.program);
  std::wstring line;
  // The program path also becomes the first word of the command line, quoted like the arguments.
  appendQuoted(line, program);
  for (const auto& a : options.args) {
    line.push_back(L' ');
    appendQuoted(line, win::Wide(a));
  }

  // childEnds keeps the child's three handles until CreateProcess has run and is cleared right
  // after, on success and failure alike. parentEnds holds our ends as raw handles, so closeParents
  // can close them if the start fails.
  std::vector<win::Handle> childEnds;
  std::vector<HANDLE> parentEnds(3, INVALID_HANDLE_VALUE);
  auto closeParents = [&] {
    for (HANDLE h : parentEnds) {
      if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
    }
  };
  HANDLE std3[3];
  bool piped[3] = {options.pipeStdin, options.pipeStdout, options.pipeStderr};
  DWORD which[3] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
  for (int i = 0; i < 3; ++i) {
    if (piped[i]) {
      // i == 0 is stdin, which the child reads. If a later pipe fails, the parent ends made for
      // earlier streams are closed here.
      auto p = makePipe(i == 0);
      if (!p) {
        closeParents();
        return p.error();
      }
      parentEnds[static_cast<std::size_t>(i)] = p->parent;
      std3[i] = p->child;
    } else if (i == 0) {
      std3[i] = openNul(false);  // unpiped input reads nothing
    } else {
      // Unpiped output goes where ours goes, or nowhere when we have none.
      std3[i] = inheritableCopy(::GetStdHandle(which[i]));
      // When we have no handle for this stream, or duplicating it failed, the child gets NUL
      // opened for writing.
      if (std3[i] == INVALID_HANDLE_VALUE) std3[i] = openNul(true);
    }
    childEnds.emplace_back(std3[i]);
  }

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = std3[0];
  si.StartupInfo.hStdOutput = std3[1];
  si.StartupInfo.hStdError = std3[2];
  if (options.hideWindow) {
    si.StartupInfo.dwFlags |= STARTF_USESHOWWINDOW;
    si.StartupInfo.wShowWindow = SW_HIDE;
  }
  // Only the three standard handles go to the child, not every inheritable handle of ours.
  std::vector<HANDLE> inherit;
  for (HANDLE h : std3) {
    // A handle is listed once even if it fills two slots, and invalid ones are left out.
    if (h != INVALID_HANDLE_VALUE && std::find(inherit.begin(), inherit.end(), h) == inherit.end()) inherit.push_back(h);
  }
  // The first call, with no buffer, only reports the size needed for one attribute.
  SIZE_T attrSize = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &attrSize);
  std::vector<unsigned char> attrBuf(attrSize);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuf.data());
  // If either call fails, the child starts without the handle list and without
  // EXTENDED_STARTUPINFO_PRESENT. Since bInheritHandles is TRUE, it then inherits every
  // inheritable handle of ours.
  bool haveList = ::InitializeProcThreadAttributeList(attrs, 1, 0, &attrSize) &&
                  ::UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit.data(),
                                              inherit.size() * sizeof(HANDLE), nullptr, nullptr);
  if (haveList) si.lpAttributeList = attrs;

  // CREATE_SUSPENDED keeps the child from running until it has been put in its job below, so
  // nothing it starts can escape the job.
  DWORD flags = CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED | (haveList ? EXTENDED_STARTUPINFO_PRESENT : 0);
  if (options.hideWindow) flags |= CREATE_NO_WINDOW;
  // A detached child gets no console and its own process group, and it asks to leave any job we
  // are in.
  if (options.detach) flags |= DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP | CREATE_BREAKAWAY_FROM_JOB;
  std::wstring env = environmentBlock(options.extraEnv);
  PROCESS_INFORMATION pi{};
  // With lpApplicationName set, CreateProcessW does not search for the program, so options.program
  // must be a path to the file.
  BOOL started = ::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, flags, env.data(), nullptr,
                                  &si.StartupInfo, &pi);
  if (!started && options.detach && ::GetLastError() == ERROR_ACCESS_DENIED) {
    // Our own job forbids breaking away: the child then stays in it.
    flags &= ~static_cast<DWORD>(CREATE_BREAKAWAY_FROM_JOB);
    started = ::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, flags, env.data(), nullptr,
                               &si.StartupInfo, &pi);
  }
  // The error code is read before cleanup calls can change it.
  DWORD code = ::GetLastError();
  if (haveList) ::DeleteProcThreadAttributeList(attrs);
  // The child now holds its inherited copies, or it never started; either way this process's
  // references are no longer needed.
  childEnds.clear();
  if (!started) {
    closeParents();
    return win::SystemError("fork/exec " + options.program, code);
  }

  std::unique_ptr<Process> p(new Process());
  p->impl_->process.reset(pi.hProcess);
  p->impl_->pid = pi.dwProcessId;
  if (!options.detach) {
    // Unless detached, the child goes into a new job that ends all its members when the last
    // handle to the job closes.
    p->impl_->job.reset(::CreateJobObjectW(nullptr, nullptr));
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (p->impl_->job.valid()) {
      ::SetInformationJobObject(p->impl_->job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits);
      // If the child cannot be assigned, the job is dropped, and Kill and the destructor end only
      // the child itself.
      if (!::AssignProcessToJobObject(p->impl_->job.get(), pi.hProcess)) p->impl_->job.reset();
    }
  }
  ::ResumeThread(pi.hThread);
  ::CloseHandle(pi.hThread);
  // Our pipe ends are wrapped only once the child is running. For a stream that was not piped, the
  // accessor returns null.
  if (parentEnds[0] != INVALID_HANDLE_VALUE) p->impl_->in = std::make_unique<PipeEnd>(reinterpret_cast<std::intptr_t>(parentEnds[0]));
  if (parentEnds[1] != INVALID_HANDLE_VALUE) p->impl_->out = std::make_unique<PipeEnd>(reinterpret_cast<std::intptr_t>(parentEnds[1]));
  if (parentEnds[2] != INVALID_HANDLE_VALUE) p->impl_->err = std::make_unique<PipeEnd>(reinterpret_cast<std::intptr_t>(parentEnds[2]));
  return p;
}

// The unlocked wait lets Kill take mu in the meantime. The reap under the lock then finds the
// process signaled and records its code.
Result<int> Process::Wait() {
  ::WaitForSingleObject(impl_->process.get(), INFINITE);
  std::lock_guard lk(impl_->mu);
  return *impl_->reapLocked(INFINITE);
}

Result<std::optional<int>> Process::WaitFor(std::chrono::milliseconds limit) {
  // A negative limit becomes 0, which polls, and a large one is capped below INFINITE
  // (0xFFFFFFFF).
  DWORD ms = static_cast<DWORD>(std::clamp<long long>(limit.count(), 0, 0x7FFFFFFF));
  ::WaitForSingleObject(impl_->process.get(), ms);
  std::lock_guard lk(impl_->mu);
  // Reaps with no further wait. nullopt means the child was still running when the limit ran out.
  return impl_->reapLocked(0);
}

Status Process::Kill() {
  std::lock_guard lk(impl_->mu);
  // A child that has already ended reports kClosed instead of being terminated again.
  if (impl_->reapLocked(0)) return Error("os: process already finished", ErrorKind::kClosed);
  // Ending the job ends the child and everything it started. Either way the exit code is 137, the
  // same status a Linux kill gives.
  BOOL ok = impl_->job.valid() ? ::TerminateJobObject(impl_->job.get(), kKilledExitCode)
                               : ::TerminateProcess(impl_->process.get(), kKilledExitCode);
  if (!ok) return win::LastError("kill");
  return Ok();
}

}  // namespace qn::platform
