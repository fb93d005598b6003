// A boot-loader tool ("brev") of an installed system that takes its time:
// the post-installation step then lasts a few seconds, so a VM test can act
// between the last file and the farewell (stop the server) without a race.
#include <time.h>

int main() {
  timespec wait{4, 0};
  while (::nanosleep(&wait, &wait) != 0) {
  }
  return 0;
}
