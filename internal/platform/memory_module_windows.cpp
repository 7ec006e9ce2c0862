// The in-memory DLL loader, following the PE/COFF layout: headers, section table, base
// relocations, import and export tables, exception table and TLS directory. Reads from the
// caller's bytes and from the mapped image go through checked copies, never through a
// pointer cast onto the image, so that an offset in the image cannot reach outside it.
#include "internal/platform/memory_module_windows.h"

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstring>

#include <fmt/format.h>

#include "internal/platform/win32_windows.h"

namespace qn::platform::win {
namespace {

// Copies a T out of the caller's bytes at `offset`, or returns false when fewer than sizeof(T)
// bytes remain there. Going through memcpy also means the offset needs no particular alignment.
template <class T>
bool readAt(std::span<const std::uint8_t> bytes, std::uint64_t offset, T& out) {
  // The second test subtracts instead of adding, so no sum can wrap. With 100 bytes and a 4-byte
  // T, offset 96 passes and offset 97 fails. An offset of 2^64-1 already fails the first test.
  if (offset > bytes.size() || bytes.size() - offset < sizeof(T)) return false;
  std::memcpy(&out, bytes.data() + offset, sizeof(T));
  return true;
}

// Zero is refused, and v & (v - 1) clears the lowest set bit: 0x1000 gives 0, while 0x1800 gives
// 0x1000.
bool powerOfTwo(std::uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }

// An eight-character section name fills the whole field with no NUL, so strnlen keeps the read
// inside the field.
std::string sectionName(const IMAGE_SECTION_HEADER& s) {
  const char* n = reinterpret_cast<const char*>(s.Name);
  return std::string(n, strnlen(n, IMAGE_SIZEOF_SHORT_NAME));
}

// A section's size in memory: the virtual size, or the raw size where a linker left it 0.
std::uint64_t mappedSize(const IMAGE_SECTION_HEADER& s) {
  return s.Misc.VirtualSize != 0 ? s.Misc.VirtualSize : s.SizeOfRawData;
}

// On top of read access, which every page of the image has.
constexpr std::uint8_t kWrite = 1, kExecute = 2;

// Turns the kWrite and kExecute bits into a page protection constant: 0 gives PAGE_READONLY, and
// kWrite | kExecute gives PAGE_EXECUTE_READWRITE.
DWORD protection(std::uint8_t access) {
  if (access & kExecute) return (access & kWrite) ? PAGE_EXECUTE_READWRITE : PAGE_EXECUTE_READ;
  return (access & kWrite) ? PAGE_READWRITE : PAGE_READONLY;
}

using EntryPoint = BOOL(WINAPI*)(HINSTANCE, DWORD, LPVOID);

HMODULE loadSystemLibrary(const std::string& name) {
  // Only from the system folder: a DLL planted beside the program is never taken.
  return ::LoadLibraryExA(name.c_str(), nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
}

}  // namespace

// Every format error starts with the module's name and has the kind kDecode, so a caller can tell
// a bad image from a failing system call.
Error MemoryModule::malformed(std::string_view what) const {
  return Error(fmt::format("{}: malformed DLL image: {}", name_, what), ErrorKind::kDecode);
}

// True when [rva, rva + size) lies in the mapped image. Like readAt it subtracts rather than adds.
// With size_ 0x5000 and rva 0x4FF8, size 8 passes and size 9 fails. A size of 0 passes for any rva
// up to size_.
bool MemoryModule::inImage(std::uint64_t rva, std::uint64_t size) const {
  return rva <= size_ && size <= size_ - rva;
}

// True when rva falls inside some executable section, measured with mappedSize. The entry point
// and every TLS callback are held to this.
bool MemoryModule::inCode(std::uint64_t rva) const {
  return std::any_of(sections_.begin(), sections_.end(), [&](const IMAGE_SECTION_HEADER& s) {
    return (s.Characteristics & IMAGE_SCN_MEM_EXECUTE) && rva >= s.VirtualAddress &&
           rva - s.VirtualAddress < mappedSize(s);
  });
}

// Only the start needs checking here. memchr looks no further than the image's end, so text with
// no NUL before that end is refused. The view points into the mapped image and stays valid as long
// as the module does.
std::optional<std::string_view> MemoryModule::text(std::uint64_t rva) const {
  if (rva >= size_) return std::nullopt;
  const char* start = reinterpret_cast<const char*>(base_ + rva);
  const void* nul = std::memchr(start, 0, size_ - rva);
  if (nul == nullptr) return std::nullopt;
  return std::string_view(start, static_cast<const char*>(nul) - start);
}

// Each step runs only if every earlier one succeeded, and the order matters. Relocation runs
// before link writes the import slots and before the TLS callback addresses are read. protect
// follows the last write into the image. attach runs the module's own code only once everything
// else is in place.
Result<std::unique_ptr<MemoryModule>> MemoryModule::Load(std::span<const std::uint8_t> image, std::string name) {
  // new is used instead of make_unique because the constructor is private.
  std::unique_ptr<MemoryModule> m(new MemoryModule);
  m->name_ = std::move(name);
  // No step undoes its own work: the destructor releases whatever was reached.
  Status s = m->map(image);
  if (s.ok()) s = m->checkEntryPoint();
  if (s.ok()) s = m->relocate();
  if (s.ok()) s = m->link();
  if (s.ok()) s = m->checkExports();
  if (s.ok()) s = m->collectTlsCallbacks();
  if (s.ok()) s = m->registerFunctionTable();
  if (s.ok()) s = m->protect();
  if (s.ok()) s = m->attach();
  // Returning here drops m, and its destructor releases whatever the failed load had reached.
  if (!s.ok()) return s.error();
  return m;
}

// Checks the headers and section table against the caller's bytes. It then copies the headers, and
// each section's file data, into a fresh read-write allocation of SizeOfImage bytes.
Status MemoryModule::map(std::span<const std::uint8_t> image) {
  IMAGE_DOS_HEADER dos;
  if (!readAt(image, 0, dos)) return malformed("truncated DOS header");
  if (dos.e_magic != IMAGE_DOS_SIGNATURE) return malformed("no MZ signature");
  // A negative offset turns into one past any image.
  std::uint64_t nt = static_cast<std::uint32_t>(dos.e_lfanew);
  DWORD signature = 0;
  IMAGE_FILE_HEADER file;
  if (!readAt(image, nt, signature) || !readAt(image, nt + sizeof signature, file)) {
    return malformed("truncated PE header");
  }
  if (signature != IMAGE_NT_SIGNATURE) return malformed("no PE signature");
  if (file.Machine != IMAGE_FILE_MACHINE_AMD64) return malformed(fmt::format("machine {:#x} is not x64", file.Machine));
  if (!(file.Characteristics & IMAGE_FILE_EXECUTABLE_IMAGE) || !(file.Characteristics & IMAGE_FILE_DLL)) {
    return malformed("not a DLL");
  }
  // File offset of the optional header, just past the 4-byte signature and the file header.
  std::uint64_t optional = nt + sizeof signature + sizeof file;
  constexpr std::size_t fixedPart = offsetof(IMAGE_OPTIONAL_HEADER64, DataDirectory);
  // The declared optional header must lie wholly within the bytes, and it must at least reach the
  // data directories.
  if (optional > image.size() || image.size() - optional < file.SizeOfOptionalHeader) {
    return malformed("truncated optional header");
  }
  if (file.SizeOfOptionalHeader < fixedPart) return malformed("optional header too short");
  // Zero-filled, so when a short optional header declares fewer directories, the rest of the copy
  // stays zero.
  IMAGE_OPTIONAL_HEADER64 header{};
  std::memcpy(&header, image.data() + optional, std::min<std::size_t>(file.SizeOfOptionalHeader, sizeof header));
  if (header.Magic != IMAGE_NT_OPTIONAL_HDR64_MAGIC) return malformed("not a PE32+ image");
  // A directory is taken only if NumberOfRvaAndSizes counts it and the header actually holds it.
  // The rest stay zero in directories_, and the later steps read that as absent. For example, a
  // 0xF0-byte header holds (0xF0 - 0x70) / 8 = 16 entries.
  std::size_t directories = std::min<std::size_t>(
      {header.NumberOfRvaAndSizes, (file.SizeOfOptionalHeader - fixedPart) / sizeof(IMAGE_DATA_DIRECTORY),
       IMAGE_NUMBEROF_DIRECTORY_ENTRIES});
  std::copy_n(header.DataDirectory, directories, directories_);
  if (!powerOfTwo(header.SectionAlignment) || !powerOfTwo(header.FileAlignment)) {
    return malformed("section or file alignment is not a power of two");
  }
  // SizeOfImage becomes the bound for every later RVA check made through inImage and text.
  size_ = header.SizeOfImage;
  // The headers are copied into the mapping below, so they must fit both the image and the
  // caller's bytes.
  if (header.SizeOfHeaders == 0 || header.SizeOfHeaders > size_) return malformed("headers larger than the image");
  if (header.SizeOfHeaders > image.size()) return malformed("truncated headers");

  std::uint64_t table = optional + file.SizeOfOptionalHeader;
  std::uint64_t tableSize = std::uint64_t{file.NumberOfSections} * sizeof(IMAGE_SECTION_HEADER);
  if (table > image.size() || image.size() - table < tableSize) return malformed("truncated section table");
  // The table has to end within SizeOfHeaders, which is the part of the file copied into the
  // mapping.
  if (table + tableSize > header.SizeOfHeaders) return malformed("section table outside the headers");
  sections_.resize(file.NumberOfSections);
  std::memcpy(sections_.data(), image.data() + table, tableSize);
  // Each section's memory range must fit the image. The bytes copied from the file, at most the
  // mapped size, must lie within the caller's bytes. A section with no raw data needs no file
  // range.
  for (const auto& s : sections_) {
    std::uint64_t mapped = mappedSize(s);
    if (!inImage(s.VirtualAddress, mapped)) {
      return malformed(fmt::format("section {} lies outside the image's {} bytes", sectionName(s), size_));
    }
    // File data beyond the mapped size is not copied, so one section's raw data cannot spill into
    // the next section's memory.
    std::uint64_t raw = std::min<std::uint64_t>(s.SizeOfRawData, mapped);
    if (raw > 0 && (s.PointerToRawData > image.size() || image.size() - s.PointerToRawData < raw)) {
      return malformed(fmt::format("section {} runs past the end of the image's {} bytes", sectionName(s), image.size()));
    }
  }
  entryRva_ = header.AddressOfEntryPoint;
  preferredBase_ = header.ImageBase;
  // Kept for relocate, which refuses an image that has no relocations and has landed away from its
  // preferred base.
  relocsStripped_ = (file.Characteristics & IMAGE_FILE_RELOCS_STRIPPED) != 0;

  // Wherever the system puts it: the relocations make any base work.
  base_ = static_cast<std::uint8_t*>(::VirtualAlloc(nullptr, size_, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
  // Committed pages start zeroed, so any part of a section beyond its file data reads as zero.
  if (base_ == nullptr) return SystemError(fmt::format("{}: allocate {} bytes for the image", name_, size_), ::GetLastError());
  std::memcpy(base_, image.data(), header.SizeOfHeaders);
  for (const auto& s : sections_) {
    std::uint64_t raw = std::min<std::uint64_t>(s.SizeOfRawData, mappedSize(s));
    if (raw > 0) std::memcpy(base_ + s.VirtualAddress, image.data() + s.PointerToRawData, raw);
  }
  return Ok();
}

// An entry point of 0 means the DLL has none; notify then skips it.
Status MemoryModule::checkEntryPoint() const {
  if (entryRva_ != 0 && !inCode(entryRva_)) return malformed("entry point outside the image's code");
  return Ok();
}

Status MemoryModule::relocate() {
  const auto& dir = directories_[IMAGE_DIRECTORY_ENTRY_BASERELOC];
  // Taken modulo 2^64, so adding it back works whether the image landed above or below its
  // preferred base. At the preferred base the delta is 0 and every entry leaves its value as it
  // was.
  std::uint64_t delta = reinterpret_cast<std::uintptr_t>(base_) - preferredBase_;
  if (dir.VirtualAddress == 0 || dir.Size == 0) {
    if (delta != 0 && relocsStripped_) return malformed("no relocations, and it cannot stay at its preferred base");
    return Ok();
  }
  if (!inImage(dir.VirtualAddress, dir.Size)) return malformed("relocation table outside the image");
  // The table is walked even when the image landed at its preferred base, so that a broken
  // table is refused wherever the image lands.
  std::uint64_t at = dir.VirtualAddress;
  std::uint64_t end = at + dir.Size;
  // Each block covers one page: an 8-byte header with the page RVA and the block size, then 2-byte
  // entries. A tail shorter than one header ends the walk.
  while (end - at >= sizeof(IMAGE_BASE_RELOCATION)) {
    IMAGE_BASE_RELOCATION block;
    std::memcpy(&block, base_ + at, sizeof block);
    // A size below the header could never move the walk forward, and a size past the end would
    // read outside the directory.
    if (block.SizeOfBlock < sizeof block || block.SizeOfBlock > end - at) {
      return malformed(fmt::format("relocation block at {:#x} of {} bytes is out of range", at, block.SizeOfBlock));
    }
    // For example, SizeOfBlock 16 gives (16 - 8) / 2 = 4 entries.
    std::uint64_t entries = (block.SizeOfBlock - sizeof block) / sizeof(WORD);
    for (std::uint64_t i = 0; i < entries; ++i) {
      WORD entry;
      std::memcpy(&entry, base_ + at + sizeof block + i * sizeof entry, sizeof entry);
      // The top 4 bits of an entry are its type and the low 12 bits its offset in the page. Entry
      // 0xA010 in the block for page 0x1000 is a DIR64 entry at RVA 0x1010.
      std::uint64_t target = std::uint64_t{block.VirtualAddress} + (entry & 0x0FFF);
      switch (entry >> 12) {
        case IMAGE_REL_BASED_ABSOLUTE:  // padding
          break;
        case IMAGE_REL_BASED_DIR64: {
          if (!inImage(target, sizeof(std::uint64_t))) {
            return malformed(fmt::format("relocation at {:#x} outside the image", target));
          }
          std::uint64_t v;
          std::memcpy(&v, base_ + target, sizeof v);
          // The 8-byte address at the target moves by the full delta.
          v += delta;
          std::memcpy(base_ + target, &v, sizeof v);
          break;
        }
        case IMAGE_REL_BASED_HIGHLOW: {
          if (!inImage(target, sizeof(std::uint32_t))) {
            return malformed(fmt::format("relocation at {:#x} outside the image", target));
          }
          std::uint32_t v;
          std::memcpy(&v, base_ + target, sizeof v);
          // Only the low 32 bits of the delta apply to a 32-bit field.
          v += static_cast<std::uint32_t>(delta);
          std::memcpy(base_ + target, &v, sizeof v);
          break;
        }
        // Any other type stops the load, including types that are valid only for other machines.
        default:
          return malformed(fmt::format("relocation type {} is not one of a 64-bit image", entry >> 12));
      }
    }
    at += block.SizeOfBlock;
  }
  return Ok();
}

// Walks the import descriptors until one has Name 0. It loads each named DLL from the system
// folder and writes each resolved function address into that descriptor's address table in the
// image.
Status MemoryModule::link() {
  const auto& dir = directories_[IMAGE_DIRECTORY_ENTRY_IMPORT];
  if (dir.VirtualAddress == 0 || dir.Size == 0) return Ok();
  // dir.Size does not bound this walk; each descriptor is only checked to lie inside the image
  // before it is read.
  for (std::uint64_t at = dir.VirtualAddress;; at += sizeof(IMAGE_IMPORT_DESCRIPTOR)) {
    IMAGE_IMPORT_DESCRIPTOR desc;
    if (!inImage(at, sizeof desc)) return malformed("import table runs past the image");
    std::memcpy(&desc, base_ + at, sizeof desc);
    if (desc.Name == 0) break;
    auto dll = text(desc.Name);
    if (!dll || dll->empty()) return malformed("import library name outside the image");
    if (desc.FirstThunk == 0) return malformed(fmt::format("imports from {} have no address table", *dll));
    HMODULE library = loadSystemLibrary(std::string(*dll));
    if (library == nullptr) {
      return SystemError(fmt::format("{}: load its import library {}", name_, *dll), ::GetLastError(),
                         ErrorKind::kNotFound);
    }
    // Recorded before its functions are resolved, so a later failure still has the destructor free
    // it.
    imports_.push_back(library);
    // The lookup table names the imports; the address table receives them. Old linkers
    // left the lookup table out and named them in the address table itself.
    std::uint64_t lookup = desc.OriginalFirstThunk != 0 ? desc.OriginalFirstThunk : desc.FirstThunk;
    // The lookup and address tables run side by side, one 8-byte slot per import, and end at a
    // zero lookup slot.
    for (std::uint64_t i = 0;; ++i) {
      std::uint64_t from = lookup + i * sizeof(std::uint64_t);
      std::uint64_t to = std::uint64_t{desc.FirstThunk} + i * sizeof(std::uint64_t);
      if (!inImage(from, sizeof(std::uint64_t)) || !inImage(to, sizeof(std::uint64_t))) {
        return malformed(fmt::format("imports from {} run past the image", *dll));
      }
      std::uint64_t thunk;
      std::memcpy(&thunk, base_ + from, sizeof thunk);
      if (thunk == 0) break;
      FARPROC fn = nullptr;
      std::string what;
      // The top bit marks an import by ordinal, with the ordinal in the low 16 bits. Otherwise the
      // low 31 bits are the RVA of a hint/name entry.
      if (IMAGE_SNAP_BY_ORDINAL64(thunk)) {
        auto ordinal = static_cast<WORD>(IMAGE_ORDINAL64(thunk));
        what = fmt::format("ordinal {}", ordinal);
        fn = ::GetProcAddress(library, MAKEINTRESOURCEA(ordinal));
      } else {
        // IMAGE_IMPORT_BY_NAME: a two-byte hint, then the name.
        auto symbol = text((thunk & 0x7FFFFFFF) + sizeof(WORD));
        if (!symbol) return malformed(fmt::format("an import name of {} lies outside the image", *dll));
        what = std::string(*symbol);
        fn = ::GetProcAddress(library, what.c_str());
      }
      if (fn == nullptr) {
        return Error(fmt::format("{}: imports {} from {}, which does not export it", name_, what, *dll),
                     ErrorKind::kNotFound);
      }
      auto address = reinterpret_cast<std::uintptr_t>(fn);
      // Overwrites the slot that the module's code calls through. This happens before protect,
      // while the whole image is still writable.
      std::memcpy(base_ + to, &address, sizeof address);
    }
  }
  return Ok();
}

// Copies the export directory into exports_ and checks its three arrays against the image once,
// here. After that, Proc and exported can read the array slots without checking them again.
Status MemoryModule::checkExports() {
  const auto& dir = directories_[IMAGE_DIRECTORY_ENTRY_EXPORT];
  if (dir.VirtualAddress == 0 || dir.Size == 0) return Ok();
  if (!inImage(dir.VirtualAddress, sizeof exports_)) return malformed("export directory outside the image");
  std::memcpy(&exports_, base_ + dir.VirtualAddress, sizeof exports_);
  // The counts are widened to 64 bits before multiplying, so a huge count cannot wrap around to a
  // small size.
  if (!inImage(exports_.AddressOfFunctions, std::uint64_t{exports_.NumberOfFunctions} * sizeof(DWORD)) ||
      !inImage(exports_.AddressOfNames, std::uint64_t{exports_.NumberOfNames} * sizeof(DWORD)) ||
      !inImage(exports_.AddressOfNameOrdinals, std::uint64_t{exports_.NumberOfNames} * sizeof(WORD))) {
    return malformed("export table outside the image");
  }
  // Set only once all three arrays fit. Without it, both Proc overloads report every name and
  // ordinal as not exported.
  hasExports_ = true;
  return Ok();
}

// Reads the callback array that the TLS directory points to, checks that each entry lies in an
// executable section, and keeps the addresses for notify.
Status MemoryModule::collectTlsCallbacks() {
  const auto& dir = directories_[IMAGE_DIRECTORY_ENTRY_TLS];
  if (dir.VirtualAddress == 0 || dir.Size == 0) return Ok();
  IMAGE_TLS_DIRECTORY64 tls;
  if (!inImage(dir.VirtualAddress, sizeof tls)) return malformed("TLS directory outside the image");
  std::memcpy(&tls, base_ + dir.VirtualAddress, sizeof tls);
  if (tls.AddressOfCallBacks == 0) return Ok();
  // The directory holds addresses, which the relocations have moved with the image.
  auto base = reinterpret_cast<std::uintptr_t>(base_);
  // After relocation AddressOfCallBacks is an absolute address, so subtracting the real base gives
  // an RVA. An address below the base wraps to a huge value, which inImage refuses.
  for (std::uint64_t at = tls.AddressOfCallBacks - base;; at += sizeof(std::uint64_t)) {
    std::uint64_t callback;
    if (!inImage(at, sizeof callback)) return malformed("TLS callback list outside the image");
    std::memcpy(&callback, base_ + at, sizeof callback);
    // The array ends at its first null entry.
    if (callback == 0) break;
    if (!inCode(callback - base)) return malformed("TLS callback outside the image's code");
    tlsCallbacks_.push_back(reinterpret_cast<PIMAGE_TLS_CALLBACK>(static_cast<std::uintptr_t>(callback)));
  }
  return Ok();
}

// Checks every RUNTIME_FUNCTION entry, then hands the table to the system where it lies in the
// image, so the unwinder can find unwind data for the module's code.
Status MemoryModule::registerFunctionTable() {
  const auto& dir = directories_[IMAGE_DIRECTORY_ENTRY_EXCEPTION];
  // A directory smaller than one entry is treated as having none.
  if (dir.VirtualAddress == 0 || dir.Size < sizeof(RUNTIME_FUNCTION)) return Ok();
  if (!inImage(dir.VirtualAddress, dir.Size)) return malformed("exception table outside the image");
  // Trailing bytes that don't make a whole 12-byte entry are ignored: a Size of 0x32 gives 4
  // entries.
  DWORD count = dir.Size / sizeof(RUNTIME_FUNCTION);
  // The unwinder trusts these entries when an exception passes through the module.
  for (DWORD i = 0; i < count; ++i) {
    RUNTIME_FUNCTION f;
    std::memcpy(&f, base_ + dir.VirtualAddress + std::uint64_t{i} * sizeof f, sizeof f);
    // The low bit of UnwindData can mark an indirect entry, so it is masked off before the RVA
    // check.
    if (f.BeginAddress > f.EndAddress || !inImage(f.BeginAddress, f.EndAddress - f.BeginAddress) ||
        !inImage(f.UnwindData & ~DWORD{RUNTIME_FUNCTION_INDIRECT}, sizeof(DWORD))) {
      return malformed(fmt::format("exception table entry {} outside the image", i));
    }
  }
  auto* table = reinterpret_cast<RUNTIME_FUNCTION*>(base_ + dir.VirtualAddress);
  // The entries' RVAs are relative to the base passed here, so they need no rewriting.
  if (!::RtlAddFunctionTable(table, count, reinterpret_cast<DWORD64>(base_))) {
    return Error(fmt::format("{}: the system refused its exception table", name_), ErrorKind::kIo);
  }
  // Recorded only after the system accepted the table, so the destructor deletes only a table that
  // was registered.
  functionTable_ = table;
  return Ok();
}

// Gives each page of the image the widest access that any section on it asks for. The result is
// then applied in runs of equal pages.
Status MemoryModule::protect() {
  SYSTEM_INFO info;
  ::GetSystemInfo(&info);
  std::uint64_t page = info.dwPageSize;
  // Sections that share a page get what each of them needs. Every page stays readable: the
  // export lookups read the image after this, and an image could leave the flag off.
  std::vector<std::uint8_t> access((size_ + page - 1) / page, 0);
  for (const auto& s : sections_) {
    std::uint64_t mapped = mappedSize(s);
    if (mapped == 0) continue;
    std::uint8_t want = ((s.Characteristics & IMAGE_SCN_MEM_WRITE) ? kWrite : 0) |
                        ((s.Characteristics & IMAGE_SCN_MEM_EXECUTE) ? kExecute : 0);
    // Marks every page the section touches, even partly: VirtualAddress 0x1000 with 0x1800 bytes
    // marks pages 1 and 2.
    for (std::uint64_t p = s.VirtualAddress / page; p <= (s.VirtualAddress + mapped - 1) / page; ++p) {
      access[p] |= want;
    }
  }
  // Neighbouring pages with equal access share one VirtualProtect call, so access 0, 2, 2, 1 makes
  // three calls.
  for (std::size_t p = 0; p < access.size();) {
    std::size_t q = p;
    while (q < access.size() && access[q] == access[p]) ++q;
    DWORD old = 0;
    if (!::VirtualProtect(base_ + p * page, (q - p) * page, protection(access[p]), &old)) {
      return SystemError(fmt::format("{}: protect its sections", name_), ::GetLastError());
    }
    p = q;
  }
  ::FlushInstructionCache(::GetCurrentProcess(), base_, size_);
  return Ok();
}

// Builds the entry point from its RVA only when there is one. Every call passes the image base as
// the module handle.
BOOL MemoryModule::notify(DWORD reason) {
  auto entry = entryRva_ != 0 ? reinterpret_cast<EntryPoint>(reinterpret_cast<std::uintptr_t>(base_ + entryRva_))
                              : nullptr;
  auto instance = reinterpret_cast<HINSTANCE>(base_);
  if (reason == DLL_PROCESS_ATTACH) {
    for (auto callback : tlsCallbacks_) callback(instance, reason, nullptr);
    // On attach only the entry point's answer counts. The TLS callbacks' results are ignored, and
    // a module with no entry point always attaches.
    return entry != nullptr ? entry(instance, reason, nullptr) : TRUE;
  }
  // On detach the entry point goes first and the TLS callbacks follow, the reverse of attach;
  // nothing can refuse here.
  if (entry != nullptr) entry(instance, reason, nullptr);
  for (auto callback : tlsCallbacks_) callback(instance, reason, nullptr);
  return TRUE;
}

Status MemoryModule::attach() {
  if (!notify(DLL_PROCESS_ATTACH)) {
    // As the system loader does when an entry point refuses: detach at once, then unload.
    notify(DLL_PROCESS_DETACH);
    return Error(fmt::format("{}: its entry point refused to attach", name_), ErrorKind::kGeneric);
  }
  // Set only on success, so the destructor sends no second detach after a refused attach.
  attached_ = true;
  return Ok();
}

// Releases things in the reverse order of Load. Detach comes first, while the imports, the
// forwarded DLLs and the exception table still exist. Then come the table, the DLLs, and last the
// image memory.
MemoryModule::~MemoryModule() {
  if (attached_) notify(DLL_PROCESS_DETACH);
  if (functionTable_ != nullptr) ::RtlDeleteFunctionTable(functionTable_);
  for (auto& [dll, library] : forwards_) ::FreeLibrary(library);
  // Import DLLs are freed in the reverse of the order they were loaded in.
  for (auto it = imports_.rbegin(); it != imports_.rend(); ++it) ::FreeLibrary(*it);
  if (base_ != nullptr) ::VirtualFree(base_, 0, MEM_RELEASE);
}

// Scans the export names one by one, comparing each in full. The first match's slot in the
// name-ordinal array gives an index into the function array.
Result<void*> MemoryModule::Proc(std::string_view name) {
  for (DWORD i = 0; hasExports_ && i < exports_.NumberOfNames; ++i) {
    DWORD nameRva;
    std::memcpy(&nameRva, base_ + exports_.AddressOfNames + std::uint64_t{i} * sizeof nameRva, sizeof nameRva);
    auto exportName = text(nameRva);
    if (!exportName) return malformed("export name outside the image");
    if (*exportName != name) continue;
    WORD index;
    std::memcpy(&index, base_ + exports_.AddressOfNameOrdinals + std::uint64_t{i} * sizeof index, sizeof index);
    // That index is already relative to the ordinal base. exported still checks it, because the
    // name-ordinal array can hold any value.
    return exported(index, name);
  }
  return Error(fmt::format("{} does not export {}", name_, name), ErrorKind::kNotFound);
}

// Ordinals are offset by the directory's Base: with Base 1, ordinal 7 is index 6 and ordinal 0 is
// refused.
Result<void*> MemoryModule::Proc(std::uint16_t ordinal) {
  std::string what = fmt::format("ordinal {}", ordinal);
  if (!hasExports_ || ordinal < exports_.Base || ordinal - exports_.Base >= exports_.NumberOfFunctions) {
    return Error(fmt::format("{} does not export {}", name_, what), ErrorKind::kNotFound);
  }
  return exported(ordinal - exports_.Base, what);
}

// Turns a function-array index into an address inside the image. When that address falls within
// the export directory, it resolves to another DLL's export instead.
Result<void*> MemoryModule::exported(std::uint32_t index, std::string_view what) {
  if (index >= exports_.NumberOfFunctions) return malformed(fmt::format("export {} has no address", what));
  DWORD rva;
  std::memcpy(&rva, base_ + exports_.AddressOfFunctions + std::uint64_t{index} * sizeof rva, sizeof rva);
  // A zero slot is a gap in the ordinal range, and it is reported the same way as a missing name.
  if (rva == 0) return Error(fmt::format("{} does not export {}", name_, what), ErrorKind::kNotFound);
  // An address inside the export directory is a forwarder: "DLL.name" or "DLL.#ordinal".
  const auto& dir = directories_[IMAGE_DIRECTORY_ENTRY_EXPORT];
  // With the directory at 0x3000 and size 0x200, rva 0x3150 is a forwarder string and rva 0x1200
  // is code.
  if (rva >= dir.VirtualAddress && rva - dir.VirtualAddress < dir.Size) {
    auto target = text(rva);
    if (!target) return malformed(fmt::format("forwarder of {} outside the image", what));
    return forwarded(*target, what);
  }
  if (!inImage(rva, 1)) return malformed(fmt::format("export {} outside the image", what));
  return static_cast<void*>(base_ + rva);
}

// Splits "DLL.symbol" at its last dot and loads the DLL once per module from the system folder.
// The symbol is then looked up there by name, or by "#ordinal".
Result<void*> MemoryModule::forwarded(std::string_view target, std::string_view what) {
  auto dot = target.rfind('.');
  // Refused when there is no dot, when the DLL part is empty (".x") or when the symbol is empty
  // ("x.").
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == target.size()) {
    return malformed(fmt::format("export {} forwards to \"{}\", not to a DLL's export", what, target));
  }
  // "KERNEL32.GetCurrentProcessId" gives "KERNEL32.dll" and "GetCurrentProcessId".
  std::string dll = std::string(target.substr(0, dot)) + ".dll";
  std::string symbol(target.substr(dot + 1));
  HMODULE library = nullptr;
  {
    // Proc may run on several threads at once; the lock keeps two lookups from both loading the
    // same DLL into forwards_. GetProcAddress runs after the lock is released.
    std::lock_guard lk(forwardsMu_);
    if (auto it = forwards_.find(dll); it != forwards_.end()) {
      library = it->second;
    } else {
      library = loadSystemLibrary(dll);
      if (library == nullptr) {
        return SystemError(fmt::format("{}: load {}, to which its export {} forwards", name_, dll, what),
                           ::GetLastError(), ErrorKind::kNotFound);
      }
      forwards_.emplace(dll, library);
    }
  }
  FARPROC fn = nullptr;
  if (symbol[0] == '#') {
    unsigned ordinal = 0;
    auto [end, ec] = std::from_chars(symbol.data() + 1, symbol.data() + symbol.size(), ordinal);
    // Everything after the '#' must be decimal digits giving 1 to 65535. "#12" is ordinal 12,
    // while "#0", "#70000" and "#12a" are refused.
    if (ec != std::errc() || end != symbol.data() + symbol.size() || ordinal == 0 || ordinal > 0xFFFF) {
      return malformed(fmt::format("export {} forwards to \"{}\", not to an ordinal", what, target));
    }
    fn = ::GetProcAddress(library, MAKEINTRESOURCEA(ordinal));
  } else {
    fn = ::GetProcAddress(library, symbol.c_str());
  }
  if (fn == nullptr) {
    return Error(fmt::format("{}: its export {} forwards to {}, which {} does not export", name_, what, target, dll),
                 ErrorKind::kNotFound);
  }
  return reinterpret_cast<void*>(fn);
}

// Finds the named RCDATA resource and returns a view of its bytes where they lie, without copying
// them.
Result<std::span<const std::uint8_t>> ResourceBytes(HMODULE module, const wchar_t* name) {
  HRSRC found = ::FindResourceW(module, name, RT_RCDATA);
  if (found == nullptr) {
    return SystemError(fmt::format("find the resource {}", Utf8(name)), ::GetLastError(), ErrorKind::kNotFound);
  }
  HGLOBAL loaded = ::LoadResource(module, found);
  const void* bytes = loaded != nullptr ? ::LockResource(loaded) : nullptr;
  DWORD size = ::SizeofResource(module, found);
  // A resource of zero bytes fails too, just like one that could not be loaded or locked.
  if (bytes == nullptr || size == 0) return LastError(fmt::format("load the resource {}", Utf8(name)));
  return std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(bytes), size);
}

}  // namespace qn::platform::win
