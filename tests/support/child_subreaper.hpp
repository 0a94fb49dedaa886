#pragma once
// While one of these lives, this process adopts the orphans of its descendants (an engine whose gateway a test
// killed), so that the test can wait for them. The adoption ends with it: a later test in the same program expects
// its orphans to go to init, which reaps them, and not to stay here as zombies nobody waits for.

#include <sys/prctl.h>

namespace zv::testing {

class ChildSubreaper {
 public:
  ChildSubreaper() : adopting_(::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0) {}
  ChildSubreaper(const ChildSubreaper&) = delete;
  ChildSubreaper& operator=(const ChildSubreaper&) = delete;
  ~ChildSubreaper() {
    if (adopting_) ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  }

  bool adopting() const { return adopting_; }

 private:
  bool adopting_;
};

}  // namespace zv::testing
