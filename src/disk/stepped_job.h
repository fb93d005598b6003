#pragma once
// A job done in small steps, so that its caller can show how far it is.

namespace qv {

class SteppedJob {
 public:
  static constexpr int kFailed = -1;
  static constexpr int kFinished = 101;

  virtual ~SteppedJob() = default;
  // One unit of work: kFailed, 0 to 100 (percent done) or kFinished. The
  // caller stops after kFailed or kFinished.
  virtual int step() = 0;
};

}  // namespace qv
