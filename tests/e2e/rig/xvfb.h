// An X server for a test's window: Xvfb on the machine (its socket in /tmp/.X11-unix reaches
// every namespace), started with the display it picks itself and killed by its id at the end.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace rig {

class Xvfb {
 public:
  // One screen of `width` x `height` at 24 bits; its output goes to LogDir()/LOGNAME. `extra`
  // are further arguments (for example "-fbdir" and a folder). display() is empty when it did
  // not come up within 10 s.
  Xvfb(int width, int height, const std::string& logName, std::vector<std::string> extra = {});
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

}  // namespace rig
