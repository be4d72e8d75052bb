// The service's start-up.
#include "vyx_common/log.hpp"

int main(int argc, char** argv) {
  (void)argc;
  (void)argv;
  vyx_common::init_log(false, "service");
  LOG_INFO("libcorvane", "service starting");
  return 0;
}
