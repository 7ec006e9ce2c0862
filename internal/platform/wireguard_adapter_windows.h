/* The WireGuard adapter DLL's entry points and the configuration it reads and writes: an
 * interface record, then for each peer a peer record followed by its allowed-IP records,
 * each record aligned to 8 bytes. Shared by the loader and by the stand-in DLL of the
 * tests, so it is plain C. */
#pragma once

#include <winsock2.h>
#include <windows.h>
#include <ws2ipdef.h>
#include <ifdef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Opaque handle from the create and open entry points, passed to the other entry points and given
   back to the close one. */
typedef void* WIREGUARD_ADAPTER_HANDLE;

/* Level passed to the logger callback. */
typedef enum {
  WIREGUARD_LOG_INFO = 0,
  WIREGUARD_LOG_WARN = 1,
  WIREGUARD_LOG_ERR = 2
} WIREGUARD_LOGGER_LEVEL;

typedef enum {
  WIREGUARD_ADAPTER_LOG_OFF = 0,
  WIREGUARD_ADAPTER_LOG_ON = 1,
  WIREGUARD_ADAPTER_LOG_ON_WITH_PREFIX = 2
} WIREGUARD_ADAPTER_LOG_STATE;

typedef enum {
  WIREGUARD_ADAPTER_STATE_DOWN = 0,
  WIREGUARD_ADAPTER_STATE_UP = 1
} WIREGUARD_ADAPTER_STATE;

/* Bits OR-ed into WIREGUARD_INTERFACE.Flags. */
typedef enum {
  WIREGUARD_INTERFACE_HAS_PUBLIC_KEY = 1 << 0,
  WIREGUARD_INTERFACE_HAS_PRIVATE_KEY = 1 << 1,
  WIREGUARD_INTERFACE_HAS_LISTEN_PORT = 1 << 2,
  WIREGUARD_INTERFACE_REPLACE_PEERS = 1 << 3
} WIREGUARD_INTERFACE_FLAG;

/* Bits OR-ed into WIREGUARD_PEER.Flags. Bit 4 has no name here. */
typedef enum {
  WIREGUARD_PEER_HAS_PUBLIC_KEY = 1 << 0,
  WIREGUARD_PEER_HAS_PRESHARED_KEY = 1 << 1,
  WIREGUARD_PEER_HAS_PERSISTENT_KEEPALIVE = 1 << 2,
  WIREGUARD_PEER_HAS_ENDPOINT = 1 << 3,
  WIREGUARD_PEER_REPLACE_ALLOWED_IPS = 1 << 5,
  WIREGUARD_PEER_REMOVE = 1 << 6,
  WIREGUARD_PEER_UPDATE = 1 << 7
} WIREGUARD_PEER_FLAG;

/* aligned(8) rounds the size up to a multiple of 8, so consecutive records in a configuration
   buffer each start on an 8-byte boundary. The union is sized for IPv6; AddressFamily says which
   member holds the address, and Cidr is the prefix length. */
typedef struct __attribute__((aligned(8))) {
  union {
    IN_ADDR V4;
    IN6_ADDR V6;
  } Address;
  ADDRESS_FAMILY AddressFamily;
  BYTE Cidr;
} WIREGUARD_ALLOWED_IP;

/* In a configuration buffer, each peer record is followed by AllowedIPsCount allowed-IP records. */
typedef struct __attribute__((aligned(8))) {
  WIREGUARD_PEER_FLAG Flags;
  DWORD Reserved;
  BYTE PublicKey[32];
  BYTE PresharedKey[32];
  WORD PersistentKeepalive;
  SOCKADDR_INET Endpoint;
  DWORD64 TxBytes;
  DWORD64 RxBytes;
  DWORD64 LastHandshake; /* 100 ns intervals since 1601-01-01; 0: none */
  DWORD AllowedIPsCount;
} WIREGUARD_PEER;

/* First record of a configuration buffer. PeersCount peer records follow it, each with its allowed
   IPs. */
typedef struct __attribute__((aligned(8))) {
  WIREGUARD_INTERFACE_FLAG Flags;
  WORD ListenPort;
  BYTE PrivateKey[32];
  BYTE PublicKey[32];
  DWORD PeersCount;
} WIREGUARD_INTERFACE;

/* Receives a level, a timestamp and a UTF-16 message. */
typedef void(CALLBACK* WIREGUARD_LOGGER_CALLBACK)(WIREGUARD_LOGGER_LEVEL Level, DWORD64 Timestamp, LPCWSTR Message);

/* These are function types, not pointer types, so a loader declares its pointers as
   WIREGUARD_..._FUNC*. */
typedef WIREGUARD_ADAPTER_HANDLE(WINAPI WIREGUARD_CREATE_ADAPTER_FUNC)(LPCWSTR Name, LPCWSTR TunnelType,
                                                                        const GUID* RequestedGUID);
typedef WIREGUARD_ADAPTER_HANDLE(WINAPI WIREGUARD_OPEN_ADAPTER_FUNC)(LPCWSTR Name);
typedef VOID(WINAPI WIREGUARD_CLOSE_ADAPTER_FUNC)(WIREGUARD_ADAPTER_HANDLE Adapter);
typedef BOOL(WINAPI WIREGUARD_DELETE_DRIVER_FUNC)(VOID);
typedef VOID(WINAPI WIREGUARD_GET_ADAPTER_LUID_FUNC)(WIREGUARD_ADAPTER_HANDLE Adapter, NET_LUID* Luid);
typedef DWORD(WINAPI WIREGUARD_GET_RUNNING_DRIVER_VERSION_FUNC)(VOID);
typedef VOID(WINAPI WIREGUARD_SET_LOGGER_FUNC)(WIREGUARD_LOGGER_CALLBACK NewLogger);
typedef BOOL(WINAPI WIREGUARD_SET_ADAPTER_LOGGING_FUNC)(WIREGUARD_ADAPTER_HANDLE Adapter,
                                                         WIREGUARD_ADAPTER_LOG_STATE LogState);
typedef BOOL(WINAPI WIREGUARD_GET_ADAPTER_STATE_FUNC)(WIREGUARD_ADAPTER_HANDLE Adapter,
                                                       WIREGUARD_ADAPTER_STATE* State);
typedef BOOL(WINAPI WIREGUARD_SET_ADAPTER_STATE_FUNC)(WIREGUARD_ADAPTER_HANDLE Adapter,
                                                       WIREGUARD_ADAPTER_STATE State);
/* Bytes is passed by pointer, so the byte count of the whole record sequence can travel both ways. */
typedef BOOL(WINAPI WIREGUARD_GET_CONFIGURATION_FUNC)(WIREGUARD_ADAPTER_HANDLE Adapter,
                                                       WIREGUARD_INTERFACE* Config, DWORD* Bytes);
/* Bytes is the length of the interface record plus all peer and allowed-IP records that follow it. */
typedef BOOL(WINAPI WIREGUARD_SET_CONFIGURATION_FUNC)(WIREGUARD_ADAPTER_HANDLE Adapter,
                                                       const WIREGUARD_INTERFACE* Config, DWORD Bytes);

#ifdef __cplusplus
}
#endif
