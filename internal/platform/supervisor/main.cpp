// qn-service-supervisor run <service>: supervises one started service (Service::Start runs
// this; it leaves its caller at once).
// qn-service-supervisor boot: the stand-in machine starts; its automatic-start services start.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "internal/platform/service_database_linux.h"
#include "internal/platform/service_supervisor_linux.h"

namespace {

int usage() {
  std::fputs("usage: qn-service-supervisor run <service> | boot\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "boot" && argc == 2) {
    auto s = qn::platform::StartAutomaticServices();
    if (!s) {
      std::fprintf(stderr, "qn-service-supervisor: %s\n", s.error().Text().c_str());
      return 1;
    }
    return 0;
  }
  if (mode != "run" || argc != 3) return usage();
  std::string name = argv[2];
  // The service's own output and the supervisor's lines go to the service's output log.
  std::string log = qn::platform::servicedb::ServiceFolder(name) + "/output.log";
  int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (out >= 0) {
    ::dup2(out, 1);
    ::dup2(out, 2);
    ::close(out);
  }
  pid_t child = ::fork();
  if (child < 0) return 1;
  if (child > 0) {
    // Written before the caller goes on, so that it always finds who supervises the run.
    (void)qn::platform::servicedb::WriteFileAtomic(qn::platform::servicedb::ServiceFolder(name) + "/supervisor",
                                                   std::to_string(child));
    ::_exit(0);
  }
  return qn::platform::SuperviseService(name);
}
