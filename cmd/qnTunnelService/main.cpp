#include "cmd/qnTunnelService/tunnel.h"
#include "internal/platform/allocator.h"

int main(int argc, char** argv) {
  qn::platform::ConfigureServiceAllocator();
  return qn::tunnelservice::Main(argc, argv);
}
