#include "cmd/qnTunnelService/tunnel.h"

int main(int argc, char** argv) { return qn::tunnelservice::Main(argc, argv); }
