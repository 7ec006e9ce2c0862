/* The filter engine's values that mingw-w64's headers leave out (the layer and condition
 * identifiers, the flags of sessions and objects), as Microsoft documents them, and the
 * test-only entry points of the engine stand-in. Shared by the Windows implementation and by
 * the stand-in DLL of the tests, so it is plain C. */
#pragma once

#include <windows.h>
#include <fwpmu.h>

#ifdef __cplusplus
extern "C" {
#endif

/* FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V4 */
static const GUID QN_FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V4 = {
    0xe1cd9fe7, 0xf4b5, 0x4273, {0x96, 0xc0, 0x59, 0x2e, 0x48, 0x7b, 0x86, 0x50}};
/* FWPM_CONDITION_IP_LOCAL_INTERFACE: the interface LUID, FWP_UINT64 */
static const GUID QN_FWPM_CONDITION_IP_LOCAL_INTERFACE = {
    0x4cd62a49, 0x59c3, 0x4969, {0xb7, 0xf3, 0xbd, 0xa5, 0xd3, 0x28, 0x90, 0xa4}};
/* FWPM_CONDITION_IP_PROTOCOL: FWP_UINT8 */
static const GUID QN_FWPM_CONDITION_IP_PROTOCOL = {
    0x3971ef2b, 0x623e, 0x4f9a, {0x8c, 0xb1, 0x6e, 0x79, 0xb8, 0x06, 0xb9, 0xa7}};
/* FWPM_CONDITION_IP_LOCAL_PORT: FWP_UINT16 */
static const GUID QN_FWPM_CONDITION_IP_LOCAL_PORT = {
    0x0c1ba1af, 0x5765, 0x453f, {0xaf, 0x22, 0xa8, 0xf7, 0x91, 0xac, 0x77, 0x5b}};
/* FWPM_CONDITION_IP_REMOTE_ADDRESS: at a V4 layer FWP_UINT32 in host order, or FWP_V4_ADDR_MASK */
static const GUID QN_FWPM_CONDITION_IP_REMOTE_ADDRESS = {
    0xb235ae9a, 0x1d64, 0x49b8, {0xa4, 0x4c, 0x5f, 0xf3, 0xd9, 0x09, 0x50, 0x45}};

#define QN_FWPM_SESSION_FLAG_DYNAMIC 0x00000001u
#define QN_FWPM_PROVIDER_FLAG_PERSISTENT 0x00000001u
#define QN_FWPM_SUBLAYER_FLAG_PERSISTENT 0x0001u
#define QN_FWPM_FILTER_FLAG_PERSISTENT 0x00000001u
#define QN_FWPM_FILTER_FLAG_BOOTTIME 0x00000002u

/* Test-only entry points of the stand-in (the system's library has neither). */
/* The decision at the ALE receive/accept V4 layer for an inbound packet (remote address as
 * four bytes in network order): FWP_ACTION_PERMIT or FWP_ACTION_BLOCK in *action. */
typedef DWORD(WINAPI* QnFwpStandinEvaluateInbound)(UINT64 interfaceLuid, UINT8 protocol, const UINT8* remoteAddress,
                                                   UINT16 localPort, UINT32* action);
/* Forgets every session and object, as a restart of the engine would. */
typedef void(WINAPI* QnFwpStandinReset)(void);

#ifdef __cplusplus
}
#endif
