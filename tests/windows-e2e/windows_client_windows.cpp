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
//   interface <alias>        the interface as the IP helper reports it: its LUID, index and
//                            GUID, addresses, MTU per family and IPv4 routes, one a line
//   filters <file>           the filter engine objects of the process that the stand-in's
//                            file names, one a line; none once that process has ended
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <wincrypt.h>
#include <iphlpapi.h>
#include <netioapi.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "internal/client/ipc/pipe_records.h"
#include "internal/client/ipc/pipes.h"
#include "internal/util/json/codec.h"
#include "internal/platform/named_pipe.h"
#include "internal/platform/win32_windows.h"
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

std::string addressText(const SOCKADDR* sa) {
  char text[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, text, sizeof text);
  } else if (sa->sa_family == AF_INET6) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, text, sizeof text);
  }
  return text;
}

int showInterface(const char* alias) {
  MIB_IF_TABLE2* table = nullptr;
  if (DWORD rc = ::GetIfTable2(&table); rc != NO_ERROR) {
    std::fprintf(stderr, "GetIfTable2: %lu\n", rc);
    return 1;
  }
  std::wstring wanted = qn::platform::win::Wide(alias);
  std::optional<MIB_IF_ROW2> row;
  for (ULONG i = 0; i < table->NumEntries; ++i) {
    if (wanted == table->Table[i].Alias) row = table->Table[i];
  }
  ::FreeMibTable(table);
  if (!row) {
    std::fprintf(stderr, "no interface %s\n", alias);
    return 1;
  }
  GUID g{};
  if (DWORD rc = ::ConvertInterfaceLuidToGuid(&row->InterfaceLuid, &g); rc != NO_ERROR) {
    std::fprintf(stderr, "ConvertInterfaceLuidToGuid: %lu\n", rc);
    return 1;
  }
  std::printf("luid 0x%llx index %lu up %d\n", static_cast<unsigned long long>(row->InterfaceLuid.Value),
              row->InterfaceIndex, row->OperStatus == IfOperStatusUp);
  std::printf("guid {%08lX-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}\n", g.Data1, g.Data2, g.Data3, g.Data4[0],
              g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  auto buf = qn::platform::win::AdaptersAddresses(AF_UNSPEC, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST);
  if (!buf.ok()) {
    std::fprintf(stderr, "%s\n", buf.error().Text().c_str());
    return 1;
  }
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf->data()); !buf->empty() && a != nullptr; a = a->Next) {
    if (a->Luid.Value != row->InterfaceLuid.Value) continue;
    for (auto* u = a->FirstUnicastAddress; u != nullptr; u = u->Next) {
      std::printf("address %s/%u\n", addressText(u->Address.lpSockaddr).c_str(), u->OnLinkPrefixLength);
    }
  }
  for (ADDRESS_FAMILY family : {AF_INET, AF_INET6}) {
    MIB_IPINTERFACE_ROW ip;
    ::InitializeIpInterfaceEntry(&ip);
    ip.Family = family;
    ip.InterfaceLuid = row->InterfaceLuid;
    if (DWORD rc = ::GetIpInterfaceEntry(&ip); rc != NO_ERROR) {
      std::fprintf(stderr, "GetIpInterfaceEntry: %lu\n", rc);
      return 1;
    }
    std::printf("mtu %s %lu\n", family == AF_INET ? "ipv4" : "ipv6", ip.NlMtu);
  }
  MIB_IPFORWARD_TABLE2* routes = nullptr;
  if (DWORD rc = ::GetIpForwardTable2(AF_INET, &routes); rc != NO_ERROR) {
    std::fprintf(stderr, "GetIpForwardTable2: %lu\n", rc);
    return 1;
  }
  for (ULONG i = 0; i < routes->NumEntries; ++i) {
    const MIB_IPFORWARD_ROW2& r = routes->Table[i];
    if (r.InterfaceLuid.Value != row->InterfaceLuid.Value) continue;
    std::printf("route %s/%u via %s metric %lu\n",
                addressText(reinterpret_cast<const SOCKADDR*>(&r.DestinationPrefix.Prefix)).c_str(),
                r.DestinationPrefix.PrefixLength, addressText(reinterpret_cast<const SOCKADDR*>(&r.NextHop)).c_str(),
                r.Metric);
  }
  ::FreeMibTable(routes);
  return 0;
}

int showFilters(const char* path) {
  std::ifstream in(path);
  std::string first;
  if (!std::getline(in, first)) return 0;
  unsigned long pid = 0;
  if (std::sscanf(first.c_str(), "process %lu", &pid) != 1) {
    std::fprintf(stderr, "%s: no process line\n", path);
    return 1;
  }
  // A dynamic session ends with its process, and everything added through it.
  HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, pid);
  bool alive = process != nullptr && ::WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
  if (process != nullptr) ::CloseHandle(process);
  if (!alive) return 0;
  for (std::string line; std::getline(in, line);) std::printf("%s\n", line.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string word = argc > 1 ? argv[1] : "";
  if (word == "add-root" && argc == 3) return addRoot(argv[2]);
  if (word == "command" && argc == 4) return command(argv[2], argv[3]);
  if (word == "info-pipe" && argc == 2) return infoPipe();
  if (word == "adapter" && argc == 3) return adapter(argv[2]);
  if (word == "service-config" && argc == 3) return serviceConfig(argv[2]);
  if (word == "interface" && argc == 3) return showInterface(argv[2]);
  if (word == "filters" && argc == 3) return showFilters(argv[2]);
  std::fprintf(stderr, "usage: %s add-root <pem> | command <n> <file> | info-pipe | adapter <name> | service-config <name> | interface <alias> | filters <file>\n", argv[0]);
  return 2;
}
