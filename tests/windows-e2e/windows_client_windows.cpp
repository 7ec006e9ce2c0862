// The Windows side of the manager's run under Wine: what the desktop program and an
// administrator would do on the machine, for the test on the Linux side to drive.
//   add-root <pem file>      every certificate of the file into the machine's root store
//   command <n> <file>       the command n with the file's text as its parameter, on the
//                            command pipe, as the desktop program sends it
//   info-pipe                the info pipe's records, one a line on standard output, until
//                            the pipe ends
//   adapter <name>           the adapter's peers as the adapter DLL holds them, one a line
//                            ("<public key> <allowed IP>,..."), read through the DLL this
//                            program carries
//   service-config <name>    the service's command line and start type, one a line
//   lacks <call> ...         of the IP helper calls named, those this system only has as a
//                            stub that ends the process, one a line (each is tried in a
//                            child process of its own)
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <wincrypt.h>
#include <iphlpapi.h>
#include <netioapi.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "internal/client/ipc/pipe_records.h"
#include "internal/client/ipc/pipes.h"
#include "internal/util/json/codec.h"
#include "internal/platform/named_pipe.h"
#include "internal/platform/wireguard_device.h"
#include "internal/util/types/base64.h"

namespace {

int addRoot(const char* path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  std::string pem = text.str();
  HCERTSTORE store = ::CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"ROOT");
  if (store == nullptr) {
    std::fprintf(stderr, "open the machine's root store: %lu\n", ::GetLastError());
    return 1;
  }
  int added = 0;
  for (std::size_t at = pem.find("-----BEGIN CERTIFICATE-----"); at != std::string::npos;
       at = pem.find("-----BEGIN CERTIFICATE-----", at + 1)) {
    std::size_t end = pem.find("-----END CERTIFICATE-----", at);
    if (end == std::string::npos) break;
    std::string one = pem.substr(at, end + 25 - at);
    DWORD size = 0;
    if (!::CryptStringToBinaryA(one.c_str(), static_cast<DWORD>(one.size()), CRYPT_STRING_BASE64HEADER, nullptr, &size,
                                nullptr, nullptr)) {
      break;
    }
    std::vector<BYTE> der(size);
    ::CryptStringToBinaryA(one.c_str(), static_cast<DWORD>(one.size()), CRYPT_STRING_BASE64HEADER, der.data(), &size,
                           nullptr, nullptr);
    if (!::CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(), size, CERT_STORE_ADD_REPLACE_EXISTING,
                                            nullptr)) {
      std::fprintf(stderr, "add a certificate: %lu\n", ::GetLastError());
      ::CertCloseStore(store, 0);
      return 1;
    }
    ++added;
  }
  ::CertCloseStore(store, 0);
  if (added == 0) {
    std::fprintf(stderr, "no certificate in %s\n", path);
    return 1;
  }
  return 0;
}

// The service opens its pipes a moment after it reports running: a few tries.
qn::Result<std::shared_ptr<qn::platform::PipeConnection>> dial(const char* name) {
  auto conn = qn::platform::DialPipe(name);
  for (int i = 0; i < 600 && !conn.ok(); ++i) {
    ::Sleep(100);
    conn = qn::platform::DialPipe(name);
  }
  return conn;
}

int command(const char* number, const char* path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  qn::ipc::CommandMessage message;
  message.Command_ = static_cast<qn::ipc::Command>(std::atoi(number));
  message.Param = text.str();
  auto encoded = qn::json::Marshal(message);
  if (!encoded.ok()) return 1;
  auto conn = dial(qn::ipc::kCommandPipe);
  if (!conn.ok()) {
    std::fprintf(stderr, "dial the command pipe: %s\n", conn.error().Text().c_str());
    return 1;
  }
  if (auto s = (*conn)->Write(*encoded); !s.ok()) {
    std::fprintf(stderr, "write the command: %s\n", s.error().Text().c_str());
    return 1;
  }
  // The service takes one event per second: the connection stays until it has read it.
  ::Sleep(3000);
  return 0;
}

int infoPipe() {
  auto conn = dial(qn::ipc::kInfoPipe);
  if (!conn.ok()) {
    std::fprintf(stderr, "dial the info pipe: %s\n", conn.error().Text().c_str());
    return 1;
  }
  qn::ipc::JsonStreamSplitter splitter(1 << 20);
  std::uint8_t buf[4096];
  while (true) {
    while (auto record = splitter.Next()) {
      for (char& c : *record) {
        if (c == '\n' || c == '\r') c = ' ';
      }
      std::printf("%s\n", record->c_str());
      std::fflush(stdout);
    }
    auto n = (*conn)->Read(buf);
    if (!n.ok()) return 0;
    if (!splitter.Feed(std::string_view(reinterpret_cast<const char*>(buf), *n))) {
      std::fprintf(stderr, "a record over the size limit\n");
      return 1;
    }
  }
}

