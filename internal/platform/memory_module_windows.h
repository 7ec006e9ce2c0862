// A DLL loaded from bytes in memory (a resource of the program) instead of from a file:
// the image is mapped at whatever address the system gives, relocated, linked against the
// system's DLLs and initialised the way the system loader does it. Included only by
// `*_windows.cpp`.
//
// The image is untrusted input: every offset and size in it is checked against the bytes
// given and the mapped image before use, and a malformed image is an error, never a crash.
//
// Not done, because the adapter DLL needs none of it: the module is not entered in the
// system's module list (GetModuleHandle and GetModuleFileName do not know it), threads
// started later get no DLL_THREAD_ATTACH, static thread-local data (`__declspec(thread)`)
// gets no per-thread block, and delay-load imports are left to the image's own helper.
#pragma once

#include <windows.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/util/errors/error.h"

namespace qn::platform::win {

class MemoryModule {
 public:
  // Maps the 64-bit DLL image, applies its base relocations, resolves its imports from the
  // system folder only, sets the sections' protections, registers its exception table and
  // runs its TLS callbacks and entry point (DLL_PROCESS_ATTACH). `name` names it in errors.
  static Result<std::unique_ptr<MemoryModule>> Load(std::span<const std::uint8_t> image, std::string name);

  // DLL_PROCESS_DETACH to the entry point and the TLS callbacks, then everything is released.
  ~MemoryModule();
  MemoryModule(const MemoryModule&) = delete;
  MemoryModule& operator=(const MemoryModule&) = delete;

  // GetProcAddress over the module's export table; a forwarded export is resolved in the
  // DLL it names. Not exported: an error of kind kNotFound.
  Result<void*> Proc(std::string_view name);
  Result<void*> Proc(std::uint16_t ordinal);

  // Where the image lies, and where its headers would have put it.
  void* Base() const { return base_; }
  std::uint64_t PreferredBase() const { return preferredBase_; }

 private:
  MemoryModule() = default;
  Status map(std::span<const std::uint8_t> image);
  Status relocate();
  Status link();
  Status checkExports();
  Status checkEntryPoint() const;
  Status protect();
  Status registerFunctionTable();
  Status collectTlsCallbacks();
  Status attach();
  // The TLS callbacks, then the entry point on attach; the other way round on detach.
  BOOL notify(DWORD reason);
  Result<void*> exported(std::uint32_t index, std::string_view what);
  Result<void*> forwarded(std::string_view target, std::string_view what);
  bool inImage(std::uint64_t rva, std::uint64_t size) const;
  bool inCode(std::uint64_t rva) const;
  // The NUL-terminated text at `rva`, which must end inside the image.
  std::optional<std::string_view> text(std::uint64_t rva) const;
  Error malformed(std::string_view what) const;

  std::string name_;
  std::uint8_t* base_ = nullptr;
  std::uint64_t size_ = 0;
  std::uint64_t preferredBase_ = 0;
  bool relocsStripped_ = false;
  std::uint32_t entryRva_ = 0;
  IMAGE_DATA_DIRECTORY directories_[IMAGE_NUMBEROF_DIRECTORY_ENTRIES] = {};
  std::vector<IMAGE_SECTION_HEADER> sections_;
  bool hasExports_ = false;
  IMAGE_EXPORT_DIRECTORY exports_ = {};
  std::vector<HMODULE> imports_;
  RUNTIME_FUNCTION* functionTable_ = nullptr;
  std::vector<PIMAGE_TLS_CALLBACK> tlsCallbacks_;
  bool attached_ = false;
  // DLLs that forwarded exports named, loaded on first use and kept until the unload.
  std::mutex forwardsMu_;
  std::map<std::string, HMODULE, std::less<>> forwards_;
};

// The bytes of the RCDATA resource `name` of `module` (nullptr: the program itself); they
// stay valid while the module is loaded.
Result<std::span<const std::uint8_t>> ResourceBytes(HMODULE module, const wchar_t* name);

}  // namespace qn::platform::win