int adapter(const char* name) {
  auto dev = qn::platform::NewWireGuardControl()->ReadDevice(name);
  if (!dev.ok()) {
    std::fprintf(stderr, "%s\n", dev.error().Text().c_str());
    return 1;
  }
  for (const auto& peer : dev->peers) {
    std::string ips;
    for (const auto& p : peer.allowedIps) ips += (ips.empty() ? "" : ",") + p.String();
    std::printf("%s %s\n", qn::Base64Encode(peer.publicKey.data(), peer.publicKey.size()).c_str(), ips.c_str());
  }
  return 0;
}

int serviceConfig(const char* name) {
  SC_HANDLE scm = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  SC_HANDLE service = scm ? ::OpenServiceA(scm, name, SERVICE_QUERY_CONFIG) : nullptr;
  std::vector<unsigned char> buf(8192);
  DWORD need = 0;
  auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGA*>(buf.data());
  bool ok = service != nullptr && ::QueryServiceConfigA(service, config, static_cast<DWORD>(buf.size()), &need);
  if (ok) std::printf("%s\n%lu\n", config->lpBinaryPathName, config->dwStartType);
  else std::fprintf(stderr, "query the configuration of %s: %lu\n", name, ::GetLastError());
  if (service) ::CloseServiceHandle(service);
  if (scm) ::CloseServiceHandle(scm);
  return ok ? 0 : 1;
}

// One call with arguments that change nothing: a LUID no interface has.
int call(const std::string& name) {
  NET_LUID none{};
  none.Value = 0xFFFF000000000000ULL;
  if (name == "InitializeUnicastIpAddressEntry") {
    MIB_UNICASTIPADDRESS_ROW row;
    ::InitializeUnicastIpAddressEntry(&row);
  } else if (name == "CreateUnicastIpAddressEntry") {
    MIB_UNICASTIPADDRESS_ROW row{};
    row.InterfaceLuid = none;
    row.Address.si_family = AF_INET;
    (void)::CreateUnicastIpAddressEntry(&row);
  } else if (name == "InitializeIpInterfaceEntry") {
    MIB_IPINTERFACE_ROW row;
    ::InitializeIpInterfaceEntry(&row);
  } else if (name == "GetIpInterfaceEntry") {
    MIB_IPINTERFACE_ROW row{};
    row.Family = AF_INET;
    row.InterfaceLuid = none;
    (void)::GetIpInterfaceEntry(&row);
  } else {
    return 2;
  }
  return 0;
}

// Wine's stub of a call it lacks raises this exception, which ends the process.
constexpr DWORD kStubException = 0x80000100;

LONG CALLBACK onException(EXCEPTION_POINTERS* e) {
  if (e->ExceptionRecord->ExceptionCode == kStubException) ::ExitProcess(3);
  return EXCEPTION_CONTINUE_SEARCH;
}

int lacks(int argc, char** argv) {
  char self[MAX_PATH];
  ::GetModuleFileNameA(nullptr, self, sizeof self);
  for (int i = 0; i < argc; ++i) {
    std::string command = std::string("\"") + self + "\" call " + argv[i];
    STARTUPINFOA si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!::CreateProcessA(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
      std::fprintf(stderr, "start %s: %lu\n", command.c_str(), ::GetLastError());
      return 1;
    }
    ::WaitForSingleObject(pi.hProcess, INFINITE);
    DWORD code = 0;
    ::GetExitCodeProcess(pi.hProcess, &code);
    ::CloseHandle(pi.hThread);
    ::CloseHandle(pi.hProcess);
    if (code == 3) std::printf("%s\n", argv[i]);
    if (code == 2) {
      std::fprintf(stderr, "no probe for %s\n", argv[i]);
      return 1;
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string word = argc > 1 ? argv[1] : "";
  if (word == "add-root" && argc == 3) return addRoot(argv[2]);
  if (word == "command" && argc == 4) return command(argv[2], argv[3]);
  if (word == "info-pipe" && argc == 2) return infoPipe();
  if (word == "adapter" && argc == 3) return adapter(argv[2]);
  if (word == "lacks") return lacks(argc - 2, argv + 2);
  if (word == "service-config" && argc == 3) return serviceConfig(argv[2]);
  if (word == "call" && argc == 3) {
    ::AddVectoredExceptionHandler(1, onException);
    return call(argv[2]);
  }
  std::fprintf(stderr, "usage: %s add-root <pem> | command <n> <file> | info-pipe | adapter <name> | service-config <name> | lacks <call> ...\n", argv[0]);
  return 2;
}
